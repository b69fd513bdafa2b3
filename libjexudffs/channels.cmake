# The request/answer channels to the two agents and the core's requests for
# its cache files. Included by CMakeLists.txt of this folder.
#
# These objects go into the library but not into jexudffs_objs: the reader
# and writer tests link jexudffs_objs with their own cache-file stand-ins.
set(JEXUDFFS_CHANNELS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_channel_objs OBJECT
  ${JEXUDFFS_CHANNELS_DIR}/src/channel.cpp
  ${JEXUDFFS_CHANNELS_DIR}/src/channel_kinds.cpp
  ${JEXUDFFS_CHANNELS_DIR}/src/cachefile.cpp
  ${JEXUDFFS_CHANNELS_DIR}/src/cachefile_mediainfo.cpp
)
target_include_directories(jexudffs_channel_objs
  PUBLIC ${JEXUDFFS_CHANNELS_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_CHANNELS_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_channel_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_channel_objs>)
# Programs that link jexudffs_objs take them from a static archive, member by
# member, so a test's own cache-file stand-ins still take their place.
add_library(jexudffs_channels STATIC $<TARGET_OBJECTS:jexudffs_channel_objs>)
target_link_libraries(jexudffs_objs INTERFACE jexudffs_channels)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # The channel and the core's requests, with the test in the agent's seat.
  jex_add_gtest(libjexudffs_channel_tests
    SOURCES
      ${JEXUDFFS_CHANNELS_DIR}/tests/test_root.cpp
      ${JEXUDFFS_CHANNELS_DIR}/tests/channels/channel_test.cpp
      ${JEXUDFFS_CHANNELS_DIR}/tests/channels/cachefile_wire_test.cpp
    LIBS jexudffs_channel_objs jexudffs_objs jex_platform jexlogger ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_channel_tests)
  target_include_directories(libjexudffs_channel_tests PRIVATE
    ${JEXUDFFS_CHANNELS_DIR}/src ${JEXUDFFS_CHANNELS_DIR}/tests/channels ${PROJECT_SOURCE_DIR}/libjexlogger/include)
endif()

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  # The cache-file services that also talk to the drive, over the real driver.
  jex_add_gtest(libjexudffs_cachefile_media_tests
    SOURCES
      ${JEXUDFFS_CHANNELS_DIR}/tests/test_root.cpp
      ${JEXUDFFS_CHANNELS_DIR}/tests/drive_services/cartridge_fixture.cpp
      ${JEXUDFFS_CHANNELS_DIR}/tests/channels/coherency_counter_test.cpp
      ${JEXUDFFS_CHANNELS_DIR}/tests/channels/mediainfo_test.cpp
    LIBS jexudffs_channel_objs jexudffs_objs jexdriver jex_vdrive_testing jexfscacheagent jex_platform jexlogger
      jexconfig_setting ${CMAKE_DL_LIBS})
  if(EXISTS ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
    target_sources(libjexudffs_cachefile_media_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  endif()
  jex_kernel_if_exports(libjexudffs_cachefile_media_tests)
  target_include_directories(libjexudffs_cachefile_media_tests PRIVATE
    ${JEXUDFFS_CHANNELS_DIR}/src ${JEXUDFFS_CHANNELS_DIR}/tests/drive_services ${PROJECT_SOURCE_DIR}/cacheagent/tests
    ${PROJECT_SOURCE_DIR}/cacheagent/src
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_cachefile_media_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()
