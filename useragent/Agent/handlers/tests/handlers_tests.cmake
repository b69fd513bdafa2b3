# Tests of the request handlers. Both programs take libjexuseragent, whose
# in-process calls bind to the mount program's, so both link the mount rig;
# only the second mounts a volume.
jexua_add_engine_test(jexua_handler_map_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_map_test.cpp)
target_include_directories(jexua_handler_map_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../..)

# The engine tests' rig settings come with the disc writer's fixture.
jexua_add_engine_test(jexua_handler_rig_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_rig_test.cpp
  ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests/writer_fixture.cpp)
target_include_directories(jexua_handler_rig_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../..
  ${PROJECT_SOURCE_DIR}/useragent/BrelunFileIO/tests)
