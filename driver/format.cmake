# Formats, erases, backtrack and the last-written-slot search and mount.
target_sources(jexdriver PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/format_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cm_format_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/udf_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/format_image_wo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/autoformat_wo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/write_group_wo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/stride_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/last_anchor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/erase_wo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/format_image_re.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/autoformat_re.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/erase_re.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/backtrack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/scsi_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/last_slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mount_last_slot.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/format_common.cpp
  PROPERTIES COMPILE_DEFINITIONS "JEX_VERSION_STRING=\"${JEX_VERSION_STRING}\"")

if(TARGET jex_vdrive_testing)
  jex_add_gtest(driver_format_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/format_records_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/format_wo_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/format_re_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/format_slot_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/format_image_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/log_env.cpp
    LIBS jexdriver jex_vdrive_testing jex_platform)
  target_include_directories(driver_format_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/tests)
endif()
