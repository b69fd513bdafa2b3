// Space bitmaps of rewritable media.
#include "kvxudfsr/sbmp.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc_access.h"
#include "drive_calls.h"
#include "kvxudfsr/aed.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/dirstack.h"
#include "kvxudfsr/tqfsctrl.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

namespace {

// Builds the space bitmaps of a rewritable disc in memory, writes them at the next writable
// address, and checks recorded ones against the partition sizes. Both update functions take the
// same path: size the bitmap from the partition, start with all blocks free, clear the bits of
// used blocks by walking the cached node tree, let the next writable address move off defects,
// then write header and bitmap as one run. The mount holds the shared state: re_nwa gives the
// place of the next bitmap and advances here after a verified write, and free_space_table takes
// the resulting free counts.
constexpr uint32_t kPiece = 64 * 1024;

// Not a plain query: for other media it also calls mark_raw with a driver restriction before
// returning false, which the callers turn into EINVAL.
bool has_bitmaps(struct kvxudfsr_mount* mp) {
  if (kvxfs_medium_type_is_rewritable(mp->medium_type)) return true;
  mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  return false;
}

// Owns the bitmap buffer, so the early returns of the update functions need no cleanup. It is used
// as a local and not copied, as two owners would free one buffer twice. Without a successful init
// the pointer is null and the destructor does nothing.
struct Image {
  struct kvxudfsr_bitmap_image img {};
  bool init(uint32_t bits) {
    // The count starts at the full size because all bits start as free; clear_bits then lowers it
    // as it marks blocks.
    img.num_of_bits = img.free_count = bits;
    img.num_of_bytes = static_cast<uint32_t>(bitmap_bytes(bits));
    // An empty partition still asks for one byte, since malloc(0) may return null and would be
    // taken for a lack of memory.
    img.bitmap = static_cast<uint8_t*>(malloc(img.num_of_bytes ? img.num_of_bytes : 1));
    if (!img.bitmap) return false;
    // A set bit means a free block. If the size is not a multiple of eight, the spare bits of the
    // last byte stay set too, because clear_bits stops at the bit count.
    memset(img.bitmap, 0xFF, img.num_of_bytes);
    return true;
  }
  ~Image() { free(img.bitmap); }
};

// Marks `count` blocks from `lbn` in use. Blocks outside the bitmap are
// ignored; the free count drops for each block marked, also twice.
void clear_bits(uint8_t* map, uint32_t bits, uint32_t* free_count, uint32_t lbn, uint32_t count) {
  // An unset location is passed in as it stands by the callers and marks nothing.
  if (lbn == INVALID_LBN) return;
  // The sum is formed in 64 bits, so a run that starts near the top of the 32-bit range cannot
  // wrap round to low blocks.
  for (uint64_t b = lbn; b < uint64_t{lbn} + count && b < bits; ++b) {
    // The lowest bit of a byte is its first block: block 13 is bit 5 of byte 1, so that byte is
    // masked with 0xDF.
    map[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    // The counter is optional and stops at zero instead of wrapping to a huge free count.
    if (free_count && *free_count) --*free_count;
  }
}

// Rounds the byte length up to whole blocks: 5000 bytes with 2048-byte blocks give 7047 / 2048 =
// 3. A block size of zero gives 0 instead of a division by zero.
uint64_t partition_blocks(const struct kvxudfsr_mount* mp, int index) {
  const uint32_t bs = mp->logical_block_size;
  return bs ? (mp->partition[index].length + bs - 1) / bs : 0;
}

// A main metadata partition of length zero counts as absent, and the mirror then supplies the
// size.
int metadata_index(const struct kvxudfsr_mount* mp) {
  return mp->partition[KVXUDFSR_PART_METADATA].length ? KVXUDFSR_PART_METADATA : KVXUDFSR_PART_METADATA_MIRROR;
}

// Bits of the bitmap of partition `index`. The lengths come from the disc:
// the physical partition must lie on the disc from its first sector, and the
// metadata file within the physical partition, before a bitmap is sized by
// them. EINVAL, logged, otherwise.
int bitmap_bits(const struct kvxudfsr_mount* mp, int index, uint32_t* bits) {
  const struct kvxudfsr_partition& phys = mp->partition[KVXUDFSR_PART_PHYSICAL];
  const bool fits = fits_disc(mp, mp->first_physical_lsn, phys.length) &&
                    (index == KVXUDFSR_PART_PHYSICAL || mp->partition[index].length <= phys.length);
  const uint64_t blocks = partition_blocks(mp, index);
  // The second test protects the narrowing cast below: a larger count would be cut down to a
  // bitmap that is too small. The output is written on success alone.
  if (!fits || blocks > UINT32_MAX) {
    KVX_LOG(kErr, kModFs, "partition is beyond the disc. part_rnum=%d length=%llu disc sectors=%u\n", index,
            static_cast<unsigned long long>(mp->partition[index].length), mp->num_logical_sectors);
    return EINVAL;
  }
  *bits = static_cast<uint32_t>(blocks);
  return 0;
}

// Turns re_nwa, which counts sectors from the start of the disc, into a block of the physical
// partition. With the partition at sector 288, re_nwa at 320 and two sectors to a block, the
// result is 32 / 2 = 16. A block must be at least one sector long, since their ratio is the
// divisor.
uint32_t nwa_block(const struct kvxudfsr_mount* mp) {
  // An address before the partition has no block number. clear_bits ignores the marker returned
  // here and bitmap_flush refuses it with EINVAL.
  if (mp->re_nwa < mp->first_physical_lsn) return INVALID_LBN;
  return (mp->re_nwa - mp->first_physical_lsn) / (mp->logical_block_size / mp->logical_sector_size);
}

// Writes header and bitmap as one contiguous run from block lbn, syncs the drive, verifies the run
// and then advances re_nwa. On failure re_nwa stays where it was, so a caller can tell from it
// that no space was consumed.
int bitmap_flush(struct kvxudfsr_mount* mp, const struct kvxudfsr_bitmap_image* img, uint32_t lbn,
                 struct short_ad* out, struct vfs_context* ctx) {
  if (!driver_present()) return kNoDriver;
  const uint32_t bs = mp->logical_block_size;
  const uint32_t ss = mp->logical_sector_size;
  const uint64_t size = uint64_t{UDF_SBD_FIXED_LEN} + img->num_of_bytes;
  // Rounds up to whole transfers: a size of 70000 bytes needs two pieces of 65536.
  const uint32_t pieces = static_cast<uint32_t>((size + kPiece - 1) / kPiece);
  const uint32_t blocks = blocks_of(size, bs);
  // The descriptor goes inside the partition: an unmapped block (the NWA
  // before the partition, or past its end) writes nothing.
  const uint32_t first_lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, lbn, nullptr);
  if (first_lsn == INVALID_LSN || uint64_t{lbn} + blocks - 1 >= INVALID_LBN ||
      kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, lbn + blocks - 1, nullptr) == INVALID_LSN) {
    KVX_COND_FAILED("lsn != INVALID_LSN");
    return EINVAL;
  }
  // Filled before the write, with the exact byte size and not a block multiple, so a caller must
  // look at the return value before using it.
  if (out) *out = {static_cast<uint32_t>(size), lbn};
  struct space_bitmap_desc hdr = {};
  // The order matters: the fields are set in host order, then swapped, and the checksum and CRC
  // come last because they are taken over the bytes as they go to disc. The length passed covers
  // the header without the bitmap behind it.
  kvxudfsr_init_desc_tag(mp, &hdr.tag, UDF_TAG_ID_SBD, lbn);
  hdr.num_of_bits = img->num_of_bits;
  hdr.num_of_bytes = img->num_of_bytes;
  kvxudfsr_swap_host2le_space_bitmap_desc(&hdr);
  kvxudfsr_fill_udf_tag_checksum_and_crc(&hdr, UDF_SBD_FIXED_LEN);

