# The tables stand alone: their program takes their sources directly, without
# the mount rig.
jex_add_gtest(jexua_kvxwriter_tests
  SOURCES
    ${JEXUA_KVXWRITER_DIR}/tests/tables_test.cpp
    ${JEXUA_KVXWRITER_DIR}/file_name_manage.cpp
    ${JEXUA_KVXWRITER_DIR}/handle_control.cpp
    ${JEXUA_KVXWRITER_DIR}/open_file_control.cpp
    ${JEXUA_COMMON_TESTS_DIR}/../ua_log.cpp
  LIBS jexlogger)
target_include_directories(jexua_kvxwriter_tests PRIVATE ${JEXUA_KVXWRITER_DIR} ${JEXUA_COMMON_TESTS_DIR}/..)

# The file API over the in-process mount rig.
jexua_add_engine_test(jexua_kvxapi_tests SOURCES
  ${JEXUA_KVXWRITER_DIR}/tests/kvxapi_fixture.cpp
  ${JEXUA_KVXWRITER_DIR}/tests/kvxapi_test.cpp
  ${JEXUA_KVXWRITER_DIR}/tests/kvxapi_unit_test.cpp
  ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests/writer_fixture.cpp)
target_include_directories(jexua_kvxapi_tests PRIVATE ${JEXUA_KVXWRITER_DIR}/tests
  ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests)
