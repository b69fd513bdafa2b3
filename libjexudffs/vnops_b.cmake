# File open and close, block mapping and paging, the read and write paths,
# vnode inactivation and the dummy open and close, and the core's requests to
# the user agent. Included by CMakeLists.txt of this folder.
set(JEXUDFFS_VNOPS_B_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_exchange.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_volume.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_handles.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_wait.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_strategy.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_open_common.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_open.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_open_close.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_bmap.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_bmap_strategy.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_bmap_convert.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_bmap_paging.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_read.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_read_disc_lock.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_write.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_write_fsync.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_inactive.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_inactive_dummy.cpp
)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  # Over the real driver on the virtual drive and the real user-agent
  # channel, with the stand-in agent serving it.
  jex_add_gtest(libjexudffs_vnops_b_tests
    SOURCES
      ${JEXUDFFS_VNOPS_B_DIR}/tests/test_root.cpp
      ${JEXUDFFS_VNOPS_B_DIR}/tests/node_cache/node_fixture.cpp
      ${JEXUDFFS_VNOPS_B_DIR}/tests/vnops_b/vnops_fixture.cpp
      ${JEXUDFFS_VNOPS_B_DIR}/tests/vnops_b/zorm_client_test.cpp
      ${JEXUDFFS_VNOPS_B_DIR}/tests/vnops_b/open_close_test.cpp
      ${JEXUDFFS_VNOPS_B_DIR}/tests/vnops_b/read_write_test.cpp
      ${JEXUDFFS_VNOPS_B_DIR}/tests/vnops_b/bmap_test.cpp
      ${JEXUDFFS_VNOPS_B_DIR}/tests/vnops_b/inactive_test.cpp
    LIBS jex_standin_user_agent jexudffs_objs jexdriver jex_vdrive_testing jexfscacheagent jex_platform jexlogger
      jexconfig_setting ${CMAKE_DL_LIBS})
  if(EXISTS ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
    target_sources(libjexudffs_vnops_b_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  endif()
  jex_kernel_if_exports(libjexudffs_vnops_b_tests)
  target_include_directories(libjexudffs_vnops_b_tests PRIVATE
    ${JEXUDFFS_VNOPS_B_DIR}/src ${JEXUDFFS_VNOPS_B_DIR}/tests/node_cache ${JEXUDFFS_VNOPS_B_DIR}/tests/vnops_b
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_vnops_b_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()