  // The slot stays locked over writing, syncing and verifying. If the lock fails, nothing has been
  // written.
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (slot.error() != 0) return slot.error();
  int err = 0;
  for (uint32_t k = 0; k < pieces && !err; ++k) {
    // Each piece is mapped afresh from its block number. With 2048-byte blocks a piece spans 32
    // blocks, so the second one starts at lbn + 32.
    const uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, lbn + k * (kPiece / bs), nullptr);
    buf_t bp = buf_getblk(mp->devvp, lsn, kPiece, 0, 0, kBufWrite);
    if (!bp) {
      slot.unlock();
      KVX_LOG(kErr, kModFs, "buf_getblk not buffer\n");
      return EIO;
    }
    uint8_t* p = buf_bytes(bp);
    // A whole piece goes out even if the data ends earlier, so the tail is zeroed to keep old
    // buffer contents off the disc.
    memset(p, 0, kPiece);
    const uint64_t from = uint64_t{k} * kPiece;
    // The index runs over header and bitmap as one stream: the first UDF_SBD_FIXED_LEN bytes come
    // from the swapped header, the rest from the image shifted by that length. In the second
    // piece, byte 65536 of the stream lands in p[0].
    for (uint64_t i = from; i < std::min<uint64_t>(size, from + kPiece); ++i)
      p[i - from] = i < UDF_SBD_FIXED_LEN ? reinterpret_cast<const uint8_t*>(&hdr)[i]
                                          : img->bitmap[i - UDF_SBD_FIXED_LEN];
    // buf_bwrite gives up the buffer whether or not the write succeeds, so the error path must not
    // release it again.
    err = buf_bwrite(bp);
    if (err) {
      KVX_LOG(kErr, kModFs, "PBLOX buf_bwrite is failed.(%d)", err);
      // The result of this sync is dropped so that the write error is the one returned; the error
      // also ends the loop.
      kvxudfsr_sync_drive_cache(mp, ctx);
    }
  }
  if (!err) {
    err = kvxudfsr_sync_drive_cache(mp, ctx);
    if (err) KVX_LOG(kErr, kModFs, "sync chace is failed.(%d)\n", err);
  }
  if (!err) {
    err = kvxudfsr_verify_range(mp->devvp, first_lsn, round32(blocks_of(size, ss)), ctx, mp);
    if (err) KVX_LOG(kErr, kModFs, "verify range is failed.(%d)\n", err);
  }
  slot.unlock();
  if (err) {
    // The counter value goes unused, and the error returned is still that of the write, sync or
    // verify.
    uint32_t counter = 0;
    kvxudfsr_kvxfsctrl_get_defect_report_counter(mp, ctx, &counter, 1);
    KVX_LOG(kErr, kModFs, "err and update defect bitmap.\n");
    return err;
  }
  // re_nwa counts sectors, hence the factor: 32 reserved blocks of two sectors move it by 64. The
  // rounding has to match the reservation worked out by the update functions.
  mp->re_nwa += round32(blocks_of(size, bs)) * (bs / ss);
  return 0;
}

