# Volume information and settings controls, the new track (create, write
# next, mount next, commit) with its two metadata flushes, and the backtrack
# thread with the dirty marking. Included by CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# take them from a static archive, member by member.
set(JEXUDFFS_VOLCTL_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_volctl_objs OBJECT
  ${JEXUDFFS_VOLCTL_DIR}/src/ctl_volume_info.cpp
  ${JEXUDFFS_VOLCTL_DIR}/src/ctl_volume_settings.cpp
  ${JEXUDFFS_VOLCTL_DIR}/src/backtrack.cpp
  ${JEXUDFFS_VOLCTL_DIR}/src/new_track.cpp
  ${JEXUDFFS_VOLCTL_DIR}/src/flush_new_track.cpp
  ${JEXUDFFS_VOLCTL_DIR}/src/flush_new_track_steps.cpp
)
target_include_directories(jexudffs_volctl_objs
  PUBLIC ${JEXUDFFS_VOLCTL_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_VOLCTL_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_volctl_objs PRIVATE jex_kernel_if_headers)
target_compile_definitions(jexudffs_volctl_objs PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_volctl_objs>)

add_library(jexudffs_volctl STATIC $<TARGET_OBJECTS:jexudffs_volctl_objs>)
# Its members call the flushes, the drive services, the cache files and the
# shared-memory transfer, whose archives must follow it on a link line.
foreach(archive jexudffs_flush jexudffs_volume_ops jexudffs_drive_services jexudffs_channels jexudffs_datapath
    jexudffs_ctl)
  if(TARGET ${archive})
    target_link_libraries(jexudffs_volctl INTERFACE ${archive})
  endif()
endforeach()
target_link_libraries(jexudffs_objs INTERFACE jexudffs_volctl)
# The dispatcher calls its handlers and the mount the backtrack restart:
# their archives are followed by this one.
foreach(caller jexudffs_ctl jexudffs_volume_ops)
  if(TARGET ${caller})
    target_link_libraries(${caller} INTERFACE jexudffs_volctl)
  endif()
endforeach()

# Tests over a volume mounted whole on the virtual drive, set up once every
# part of the folder is known.
function(jexudffs_volctl_tests)
  if(NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING) OR NOT TARGET jex_vdrive_testing OR NOT TARGET jexdriver)
    return()
  endif()
  set(objs jexudffs_volctl_objs)
  foreach(o jexudffs_ctl_objs jexudffs_rwflush_objs jexudffs_volume_ops_objs jexudffs_disc_mount_objs jexudffs_flush_objs
      jexudffs_datapath_objs jexudffs_drive_services_objs jexudffs_channel_objs)
    if(TARGET ${o})
      list(APPEND objs ${o})
    endif()
  endforeach()
  jex_add_gtest(libjexudffs_ctl_volume_tests
    SOURCES
      ${JEXUDFFS_VOLCTL_DIR}/tests/test_root.cpp
      ${JEXUDFFS_VOLCTL_DIR}/tests/volume_mount/volume_rig.cpp
      ${JEXUDFFS_VOLCTL_DIR}/tests/ctl_volume/volctl_rig.cpp
      ${JEXUDFFS_VOLCTL_DIR}/tests/ctl_volume/volume_info_test.cpp
      ${JEXUDFFS_VOLCTL_DIR}/tests/ctl_volume/volume_label_test.cpp
      ${JEXUDFFS_VOLCTL_DIR}/tests/ctl_volume/dirty_mark_test.cpp
      ${JEXUDFFS_VOLCTL_DIR}/tests/ctl_volume/new_track_test.cpp
      ${JEXUDFFS_VOLCTL_DIR}/tests/ctl_volume/rollback_test.cpp
      ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp
    LIBS ${objs} jex_standin_user_agent jexudffs_objs jexdriver jex_vdrive_testing jexfscacheagent jex_platform
      jexlogger jexconfig_setting ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_ctl_volume_tests)
  target_include_directories(libjexudffs_ctl_volume_tests PRIVATE
    ${JEXUDFFS_VOLCTL_DIR}/src ${JEXUDFFS_VOLCTL_DIR}/tests/volume_mount ${JEXUDFFS_VOLCTL_DIR}/tests/ctl_volume
    ${PROJECT_SOURCE_DIR}/cacheagent/include ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src
    ${PROJECT_SOURCE_DIR}/driver/tests ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_ctl_volume_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}"
    JEX_WHOLE_CORE=1)
endfunction()
cmake_language(DEFER CALL jexudffs_volctl_tests)
