# The node tree built at mount from the metadata image: node filling from
# directory entries and extended file entries, and the walk. Included by
# CMakeLists.txt of this folder.
set(JEXUDFFS_TREE_DIR ${CMAKE_CURRENT_LIST_DIR})
# The objects go into the library directly. Programs that link jexudffs_objs
# get them from a static archive, member by member: the reader and writer
# tests keep stand-ins of the cache-file calls, which the tree's objects
# would otherwise bring in from the channel archive a second time.
add_library(jexudffs_tree_objs OBJECT
  ${JEXUDFFS_TREE_DIR}/src/tree_image.cpp
  ${JEXUDFFS_TREE_DIR}/src/tree_construct.cpp
  ${JEXUDFFS_TREE_DIR}/src/node_fill.cpp
  ${JEXUDFFS_TREE_DIR}/src/node_fill_fid.cpp
  ${JEXUDFFS_TREE_DIR}/src/node_fill_stream.cpp
)
target_include_directories(jexudffs_tree_objs
  PUBLIC ${JEXUDFFS_TREE_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_TREE_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_include_directories(jexudffs_tree_objs PRIVATE $<TARGET_PROPERTY:jex_platform,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(jexudffs_tree_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_tree_objs>)

add_library(jexudffs_tree STATIC $<TARGET_OBJECTS:jexudffs_tree_objs>)
target_link_libraries(jexudffs_tree INTERFACE jexudffs_channels)
target_link_libraries(jexudffs_objs INTERFACE jexudffs_tree)

# The shared test volume (jexudffs_volume_fixtures, jexudffs_use_volume_fixtures).
include(${JEXUDFFS_TREE_DIR}/tests/fixtures/fixtures.cmake)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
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

# The tree construction's fuzzer (scripts/fuzz --entries).
include(${JEXUDFFS_TREE_DIR}/fuzz/entry_fuzz.cmake)
