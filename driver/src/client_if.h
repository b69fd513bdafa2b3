// The driver's client interface: the one object behind the exported plain
// functions. It owns the drive object.
#pragma once

#include <cstdint>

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

  bool m_fmtAttrUnread = false;
  storage_scsi* m_storage_scsi = nullptr;
};

// The process's single client, or null before the first mount preparation
// and after deletion.
extern client_if* pclient_if;
