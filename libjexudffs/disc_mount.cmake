# Mount of the loaded disc's volume: partition set-up (also at a rollback
# point) and the checks, tree build and attributes of the mount. Included by
# CMakeLists.txt of this folder.
#
# The objects go into the library directly and, for programs, into a static
# archive of their own that brings the data path, the drive services and the
# cache-file requests it calls: programs that link jexudffs_objs with
# stand-ins of those services do not get these objects unless they ask for
# them. The tests link the objects themselves, which take the place of any
# weak placeholder of the same names.
set(JEXUDFFS_DISC_MOUNT_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_disc_mount_objs OBJECT
  ${JEXUDFFS_DISC_MOUNT_DIR}/src/partition.cpp
  ${JEXUDFFS_DISC_MOUNT_DIR}/src/do_mount_fs.cpp
)
target_include_directories(jexudffs_disc_mount_objs
  PUBLIC ${JEXUDFFS_DISC_MOUNT_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_DISC_MOUNT_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_disc_mount_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_disc_mount_objs>)

add_library(jexudffs_disc_mount STATIC $<TARGET_OBJECTS:jexudffs_disc_mount_objs>)
target_link_libraries(jexudffs_disc_mount INTERFACE jexudffs_datapath jexudffs_drive_services jexudffs_channels)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  # Over the real driver on the virtual drive, with the real cache agent.
  jex_add_gtest(libjexudffs_disc_mount_tests
    SOURCES
      ${JEXUDFFS_DISC_MOUNT_DIR}/tests/test_root.cpp
      ${JEXUDFFS_DISC_MOUNT_DIR}/tests/disc_mount/disc_fixture.cpp
      ${JEXUDFFS_DISC_MOUNT_DIR}/tests/disc_mount/partition_test.cpp
      ${JEXUDFFS_DISC_MOUNT_DIR}/tests/disc_mount/do_mount_fs_test.cpp
    LIBS jexudffs_disc_mount_objs jexudffs_objs jexudffs_datapath jexudffs_drive_services jexudffs_channels jexdriver
      jex_vdrive_testing
      jexfscacheagent jex_platform jexlogger jexconfig_setting ${CMAKE_DL_LIBS})
  if(EXISTS ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
    target_sources(libjexudffs_disc_mount_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  endif()
  jex_kernel_if_exports(libjexudffs_disc_mount_tests)
  target_include_directories(libjexudffs_disc_mount_tests PRIVATE
    ${JEXUDFFS_DISC_MOUNT_DIR}/src ${JEXUDFFS_DISC_MOUNT_DIR}/tests ${JEXUDFFS_DISC_MOUNT_DIR}/tests/disc_mount
    ${PROJECT_SOURCE_DIR}/cacheagent/tests ${PROJECT_SOURCE_DIR}/cacheagent/src
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_disc_mount_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()

# Over the shared test volume that holds a tree written by the core; its
# helper comes with the tree's own file, whichever is included first.
function(jexudffs_disc_mount_volume_tests)
  if(NOT ((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND COMMAND jexudffs_use_volume_fixtures))
    return()
  endif()
  jex_add_gtest(libjexudffs_disc_mount_volume_tests
    SOURCES
      ${JEXUDFFS_DISC_MOUNT_DIR}/tests/test_root.cpp
      ${JEXUDFFS_DISC_MOUNT_DIR}/tests/disc_mount/fixture_volume_test.cpp
    LIBS jexudffs_disc_mount_objs)
  jexudffs_use_volume_fixtures(libjexudffs_disc_mount_volume_tests)
  target_include_directories(libjexudffs_disc_mount_volume_tests PRIVATE ${PROJECT_SOURCE_DIR}/mountprog/kernel/include
    ${PROJECT_SOURCE_DIR}/platform/kernel_if/include)
  target_compile_definitions(libjexudffs_disc_mount_volume_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endfunction()
cmake_language(DEFER CALL jexudffs_disc_mount_volume_tests)
