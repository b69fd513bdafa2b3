# Tests of the graphical program, each test named "jexutility.<suite>.<case>".
# The model tests need no display; the window test runs the program under its
# own Xvfb display.
function(jexutility_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} tests/qt_gtest_main.cpp ${T_SOURCES}
    ${PROJECT_SOURCE_DIR}/platform/testing/private_ipc.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} jex_testing GTest::gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(JEX_SANITIZE STREQUAL "thread")
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/sanitizer_options.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(root ${CMAKE_BINARY_DIR}/test-roots/${name})
  file(MAKE_DIRECTORY ${root})
  # Single values only: discovered tests take property lists apart. Each test
  # process makes its own root and sets the offscreen platform itself
  # (tests/qt_gtest_main.cpp).
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "JEX_ROOT=${root}")
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX "jexutility."
    DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

jexutility_add_test(jexutility_local_tests
  SOURCES tests/interpreter_test.cpp tests/local_test.cpp
  LIBS jexutility_model)

# Operators over a scripted stand-in of the daemon's command channel.
jexutility_add_test(jexutility_operator_tests
  SOURCES tests/operator_protocol_test.cpp tests/file_access_test.cpp tests/drive_list_test.cpp
  LIBS jexutility_model TIMEOUT 600)

# The program itself under a private Xvfb display, with a screenshot kept.
find_program(JEXUTILITY_XVFB Xvfb)
find_program(JEXUTILITY_IMPORT import)
find_program(JEXUTILITY_XWININFO xwininfo)
if(JEXUTILITY_XVFB AND JEXUTILITY_IMPORT AND JEXUTILITY_XWININFO)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-output)
  add_test(NAME jexutility.Window.StartsDrawsAndRefusesASecondInstance
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/window_test.sh $<TARGET_FILE:jexutility>
            ${CMAKE_BINARY_DIR}/test-output/jexutility-window.png)
  set_tests_properties(jexutility.Window.StartsDrawsAndRefusesASecondInstance PROPERTIES
    TIMEOUT 400 RESOURCE_LOCK "jexutility-processes;jexutil_process"
    PASS_REGULAR_EXPRESSION "PASS" FAIL_REGULAR_EXPRESSION "FAIL:")
else()
  jex_test_left_out(jexutility.Window.StartsDrawsAndRefusesASecondInstance "Xvfb, import or xwininfo missing")
endif()

# The drive list and operators over the real daemon and operations program
# on virtual drives.
jexutility_add_test(jexutility_daemon_tests
  SOURCES tests/daemon_test.cpp
  LIBS jexutility_model jex_vdrive_testing TIMEOUT 600
  LOCK jexutil_process)
add_dependencies(jexutility_daemon_tests jexutilityd jex-drive.all jex-drive.add jexutility-tools)
target_compile_definitions(jexutility_daemon_tests PRIVATE JEXUTILITYD_PATH="$<TARGET_FILE:jexutilityd>"
  JEX_DRIVE_ALL_PATH="$<TARGET_FILE:jex-drive.all>" JEX_DRIVE_ADD_PATH="$<TARGET_FILE:jex-drive.add>"
  JEX_TOOL_PATH="$<TARGET_FILE:jexutility-tools>")

# Operators that change a cartridge, checked on a really mounted virtual one.
add_executable(jexutility_desktop_mount tests/desktop_mount.cpp)
target_link_libraries(jexutility_desktop_mount PRIVATE wqd_drivecontrol jex_platform)
jexutility_add_test(jexutility_volume_tests
  SOURCES tests/volume_test.cpp
  LIBS jexutility_model wqd_drivecontrol jex_vdrive_testing TIMEOUT 900
  LOCK jexutil_process)
target_include_directories(jexutility_volume_tests PRIVATE ${PROJECT_SOURCE_DIR}/WQDUtilityLib/VolumeControl/tests)
add_dependencies(jexutility_volume_tests jexutilityd jex-drive.all jexutility-tools mount.jexudf
  jexutility_desktop_mount)