// Marks the data of every active file of the loaded disc's partition.
int make_bitmap_for_file(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* root, uint8_t* map, uint32_t bits,
                         uint32_t* free_count, int skip_master) {
  const uint32_t bs = mp->logical_block_size;
  // Extents with another partition number are skipped below, as their block numbers would clear
  // unrelated bits in this map.
  const uint16_t part = static_cast<uint16_t>(mp->current_slot + 1);
  struct kvxudfsr_dirstack stack;
  int err = kvxudfsr_dirstack_init(&stack);
  if (err) return err;
  const int selector = mp->volume_type_code / 16;
  kvxudfsr_dirstack_insbuf(&stack, root, selector);
  // An explicit stack replaces recursion. Directories are pushed for a later visit and not marked,
  // since their own blocks are handled by create_bitmap_mark_efe for the metadata bitmap.
  while (struct kvxudfsr_cache_node* dir = kvxudfsr_dirstack_getbuf(&stack)) {
    if (dir->status == KVXUDFSR_NODE_STATUS_INACTIVE) continue;
    for (auto* n = TAILQ_FIRST(&dir->uid_list); n; n = TAILQ_NEXT(n, uid_list_link)) {
      if (n->status == KVXUDFSR_NODE_STATUS_INACTIVE) continue;
      if (n->file_char & UDF_FILE_CHAR_DIR) {
        if (kvxudfsr_dirstack_insbuf(&stack, n, selector) > kvxudfsr_dirstack_limit(mp, selector)) {
          // The error is taken from the stack before the stack is torn down.
          err = stack.error;
          KVX_LOG(kErr, kModFs, "err=%d\n", err);
          kvxudfsr_dirstack_exit(&stack);
          return err;
        }
        continue;
      }
      // Leaves the blocks of master nodes free in the map. As the test follows the directory
      // branch, a directory of that type is still walked.
      if (skip_master && n->type == KVXUDFSR_NODE_TYPE_MASTER) continue;
      if (!n->udf_data) continue;
      for (auto* e = TAILQ_FIRST(&n->udf_data->extent_list.entries); e; e = TAILQ_NEXT(e, link)) {
        // The extent type sits in the top bits of the length. Recorded extents and those allocated
        // but not yet recorded occupy space; the higher types are holes or links to further
        // descriptors.
        const uint32_t type = EXTENT_FLAGS(e->extent.len);
        if (type > EXTENT_FLAGS_ALLOCATED_NOT_RECORDED || e->extent.loc.part_num != part) continue;
        clear_bits(map, bits, free_count, e->extent.loc.lb_num, blocks_of(EXTENT_LENGTH(e->extent.len), bs));
      }
    }
  }
  kvxudfsr_dirstack_exit(&stack);
  return 0;
}

