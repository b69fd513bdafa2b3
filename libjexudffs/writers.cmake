# Writers of the file structures: allocation extents, stream directories,
# extended file entries, the metadata file, the file set descriptor, the
# descriptor sequences, space bitmaps, salvage readers and the directory
# stack. Included by CMakeLists.txt of this folder.
set(JEXUDFFS_WRITERS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_WRITERS_DIR}/src/meta_store.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/aed.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/efe.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/streamdir.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/metadata.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/salvage.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/fsd.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/vds_flush.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/sbmp.cpp
  ${JEXUDFFS_WRITERS_DIR}/src/host_protect_key.cpp
)

# Links `target` so that its calls of each named service go to the test's
# own __wrap_ stand-in.
function(jexudffs_wrap_standins target)
  foreach(name ${ARGN})
    target_link_options(${target} PRIVATE "-Wl,--wrap=${name}")
  endforeach()
endfunction()

# The shared stand-ins of tests/common/drive_services.cpp.
set(JEXUDFFS_DRIVE_STANDINS kvxudfsr_disc_change kvxudfsr_metacache_file_read
  kvxudfsr_metacache_file_write kvxudfsr_metacache_file_close kvxudfsr_metacache_fsmanage_delete)

# The writers against a virtual drive through the real driver.
if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  jex_add_gtest(libjexudffs_writers_tests
    SOURCES
      ${JEXUDFFS_WRITERS_DIR}/tests/test_root.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/common/drive_services.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/standin_services.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/aed_test.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/efe_test.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/efe_cache_test.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/metadata_test.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/vds_test.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/sbmp_test.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/dirstack_path_test.cpp
      ${JEXUDFFS_WRITERS_DIR}/tests/writers/exports_test.cpp
    LIBS jexudffs_objs jexdriver jex_vdrive_testing jex_platform jexlogger)
  add_dependencies(libjexudffs_writers_tests jexudffs jexudffs_symbol_probe)
  target_compile_definitions(libjexudffs_writers_tests PRIVATE JEXUDFFS_LIBRARY_PATH="$<TARGET_FILE:jexudffs>"
    JEXUDFFS_SYMBOL_PROBE_PATH="$<TARGET_FILE:jexudffs_symbol_probe>")
  target_compile_definitions(libjexudffs_writers_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
  jex_kernel_if_exports(libjexudffs_writers_tests)
  # The stand-ins take the calls by link-time wrapping (see readers.cmake).
  jexudffs_wrap_standins(libjexudffs_writers_tests ${JEXUDFFS_DRIVE_STANDINS}
    kvxudfsr_write_cluster_buffer kvxudfsr_write_logical_blocks kvxudfsr_zero_write_cluster_buffer
    kvxudfsr_read_cluster_with_lbn kvxudfsr_read_track_information kvxudfsr_read_track_information_re
    kvxudfsr_kvxfsctrl_get_defect_report_counter kvxudfsr_find_defect_and_change_NWA kvxudfsr_cache_write_fid
    kvxudfsr_cache_get_parity_suffix_name kvxudfsr_cache_parity_info_enabled_decision
    kvxudfsr_cache_temporary_parity_creating_or_deletion kvxudfsr_cache_free_parity_info
    kvxudfsr_cache_check_metadata_aed_newlist)
  # The driver's test fixtures mark the log with a helper of their own.
  target_sources(libjexudffs_writers_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  target_include_directories(libjexudffs_writers_tests PRIVATE
    ${JEXUDFFS_WRITERS_DIR}/src ${JEXUDFFS_WRITERS_DIR}/tests ${JEXUDFFS_WRITERS_DIR}/tests/writers
    ${JEXUDFFS_WRITERS_DIR}/tests/common
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
endif()
