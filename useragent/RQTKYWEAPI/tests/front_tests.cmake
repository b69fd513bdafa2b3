# Tests of the write engine's front, over the in-process mount rig. The
# disc writer's fixture brings the open and truncate calls that reach the
# rig's volume without a kernel mount, and the parity reference.
jexua_add_engine_test(front_engine_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/front_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/front_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/front_packed_test.cpp
  ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests/writer_fixture.cpp)
target_include_directories(front_engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests)

# The engine benchmark (not a test), run by scripts/bench.
add_library(jexua_bench_sink INTERFACE)
target_sources(jexua_bench_sink INTERFACE ${PROJECT_SOURCE_DIR}/useragent/bench/engine_bench_sink.cpp)
add_executable(jexua_engine_bench ${PROJECT_SOURCE_DIR}/useragent/bench/engine_bench.cpp
  ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests/writer_fixture.cpp)
target_include_directories(jexua_engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests)
target_link_libraries(jexua_engine_bench PRIVATE jexua_bench_sink jexuseragent jexua_mount_rig)
jex_kernel_if_exports(jexua_engine_bench)
# This program's fuse_write and fuse_ioctl_inner stand in for the mount
# program's; the engine binds to them by name.
target_link_options(jexua_engine_bench PRIVATE -Wl,--export-dynamic
  -Wl,--defsym=_Z10fuse_writePKcS0_ml=_Z16bench_fuse_writePKcS0_ml
  -Wl,--defsym=_Z16fuse_ioctl_innerPKciPv=_Z22bench_fuse_ioctl_innerPKciPv)