// Marks the metadata blocks of one node: its file entry, its allocation extent blocks, its stream
// directory entry and, for a directory, its data extents. An inactive node returns 0 so that the
// walk goes on, while a node without UDF data ends it with EINVAL.
int create_bitmap_mark_efe(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node, uint8_t* map, uint32_t bits,
                           uint32_t* free_count) {
  if (node->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    KVX_LOG(kWarn, kModFs, "inactive node %s\n", node->vfs_name ? node->vfs_name : "");
    return 0;
  }
  struct kvxudfsr_udf_data* ud = node->udf_data;
  if (!ud) return EINVAL;
  const uint32_t bs = mp->logical_block_size;
  clear_bits(map, bits, free_count, ud->efe_loc, 1);
  if (ud->aed_info)
    for (uint32_t i = 0; i < ud->aed_info->count; ++i) clear_bits(map, bits, free_count, ud->aed_info->lbn[i], 1);
  if (EXTENT_LENGTH(ud->efe.stream_directory_icb.len))
    clear_bits(map, bits, free_count, ud->efe.stream_directory_icb.loc.lb_num, 1);
  // File data is left to make_bitmap_for_file, which marks it in the bitmap of the physical
  // partition.
  if (!(node->file_char & UDF_FILE_CHAR_DIR)) return 0;
  const uint32_t ad_type = ud->efe.icbtag.flags & UDF_ICBTAG_AD_MASK;
  // A directory embedded in its entry uses no further blocks. This test has to precede the next
  // one, which would otherwise reject the embedded type, value 3 in the standard.
  if (ad_type == UDF_ICBTAG_AD_IN_ICB) return 0;
  // Short (0) and long (1) descriptors have been loaded into the extent list and are handled
  // below. The result here is -1, not an errno value.
  if (ad_type >= 2) {
    KVX_LOG(kErr, kModFs, " Directory Invalid FILE TYPE file_type:%d\n", ud->efe.icbtag.file_type);
    return -1;
  }
  for (auto* e = TAILQ_FIRST(&ud->extent_list.entries); e; e = TAILQ_NEXT(e, link))
    if (e->extent.loc.lb_num != INVALID_LBN)
      clear_bits(map, bits, free_count, e->extent.loc.lb_num, blocks_of(EXTENT_LENGTH(e->extent.len), bs));
  return 0;
}

