# The metadata flush: directory data, the node-cache flush in its sizing and
# writing passes, and the write-once flush engine. Included by
# CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# get them from a static archive, member by member, so the writer tests' own
# stand-ins of the descriptor writer and the limit check keep their place.
set(JEXUDFFS_FLUSH_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_flush_objs OBJECT
  ${JEXUDFFS_FLUSH_DIR}/src/dir_write.cpp
  ${JEXUDFFS_FLUSH_DIR}/src/dir_write_parity.cpp
  ${JEXUDFFS_FLUSH_DIR}/src/node_flush.cpp
  ${JEXUDFFS_FLUSH_DIR}/src/node_flush_check.cpp
  ${JEXUDFFS_FLUSH_DIR}/src/node_flush_cachefile.cpp
  ${JEXUDFFS_FLUSH_DIR}/src/flush_engine.cpp
)
target_include_directories(jexudffs_flush_objs
  PUBLIC ${JEXUDFFS_FLUSH_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_FLUSH_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_flush_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_flush_objs>)

add_library(jexudffs_flush STATIC $<TARGET_OBJECTS:jexudffs_flush_objs>)
# Its members call the cache-file requests and the drive services, whose
# archives must follow it on a link line.
target_link_libraries(jexudffs_flush INTERFACE jexudffs_channels jexudffs_drive_services)
if(TARGET jexudffs_datapath)
  target_link_libraries(jexudffs_flush INTERFACE jexudffs_datapath)
endif()
target_link_libraries(jexudffs_objs INTERFACE jexudffs_flush)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_kernel_if_headers)
  # Directory data built from nodes in memory.
  jex_add_gtest(libjexudffs_flush_tests
    SOURCES
      ${JEXUDFFS_FLUSH_DIR}/tests/test_root.cpp
      ${JEXUDFFS_FLUSH_DIR}/tests/flush/dir_write_test.cpp
    LIBS jexudffs_flush_objs jexudffs_objs jex_platform jexlogger ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_flush_tests)
  target_include_directories(libjexudffs_flush_tests PRIVATE ${JEXUDFFS_FLUSH_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_flush_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()

# The flushes over the shared test volume of the tree construction (the
# real driver on the virtual drive, the real cache agent), which a file
# included after this one may set up: they are defined at the end of this
# folder.
function(jexudffs_flush_volume_tests)
  if(NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING) OR NOT COMMAND jexudffs_use_volume_fixtures)
    return()
  endif()
  jex_add_gtest(libjexudffs_flush_volume_tests
    SOURCES
      ${JEXUDFFS_FLUSH_DIR}/tests/test_root.cpp
      ${JEXUDFFS_FLUSH_DIR}/tests/flush/flush_rig.cpp
      ${JEXUDFFS_FLUSH_DIR}/tests/flush/flush_engine_test.cpp
      ${JEXUDFFS_FLUSH_DIR}/tests/flush/flush_write_error_test.cpp
    LIBS jexudffs_flush_objs)
  # The real write clusters and write session, ahead of any placeholder.
  if(TARGET jexudffs_datapath_objs)
    target_link_libraries(libjexudffs_flush_volume_tests PRIVATE jexudffs_datapath_objs)
  endif()
  jexudffs_use_volume_fixtures(libjexudffs_flush_volume_tests)
  target_include_directories(libjexudffs_flush_volume_tests PRIVATE
    ${JEXUDFFS_FLUSH_DIR}/src ${JEXUDFFS_FLUSH_DIR}/tests/flush ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_flush_volume_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endfunction()
cmake_language(DEFER CALL jexudffs_flush_volume_tests)
