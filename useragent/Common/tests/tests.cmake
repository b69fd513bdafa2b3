# Tests of the engine's common parts, and the in-process mount rig every
# engine test uses (tests/rig/mount_rig.h says how).
set(JEXUA_COMMON_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The rig: a virtual drive prepared by the real driver, and the mount
# program's own initialisation and destroy callbacks (real core, real cache
# agent) with its in-process calls. The mount program's objects go into the
# archive; a test program exports them to libjexuseragent.
add_library(jexua_mount_rig STATIC
  ${JEXUA_COMMON_TESTS_DIR}/rig/mount_rig.cpp
  ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
target_include_directories(jexua_mount_rig PUBLIC
  ${JEXUA_COMMON_TESTS_DIR}/rig
  ${PROJECT_SOURCE_DIR}/mountprog/include
  ${PROJECT_SOURCE_DIR}/mountprog/src
  ${PROJECT_SOURCE_DIR}/driver/include
  ${PROJECT_SOURCE_DIR}/driver/src
  ${PROJECT_SOURCE_DIR}/driver/tests
  ${PROJECT_SOURCE_DIR}/libjexlogger/include
  ${PROJECT_SOURCE_DIR}/cacheagent/include)
target_link_libraries(jexua_mount_rig PUBLIC
  jexmount_objs jex_shell_runner jexudffs jexdriver jexfscacheagent jex_vdrive_testing jexlogger
  jexconfig_setting jex_platform jex_testing GTest::gtest Threads::Threads ${CMAKE_DL_LIBS})
target_link_libraries(jexua_mount_rig PUBLIC jexuseragent jex_standin_user_agent)
# The mount program's objects go into every program that uses the rig (an
# archive member is not taken for the library's undefined calls).
target_sources(jexua_mount_rig INTERFACE $<TARGET_OBJECTS:jexmount_objs> $<TARGET_OBJECTS:jexua_rig_host_calls>)
# The system calls a test program answers for the volume in place of the
# kernel: in every such program, whether or not it names them.
add_library(jexua_rig_host_calls OBJECT ${JEXUA_COMMON_TESTS_DIR}/rig/host_calls.cpp)
target_link_libraries(jexua_rig_host_calls PRIVATE jexmount_objs)

# jexua_add_engine_test(<name> SOURCES <files> [LIBS <more>]): a gtest
# program over libjexuseragent and the mount rig, exporting the mount
# program's calls as mount.jexudf does.
function(jexua_add_engine_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  jex_add_gtest(${name} SOURCES ${T_SOURCES} LIBS jexuseragent jexua_mount_rig ${T_LIBS})
  jex_kernel_if_exports(${name})
  # The in-process calls and the converter are bound by name at load time.
  target_link_options(${name} PRIVATE -Wl,--export-dynamic)
endfunction()

if(EXISTS ${JEXUA_COMMON_TESTS_DIR}/common_tests.cmake)
  include(${JEXUA_COMMON_TESTS_DIR}/common_tests.cmake)
endif()