// May change re_nwa, so a block number derived from it is valid only if computed after this call.
// Any error of the defect search comes back as EINVAL.
int move_nwa(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t reserved, const char* what) {
  int moved = 0;
  int err = kvxudfsr_find_defect_and_change_NWA(mp, ctx, mp->re_nwa, reserved, &moved);
  if (err) {
    KVX_LOG(kErr, kModFs, "Failed to find defect or change NWA. \n");
    return EINVAL;
  }
  if (moved) KVX_LOG(kWarn, kModFs, "Hit defect and change NWA for %s New NWA is 0x%x\n", what, mp->re_nwa);
  return 0;
}

}  // namespace

// Reads the start of a recorded bitmap, checks its tag and CRC, and hands back just the two sizes.
// The other fields of the output stay untouched, and a null output makes it a pure check.
extern "C" int kvxudfsr_sbmp_read_sbd(struct kvxudfsr_mount* mp, struct kvxudfsr_extent_list* list,
                                      struct vfs_context* ctx, struct space_bitmap_desc* out) {
  if (!driver_present()) return kNoDriver;
  uint64_t usable = 0;
  const uint32_t lsn = kvxudfsr_offset2lsn(mp, list, 0, &usable);
  if (lsn == INVALID_LSN) {
    KVX_COND_FAILED("lsn != INVALID_LSN");
    return EINVAL;
  }
  if (kvxudfsr_trace_me(3, 2, 12))
    KVX_LOG(kWarn, kModFs, "(tid=%08x) %s:%d PMBLOX first lsn=%d (0x%08x)\n", get_current_thread(), __func__, __LINE__,
            lsn, lsn);
  buf_t bp = nullptr;
  int err = buf_meta_bread(mp->devvp, lsn, kPiece, nullptr, &bp);
  if (err || !bp) {
    // A failed read can still hand back a buffer, which has to be released.
    if (bp) buf_brelse(bp);
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err ? err : EIO;
  }
  const uint8_t* p = buf_bytes(bp);
  struct space_bitmap_desc hdr;
  // The header is swapped in a copy, because the CRC check further down needs the buffer in its
  // on-disc byte order.
  memcpy(&hdr, p, sizeof hdr);
  kvxudfsr_swap_le2host_space_bitmap_desc(&hdr);
  // Bounds the CRC check by the contiguous bytes at this address and by the piece that was read. A
  // usable length of zero falls back to the whole piece.
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(usable ? usable : kPiece, kPiece));
  if (hdr.tag.id != UDF_TAG_ID_SBD) {
    KVX_LOG(kErr, kModFs, "SBD tag is invalid.\n");
    __kvxudfsr_dump_space_bitmap_desc(kErr, 0, &hdr, "sbd", 0);
    buf_brelse(bp);
    return EINVAL;
  }
  // The CRC covers bytes after the 16-byte tag. A length of 65520 plus 16 reaches a limit of
  // 65536, so it is not checked; this is a warning and the sizes are still accepted.
  if (hdr.tag.desc_crc_len + 16u >= limit) {
    KVX_LOG(kWarn, kModFs, "SBD CRC length is too big.\n");
  } else if (!kvxudfsr_check_udf_tag_crc(p, limit)) {
    KVX_LOG(kErr, kModFs, "SBD CRC is invalid.\n");
    __kvxudfsr_dump_space_bitmap_desc(kErr, 0, &hdr, "sbd", 0);
    buf_brelse(bp);
    return EINVAL;
  }
  buf_brelse(bp);
  if (out) {
    out->num_of_bits = hdr.num_of_bits;
    out->num_of_bytes = hdr.num_of_bytes;
  }
  return 0;
}

