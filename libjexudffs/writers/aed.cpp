// Allocation descriptor vectors and allocation extent descriptors.
#include "kvxudfsr/aed.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

namespace {

// Converts between extent lists in memory and allocation descriptors on disc, and chains the
// descriptors over several blocks when one is too small. On reading, read_ad_vector appends
// entries up to a next-extent pointer, and read_aed puts the contents of the block behind that
// pointer in its place; a list that still ends in a pointer needs another round. On writing, the
// flush fills one block at a time through write_ad_vector and gives the last slot to a pointer
// when more extents follow. The aed_info helpers collect the numbers of the chained blocks.
constexpr uint32_t kAedInfoStep = 64;
constexpr uint32_t kAedInfoHeader = 8;

// 0 means that the flags name neither descriptor form; read_ad_vector accepts that only for an
// empty vector.
uint32_t ad_size(uint16_t icb_flags) {
  switch (icb_flags & UDF_ICBTAG_AD_MASK) {
    case UDF_ICBTAG_AD_SHORT:
      return sizeof(struct short_ad);
    case UDF_ICBTAG_AD_LONG:
      return sizeof(struct long_ad);
    default:
      return 0;
  }
}

struct kvxudfsr_extent_entry* last_entry(struct kvxudfsr_extent_list* list) {
  return TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
}

}  // namespace

namespace kvxudfsr {

// Appends to list without clearing it, and entries added before an error stay in it.
// *not_allocated is reset on each call, so over a chain the caller has to gather it.
int read_ad_vector(const uint8_t* ad, uint32_t len, uint16_t default_part, uint16_t icb_flags,
                   struct kvxudfsr_extent_list* list, int* not_allocated) {
  if (not_allocated) *not_allocated = 0;
  KVX_LOG(kDebg, kModFs, "ad=%p\n", static_cast<const void*>(ad));
  KVX_LOG(kDebg, kModFs, "ad_end=%p\n", static_cast<const void*>(ad + len));
  const uint32_t d = ad_size(icb_flags);
  if (d == 0) {
    if (len == 0) return 0;
    KVX_LOG(kErr, kModFs, "unkown ad type flags=%x\n", icb_flags);
    return EINVAL;
  }
  // A remainder too short for a descriptor is ignored: with len 20 and d 8, the entries at 0 and 8
  // are read and the last 4 bytes are not. len - at cannot wrap, since at grows only by a d that
  // still fitted.
  for (uint32_t at = 0; len - at >= d; at += d) {
    const uint8_t* p = ad + at;
    struct long_ad entry = {};
    entry.len = get_le32(p);
    const uint32_t type = EXTENT_FLAGS(entry.len);
    if (type == EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED) {
      KVX_LOG(kWarn, kModFs, "AD flags is EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED.\n");
      if (not_allocated) *not_allocated = 1;
    }
    if (EXTENT_LENGTH(entry.len) == 0 && type != EXTENT_FLAGS_NEXT_EXTENT) {
      KVX_LOG(kWarn, kModFs, "len == 0 && exflags != EXTENT_FLAGS_NEXT_EXTENT \n");
      return 0;
    }
    // A pointer to an empty AED would vanish from the list (empty entries are
    // not kept) and cut the chain short without a word: damage.
    if (EXTENT_LENGTH(entry.len) == 0) {
      KVX_LOG(kErr, kModFs, "next extent length is 0. lbn=%u\n", get_le32(p + 4));
      return EINVAL;
    }
    entry.loc.lb_num = get_le32(p + 4);
    if (d == sizeof(struct short_ad)) {
      entry.loc.part_num = default_part;
    } else {
      entry.loc.part_num = get_le16(p + 8);
      entry.ad_flags = get_le16(p + 10);
      entry.ad_id = get_le32(p + 12);
    }
    int err = kvxudfsr_extent_list_add(list, &entry, 0);
    if (err) return err;
    __kvxudfsr_dump_long_ad(kDebg, 0, &entry, "ad", 0);
    // The pointer stays the last entry of the list, where read_aed expects it.
    if (type == EXTENT_FLAGS_NEXT_EXTENT) break;
  }
  return 0;
}

uint32_t write_ad_vector(uint8_t* dst, uint32_t space, uint32_t next_lbn, uint32_t next_len, int long_form,
                         const struct kvxudfsr_extent_entry* first, int* err) {
  if (err) *err = 0;
  const uint32_t d = long_form ? sizeof(struct long_ad) : sizeof(struct short_ad);
  uint32_t at = 0;
  for (const struct kvxudfsr_extent_entry* e = first; e && space - at >= d; e = TAILQ_NEXT(e, link)) {
    uint8_t* p = dst + at;
    memset(p, 0, d);
    // The last slot takes a pointer if another extent follows. With space 24 and d 8, four extents
    // give two descriptors and a pointer at 16, while three extents fill the slots without one.
    if (TAILQ_NEXT(e, link) && space - at < 2 * d) {
      if (next_lbn == INVALID_LBN) {
        // The chain would end in a pointer to nowhere: refuse the write and
        // let the caller report it, so the volume stops being written.
        KVX_LOG(kErr, kModFs, "next_lbn is INVALID LBN, although aed is full\n");
        if (err) *err = EINVAL;
        return at;
      }
      put_le32(p, EXTENT_MAKE_LEN(next_len, EXTENT_FLAGS_NEXT_EXTENT));
      put_le32(p + 4, next_lbn);
      at += d;
      break;
    }
    uint32_t len = e->extent.len;
    uint32_t lbn = e->extent.loc.lb_num;
    uint16_t part = e->extent.loc.part_num;
    const uint32_t type = EXTENT_FLAGS(len);
    // A pointer entry in the list belongs to an older chain and must not be written as a link, so
    // it goes out as an unallocated extent of the same length with a zero location.
    if (type == EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED || type == EXTENT_FLAGS_NEXT_EXTENT) {
      len = EXTENT_MAKE_LEN(EXTENT_LENGTH(len), EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED);
      lbn = 0;
      part = 0;
    }
    put_le32(p, len);
    put_le32(p + 4, lbn);
    if (long_form) {
      put_le16(p + 8, part);
      put_le16(p + 10, e->extent.ad_flags);
      put_le32(p + 12, e->extent.ad_id);
      KVX_LOG(kInfo, kModFs, "lad lbn:0x%x size:0x%x part_num:%d \n", lbn, len, part);
      __kvxudfsr_dump_long_ad(kDebg, 0, &e->extent, "lad", 0);
    } else {
      KVX_LOG(kInfo, kModFs, "sad lbn:0x%x size:0x%x \n", lbn, len);
    }
    at += d;
  }
  return at;
}

}  // namespace kvxudfsr

