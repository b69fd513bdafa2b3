# The request server's file operations: handle wrappers and their map, the
# handlers of file requests, and their static helpers.
foreach(f file_handle_wrapper handle_map handler_errors handler_file_ops handler_attr_ops handler_helpers)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()
set(JEXUA_HANDLERS_DIR ${CMAKE_CURRENT_LIST_DIR})
