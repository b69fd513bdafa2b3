# File open and close, block mapping and paging, the read and write paths,
# vnode inactivation and the dummy open and close, and the core's requests to
# the user agent. Included by CMakeLists.txt of this folder.
set(JEXUDFFS_VNOPS_B_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(jexudffs_objs PRIVATE
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_exchange.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_volume.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_handles.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_wait.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/zorm_client_strategy.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_open_common.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_open.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_open_close.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_bmap.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_bmap_io.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_read.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_write.cpp
  ${JEXUDFFS_VNOPS_B_DIR}/src/vnop_inactive.cpp
)
