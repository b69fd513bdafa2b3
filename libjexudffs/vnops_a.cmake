# The namespace and attribute operations: lookup and readdir, attributes and
# volume statistics, create, mkdir, symlink and readlink, remove and rmdir,
# rename and move, and the rename in the node cache. Included by
# CMakeLists.txt of this folder.
set(JEXUDFFS_VNOPS_A_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_VNOPS_A_DIR}/src/node_rename.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_lookup.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_readdir.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_attr_convert.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_attr_get.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_attr_set.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_attr_statfs.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_create_common.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_create.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_create_mkdir.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_create_symlink.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_create_readlink.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_remove.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_remove_rmdir.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_rename.cpp
  ${JEXUDFFS_VNOPS_A_DIR}/src/vnop_rename_move.cpp
)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  # The operations in process over the real driver on the virtual drive, a
  # node tree built in memory and a stand-in user agent on its channel.
  jex_add_gtest(libjexudffs_vnops_a_tests
    SOURCES
      ${JEXUDFFS_VNOPS_A_DIR}/tests/test_root.cpp
      ${JEXUDFFS_VNOPS_A_DIR}/tests/vnops_a/log_capture.cpp
      ${JEXUDFFS_VNOPS_A_DIR}/tests/drive_services/cartridge_fixture.cpp
      ${JEXUDFFS_VNOPS_A_DIR}/tests/vnops_a/agent_standin.cpp
      ${JEXUDFFS_VNOPS_A_DIR}/tests/vnops_a/vnops_fixture.cpp
      ${JEXUDFFS_VNOPS_A_DIR}/tests/vnops_a/lookup_create_test.cpp
      ${JEXUDFFS_VNOPS_A_DIR}/tests/vnops_a/attr_test.cpp
      ${JEXUDFFS_VNOPS_A_DIR}/tests/vnops_a/remove_rename_test.cpp
    LIBS jexudffs_channel_objs jexudffs_drive_services_objs jexudffs_objs jexdriver jex_vdrive_testing jex_platform
      jexlogger ${CMAKE_DL_LIBS})
  # The driver's test fixtures mark the log with a helper of their own.
  target_sources(libjexudffs_vnops_a_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  jex_kernel_if_exports(libjexudffs_vnops_a_tests)
  target_include_directories(libjexudffs_vnops_a_tests PRIVATE
    ${JEXUDFFS_VNOPS_A_DIR}/src ${JEXUDFFS_VNOPS_A_DIR}/tests ${JEXUDFFS_VNOPS_A_DIR}/tests/vnops_a
    ${JEXUDFFS_VNOPS_A_DIR}/tests/drive_services
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
endif()
