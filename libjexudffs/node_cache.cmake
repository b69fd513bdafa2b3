# The node cache: node records, node locks, the unique-id and name indexes,
# vnode binding, node creation, object limits, paths and listing. Included by
# CMakeLists.txt of this folder.
set(JEXUDFFS_NODE_CACHE_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_NODE_CACHE_DIR}/src/node.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/node_lock.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/avl.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/node_index.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/node_vnode.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/node_create.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/node_limits.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/node_path.cpp
  ${JEXUDFFS_NODE_CACHE_DIR}/src/debug_malloc.cpp
)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  jex_add_gtest(libjexudffs_node_cache_tests
    SOURCES
      ${JEXUDFFS_NODE_CACHE_DIR}/tests/test_root.cpp
      ${JEXUDFFS_NODE_CACHE_DIR}/tests/node_cache/node_fixture.cpp
      ${JEXUDFFS_NODE_CACHE_DIR}/tests/node_cache/names_test.cpp
      ${JEXUDFFS_NODE_CACHE_DIR}/tests/node_cache/index_test.cpp
      ${JEXUDFFS_NODE_CACHE_DIR}/tests/node_cache/lock_test.cpp
      ${JEXUDFFS_NODE_CACHE_DIR}/tests/node_cache/path_test.cpp
      ${JEXUDFFS_NODE_CACHE_DIR}/tests/node_cache/vnode_test.cpp
    LIBS jexudffs_objs jex_platform jexlogger ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_node_cache_tests)
  target_include_directories(libjexudffs_node_cache_tests PRIVATE
    ${JEXUDFFS_NODE_CACHE_DIR}/src ${JEXUDFFS_NODE_CACHE_DIR}/tests/node_cache ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_node_cache_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()

# Building and searching a volume-sized tree: time and memory per node.
add_executable(jexudffs_node_cache_bench ${JEXUDFFS_NODE_CACHE_DIR}/bench/node_cache_bench.cpp)
target_link_libraries(jexudffs_node_cache_bench PRIVATE jexudffs_objs jex_platform jexlogger ${CMAKE_DL_LIBS})
jex_kernel_if_exports(jexudffs_node_cache_bench)
target_include_directories(jexudffs_node_cache_bench PRIVATE ${JEXUDFFS_NODE_CACHE_DIR}/src)
