# The metadata flush of rewritable media (own next writable address,
# defects, space bitmaps), the flush after an all-erase, and the salvage
# mounts' search and merge of unreferenced files. Included by CMakeLists.txt
# of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# get them from a static archive, member by member, so the stand-ins some
# tests keep of these services keep their place.
set(JEXUDFFS_RWFLUSH_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_rwflush_objs OBJECT
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_rw.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_rw_bitmap.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_rw_defect.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_rw_fscache.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_rw_newtrack.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_rw_ex.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_rw_steps.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/flush_erase.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/unreferenced_read.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/unreferenced_search.cpp
  ${JEXUDFFS_RWFLUSH_DIR}/src/unreferenced_merge.cpp
)
target_include_directories(jexudffs_rwflush_objs
  PUBLIC ${JEXUDFFS_RWFLUSH_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_RWFLUSH_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_include_directories(jexudffs_rwflush_objs PRIVATE $<TARGET_PROPERTY:jex_platform,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(jexudffs_rwflush_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_rwflush_objs>)

add_library(jexudffs_rwflush STATIC $<TARGET_OBJECTS:jexudffs_rwflush_objs>)
target_link_libraries(jexudffs_rwflush INTERFACE jexudffs_channels jexudffs_drive_services)
foreach(archive jexudffs_flush jexudffs_datapath jexudffs_tree)
  if(TARGET ${archive})
    target_link_libraries(jexudffs_rwflush INTERFACE ${archive})
  endif()
endforeach()
target_link_libraries(jexudffs_objs INTERFACE jexudffs_rwflush)
# The archives whose members call these services take this one after them;
# the archives call each other in a ring, which the link line repeats.
foreach(archive jexudffs_flush jexudffs_volume_ops jexudffs_tree jexudffs_disc_mount jexudffs_drive_services)
  if(TARGET ${archive})
    target_link_libraries(${archive} INTERFACE jexudffs_rwflush)
  endif()
endforeach()
set_property(TARGET jexudffs_rwflush PROPERTY LINK_INTERFACE_MULTIPLICITY 4)

# Whole rewritable and salvage volumes on the virtual drive, mounted as the
# mount program mounts them; set up once every part of the folder is known.
function(jexudffs_rwflush_tests)
  if(NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING) OR NOT TARGET jex_vdrive_testing OR NOT TARGET jexdriver)
    return()
  endif()
  set(objs jexudffs_rwflush_objs)
  foreach(part jexudffs_volume_ops_objs jexudffs_disc_mount_objs jexudffs_flush_objs jexudffs_datapath_objs
      jexudffs_drive_services_objs jexudffs_channel_objs jexudffs_tree_objs jexudffs_ctl_objs jexudffs_volctl_objs
      jexudffs_ctl_alloc_objs)
    if(TARGET ${part})
      list(APPEND objs ${part})
    endif()
  endforeach()
  jex_add_gtest(libjexudffs_rwflush_tests
    SOURCES
      ${JEXUDFFS_RWFLUSH_DIR}/tests/test_root.cpp
      ${JEXUDFFS_RWFLUSH_DIR}/tests/volume_mount/volume_rig.cpp
      ${JEXUDFFS_RWFLUSH_DIR}/tests/rwflush/rw_volume_test.cpp
      ${JEXUDFFS_RWFLUSH_DIR}/tests/rwflush/salvage_test.cpp
      ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp
    LIBS ${objs} jex_standin_user_agent jexudffs_volume_fixtures jexudffs_objs jexdriver jex_vdrive_testing
      jexfscacheagent jex_platform jexlogger jexconfig_setting ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_rwflush_tests)
  target_include_directories(libjexudffs_rwflush_tests PRIVATE
    ${JEXUDFFS_RWFLUSH_DIR}/src ${JEXUDFFS_RWFLUSH_DIR}/tests/rwflush ${JEXUDFFS_RWFLUSH_DIR}/tests/volume_mount
    ${JEXUDFFS_RWFLUSH_DIR}/tests/fixtures
    ${PROJECT_SOURCE_DIR}/cacheagent/include ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src
    ${PROJECT_SOURCE_DIR}/driver/tests ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_rwflush_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}" JEX_WHOLE_CORE=1)
endfunction()
cmake_language(DEFER CALL jexudffs_rwflush_tests)
