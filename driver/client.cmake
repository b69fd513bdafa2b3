# Client interface: mount preparation, cluster I/O and the drive ioctl set.
target_sources(jexdriver PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/client_premount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cluster_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ioctl_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vnop_ioctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/medium_service_calls.cpp
)
# uiomove and vnode_blockmap come from the mount program at run time.
target_link_libraries(jexdriver PRIVATE jex_kernel_if_headers)

if(TARGET jex_vdrive_testing)
  jex_add_gtest(driver_client_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/client_ioctl_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/client_premount_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/client_cluster_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/log_env.cpp
    LIBS jexdriver jex_vdrive_testing jex_platform)
  target_include_directories(driver_client_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/tests)
  # The test program plays the mount program: it exports the kernel interface.
  jex_kernel_if_exports(driver_client_tests)
endif()
