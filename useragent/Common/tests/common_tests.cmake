# Test programs of the engine's common parts.
jexua_add_engine_test(jexua_rig_tests
  SOURCES ${JEXUA_COMMON_TESTS_DIR}/rig_test.cpp ${JEXUA_COMMON_TESTS_DIR}/shims_volume_test.cpp)
jexua_add_engine_test(jexua_common_tests
  SOURCES
    ${JEXUA_COMMON_TESTS_DIR}/thread_test.cpp
    ${JEXUA_COMMON_TESTS_DIR}/buffers_test.cpp
    ${JEXUA_COMMON_TESTS_DIR}/error_tables_test.cpp
    ${JEXUA_COMMON_TESTS_DIR}/shims_test.cpp
    ${JEXUA_COMMON_TESTS_DIR}/zorm_path_test.cpp)
