# Manual allocation, parity and list controls, and the parity information of
# files. Included by CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# get them from a static archive, member by member; the test programs here
# link the objects themselves.
set(JEXUDFFS_CTL_ALLOC_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_ctl_alloc_objs OBJECT
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_alloc_common.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_alloc.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_alloc_range.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_alloc_rebuild.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_parity.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_parity_data.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_lists_common.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_lists_nodes.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_lists_hash.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/ctl_lists_salvage.cpp
  ${JEXUDFFS_CTL_ALLOC_DIR}/src/parity_info.cpp
)
target_include_directories(jexudffs_ctl_alloc_objs
  PUBLIC ${JEXUDFFS_CTL_ALLOC_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_CTL_ALLOC_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_ctl_alloc_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_ctl_alloc_objs>)

add_library(jexudffs_ctl_alloc STATIC $<TARGET_OBJECTS:jexudffs_ctl_alloc_objs>)
# Its members move bulk data through the control transfer and call the data
# path and the drive services, whose archives must follow it on a link line.
foreach(archive jexudffs_ctl jexudffs_datapath jexudffs_drive_services jexudffs_channels)
  if(TARGET ${archive})
    target_link_libraries(jexudffs_ctl_alloc INTERFACE ${archive})
  endif()
endforeach()
target_link_libraries(jexudffs_objs INTERFACE jexudffs_ctl_alloc)
# The dispatcher's archive calls these handlers: the two archives depend on
# each other, which CMake resolves by naming them twice on a link line.
if(TARGET jexudffs_ctl)
  target_link_libraries(jexudffs_ctl INTERFACE jexudffs_ctl_alloc)
endif()

# Whole volumes mounted through the operation tables, as the volume mount
# tests mount them, with the controls called as the dispatcher calls them.
function(jexudffs_ctl_alloc_tests)
  if(NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING) OR NOT TARGET jex_vdrive_testing OR NOT TARGET jexdriver)
    return()
  endif()
  set(objs jexudffs_ctl_alloc_objs)
  foreach(o jexudffs_ctl_objs jexudffs_volume_ops_objs jexudffs_disc_mount_objs jexudffs_flush_objs
      jexudffs_datapath_objs jexudffs_drive_services_objs jexudffs_channel_objs)
    if(TARGET ${o})
      list(APPEND objs ${o})
    endif()
  endforeach()
  set(dir ${JEXUDFFS_CTL_ALLOC_DIR})
  jex_add_gtest(libjexudffs_ctl_alloc_tests
    SOURCES
      ${dir}/tests/test_root.cpp
      ${dir}/tests/volume_mount/volume_rig.cpp
      ${dir}/tests/ctl_alloc/alloc_rig.cpp
      ${dir}/tests/ctl_alloc/allocation_test.cpp
      ${dir}/tests/ctl_alloc/parity_test.cpp
      ${dir}/tests/ctl_alloc/lists_test.cpp
      ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp
    LIBS ${objs} jex_standin_user_agent jexudffs_objs jexdriver jex_vdrive_testing jexfscacheagent jex_platform
      jexlogger jexconfig_setting ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_ctl_alloc_tests)
  target_include_directories(libjexudffs_ctl_alloc_tests PRIVATE
    ${dir}/src ${dir}/tests/volume_mount ${dir}/tests/ctl_alloc ${PROJECT_SOURCE_DIR}/cacheagent/include
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_ctl_alloc_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
  if(TARGET jexudffs_disc_mount_objs AND TARGET jexudffs_datapath_objs)
    target_compile_definitions(libjexudffs_ctl_alloc_tests PRIVATE JEX_WHOLE_CORE=1)
  endif()

  # Parity information of a long-track volume over the shared test volume.
  if(COMMAND jexudffs_use_volume_fixtures)
    jex_add_gtest(libjexudffs_ctl_alloc_tree_tests
      SOURCES
        ${dir}/tests/test_root.cpp
        ${dir}/tests/ctl_alloc/parity_info_test.cpp
      LIBS jexudffs_ctl_alloc_objs)
    jexudffs_use_volume_fixtures(libjexudffs_ctl_alloc_tree_tests)
    target_include_directories(libjexudffs_ctl_alloc_tree_tests PRIVATE ${dir}/src ${dir}/tests/ctl_alloc
      ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  endif()
endfunction()
cmake_language(DEFER CALL jexudffs_ctl_alloc_tests)