extern "C" struct kvxudfsr_aed_info* kvxudfsr_aed_info_alloc(void) {
  auto* info = static_cast<struct kvxudfsr_aed_info*>(calloc(1, kAedInfoStep));
  if (!info) {
    KVX_COND_FAILED("kvxudfsraip");
    return nullptr;
  }
  info->capacity = kAedInfoStep;
  return info;
}

// The result replaces the caller's pointer, because growing frees the old block. On null the old
// list is unchanged and still belongs to the caller.
extern "C" struct kvxudfsr_aed_info* kvxudfsr_aed_info_add(struct kvxudfsr_aed_info* info, uint32_t lbn) {
  if (!info) return nullptr;
  // The first 64 bytes hold the header and 14 numbers; the 15th needs 68 bytes, so the block grows
  // to 128. The sum is made in 64 bits so that a large count cannot wrap it.
  if (info->capacity < kAedInfoHeader + 4 * (uint64_t{info->count} + 1)) {
    auto* grown = static_cast<struct kvxudfsr_aed_info*>(calloc(1, info->capacity + kAedInfoStep));
    if (!grown) {
      KVX_COND_FAILED("buf");
      return nullptr;
    }
    memcpy(grown, info, info->capacity);
    grown->capacity = info->capacity + kAedInfoStep;
    free(info);
    info = grown;
  }
  info->lbn[info->count++] = lbn;
  return info;
}

extern "C" int kvxudfsr_aed_info_free(struct kvxudfsr_aed_info* info) {
  free(info);
  return 0;
}

