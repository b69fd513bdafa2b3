// The driver's client interface: the one object behind the exported plain
// functions. It owns the drive object.
#pragma once

#include <cstdint>

// Client interface, cluster I/O and ioctl dispatch: the medium service.
#include "scsi_service.h"
#include "storage_scsi.h"
#include "wqd_buf.h"

class client_if {
 public:
  client_if();
  ~client_if();
  client_if(const client_if&) = delete;
  client_if& operator=(const client_if&) = delete;

  // Block buffers.
  buf_t buf_getblk(struct vnode* vp, std::int64_t blkno, int size, int slpflag, int slptimeo, int operation);
  int buf_meta_bread(struct vnode* vp, std::int64_t blkno, int size, void* cred, buf_t* bpp);
  int buf_bwrite(buf_t bp);
  void buf_brelse(buf_t bp);

  // Client interface, cluster I/O and ioctl dispatch
  int premount_operation(const char* devicename, const char* devmedia, int* isFinalized, int* isWriteProtected,
                         int* isWriteUnspported);
  int MountStart();
  void disable_eject();
  void enable_eject_and_remove_media();
  int cluster_read(struct vnode* vp, struct uio* uio, std::int64_t filesize, int flags, struct vfs_context* ctx);
  int cluster_write(struct vnode* vp, struct uio* uio, std::int64_t oldEOF, std::int64_t newEOF,
                    std::int64_t headOff, std::int64_t tailOff, int flags, struct vfs_context* ctx);
  int copy_from_uio(buf_t bp, struct uio* uio, std::int64_t position);
  int copy_to_uio(buf_t bp, struct uio* uio, std::int64_t position);
  int VNOP_IOCTL(unsigned long command, void* data);
  // The medium service; it keeps its own pointer to the drive object
  // (set through medium_service()).
  scsi_service m_scsi_service;
  scsi_service& medium_service();
  // End of client interface, cluster I/O and ioctl dispatch

  bool m_fmtAttrUnread = false;
  storage_scsi* m_storage_scsi = nullptr;
};

// The process's single client, or null before the first mount preparation
// and after deletion.
extern client_if* pclient_if;
