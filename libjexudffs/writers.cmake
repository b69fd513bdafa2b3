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
  ${JEXUDFFS_WRITERS_DIR}/src/pending_services.cpp
)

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
  # The driver's test fixtures mark the log with a helper of their own.
  target_sources(libjexudffs_writers_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  target_include_directories(libjexudffs_writers_tests PRIVATE
    ${JEXUDFFS_WRITERS_DIR}/src ${JEXUDFFS_WRITERS_DIR}/tests ${JEXUDFFS_WRITERS_DIR}/tests/writers
    ${JEXUDFFS_WRITERS_DIR}/tests/common
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
endif()