// A consistency check: once the medium is accepted, an unreadable bitmap or a size mismatch is
// logged and the result is still 0.
extern "C" int kvxudfsr_read_usb(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (!has_bitmaps(mp)) return EINVAL;
  const struct short_ad usb = mp->vds.pd.contents_use.phd.unalloc_space_bitmap;
  if (usb.pos == 0) return 0;
  struct kvxudfsr_extent_list list;
  kvxudfsr_extent_list_init(&list);
  struct long_ad e = {};
  // The short descriptor is wrapped in a one-entry extent list, the form the reader takes. It
  // names no partition itself, so the physical one is filled in.
  e.len = usb.len;
  e.loc.lb_num = usb.pos;
  e.loc.part_num = KVXUDFSR_PART_PHYSICAL;
  kvxudfsr_extent_list_add(&list, &e, 0);
  struct space_bitmap_desc hdr = {};
  const uint64_t blocks = partition_blocks(mp, KVXUDFSR_PART_PHYSICAL);
  if (kvxudfsr_sbmp_read_sbd(mp, &list, ctx, &hdr) == 0 && hdr.num_of_bits != blocks)
    KVX_LOG(kWarn, kModFs, "USB BitSize not equal. PartitionBlocks = 0x%08x USB BitSize = 0x%08x\n",
            static_cast<uint32_t>(blocks), hdr.num_of_bits);
  kvxudfsr_extent_list_destory(&list);
  return 0;
}

// Goes through one more step than the unallocated space bitmap: the location names a file entry,
// whose extents lead to the descriptor. The entry is kept in the mount. After the medium check,
// read failures are logged and reported as 0.
extern "C" int kvxudfsr_read_metadata_bmp(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (!has_bitmaps(mp)) return EINVAL;
  const uint32_t loc = mp->vds.pmap.type2_metadata.bitmap_file_loc;
  if (loc == 0 || loc == INVALID_LBN) return 0;
  uint8_t* cluster = nullptr;
  uint32_t off = 0;
  struct kvxudfsr_extent_list list;
  kvxudfsr_extent_list_init(&list);
  struct space_bitmap_desc hdr = {};
  int err = kvxudfsr_read_cluster_with_lbn(mp, ctx, &cluster, loc, KVXUDFSR_PART_PHYSICAL, 0, nullptr, 0, &off);
  // The entry must lie wholly in the first 64 KiB of the cluster buffer. A read that succeeds
  // without a buffer takes the EINVAL branch below.
  if (!err && cluster && off + mp->logical_sector_size <= kPiece) {
    int na = 0;
    err = kvxudfsr_read_extended_file_entry(mp, cluster + off, mp->logical_sector_size, KVXUDFSR_PART_PHYSICAL,
                                            &mp->metadata_bitmap_efe, &list, &na, ctx, 0);
    if (!err) err = kvxudfsr_sbmp_read_sbd(mp, &list, ctx, &hdr);
  } else if (!err) {
    err = EINVAL;
  }
  free(cluster);
  kvxudfsr_extent_list_destory(&list);
  if (err) {
    KVX_LOG(kWarn, kModFs, "Failed read Metadata Bitmap FE\n");
    return 0;
  }
  const uint64_t blocks = partition_blocks(mp, metadata_index(mp));
  if (hdr.num_of_bits != blocks)
    KVX_LOG(kWarn, kModFs, "Metadata Bitmap BitSize not equal. PartitionBlocks = 0x%08x USB BitSize = 0x%08x\n",
            static_cast<uint32_t>(blocks), hdr.num_of_bits);
  return 0;
}

