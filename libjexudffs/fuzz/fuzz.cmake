# The volume readers' fuzzer: not a test; scripts/fuzz builds and runs it on
# demand. It reads discs over the virtual drive with the reader tests'
# helpers, so it takes their support sources and libraries (not their tests
# nor their main). Included by readers/CMakeLists.txt.
if(TARGET libjexudffs_readers_tests)
  add_executable(libjexudffs_reader_fuzz EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/reader_fuzz.cpp)
  get_target_property(reader_test_sources libjexudffs_readers_tests SOURCES)
  foreach(src ${reader_test_sources})
    if(NOT src MATCHES "(_test|test_root)\\.cpp$")
      target_sources(libjexudffs_reader_fuzz PRIVATE ${src})
    endif()
  endforeach()
  get_target_property(reader_test_libs libjexudffs_readers_tests LINK_LIBRARIES)
  list(REMOVE_ITEM reader_test_libs GTest::gtest_main)
  target_link_libraries(libjexudffs_reader_fuzz PRIVATE ${reader_test_libs})
  jex_kernel_if_exports(libjexudffs_reader_fuzz)
  get_target_property(reader_test_includes libjexudffs_readers_tests INCLUDE_DIRECTORIES)
  target_include_directories(libjexudffs_reader_fuzz PRIVATE ${reader_test_includes})
endif()
