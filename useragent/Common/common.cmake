# Sources of this folder: list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/<file>.cpp)
foreach(f ua_log ua_assert sc_thread worker_pool util_thread buffers storage_pool error_tables writer_status win_shims text_conv share_mem
          util zorm_path)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()
