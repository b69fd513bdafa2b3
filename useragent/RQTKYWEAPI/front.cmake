# Sources of this folder: list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/<file>.cpp)
foreach(f writer_ring_buffer timer_flush_buffer file_writer_base real_file_writer ghost_file_writer proxy_writer
          proxy_division userdata_front userdata_front_parity volume_calls)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()

