# The volume readers' fuzzer: not a test; scripts/fuzz builds and runs it on
# demand. It reads discs over the virtual drive with the reader tests'
# helpers and stand-ins. Included by readers.cmake.
if(TARGET libjexudffs_readers_tests)
  add_executable(libjexudffs_reader_fuzz EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/reader_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/common/drive_services.cpp)
  # Whatever stand-ins the reader tests still need, the fuzzer needs too.
  get_target_property(reader_test_sources libjexudffs_readers_tests SOURCES)
  foreach(src ${reader_test_sources})
    if(src MATCHES "standins\\.cpp$")
      target_sources(libjexudffs_reader_fuzz PRIVATE ${src})
    endif()
  endforeach()
  target_link_libraries(libjexudffs_reader_fuzz PRIVATE
    jexudffs_objs jexdriver jex_vdrive_testing jex_platform jexlogger jex_testing GTest::gtest Threads::Threads)
  jex_kernel_if_exports(libjexudffs_reader_fuzz)
  target_include_directories(libjexudffs_reader_fuzz PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../src ${CMAKE_CURRENT_LIST_DIR}/../tests/readers ${CMAKE_CURRENT_LIST_DIR}/../tests/common
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
endif()
