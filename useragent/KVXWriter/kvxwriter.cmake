# Open-file and handle tables of the file API.
foreach(f file_name_manage handle_control open_file_control kvxapi)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()
set(JEXUA_KVXWRITER_DIR ${CMAKE_CURRENT_LIST_DIR})
