# Centre of the core: module start and stop with the operation tables, the
# mount and argument records, mount information, trace switches, the
# operation log, process identity, thread calls and the vnode-operation
# frame. Included by CMakeLists.txt of this folder.
set(JEXUDFFS_CORE_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_CORE_DIR}/src/vfsops.cpp
  ${JEXUDFFS_CORE_DIR}/src/mount_args.cpp
  ${JEXUDFFS_CORE_DIR}/src/mountinfo.cpp
  ${JEXUDFFS_CORE_DIR}/src/trace.cpp
  ${JEXUDFFS_CORE_DIR}/src/logger.cpp
  ${JEXUDFFS_CORE_DIR}/src/process.cpp
  ${JEXUDFFS_CORE_DIR}/src/process_paths.cpp
  ${JEXUDFFS_CORE_DIR}/src/thread_call.cpp
  ${JEXUDFFS_CORE_DIR}/src/sysdetect.cpp
  ${JEXUDFFS_CORE_DIR}/src/vnop_frame.cpp
)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  # Faults of the layers beneath that the real ones never show (a failing
  # registration, tag or channel) are injected by wrapping those calls.
  set(JEXUDFFS_CORE_WRAPPED
    vfs_fsadd vfs_fsremove OSMalloc_Tagalloc lck_grp_alloc_init kvxudfsr_zormdev_init kvxudfsr_metacache_init)
  jex_add_gtest(libjexudffs_core_tests
    SOURCES
      ${JEXUDFFS_CORE_DIR}/tests/core/core_env.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/module_test.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/mount_args_test.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/trace_test.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/oplog_test.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/mountinfo_test.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/thread_call_test.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/process_test.cpp
      ${JEXUDFFS_CORE_DIR}/tests/core/vnop_frame_test.cpp
    LIBS jexudffs_objs jexudffs_channel_objs jexdriver jex_vdrive_testing jex_platform jexlogger ${CMAKE_DL_LIBS})
  jex_kernel_if_exports(libjexudffs_core_tests)
  # The driver's test fixtures mark the log with a helper of their own.
  target_sources(libjexudffs_core_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  foreach(sym ${JEXUDFFS_CORE_WRAPPED})
    target_link_options(libjexudffs_core_tests PRIVATE -Wl,--wrap=${sym})
  endforeach()
  target_include_directories(libjexudffs_core_tests PRIVATE
    ${JEXUDFFS_CORE_DIR}/src ${JEXUDFFS_CORE_DIR}/tests/core ${JEXUDFFS_CORE_DIR}/tests/common
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_core_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()
