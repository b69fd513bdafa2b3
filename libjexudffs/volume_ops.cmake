# The volume as a whole: vfs mount, unmount, sync, root and start, volume
# attributes and name, volume size and volume isolation. Included by
# CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# (whose operation tables name these operations) take them from a static
# archive, member by member.
set(JEXUDFFS_VOLUME_OPS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_volume_ops_objs OBJECT
  ${JEXUDFFS_VOLUME_OPS_DIR}/src/vfsop_mount.cpp
  ${JEXUDFFS_VOLUME_OPS_DIR}/src/vfsop_unmount.cpp
  ${JEXUDFFS_VOLUME_OPS_DIR}/src/vfsop_sync.cpp
  ${JEXUDFFS_VOLUME_OPS_DIR}/src/vfsop_attr.cpp
  ${JEXUDFFS_VOLUME_OPS_DIR}/src/volume_size.cpp
)
target_include_directories(jexudffs_volume_ops_objs
  PUBLIC ${JEXUDFFS_VOLUME_OPS_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_VOLUME_OPS_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_volume_ops_objs PRIVATE jex_kernel_if_headers)
target_compile_definitions(jexudffs_volume_ops_objs PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_volume_ops_objs>)

add_library(jexudffs_volume_ops STATIC $<TARGET_OBJECTS:jexudffs_volume_ops_objs>)
# Its members call the drive services and the cache-file requests, whose
# archives must follow it on a link line.
target_link_libraries(jexudffs_volume_ops INTERFACE jexudffs_drive_services jexudffs_channels)
foreach(archive jexudffs_flush jexudffs_datapath)
  if(TARGET ${archive})
    target_link_libraries(jexudffs_volume_ops INTERFACE ${archive})
  endif()
endforeach()
target_link_libraries(jexudffs_objs INTERFACE jexudffs_volume_ops)

# Programs that mount whole volumes take the objects of every part of the
# core directly, so each real service replaces its placeholder. They are set
# up once every part of the folder is known.
function(jexudffs_volume_ops_programs)
  set(JEXUDFFS_WHOLE_CORE_OBJS)
  foreach(objs jexudffs_volume_ops_objs jexudffs_disc_mount_objs jexudffs_flush_objs jexudffs_datapath_objs
      jexudffs_drive_services_objs jexudffs_channel_objs)
    if(TARGET ${objs})
      list(APPEND JEXUDFFS_WHOLE_CORE_OBJS ${objs})
    endif()
  endforeach()

  if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
    # Whole mounts through the operation tables, as the mount program makes
    # them: the real driver on the virtual drive and the real cache agent.
    jex_add_gtest(libjexudffs_volume_mount_tests
      SOURCES
        ${JEXUDFFS_VOLUME_OPS_DIR}/tests/test_root.cpp
        ${JEXUDFFS_VOLUME_OPS_DIR}/tests/volume_mount/volume_rig.cpp
        ${JEXUDFFS_VOLUME_OPS_DIR}/tests/volume_mount/mount_test.cpp
        ${JEXUDFFS_VOLUME_OPS_DIR}/tests/volume_mount/sync_unmount_test.cpp
        ${JEXUDFFS_VOLUME_OPS_DIR}/tests/volume_mount/volume_size_test.cpp
        ${JEXUDFFS_VOLUME_OPS_DIR}/tests/volume_mount/durability_test.cpp
        ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp
      LIBS ${JEXUDFFS_WHOLE_CORE_OBJS} jex_standin_user_agent jexudffs_objs jexdriver jex_vdrive_testing jexfscacheagent jex_platform
        jexlogger jexconfig_setting ${CMAKE_DL_LIBS})
    jex_kernel_if_exports(libjexudffs_volume_mount_tests)
    target_include_directories(libjexudffs_volume_mount_tests PRIVATE
      ${JEXUDFFS_VOLUME_OPS_DIR}/tests/volume_mount ${PROJECT_SOURCE_DIR}/cacheagent/include
      ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
      ${PROJECT_SOURCE_DIR}/libjexlogger/include)
    target_compile_definitions(libjexudffs_volume_mount_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
    # Whole volumes mount once the loaded disc's mount, the tree construction
    # and the data path are part of the core.
    if(TARGET jexudffs_disc_mount_objs AND TARGET jexudffs_datapath_objs AND TARGET jexudffs_volume_fixtures)
      target_compile_definitions(libjexudffs_volume_mount_tests PRIVATE JEX_WHOLE_CORE=1)
    endif()
  endif()

  # Benchmark (not a test): mount time and resident memory of a volume of
  # 100 000 files, written by the test volume fixture.
  if(TARGET jexudffs_volume_fixtures)
    add_executable(jexudffs_mount_bench ${JEXUDFFS_VOLUME_OPS_DIR}/bench/mount_bench.cpp
      ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
    target_link_libraries(jexudffs_mount_bench PRIVATE ${JEXUDFFS_WHOLE_CORE_OBJS} jexudffs_volume_fixtures
      jexudffs_objs jex_testing GTest::gtest Threads::Threads)
    jex_kernel_if_exports(jexudffs_mount_bench)
    target_include_directories(jexudffs_mount_bench PRIVATE ${JEXUDFFS_VOLUME_OPS_DIR}/src
      ${PROJECT_SOURCE_DIR}/cacheagent/include ${PROJECT_SOURCE_DIR}/driver/tests)
  endif()
endfunction()
cmake_language(DEFER CALL jexudffs_volume_ops_programs)
