# The control command set: the dispatcher, the shared-memory transfer, the
# privileged, exclusive and limited-access modes and the file information
# and settings controls. Included by CMakeLists.txt of this folder.
#
# The objects go into the library directly. Programs that link jexudffs_objs
# get them from a static archive; programs that need every real handler
# link the objects of each part directly, so a real handler replaces its
# weak placeholder of ctl_pending.cpp.
set(JEXUDFFS_CTL_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(jexudffs_ctl_objs OBJECT
  ${JEXUDFFS_CTL_DIR}/src/ctl_pending.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_shm.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_dispatch.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_modes.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_modes_access.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_modes_exit.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_file.cpp
  ${JEXUDFFS_CTL_DIR}/src/ctl_file_info.cpp
)
target_include_directories(jexudffs_ctl_objs
  PUBLIC ${JEXUDFFS_CTL_DIR}/include ${PROJECT_SOURCE_DIR}/driver/include
  PRIVATE ${JEXUDFFS_CTL_DIR}/src ${PROJECT_SOURCE_DIR}/libjexlogger/include)
target_link_libraries(jexudffs_ctl_objs PRIVATE jex_kernel_if_headers)
target_include_directories(jexudffs_ctl_objs PRIVATE $<TARGET_PROPERTY:jex_platform,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(jexudffs_ctl_objs PRIVATE JEX_VERSION_STRING="${JEX_VERSION_STRING}")
target_sources(jexudffs PRIVATE $<TARGET_OBJECTS:jexudffs_ctl_objs>)

add_library(jexudffs_ctl STATIC $<TARGET_OBJECTS:jexudffs_ctl_objs>)
target_link_libraries(jexudffs_objs INTERFACE jexudffs_ctl)
# The cartridge-memory controls move their bulk values through the transfer.
if(TARGET jexudffs_drive_services)
  target_link_libraries(jexudffs_drive_services INTERFACE jexudffs_ctl)
endif()