namespace kvxudfsr {

// The list must end in the pointer that led to this block. A bad block gives EROFS and leaves
// *not_allocated as it was; a salvage skips the inconsistent mark.
int read_aed(struct kvxudfsr_mount* mp, const uint8_t* aed, uint32_t max_len_ad, uint32_t avail,
             uint16_t default_part, uint16_t icb_flags, struct kvxudfsr_extent_list* list, int* not_allocated,
             bool salvage) {
  int err = 0;
  struct kvxudfsr_extent_entry* pointer = last_entry(list);
  if (!pointer || EXTENT_FLAGS(pointer->extent.len) != EXTENT_FLAGS_NEXT_EXTENT) {
    KVX_COND_FAILED("EXTENT_FLAGS( eep->extent.len ) == EXTENT_FLAGS_NEXT_EXTENT");
    return EINVAL;
  }
  const uint32_t crc_avail = avail < mp->logical_sector_size ? avail : mp->logical_sector_size;
  uint32_t l_ad = 0;
  bool bad = true;
  if (!aed) {
    KVX_LOG(kErr, kModFs, "AED cant read.\n");
  } else if (avail < UDF_AED_FIXED_LEN || get_le16(aed) != UDF_TAG_ID_AED) {
    KVX_LOG(kErr, kModFs, "AED tag err.\n");
  } else if (!kvxudfsr_check_udf_tag_crc(aed, crc_avail) ||
             !kvxudfsr_check_udf_tag_checksum(reinterpret_cast<const struct desc_tag*>(aed))) {
    KVX_LOG(kErr, kModFs, "AED crc err.\n");
  } else {
    l_ad = get_le32(aed + 20);
    // Summed in 64 bits: an l_ad of 0xFFFFFFFF plus the 24 fixed bytes would wrap to 23 and pass
    // the test against avail.
    if (uint64_t{l_ad} + UDF_AED_FIXED_LEN > avail || l_ad > max_len_ad)
      KVX_LOG(kErr, kModFs, "aed.length_alloc_descs is invalid. aed.length_alloc_descs=%d\n", l_ad);
    else
      bad = false;
  }
  // Removed before the block's entries are appended, so that they continue where the pointer
  // stood. It goes for a bad block too, which leaves the extents read so far.
  kvxudfsr_extent_list_remove(list, pointer);
  if (bad) {
    if (!salvage) mark_inconsistent(mp);
    err = EROFS;
  } else {
    err = read_ad_vector(aed + UDF_AED_FIXED_LEN, l_ad, default_part, icb_flags, list, not_allocated);
  }
  if (kvxudfsr_trace_me(3, 2, 2))
    KVX_LOG(kWarn, kModFs, "(tid=%08x) %s:%d err=%d\n", get_current_thread(), __func__, __LINE__, err);
  return err;
}

}  // namespace kvxudfsr

extern "C" int kvxudfsr_read_allocation_extent_descriptor(struct kvxudfsr_mount* mp, const uint8_t* aed,
                                                          uint32_t max_len_ad, uint32_t avail,
                                                          uint16_t default_part, uint16_t icb_flags,
                                                          struct kvxudfsr_extent_list* list, int* not_allocated,
                                                          struct vfs_context* ctx) {
  KVX_ENTER();
  int err = read_aed(mp, aed, max_len_ad, avail, default_part, icb_flags, list, not_allocated, false);
  KVX_LEAVE();
  return err;
}

