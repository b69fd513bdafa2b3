# Sources of this folder: list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/<file>.cpp)
list(APPEND JEXUA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/writer_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/userdata_file_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/userdata_write_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/userdata_allocation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/userdata_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/userdata_read_close.cpp)
