# Request-server helpers: redirection manager, proxy path map and cache
# reference file, object numbers and the agent's conversions.
foreach(f redirection_manager proxy_file_map reference_file ua_obj_no ua_common)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()
set(JEXUA_AGENT_DIR ${CMAKE_CURRENT_LIST_DIR})
