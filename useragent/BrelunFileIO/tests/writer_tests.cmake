# Tests of the disc writer, over the in-process mount rig.
jexua_add_engine_test(writer_engine_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/writer_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writer_engine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writer_recovery_test.cpp)
target_include_directories(writer_engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