// lbn is the number put in the tag, while write_lbn only goes to store_metadata_block. Blocks
// stored before an error are not taken back.
extern "C" int kvxudfsr_flush_allocation_extent_descriptor(struct kvxudfsr_mount* mp, uint16_t part_ref,
                                                           uint32_t lbn, uint32_t write_lbn,
                                                           struct kvxudfsr_extent_entry* first,
                                                           struct vfs_context* ctx,
                                                           struct kvxudfsr_aed_info** aed_info,
                                                           struct kvxudfsr_cache_node* node, uint32_t efe_lsn,
                                                           int mirror) {
  KVX_ENTER();
  if (!first) {
    KVX_COND_FAILED("entry");
    return EINVAL;
  }
  const uint32_t bs = mp->logical_block_size;
  if (bs <= UDF_AED_FIXED_LEN + sizeof(struct long_ad)) {
    KVX_COND_FAILED("logical_block_size");
    return EINVAL;
  }
  // A short descriptor has no partition number, so it serves only extents in part_ref itself. The
  // first extent decides the form for the whole chain.
  const int long_form = first->extent.loc.part_num != part_ref;
  const uint32_t d = long_form ? sizeof(struct long_ad) : sizeof(struct short_ad);
  const uint32_t per_aed = (bs - UDF_AED_FIXED_LEN) / d;
  std::vector<uint8_t> block(bs);
  struct kvxudfsr_extent_entry* e = first;
  uint32_t k = 1;
  int err = 0;
  while (e) {
    uint32_t remaining = 0;
    // Counting stops one past per_aed, which is enough to tell that a pointer is needed. With
    // 2048-byte blocks and short descriptors per_aed is 253: of 300 extents, the first block takes
    // 252 and a pointer, the second the other 48.
    for (auto* r = e; r && remaining <= per_aed; r = TAILQ_NEXT(r, link)) ++remaining;
    uint32_t next_lbn = INVALID_LBN;
    if (remaining > per_aed) {
      if (part_ref == KVXUDFSR_PART_PHYSICAL) {
        next_lbn = lbn + 1;
        mp->metadata_aed_blocks++;
      } else {
        // A block is allocated in both cases, but its number is used only with flushAllMetadata;
        // otherwise the chain goes on at lbn + 1.
        uint32_t got = kvxudfsr_allocate_metadata_blocks(mp, 1, ctx);
        if (got == INVALID_LBN) {
          KVX_COND_FAILED("next_lbn != INVALID_LBN");
          return ENOSPC;
        }
        next_lbn = mp->flushAllMetadata ? got : lbn + 1;
      }
      if (aed_info) {
        if (!*aed_info) *aed_info = kvxudfsr_aed_info_alloc();
        // Only blocks reached through a pointer are recorded, not the first one. If this fails,
        // *aed_info keeps the earlier list for the caller to free.
        struct kvxudfsr_aed_info* grown = *aed_info ? kvxudfsr_aed_info_add(*aed_info, next_lbn) : nullptr;
        if (!grown) {
          KVX_COND_FAILED("aed_info");
          return ENOMEM;
        }
        *aed_info = grown;
      }
    }
    memset(block.data(), 0, bs);
    int verr = 0;
    const uint32_t l_ad = write_ad_vector(block.data() + UDF_AED_FIXED_LEN, bs - UDF_AED_FIXED_LEN, next_lbn, bs,
                                          long_form, e, &verr);
    if (verr) {
      mark_inconsistent(mp);
      return verr;
    }
    auto* hdr = reinterpret_cast<struct alloc_ext_desc*>(block.data());
    // The order matters: the fields are set in host order, then swapped, and the checksum and CRC
    // come last because they cover the bytes as stored. The zeroed rest of the block is outside
    // the CRC.
    kvxudfsr_init_desc_tag(mp, &hdr->tag, UDF_TAG_ID_AED, lbn);
    hdr->prev_alloc_ext_loc = 0;
    hdr->l_ad = l_ad;
    kvxudfsr_swap_host2le_alloc_ext_desc(hdr);
    kvxudfsr_fill_udf_tag_checksum_and_crc(block.data(), UDF_AED_FIXED_LEN + l_ad);

    if (part_ref == KVXUDFSR_PART_PHYSICAL) {
      // On rewritable media the chain lies right behind efe_lsn: k starts at 1, so the first block
      // goes to efe_lsn + 1.
      const uint32_t lsn = mp->rewritable_media ? efe_lsn + k : kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, lbn, nullptr);
      if (lsn == INVALID_LSN) {
        KVX_COND_FAILED("lsn != INVALID_LSN");
        return EINVAL;
      }
      err = store_metadata_file_block(mp, lsn, (mirror ? kMirrorImageSlot : 0) + k, mirror, block.data(), bs, ctx);
    } else {
      err = store_metadata_block(mp, lbn, write_lbn, block.data(), bs, ctx);
    }
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    if (next_lbn == INVALID_LBN) break;
    // Moves on by per_aed - 1 extents, because the pointer took one slot.
    for (uint32_t i = 0; i + 1 < per_aed && e; ++i) e = TAILQ_NEXT(e, link);
    // Goes up by one per block even when lbn jumps to a newly allocated number.
    ++write_lbn;
    lbn = next_lbn;
    ++k;
  }
  KVX_LEAVE();
  return 0;
}
