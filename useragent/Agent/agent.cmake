# Request-server helpers: redirection manager, proxy path map and cache
# reference file, object numbers, the directory-time table and the agent's
# conversions.
foreach(f redirection_manager proxy_file_map reference_file ua_obj_no ua_common dir_timestamp_manager)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()
set(JEXUA_AGENT_DIR ${CMAKE_CURRENT_LIST_DIR})

# The request server: agent thread, request loop and request set, mount
# handler and local cache.
foreach(f zorm_object zorm_request_set zorm_mount_handler zorm_local_cache zorm_drive_count)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/${f}.cpp)
endforeach()
# The settings lock of the per-drive file is the driver's.
list(APPEND JEXUA_LIBS jexdriver)

# The file handlers list their own sources.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/handlers/handlers.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/handlers/handlers.cmake)
endif()
