// The file set descriptor.
#include "kvxudfsr/fsd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <jexkern/kern_support.h>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/timestamp.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

// Loads and stores the file set descriptor together with the terminating descriptor in the block
// behind it. Reading needs a source that reaches into that second block, since its tag id is
// checked too. Structural damage marks the mount raw and fails, whereas odd field values mark it
// unsupported and write protected but still return 0. Writing takes two adjacent metadata blocks,
// updates the location in the in-memory volume descriptor and stores both descriptors in order.
extern "C" int kvxudfsr_read_file_set_desc(struct kvxudfsr_mount* mp, const uint8_t* source, void* ignored,
                                           struct fileset_desc* fsd, struct vfs_context* ctx) {
  KVX_ENTER();
  const uint32_t bs = mp->logical_block_size;
  if (!source || !fsd || bs < sizeof *fsd) return EINVAL;
  memcpy(fsd, source, sizeof *fsd);
  kvxudfsr_swap_le2host_fileset_desc(fsd);
  const uint16_t next_id = get_le16(source + bs);
  bool bad = true;
  // The id is tested on the converted copy, while checksum and CRC need the raw bytes in source.
  if (fsd->tag.id != UDF_TAG_ID_FSD)
    KVX_LOG(kErr, kModFs, "Tag id(%d) is not FSD.\n", fsd->tag.id);
  else if (next_id == UDF_TAG_ID_FSD)
    KVX_LOG(kErr, kModFs, "Second FSD.\n");
  else if (next_id != UDF_TAG_ID_TD)
    KVX_LOG(kErr, kModFs, "FSD is not terminated with TD\n");
  else if (!kvxudfsr_check_udf_tag_checksum(reinterpret_cast<const struct desc_tag*>(source)))
    KVX_LOG(kErr, kModFs, "Tag Checksum is Invalid. \n");
  else if (!kvxudfsr_check_udf_tag_crc(source, bs))
    KVX_LOG(kErr, kModFs, "Tag CRC is Invalid. \n");
  else
    bad = false;
  if (bad) {
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  // Records a tolerable deviation and lets the checks go on, so several may be logged in one read.
  auto soft = [&](bool broken) {
    if (!broken) return;
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
  };
  if (fsd->max_ichg_lvl < 3) KVX_LOG(kWarn, kModFs, "FSD max interchange level(%d) is invalid.\n", fsd->max_ichg_lvl);
  soft(fsd->max_ichg_lvl < 3);
  if (fsd->ichg_lvl != 3) KVX_LOG(kWarn, kModFs, "FSD interchange level(%d) is invalid.\n", fsd->ichg_lvl);
  soft(fsd->ichg_lvl != 3);
  if (EXTENT_LENGTH(fsd->rootdir_icb.len) == 0) KVX_LOG(kWarn, kModFs, "FSD root dir ICB length is zero\n");
  soft(EXTENT_LENGTH(fsd->rootdir_icb.len) == 0);
  if (EXTENT_LENGTH(fsd->streamdir_icb.len) != 0)
    KVX_LOG(kWarn, kModFs, "fsdp->streamdir_icb.len is not zero(%d).\n", EXTENT_LENGTH(fsd->streamdir_icb.len));
  soft(EXTENT_LENGTH(fsd->streamdir_icb.len) != 0);
  KVX_LEAVE();
  return 0;
}

// Refreshes the tag and time in the caller's fsd, which stays in host order; the conversion is
// done on a copy in the block.
extern "C" int kvxudfsr_flush_file_set_desc(struct kvxudfsr_mount* mp, struct fileset_desc* fsd,
                                            struct vfs_context* ctx) {
  KVX_ENTER();
  const uint32_t bs = mp->logical_block_size;
  const uint32_t b = kvxudfsr_allocate_metadata_blocks(mp, 2, ctx);
  if (b == INVALID_LBN) {
    KVX_LOG(kErr, kModJexc, "can't allocate block on metadata partition.\n");
    return ENOSPC;
  }
  struct long_ad* loc = &mp->vds.lvd._lvd_use.fsd_loc;
  loc->loc.part_num = KVXUDFSR_PART_METADATA;
  // The extent spans both descriptors, for example 4096 bytes with 2048-byte blocks.
  loc->len = 2 * bs;
  uint32_t t;
  // t is the address recorded in the tags and b is where the data goes. In a full flush both are
  // the new block. Otherwise the old address stays valid: with lb_num 0 and b 300, blocks tagged 0
  // and 1 are stored with write addresses 300 and 301, and b is remembered in fsd_rewrite_pending.
  if (mp->flushAllMetadata) {
    loc->loc.lb_num = b;
    t = b;
  } else {
    t = loc->loc.lb_num;
    mp->fsd_rewrite_pending = b;
  }
  uint8_t* block = static_cast<uint8_t*>(calloc(1, bs));
  if (!block) {
    KVX_LOG(kErr, kModJexc, "can't allocate fsd memory.\n");
    return ENOMEM;
  }
  kvxudfsr_init_desc_tag(mp, &fsd->tag, UDF_TAG_ID_FSD, t);
  struct timespec now = {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &fsd->time);
  memcpy(block, fsd, sizeof *fsd);
  kvxudfsr_swap_host2le_fileset_desc(reinterpret_cast<struct fileset_desc*>(block));
  kvxudfsr_fill_udf_tag_checksum_and_crc(block, UDF_FIXED_DESC_LEN);
  int err = store_metadata_block(mp, t, b, block, bs, ctx);
  // The terminator follows once the descriptor itself has been stored.
  if (!err) {
    // The buffer is reused, so the old descriptor's bytes must be cleared.
    memset(block, 0, bs);
    auto* td = reinterpret_cast<struct terminating_desc*>(block);
    kvxudfsr_init_desc_tag(mp, &td->tag, UDF_TAG_ID_TD, t + 1);
    // The file set converter works for the terminator as well: both begin with the tag, and the
    // remaining bytes are zero in either byte order.
    kvxudfsr_swap_host2le_fileset_desc(reinterpret_cast<struct fileset_desc*>(block));
    kvxudfsr_fill_udf_tag_checksum_and_crc(block, UDF_FIXED_DESC_LEN);
    err = store_metadata_block(mp, t + 1, b + 1, block, bs, ctx);
  }
  free(block);
  if (err) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  KVX_LEAVE();
  return err;
}
