# Tests of the volume control shim, file and volume access, block
# reservation and parity: over the in-process mount rig (real mount program
# code, core, driver and virtual drive).
if(COMMAND jexua_add_engine_test)
  jexua_add_engine_test(jexua_tqfs_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tqfs_parity_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tqfs_ctrl_volume_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tqfs_file_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tqfs_volume_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tqfs_usb_manager_test.cpp)
endif()
