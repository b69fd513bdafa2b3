# The node tree built at mount from the metadata image: node filling from
# directory entries and extended file entries, and the walk. Included by
# CMakeLists.txt of this folder.
set(JEXUDFFS_TREE_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_TREE_DIR}/src/tree_image.cpp
  ${JEXUDFFS_TREE_DIR}/src/tree_construct.cpp
  ${JEXUDFFS_TREE_DIR}/src/tree_pending.cpp
  ${JEXUDFFS_TREE_DIR}/src/node_fill.cpp
  ${JEXUDFFS_TREE_DIR}/src/node_fill_fid.cpp
  ${JEXUDFFS_TREE_DIR}/src/node_fill_stream.cpp
)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  # The test volume shared by the mount tests: a cartridge the driver
  # formatted, holding a tree the core's writers made, with the real cache
  # agent. A test program uses it through jexudffs_use_volume_fixtures.
  add_library(jexudffs_volume_fixtures STATIC ${JEXUDFFS_TREE_DIR}/tests/fixtures/volume_fixture.cpp)
  target_include_directories(jexudffs_volume_fixtures PUBLIC
    ${JEXUDFFS_TREE_DIR}/tests/fixtures ${JEXUDFFS_TREE_DIR}/include ${JEXUDFFS_TREE_DIR}/src
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/cacheagent/include ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_link_libraries(jexudffs_volume_fixtures PUBLIC jexdriver jex_vdrive_testing jexfscacheagent jex_platform
    jexlogger jexconfig_setting jex_kernel_if_headers GTest::gtest ${CMAKE_DL_LIBS})
  target_compile_definitions(jexudffs_volume_fixtures PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")

  # Links the fixtures and the core's objects (with the real cache-file
  # calls) into a test program.
  function(jexudffs_use_volume_fixtures target)
    target_link_libraries(${target} PRIVATE jexudffs_volume_fixtures jexudffs_channel_objs jexudffs_objs)
    if(EXISTS ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
    endif()
    jex_kernel_if_exports(${target})
  endfunction()

  jex_add_gtest(libjexudffs_tree_tests
    SOURCES
      ${JEXUDFFS_TREE_DIR}/tests/test_root.cpp
      ${JEXUDFFS_TREE_DIR}/tests/tree/tree_build_test.cpp
      ${JEXUDFFS_TREE_DIR}/tests/tree/tree_damage_test.cpp
    LIBS jexudffs_channel_objs jexudffs_objs)
  jexudffs_use_volume_fixtures(libjexudffs_tree_tests)
  target_include_directories(libjexudffs_tree_tests PRIVATE ${JEXUDFFS_TREE_DIR}/tests/tree)
  target_compile_definitions(libjexudffs_tree_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()