// Builds the bitmap of the physical partition. Its size depends on the partition length alone, so
// its place can be reserved after the other blocks are marked, and its own blocks can still be
// entered before it is written.
extern "C" int kvxudfsr_update_usb(struct kvxudfsr_mount* mp, const struct short_ad* extra, void* unused,
                                   struct vfs_context* ctx, uint32_t* reserved, int skip_master) {
  KVX_ENTER();
  if (!has_bitmaps(mp)) return EINVAL;
  const uint32_t bs = mp->logical_block_size;
  uint32_t bits = 0;
  if (const int berr = bitmap_bits(mp, KVXUDFSR_PART_PHYSICAL, &bits); berr != 0) return berr;
  Image im;
  if (!im.init(bits)) {
    KVX_LOG(kErr, kModFs, "can't allocate memory\n");
    return ENOMEM;
  }
  auto& img = im.img;
  auto mark = [&](uint32_t lbn, uint32_t n) { clear_bits(img.bitmap, img.num_of_bits, &img.free_count, lbn, n); };
  // The file entry and the allocation extent blocks right behind it are marked as one run.
  mark(mp->partition[KVXUDFSR_PART_METADATA].efe_loc, 1 + mp->metadata_aed_blocks);
  mark(mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc, 1 + mp->metadata_aed_blocks);
  // The space of the metadata partition counts as used here as a whole; what is free inside it is
  // recorded in the metadata bitmap.
  for (auto* e = TAILQ_FIRST(&mp->partition[KVXUDFSR_PART_METADATA].extent_list.entries); e; e = TAILQ_NEXT(e, link))
    mark(e->extent.loc.lb_num, EXTENT_LENGTH(e->extent.len) / bs);
  mark(mp->vds.pmap.type2_metadata.bitmap_file_loc, 1);
  if (extra && extra->len) mark(extra->pos, blocks_of(EXTENT_LENGTH(extra->len), bs));
  if (mp->root_node) {
    int err = make_bitmap_for_file(mp, mp->root_node, img.bitmap, img.num_of_bits, &img.free_count, skip_master);
    if (err) KVX_LOG(kErr, kModFs, "kvxudfsr_make_bitmap_for_file failed:%d\n", err);
  }
  // The blocks really filled, against the rounded reservation below. A million-block partition
  // needs 125000 bytes plus the header, which is 62 blocks of 2048; those are marked, while re_nwa
  // advances by the rounded figure.
  const uint32_t own = blocks_of(uint64_t{UDF_SBD_FIXED_LEN} + img.num_of_bytes, bs);
  const uint32_t res = round32(own);
  int err = move_nwa(mp, ctx, res, "USB");
  if (err) return err;
  // Taken after move_nwa, which may have shifted the address, and marked before the flush so that
  // the recorded bitmap and its free count include the bitmap itself.
  const uint32_t at = nwa_block(mp);
  mark(at, own);
  if (reserved) *reserved = res;
  err = bitmap_flush(mp, &img, at, nullptr, ctx);
  if (!err) {
    // Entry 0 belongs to the metadata partition, so slots are stored one higher, capped at the
    // last entry.
    mp->free_space_table[std::min<uint32_t>(mp->current_slot + 1, KVXUDFSR_MAX_SLOTS)] = img.free_count;
    // Changed after a verified write, so on failure the partition descriptor still points to the
    // previous bitmap.
    mp->vds.pd.contents_use.phd.unalloc_space_bitmap.len = own * bs;
    mp->vds.pd.contents_use.phd.unalloc_space_bitmap.pos = at;
  }
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  KVX_LEAVE();
  return err;
}

