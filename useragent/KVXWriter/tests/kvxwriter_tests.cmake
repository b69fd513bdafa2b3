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
