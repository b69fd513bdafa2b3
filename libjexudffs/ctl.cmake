# The control command set: the dispatcher, the shared-memory transfer, the
# privileged, exclusive and limited-access modes and the file information
# and settings controls. Included by CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# get them from a static archive; programs that need every real handler
# link the objects of each part directly.
set(JEXUDFFS_CTL_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_ctl_objs OBJECT
  ${JEXUDFFS_CTL_DIR}/src/ctl_exit_fallbacks.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_shm.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_dispatch.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_modes.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_modes_access.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_modes_exit.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_modes_erase.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_file.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_file_info.cpp
)
target_include_directories(jexudffs_ctl_objs
  PUBLIC ${JEXUDFFS_CTL_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_CTL_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_ctl_objs PRIVATE jex_kernel_if_headers)
target_include_directories(jexudffs_ctl_objs PRIVATE $<TARGET_PROPERTY:jex_platform,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(jexudffs_ctl_objs PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_ctl_objs>)

add_library(jexudffs_ctl STATIC $<TARGET_OBJECTS:jexudffs_ctl_objs>)
target_link_libraries(jexudffs_objs INTERFACE jexudffs_ctl)
# The cartridge-memory controls move their bulk values through the transfer.
if(TARGET jexudffs_drive_services)
  target_link_libraries(jexudffs_drive_services INTERFACE jexudffs_ctl)
endif()

# The dispatcher calls the handlers of every part, whose archives are set
# up after this file: they follow it on a link line.
function(jexudffs_ctl_link_handlers)
  foreach(archive jexudffs_ctl_alloc jexudffs_volctl jexudffs_rwflush jexudffs_volume_ops jexudffs_flush
      jexudffs_datapath jexudffs_drive_services jexudffs_channels)
    if(TARGET ${archive})
      target_link_libraries(jexudffs_ctl INTERFACE ${archive})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL jexudffs_ctl_link_handlers)

# Whole volumes mounted through the operation tables, as the volume mount
# tests mount them, with the commands sent through the dispatcher.
function(jexudffs_ctl_tests)
  if(NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING) OR NOT TARGET jex_vdrive_testing OR NOT TARGET jexdriver)
    return()
  endif()
  set(objs jexudffs_ctl_objs)
  foreach(o jexudffs_ctl_alloc_objs jexudffs_volctl_objs jexudffs_rwflush_objs jexudffs_volume_ops_objs
      jexudffs_disc_mount_objs jexudffs_flush_objs jexudffs_datapath_objs jexudffs_drive_services_objs
      jexudffs_channel_objs)
    if(TARGET ${o})
      list(APPEND objs ${o})
    endif()
  endforeach()
  set(dir ${JEXUDFFS_CTL_DIR})
  jex_add_gtest(libjexudffs_ctl_tests
    SOURCES
      ${dir}/tests/test_root.cpp
      ${dir}/tests/volume_mount/volume_rig.cpp
      ${dir}/tests/ctl/ctl_rig.cpp
      ${dir}/tests/ctl/dispatch_test.cpp
      ${dir}/tests/ctl/modes_test.cpp
      ${dir}/tests/ctl/file_test.cpp
      ${dir}/tests/ctl/shm_test.cpp
      ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp
    LIBS ${objs} jex_standin_user_agent jexudffs_objs jexdriver jex_vdrive_testing jexfscacheagent jex_platform
      jexlogger jexconfig_setting ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_ctl_tests)
  target_include_directories(libjexudffs_ctl_tests PRIVATE
    ${dir}/src ${dir}/tests/volume_mount ${dir}/tests/ctl ${PROJECT_SOURCE_DIR}/cacheagent/include
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_ctl_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
  if(TARGET jexudffs_disc_mount_objs AND TARGET jexudffs_datapath_objs)
    target_compile_definitions(libjexudffs_ctl_tests PRIVATE JEX_WHOLE_CORE=1)
  endif()
endfunction()
cmake_language(DEFER CALL jexudffs_ctl_tests)
