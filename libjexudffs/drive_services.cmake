# The core's services on the drive: cartridge-memory attributes and the
# recovery-required list, the reallocation control, disc-slot changes under
# their guard, tracks, disc information, media resources, verify and the
# drive cache. Included by CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link
# jexudffs_objs get them from a static archive instead, member by member: the
# reader and writer tests keep their own stand-ins of some of these services,
# and an archive member is only taken for a name nothing else defines.
set(JEXUDFFS_DRIVE_SERVICES_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_drive_services_objs OBJECT
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/cm_record.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/cm_attributes.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/cm_controls.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/recovery_list.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/realloc_control.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/slot_change.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/tracks.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/drive_requests.cpp
  ${JEXUDFFS_DRIVE_SERVICES_DIR}/src/track_controls.cpp
)
target_include_directories(jexudffs_drive_services_objs
  PUBLIC ${JEXUDFFS_DRIVE_SERVICES_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_DRIVE_SERVICES_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_drive_services_objs PRIVATE jex_kernel_if_headers)
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_drive_services_objs>)

add_library(jexudffs_drive_services STATIC $<TARGET_OBJECTS:jexudffs_drive_services_objs>)
target_link_libraries(jexudffs_objs INTERFACE jexudffs_drive_services)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  jex_add_gtest(libjexudffs_drive_services_tests
    SOURCES
      ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/test_root.cpp
      ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/drive_services/cartridge_fixture.cpp
      ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/drive_services/cm_record_test.cpp
      ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/drive_services/cm_attributes_test.cpp
      ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/drive_services/recovery_list_test.cpp
      ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/drive_services/slot_change_test.cpp
      ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/drive_services/tracks_test.cpp
    LIBS jexudffs_drive_services_objs jexudffs_objs jexdriver jex_vdrive_testing jex_platform jexlogger
      ${CMAKE_DL_LIBS})
  # The driver's test fixtures mark the log with a helper of their own.
  if(EXISTS ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
    target_sources(libjexudffs_drive_services_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  endif()
  jex_kernel_if_exports(libjexudffs_drive_services_tests)
  target_include_directories(libjexudffs_drive_services_tests PRIVATE
    ${JEXUDFFS_DRIVE_SERVICES_DIR}/src ${JEXUDFFS_DRIVE_SERVICES_DIR}/tests/drive_services
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)
  target_compile_definitions(libjexudffs_drive_services_tests PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
endif()
