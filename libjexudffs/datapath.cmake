# The core's data path to the driver: write clusters staged in the FS local
# cache file, the cluster read with the read-ahead thread and the head cache,
# the write session. Included by CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# get them from a static archive, member by member, so the reader and writer
# tests' own stand-ins of the staging calls keep their place.
set(JEXUDFFS_DATAPATH_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_datapath_objs OBJECT
  ${JEXUDFFS_DATAPATH_DIR}/src/write_cluster_list.cpp
  ${JEXUDFFS_DATAPATH_DIR}/src/write_cluster_stage.cpp
  ${JEXUDFFS_DATAPATH_DIR}/src/write_cluster_flush.cpp
  ${JEXUDFFS_DATAPATH_DIR}/src/cluster_read_lbn.cpp
  ${JEXUDFFS_DATAPATH_DIR}/src/cluster_read.cpp
  ${JEXUDFFS_DATAPATH_DIR}/src/read_ahead.cpp
  ${JEXUDFFS_DATAPATH_DIR}/src/session.cpp
)
target_include_directories(jexudffs_datapath_objs
  PUBLIC ${JEXUDFFS_DATAPATH_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_DATAPATH_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_datapath_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_datapath_objs>)

add_library(jexudffs_datapath STATIC $<TARGET_OBJECTS:jexudffs_datapath_objs>)
# Its members call the drive services and the cache-file requests, whose
# archives must follow it on a link line.
target_link_libraries(jexudffs_datapath INTERFACE jexudffs_drive_services jexudffs_channels)
target_link_libraries(jexudffs_objs INTERFACE jexudffs_datapath)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  # Over the real driver on the virtual drive, with the real cache agent.
  jex_add_gtest(libjexudffs_datapath_tests
    SOURCES
      ${JEXUDFFS_DATAPATH_DIR}/tests/test_root.cpp
      ${JEXUDFFS_DATAPATH_DIR}/tests/drive_services/cartridge_fixture.cpp
      ${JEXUDFFS_DATAPATH_DIR}/tests/datapath/datapath_fixture.cpp
      ${JEXUDFFS_DATAPATH_DIR}/tests/datapath/write_cluster_test.cpp
      ${JEXUDFFS_DATAPATH_DIR}/tests/datapath/session_test.cpp
      ${JEXUDFFS_DATAPATH_DIR}/tests/datapath/read_path_test.cpp
    LIBS jexudffs_datapath_objs jexudffs_channel_objs jexudffs_drive_services_objs jexudffs_objs jexdriver
      jex_vdrive_testing jexfscacheagent jex_platform jexlogger jexconfig_setting ${CMAKE_DL_LIBS})
  if(EXISTS ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
    target_sources(libjexudffs_datapath_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  endif()
  jex_kernel_if_exports(libjexudffs_datapath_tests)
  target_include_directories(libjexudffs_datapath_tests PRIVATE
    ${JEXUDFFS_DATAPATH_DIR}/src ${JEXUDFFS_DATAPATH_DIR}/tests/datapath ${JEXUDFFS_DATAPATH_DIR}/tests/drive_services
    ${PROJECT_SOURCE_DIR}/cacheagent/tests ${PROJECT_SOURCE_DIR}/cacheagent/src
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_datapath_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")

  # On the shared test volume; its fixture library is set up by a file
  # included after this one.
  function(jexudffs_datapath_volume_tests)
    if(NOT COMMAND jexudffs_use_volume_fixtures)
      return()
    endif()
    jex_add_gtest(libjexudffs_datapath_volume_tests
      SOURCES
        ${JEXUDFFS_DATAPATH_DIR}/tests/test_root.cpp
        ${JEXUDFFS_DATAPATH_DIR}/tests/datapath/volume_datapath_test.cpp
      LIBS jexudffs_datapath_objs)
    jexudffs_use_volume_fixtures(libjexudffs_datapath_volume_tests)
    target_include_directories(libjexudffs_datapath_volume_tests PRIVATE ${JEXUDFFS_DATAPATH_DIR}/src
      ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  endfunction()
  cmake_language(DEFER CALL jexudffs_datapath_volume_tests)
endif()
