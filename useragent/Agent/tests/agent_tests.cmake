# The helpers that stand alone take their sources directly, without the
# mount rig.
jex_add_gtest(jexua_agent_tests
  SOURCES
    ${JEXUA_AGENT_DIR}/tests/obj_no_test.cpp
    ${JEXUA_AGENT_DIR}/tests/ua_common_test.cpp
    ${JEXUA_AGENT_DIR}/tests/redirection_test.cpp
    ${JEXUA_AGENT_DIR}/tests/reference_file_test.cpp
    ${JEXUA_AGENT_DIR}/redirection_manager.cpp
    ${JEXUA_AGENT_DIR}/reference_file.cpp
    ${JEXUA_AGENT_DIR}/ua_obj_no.cpp
    ${JEXUA_AGENT_DIR}/ua_common.cpp
    ${JEXUA_AGENT_DIR}/dir_timestamp_manager.cpp
    ${JEXUA_COMMON_TESTS_DIR}/../ua_log.cpp
  LIBS jexlogger)
target_include_directories(jexua_agent_tests PRIVATE ${JEXUA_AGENT_DIR} ${JEXUA_AGENT_DIR}/server
                           ${JEXUA_COMMON_TESTS_DIR}/.. ${PROJECT_SOURCE_DIR}/libjexudffs/include)

# The proxy map asks the file system through the mount rig's real volume.
jexua_add_engine_test(jexua_agent_proxy_tests SOURCES ${JEXUA_AGENT_DIR}/tests/proxy_file_map_test.cpp)

# The request server: request set, mount link, cache-operation thread and
# local cache files (the library's in-process calls come from the rig).
jexua_add_engine_test(jexua_server_tests SOURCES ${JEXUA_AGENT_DIR}/tests/server_test.cpp)
