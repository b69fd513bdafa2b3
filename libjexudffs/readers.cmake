# Readers and checkers of the volume structure of a disc: recognition
# sequence, anchors and descriptor sequences (both media kinds), sequence
# structure, integrity descriptor. Included by CMakeLists.txt of this folder.
set(JEXUDFFS_READERS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_READERS_DIR}/src/readers_common.cpp
  ${JEXUDFFS_READERS_DIR}/src/vrs.cpp
  ${JEXUDFFS_READERS_DIR}/src/anchor.cpp
  ${JEXUDFFS_READERS_DIR}/src/anchor_re.cpp
  ${JEXUDFFS_READERS_DIR}/src/vds_check.cpp
  ${JEXUDFFS_READERS_DIR}/src/soundness.cpp
  ${JEXUDFFS_READERS_DIR}/src/lvid.cpp
)
# The drive ioctl codes and records come from the driver's public header.
target_include_directories(jexudffs_objs PRIVATE ${PROJECT_SOURCE_DIR}/driver/include)

# The readers against discs that the driver formats on the virtual drive.
if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND TARGET jex_vdrive_testing AND TARGET jexdriver)
  jex_add_gtest(libjexudffs_readers_tests
    SOURCES
      ${JEXUDFFS_READERS_DIR}/tests/test_root.cpp
      ${JEXUDFFS_READERS_DIR}/tests/common/drive_services.cpp
      ${JEXUDFFS_READERS_DIR}/tests/readers/volume_readers_test.cpp
      ${JEXUDFFS_READERS_DIR}/tests/readers/damaged_disc_test.cpp
      ${JEXUDFFS_READERS_DIR}/tests/readers/structure_checks_test.cpp
    LIBS jexudffs_objs jexdriver jex_vdrive_testing jex_platform jexlogger)
  # The stand-ins take the calls by link-time wrapping, so the real services
  # that other objects of the core pull in can be linked beside them.
  jexudffs_wrap_standins(libjexudffs_readers_tests ${JEXUDFFS_DRIVE_STANDINS})
  # The driver's test fixtures mark the log with a helper of their own.
  target_sources(libjexudffs_readers_tests PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests/log_env.cpp)
  jex_kernel_if_exports(libjexudffs_readers_tests)
  target_include_directories(libjexudffs_readers_tests PRIVATE
    ${JEXUDFFS_READERS_DIR}/src ${JEXUDFFS_READERS_DIR}/tests/readers ${JEXUDFFS_READERS_DIR}/tests/common
    ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/driver/src ${PROJECT_SOURCE_DIR}/driver/tests
    ${PROJECT_SOURCE_DIR}/libjexlogger/include)

include(${JEXUDFFS_READERS_DIR}/fuzz/fuzz.cmake)
endif()
