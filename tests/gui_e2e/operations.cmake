# Format, label change and roll-back started from the page and completed on
# virtual cartridges, and the five operations on cartridges left unmounted
# (operations.test.js); gui_e2e_cartridge writes the cartridges' earlier
# states and reads them back afterwards.
add_executable(gui_e2e_cartridge cartridge.cpp)
target_link_libraries(gui_e2e_cartridge PRIVATE wqd_drivecontrol jex_platform)
gui_e2e_add_test(operations operations.test.js)
set_property(TEST gui_e2e.operations APPEND PROPERTY ENVIRONMENT GUI_E2E_CARTRIDGE=$<TARGET_FILE:gui_e2e_cartridge>)
set_tests_properties(gui_e2e.operations PROPERTIES TIMEOUT 1500)