// Describes the metadata partition but is written into the physical one by bitmap_flush. It
// therefore does not mark its own blocks, unlike kvxudfsr_update_usb.
extern "C" int kvxudfsr_update_metadata_bitmap(struct kvxudfsr_mount* mp, struct short_ad* out,
                                               struct vfs_context* ctx, uint32_t* reserved, int skip_master) {
  KVX_ENTER();
  if (!has_bitmaps(mp)) return EINVAL;
  const uint32_t bs = mp->logical_block_size;
  uint32_t bits = 0;
  if (const int berr = bitmap_bits(mp, metadata_index(mp), &bits); berr != 0) return berr;
  Image im;
  if (!im.init(bits)) {
    KVX_LOG(kErr, kModFs, "can't allocate memory\n");
    return ENOMEM;
  }
  auto& img = im.img;
  const struct long_ad fsd = mp->vds.lvd._lvd_use.fsd_loc;
  clear_bits(img.bitmap, img.num_of_bits, &img.free_count, fsd.loc.lb_num, blocks_of(EXTENT_LENGTH(fsd.len), bs));
  int err = 0;
  if (mp->root_node) {
    struct kvxudfsr_dirstack stack;
    if (kvxudfsr_dirstack_init(&stack)) {
      KVX_LOG(kErr, kModFs, "dirstack init error\n");
      return ENOMEM;
    }
    const int selector = mp->volume_type_code / 16;
    // The root is marked by itself, since the loop marks the children of the directories it takes
    // off the stack.
    err = create_bitmap_mark_efe(mp, mp->root_node, img.bitmap, img.num_of_bits, &img.free_count);
    if (!err) kvxudfsr_dirstack_insbuf(&stack, mp->root_node, selector);
    struct kvxudfsr_cache_node* dir = nullptr;
    while (!err && (dir = kvxudfsr_dirstack_getbuf(&stack))) {
      for (auto* n = TAILQ_FIRST(&dir->uid_list); n && !err; n = TAILQ_NEXT(n, uid_list_link)) {
        // Standing before the mark and the push, this leaves out a master directory with all that
        // lies below it.
        if (skip_master && n->type == KVXUDFSR_NODE_TYPE_MASTER) continue;
        err = create_bitmap_mark_efe(mp, n, img.bitmap, img.num_of_bits, &img.free_count);
        if (!err && (n->file_char & UDF_FILE_CHAR_DIR) &&
            kvxudfsr_dirstack_insbuf(&stack, n, selector) > kvxudfsr_dirstack_limit(mp, selector))
          err = static_cast<int>(stack.error);
      }
    }
    kvxudfsr_dirstack_exit(&stack);
    // A half-marked map would show used blocks as free, so it is dropped before any space is
    // reserved.
    if (err) {
      KVX_LOG(kErr, kModFs, "bitmap mark error\n");
      return err;
    }
  }
  const uint32_t res = round32(blocks_of(uint64_t{UDF_SBD_FIXED_LEN} + img.num_of_bytes, bs));
  err = move_nwa(mp, ctx, res, "metadata bitmap");
  if (err) return err;
  if (reserved) *reserved = res;
  err = bitmap_flush(mp, &img, nwa_block(mp), out, ctx);
  if (!err) mp->free_space_table[0] = img.free_count;
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  KVX_LEAVE();
  return err;
}

// Clears the blocks of a byte range in an image owned by the caller, without adjusting its free
// count. A missing image or a range shorter than one block is accepted and changes nothing.
extern "C" int kvxudfsr_update_metadata_bitmap_for_read_cache(struct kvxudfsr_mount* mp,
                                                              struct kvxudfsr_bitmap_image* image, uint64_t offset,
                                                              uint64_t length) {
  const uint32_t bs = mp->logical_block_size;
  if (!image || !image->bitmap || length < bs) return 0;
  const uint64_t first = offset / bs;
  // A partial block at the end is dropped: offset 4096 and length 5000 with 2048-byte blocks clear
  // blocks 2 and 3.
  const uint64_t count = length / bs;
  for (uint64_t b = first; b < first + count && b < image->num_of_bits; ++b)
    image->bitmap[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
  return 0;
}