target_compile_definitions(jexutility_volume_tests PRIVATE JEXUTILITYD_PATH="$<TARGET_FILE:jexutilityd>"
  JEX_DRIVE_ALL_PATH="$<TARGET_FILE:jex-drive.all>" JEX_TOOL_PATH="$<TARGET_FILE:jexutility-tools>"
  JEX_MOUNT_PROGRAM="$<TARGET_FILE:mount.jexudf>"
  JEXUTILITY_DESKTOP_MOUNT="$<TARGET_FILE:jexutility_desktop_mount>")

# Roll-back, salvage, file recovery and volume copy over the real daemon and
# operations program on really mounted virtual cartridges; recovered and
# copied files go through a file-access server running as another user.
add_executable(jexutility_user_file_server tests/user_file_server.cpp)
target_link_libraries(jexutility_user_file_server PRIVATE jexutility_model)
if(JEX_SANITIZE STREQUAL "thread")
  target_sources(jexutility_user_file_server PRIVATE src/sanitizer_options.cpp)
endif()
jexutility_add_test(jexutility_maintenance_tests
  SOURCES tests/maintenance_test.cpp
  LIBS jexutility_model wqd_drivecontrol wqd_maintenance jex_vdrive_testing TIMEOUT 900
  LOCK jexutil_process)
target_include_directories(jexutility_maintenance_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/WQDUtilityLib/VolumeControl/tests ${PROJECT_SOURCE_DIR}/WQDUtilityLib/Maintenance/tests)
add_dependencies(jexutility_maintenance_tests jexutilityd jex-drive.all jexutility-tools mount.jexudf
  jexutility_desktop_mount jexutility_user_file_server)
target_compile_definitions(jexutility_maintenance_tests PRIVATE JEXUTILITYD_PATH="$<TARGET_FILE:jexutilityd>"
  JEX_DRIVE_ALL_PATH="$<TARGET_FILE:jex-drive.all>" JEX_TOOL_PATH="$<TARGET_FILE:jexutility-tools>"
  JEX_MOUNT_PROGRAM="$<TARGET_FILE:mount.jexudf>"
  JEXUTILITY_DESKTOP_MOUNT="$<TARGET_FILE:jexutility_desktop_mount>"
  JEXUTILITY_USER_FILE_SERVER="$<TARGET_FILE:jexutility_user_file_server>")

# The file chooser the pages open and the help command, with a hand played by
# the test and a stand-in document opener under the test root.
jexutility_add_test(jexutility_chooser_tests
  SOURCES tests/file_chooser_test.cpp tests/help_test.cpp tests/bridge_log_test.cpp
  LIBS jexutility_model)

# The main window with the real pages in process (offscreen web engine):
# closing beside an open page dialog, choosers and help through the channel.
add_executable(jexutility_window_tests tests/webview_gtest_main.cpp tests/main_window_test.cpp
  src/MainWindow.cpp src/MainWindow.h resource/mainview.qrc
  ${PROJECT_SOURCE_DIR}/platform/testing/private_ipc.cpp)
set_target_properties(jexutility_window_tests PROPERTIES AUTORCC ON)
if(JEX_SANITIZE)
  target_sources(jexutility_window_tests PRIVATE src/sanitizer_options.cpp)
endif()
target_link_libraries(jexutility_window_tests PRIVATE jexutility_model Qt6::WebEngineWidgets Qt6::WebChannel
  jex_testing GTest::gtest Threads::Threads)
target_include_directories(jexutility_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
function(jexutility_window_tests_pages)
  get_directory_property(web_qrc DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} JEXUTILITY_WEB_QRC)
  if(NOT web_qrc)
    set(web_qrc ${CMAKE_CURRENT_SOURCE_DIR}/resource/frame.qrc)
  endif()
  target_sources(jexutility_window_tests PRIVATE ${web_qrc})
endfunction()
cmake_language(DEFER CALL jexutility_window_tests_pages)
set(root ${CMAKE_BINARY_DIR}/test-roots/jexutility_window_tests)
file(MAKE_DIRECTORY ${root})
gtest_discover_tests(jexutility_window_tests DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES TEST_PREFIX "jexutility."
  DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 400 ENVIRONMENT "JEX_ROOT=${root}")
