# The file API: open-file and handle tables, the writer layer over the
# write engine, the volume object, the KVXAPI_* calls and their
# operation-log records.
foreach(f file_name_manage handle_control open_file_control writer_file writer_volume volume_handle kvxapi_log kvxapi)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()
# The operation-log records use the file system's calendar breakdown.
list(APPEND JEXUA_LIBS jexudffs)
set(JEXUA_KVXWRITER_DIR ${CMAKE_CURRENT_LIST_DIR})
