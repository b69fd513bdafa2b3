// Extended file entries.
#include "kvxudfsr/efe.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <jexkern/kern_support.h>

#include "disc_access.h"
#include "drive_calls.h"
#include "kvxudfsr/aed.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/streamdir.h"
#include "kvxudfsr/timestamp.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

namespace {

// Reads, builds and stores extended file entries, each a single block holding a fixed part, l_ea
// bytes of attributes and l_ad bytes of allocation descriptors or inline data. Reading checks the
// raw tag, converts the fixed part to host order and then collects the extents. The flush
// functions settle the lengths first, because these place everything behind the fixed part, and
// fill the block in little-endian form. Sealing comes last, since the CRC covers all three parts.
// The flush functions also update the caller's host-order entry.
bool is_file_type(uint8_t t) { return t == UDF_FILE_TYPE_REGULAR || t == UDF_FILE_TYPE_REALTIME; }

// Rounds the attribute up to a multiple of four so that the next one starts aligned: a sum of 89
// bytes becomes 92, while 88 stays 88. The flush adds up the same lengths for l_ea, so both must
// keep using this function.
uint32_t hash_attr_len(uint16_t hash_len) { return (KVXUDFSR_EA_HASH_FIXED_LEN + hash_len + 3u) & ~3u; }

// Builds the attribute space of an entry at `ea` (`l_ea` bytes).
void build_attributes(struct kvxudfsr_mount* mp, uint8_t* ea, uint32_t l_ea, uint32_t lbn, uint32_t prev_loc,
                      struct kvxudfsr_cache_node* node) {
  // Padding and fields that are not set below must read as zero, because the entry's CRC covers
  // them.
  memset(ea, 0, l_ea);
  auto* hdr = reinterpret_cast<struct ext_attr_header_desc*>(ea);
  kvxudfsr_init_desc_tag(mp, &hdr->tag, UDF_TAG_ID_EAHD, lbn);
  // The tag was filled in host order. Each field is read and written back over itself as
  // little-endian, since this header does not pass through the converter used for the entry.
  put_le16(&hdr->tag.id, UDF_TAG_ID_EAHD);
  put_le16(&hdr->tag.descriptor_ver, hdr->tag.descriptor_ver);
  put_le16(&hdr->tag.serial_num, hdr->tag.serial_num);
  put_le32(&hdr->tag.tag_loc, lbn);
  put_le32(&hdr->imp_attr_loc, UDF_EAHD_LEN);
  // All ones lies beyond the attribute space and so says that there are no application attributes.
  put_le32(&hdr->app_attr_loc, 0xFFFFFFFFu);
  uint8_t* a = ea + UDF_EAHD_LEN;
  // A previous location takes precedence over the node's hashes. The flush picks l_ea in the same
  // order, and the two must agree or the attributes would not fit the space.
  if (prev_loc != INVALID_LBN) {
    put_le32(a, UDF_EA_TYPE_IMPLEMENTATION);
    a[4] = 1;
    put_le32(a + 8, KVXUDFSR_EA_PREVLOC_LEN);
    put_le32(a + 12, 8);
    kvxudfsr_init_regid(mp, reinterpret_cast<struct regid*>(a + 16), KVXUDFSR_REGID_PREVLOC);
    // The checksum covers bytes 0 to 47, so type, lengths and identifier have to be in place
    // before it; the fields from byte 50 on are outside it.
    put_le16(a + 48, ea_header_checksum(a));
    a[50] = mp->cartridge_svg_status ? 1 : 0;
    put_le32(a + 52, prev_loc);
  } else if (node) {
    for (auto* h = TAILQ_FIRST(&node->hash_list); h; h = TAILQ_NEXT(h, link)) {
      const uint32_t len = hash_attr_len(h->hash_len);
      put_le32(a, UDF_EA_TYPE_IMPLEMENTATION);
      a[4] = 1;
      put_le32(a + 8, len);
      // The extra 8 bytes are those from 48 to 55: checksum, hash id, hash length and two unused
      // bytes. A 32-byte hash is stored as 40.
      put_le32(a + 12, h->hash_len + 8u);
      kvxudfsr_init_regid(mp, reinterpret_cast<struct regid*>(a + 16), KVXUDFSR_REGID_HASH);
      put_le16(a + 48, ea_header_checksum(a));
      put_le16(a + 50, h->hash_id);
      put_le16(a + 52, h->hash_len);
      if (h->hash_len) memcpy(a + 56, h->hash, h->hash_len);
      a += len;
    }
  }
  // This covers the header alone; the attributes behind it are protected by the CRC of the whole
  // entry.
  kvxudfsr_fill_udf_tag_checksum_and_crc(ea, UDF_EAHD_LEN);
}

// Copies the fixed part with masked permissions into the block, converts it
// and fills checksum and CRC.
void seal_entry(uint8_t* block, const struct extended_file_entry* efe, uint32_t perm_mask) {
  auto* out = reinterpret_cast<struct extended_file_entry*>(block);
  memcpy(out, efe, sizeof *out);
  // The upper half of the mask forces bits on, then the lower half selects what stays. With perm
  // 0x1084 and mask 0x0001FFFF the result is 0x1085. The caller's entry keeps its own permissions.
  out->perm = (efe->perm | (perm_mask >> 16)) & (perm_mask & 0xFFFFu);
  // The total is taken from the host-order entry. Only the fixed part is converted below, so
  // attributes and descriptors must already be little-endian in the block.
  const uint32_t total = UDF_EFE_FIXED_LEN + efe->l_ea + efe->l_ad;
  kvxudfsr_swap_host2le_extended_file_entry(out);
  kvxudfsr_fill_udf_tag_checksum_and_crc(block, total);
}

// Replaces the descriptor type bits and leaves the other ICB flags alone.
void set_ad_type(struct extended_file_entry* efe, uint16_t type) {
  efe->icbtag.flags = static_cast<uint16_t>((efe->icbtag.flags & ~UDF_ICBTAG_AD_MASK) | type);
}

}  // namespace

namespace kvxudfsr {

// Plain byte sum over the 48-byte attribute header. The largest possible sum is 48 * 255 = 12240,
// so the cast to 16 bits loses nothing.
uint16_t ea_header_checksum(const uint8_t* attr) {
  uint32_t sum = 0;
  for (int i = 0; i < 48; ++i) sum += attr[i];
  return static_cast<uint16_t>(sum);
}

// Allocates one block and yields two addresses for it: where it is written and the number other
// descriptors refer to. Unless all metadata is flushed, these differ by replace_blk_count: block
// 500 with a count of 64 gives aed_lbn 436. On ENOSPC both outputs stay untouched.
int first_metadata_aed(struct kvxudfsr_mount* mp, uint32_t* aed_lbn, uint32_t* aed_write, const char* who) {
  const uint32_t blk = kvxudfsr_allocate_metadata_blocks(mp, 1, nullptr);
  if (blk == INVALID_LBN) {
    KVX_COND_FAILED("aed_lbn != INVALID_LBN");
    return ENOSPC;
  }
  *aed_write = blk;
  *aed_lbn = mp->flushAllMetadata ? blk : blk - mp->replace_blk_count;
  KVX_LOG(kInfo, kModFs, "AED [%s] aed_lbn %d aed_write_lbn %d \n", who ? who : "", *aed_lbn, *aed_write);
  return 0;
}

// Adds lbn to the caller's collection, creating it on first use. A null slot means that the caller
// does not collect. The add may return a different pointer, so *slot is replaced, but not when the
// add fails.
int note_aed(struct kvxudfsr_aed_info** slot, uint32_t lbn) {
  if (!slot) return 0;
  if (!*slot) {
    *slot = kvxudfsr_aed_info_alloc();
    if (!*slot) {
      KVX_COND_FAILED("*kvxudfsraipp");
      return ENOMEM;
    }
  }
  struct kvxudfsr_aed_info* grown = kvxudfsr_aed_info_add(*slot, lbn);
  if (!grown) {
    KVX_COND_FAILED("aed_info");
    return ENOMEM;
  }
  *slot = grown;
  return 0;
}

// Returns EINVAL for bad sizes and EBADF for a damaged tag. EROFS reports an unsupported feature,
// yet efe and the list are still filled. With salvage set, neither damage nor unsupported features
// change the mount's state.
int read_efe(struct kvxudfsr_mount* mp, const uint8_t* block, uint32_t avail, uint16_t default_part,
             struct extended_file_entry* efe, struct kvxudfsr_extent_list* list, int* not_allocated, int skip_checks,
             bool salvage) {
  if (not_allocated) *not_allocated = 0;
  if (!block || !efe || avail < UDF_EFE_FIXED_LEN) {
    KVX_LOG(kErr, kModFs, "buffer overflow\n");
    return EINVAL;
  }
  memcpy(efe, block, sizeof *efe);
  // The CRC check may look at no more than one logical sector; a sector size of zero falls back to
  // the whole buffer.
  const uint32_t crc_avail = std::min(avail, mp->logical_sector_size ? mp->logical_sector_size : avail);
  const char* damage = nullptr;
  // These tests use the raw block, because the copy in efe is still little-endian. They come
  // before the swap, so on EBADF the caller's efe holds unconverted bytes.
  if (get_le16(block) != UDF_TAG_ID_EFE) {
    KVX_LOG(kWarn, kModFs, "Tag id(%d) is not EFE.\n", get_le16(block));
    damage = "id";
  } else if (!kvxudfsr_check_udf_tag_crc(block, crc_avail)) {
    KVX_LOG(kWarn, kModFs, "EFE CRC is invalid.\n");
    damage = "crc";
  } else if (!kvxudfsr_check_udf_tag_checksum(reinterpret_cast<const struct desc_tag*>(block))) {
    KVX_LOG(kWarn, kModFs, "EFE checksum is invalid.\n");
    damage = "checksum";
  }
  if (damage) {
    if (!salvage) mark_inconsistent(mp);
    return EBADF;
  }
  kvxudfsr_swap_le2host_extended_file_entry(efe);
  __kvxudfsr_dump_extended_file_entry(kDebg, 0, efe, "efe", 0);
  // At least 16 bytes of descriptor space are demanded even if l_ad is smaller, so an l_ad of 8
  // counts as 16. The sum is 64 bits wide so that huge lengths from disc cannot wrap past the
  // test.
  const uint64_t need = uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + std::max<uint32_t>(efe->l_ad, 16);
  if (need > avail) {
    KVX_LOG(kErr, kModFs, "buffer overflow\n");
    return EINVAL;
  }
  if (efe->stream_directory_icb.len)
    KVX_LOG(kInfo, kModFs, "stream_directory_icb.len is not zero. ex_attr_icb.len=%d\n",
            EXTENT_LENGTH(efe->stream_directory_icb.len));
  int result = 0;
  const uint8_t type = efe->icbtag.file_type;
  if (!skip_checks && (type == UDF_FILE_TYPE_DIRECTORY || is_file_type(type))) {
    bool unsupported = false;
    if (efe->ex_attr_icb.len) {
      KVX_LOG(kWarn, kModFs, "ex_attr_icb.len is not zero. ex_attr_icb.len=%d\n", EXTENT_LENGTH(efe->ex_attr_icb.len));
      unsupported = true;
    }
    if (type == UDF_FILE_TYPE_DIRECTORY && efe->l_ea) {
      KVX_LOG(kWarn, kModFs, "l_ea is not zero. l_ea=%d\n", efe->l_ea);
      unsupported = true;
    }
    // Parsing goes on after this, so the extents remain available although the volume is marked
    // unsupported and write protected.
    if (unsupported) {
      if (!salvage) {
        mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
        kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, nullptr);
      }
      result = EROFS;
    }
  }
  if (!list) return result;
  // Salvage leaves the list untouched for inline data. A normal read empties it, so an inline
  // entry ends with no extents.
  if (salvage && (efe->icbtag.flags & UDF_ICBTAG_AD_MASK) == UDF_ICBTAG_AD_IN_ICB) return result;
  kvxudfsr_extent_list_remove_all(list);
  if ((efe->icbtag.flags & UDF_ICBTAG_AD_MASK) != UDF_ICBTAG_AD_IN_ICB) {
    if (uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + efe->l_ad > avail) {
      KVX_LOG(kErr, kModFs, "l_ad is invalid. size=%d l_ad=%d\n", avail, efe->l_ad);
      return EINVAL;
    }
    int err = read_ad_vector(block + UDF_EFE_FIXED_LEN + efe->l_ea, efe->l_ad, default_part, efe->icbtag.flags, list,
                             not_allocated);
    // A failure to read the descriptors replaces a pending EROFS.
    if (err) return err;
  }
  return result;
}

}  // namespace kvxudfsr

// Runs read_efe with salvage off, so damage and unsupported features are recorded in the mount.
extern "C" int kvxudfsr_read_extended_file_entry(struct kvxudfsr_mount* mp, const uint8_t* block, uint32_t avail,
                                                 uint16_t default_part, struct extended_file_entry* efe,
                                                 struct kvxudfsr_extent_list* list, int* not_allocated,
                                                 struct vfs_context* ctx, int skip_attr_checks) {
  KVX_ENTER();
  int err = read_efe(mp, block, avail, default_part, efe, list, not_allocated, skip_attr_checks, false);
  KVX_LEAVE();
  return err;
}

// Prepares a host-order entry in memory; nothing is written. The tag location stays INVALID_LBN
// until a flush function sets the real block, and unique_id stays 0 unless one is requested.
extern "C" int kvxudfsr_init_extended_file_entry(struct kvxudfsr_mount* mp, mode_t mode,
                                                 struct extended_file_entry* efe, int take_unique_id) {
  memset(efe, 0, sizeof *efe);
  kvxudfsr_init_desc_tag(mp, &efe->tag, UDF_TAG_ID_EFE, INVALID_LBN);
  efe->uid = 0xFFFFFFFFu;
  efe->gid = 0xFFFFFFFFu;
  efe->perm = kvxudfsr_perm_unix2udf(mode);
  efe->link_cnt = 1;
  efe->ckpoint = 1;
  struct timespec now = {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &efe->atime);
  // One clock reading serves all four times, so a new entry starts with equal stamps.
  efe->mtime = efe->ctime = efe->attrtime = efe->atime;
  efe->icbtag.strat_type = 4;
  efe->icbtag.max_num_entries = 1;
  kvxudfsr_init_regid(mp, &efe->imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  if (take_unique_id) efe->unique_id = kvxudfsr_get_lvid_unique_id(mp);
  return 0;
}

// Stores the entry with its extent list, spilling into allocation extent descriptors when the list
// is too long. That chain is written before the entry, so an error there leaves the entry
// unwritten. lbn goes into the tag, while write_lbn is handed to the store as the place to write.
extern "C" int kvxudfsr_flush_extended_file_entry(struct kvxudfsr_mount* mp, uint16_t part_ref, uint32_t lbn,
                                                  uint32_t write_lbn, uint32_t perm_mask,
                                                  struct extended_file_entry* efe, struct kvxudfsr_extent_list* list,
                                                  struct vfs_context* ctx, struct kvxudfsr_aed_info** aed_info,
                                                  uint32_t efe_lsn, struct kvxudfsr_cache_node* node,
                                                  uint32_t prev_loc, int mirror) {
  KVX_ENTER();
  const uint32_t bs = mp->logical_block_size;
  // Guarantees space for the fixed part, a previous-location attribute and one 16-byte descriptor.
  if (bs < UDF_EFE_FIXED_LEN + KVXUDFSR_EA_SPACE_PREVLOC + 16) return EINVAL;
  const uint8_t type = efe->icbtag.file_type;
  const bool is_dir = type == UDF_FILE_TYPE_DIRECTORY;
  struct kvxudfsr_extent_entry* first = list ? TAILQ_FIRST(&list->entries) : nullptr;
  bool long_form;
  // Short descriptors carry no partition number, so they serve when the first extent lies in the
  // entry's own partition and the entry is a directory or has no node. With an empty list,
  // directories get the short form and everything else the long one. Only the first extent is
  // looked at.
  if (!first)
    long_form = !is_dir;
  else if (first->extent.loc.part_num == part_ref)
    long_form = !(is_dir || !node);
  else
    long_form = true;
  const uint32_t d = long_form ? sizeof(struct long_ad) : sizeof(struct short_ad);

  // The main metadata entry starts a fresh image. If no memory is available, the cache is dropped
  // and the flush continues without it.
  if (part_ref == KVXUDFSR_PART_PHYSICAL && !mirror && mp->fsmanage_cache_handle != -1) {
    if (!mp->metadata_efe_image) mp->metadata_efe_image = static_cast<uint8_t*>(malloc(kMetaImageSize));
    if (mp->metadata_efe_image)
      memset(mp->metadata_efe_image, 0, kMetaImageSize);
    else
      drop_fsmanage_cache(mp, ctx);
  }

  // Other types keep the l_ea they came with. No attributes are built for them below, so that
  // space is written as zeros.
  if (prev_loc != INVALID_LBN) {
    efe->l_ea = KVXUDFSR_EA_SPACE_PREVLOC;
  } else if (is_file_type(type)) {
    uint64_t sum = 0;
    if (node)
      for (auto* h = TAILQ_FIRST(&node->hash_list); h; h = TAILQ_NEXT(h, link)) sum += hash_attr_len(h->hash_len);
    efe->l_ea = sum ? static_cast<uint32_t>(UDF_EAHD_LEN + sum) : 0;
  }
  // Passing this test also means that room holds at least one descriptor, so per_entry is never
  // zero.
  if (uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + d > bs) {
    KVX_LOG(kErr, kModFs, "l_ea is invalid. l_ea=%d\n", efe->l_ea);
    return EINVAL;
  }
  const uint32_t room = bs - UDF_EFE_FIXED_LEN - efe->l_ea;
  const uint32_t per_entry = room / d;
  std::vector<uint8_t> block(bs);
  uint8_t* data = block.data() + UDF_EFE_FIXED_LEN + efe->l_ea;

  uint32_t aed_lbn = INVALID_LBN;
  const uint32_t count = list ? kvxudfsr_extent_list_get_count(list) : 0;
  // With 1832 bytes of room, 229 short or 114 long descriptors fit. Exactly 229 short ones need no
  // chain; 230 do. Symlinks are left out because their target is stored inline.
  if (type != UDF_FILE_TYPE_SYMLINK && count > per_entry) {
    uint32_t aed_write = INVALID_LBN;
    if (part_ref == KVXUDFSR_PART_PHYSICAL) {
      // On the physical partition the chain starts in the block right behind the entry, without
      // asking the metadata allocator.
      aed_lbn = aed_write = lbn + 1;
      mp->metadata_aed_blocks++;
    } else {
      int err = first_metadata_aed(mp, &aed_lbn, &aed_write, node && node->vfs_name ? node->vfs_name : "");
      if (err) return err;
    }
    int err = note_aed(aed_info, aed_lbn);
    if (err) return err;
    struct kvxudfsr_extent_entry* chain = first;
    // The last slot is kept for the link to the chain. With 229 slots the loop advances 228 times,
    // so 228 extents stay here and the chain begins with the 229th.
    for (uint32_t i = 0; i + 1 < per_entry; ++i) chain = TAILQ_NEXT(chain, link);
    err = kvxudfsr_flush_allocation_extent_descriptor(mp, part_ref, aed_lbn, aed_write, chain, ctx, aed_info, node,
                                                      efe_lsn, mirror);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }

  if (type == UDF_FILE_TYPE_SYMLINK) {
    uint32_t len = 0;
    const char* target = node && node->symlink_target ? node->symlink_target : "";
    std::vector<char> cleaned(strlen(target) + 2);
    // The length is worked out before anything is written to the block, so a target that is too
    // long is refused before it can run past the end.
    int err = kvxudfsr_inquiry_path_component(target, &len, cleaned.data());
    if (err) return err;
    if (len > room) {
      KVX_LOG(kErr, kModFs, "l_ad is invalid. size=%d l_ad=%d\n", room, len);
      return EINVAL;
    }
    len = len ? kvxudfsr_create_path_component(target, data) : 0;
    set_ad_type(efe, UDF_ICBTAG_AD_IN_ICB);
    efe->inf_len = efe->object_size = efe->l_ad = len;
  } else {
    set_ad_type(efe, long_form ? UDF_ICBTAG_AD_LONG : UDF_ICBTAG_AD_SHORT);
    int verr = 0;
    // aed_lbn is still INVALID_LBN when no chain was made. An empty list gives an l_ad of 0.
    efe->l_ad = first ? write_ad_vector(data, room, aed_lbn, bs, long_form, first, &verr) : 0;
    if (verr) {
      mark_inconsistent(mp);
      return verr;
    }
  }

  kvxudfsr_init_desc_tag(mp, &efe->tag, UDF_TAG_ID_EFE, lbn);
  kvxudfsr_init_regid(mp, &efe->imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  if ((kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB) && mp->track_change_state == KVXUDFSR_TRACK_CHANGE_WRITTEN &&
      (type == UDF_FILE_TYPE_METADATA || type == UDF_FILE_TYPE_METADATA_MIRROR)) {
    // Must follow kvxudfsr_init_regid, which fills the identifier that these two bytes belong to.
    efe->imp_id.id_suffix[2] = mp->rollback_imp_suffix[0];
    efe->imp_id.id_suffix[3] = mp->rollback_imp_suffix[1];
  }

  // Must run before the entry is sealed, as it changes object_size and link_cnt. Extents of
  // 1048576 bytes plus 65536 bytes of parity give an object_size of 1114112. The node's link count
  // is kept equal to the entry's.
  if (node && (node->parity_node || node->parity_info)) {
    uint64_t parity_len = 0;
    int err = flush_stream_directory(mp, node, efe, ctx, &parity_len);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    efe->object_size = (list ? kvxudfsr_extent_list_get_selected_length(list, KVXUDFSR_EXTENT_SELECT_ALL) : 0) +
                       parity_len;
    efe->link_cnt = 2;
    node->udf_data->link_count = 2;
  }

  // The condition matches the cases in which l_ea was computed above.
  if (efe->l_ea && (prev_loc != INVALID_LBN || is_file_type(type)))
    build_attributes(mp, block.data() + UDF_EFE_FIXED_LEN, efe->l_ea, lbn, prev_loc, node);
  seal_entry(block.data(), efe, perm_mask);

  int err;
  if (part_ref == KVXUDFSR_PART_PHYSICAL) {
    // Rewritable media use the sector the caller passed; otherwise it is derived from lbn.
    const uint32_t lsn = mp->rewritable_media ? efe_lsn : kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, lbn, nullptr);
    if (lsn == INVALID_LSN) {
      KVX_COND_FAILED("lsn != INVALID_LSN");
      return EINVAL;
    }
    err = store_metadata_file_block(mp, lsn, mirror ? kMirrorImageSlot : 0, mirror, block.data(), bs, ctx);
  } else {
    err = store_metadata_block(mp, lbn, write_lbn, block.data(), bs, ctx);
  }
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  KVX_LEAVE();
  return err;
}

// Stores the file's data inside the entry's own block. Any attribute space given by l_ea is left
// zeroed, and data is not read when data_len is 0.
extern "C" int kvxudfsr_flush_extended_file_entry_in_icb(struct kvxudfsr_mount* mp, uint16_t part_ref, uint32_t lbn,
                                                         uint32_t write_lbn, uint32_t perm_mask,
                                                         struct extended_file_entry* efe, const uint8_t* data,
                                                         uint32_t data_len, struct vfs_context* ctx) {
  KVX_ENTER();
  const uint32_t bs = mp->logical_block_size;
  if (uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + data_len > bs) {
    KVX_LOG(kErr, kModFs, "l_ad is invalid. size=%d l_ad=%d\n", bs, data_len);
    return EINVAL;
  }
  uint8_t* block = static_cast<uint8_t*>(calloc(1, bs));
  if (!block) {
    KVX_LOG(kErr, kModFs, "failed to allocate buf.\n");
    return ENOMEM;
  }
  kvxudfsr_init_desc_tag(mp, &efe->tag, UDF_TAG_ID_EFE, lbn);
  kvxudfsr_init_regid(mp, &efe->imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  // Inline data occupies no blocks of its own.
  efe->logblks_rec = 0;
  efe->inf_len = efe->object_size = data_len;
  set_ad_type(efe, UDF_ICBTAG_AD_IN_ICB);
  efe->l_ad = data_len;
  if (data_len) memcpy(block + UDF_EFE_FIXED_LEN + efe->l_ea, data, data_len);
  seal_entry(block, efe, perm_mask);
  // Blocks of the metadata partition go through store_metadata_block with both addresses; other
  // partitions are written directly at write_lbn.
  int err = part_ref == KVXUDFSR_PART_METADATA ? store_metadata_block(mp, lbn, write_lbn, block, bs, ctx)
                                               : kvxudfsr_write_logical_blocks(mp, part_ref, write_lbn, block, bs, ctx);
  free(block);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  KVX_LEAVE();
  return err;
}

// Writes an entry with exactly one short descriptor straight to the physical partition at lbn. The
// sizes other than l_ad are taken from efe as the caller set them.
extern "C" int kvxudfsr_flush_metadata_EFE(struct kvxudfsr_mount* mp, uint32_t lbn, uint32_t perm_mask,
                                           struct extended_file_entry* efe, const struct short_ad* ad,
                                           struct vfs_context* ctx) {
  KVX_ENTER();
  const uint32_t bs = mp->logical_block_size;
  if (uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + sizeof(struct short_ad) > bs) return EINVAL;
  uint8_t* block = static_cast<uint8_t*>(calloc(1, bs));
  if (!block) {
    KVX_LOG(kErr, kModFs, "failed to allocate buf.\n");
    return ENOMEM;
  }
  set_ad_type(efe, UDF_ICBTAG_AD_SHORT);
  efe->l_ad = sizeof(struct short_ad);
  uint8_t* p = block + UDF_EFE_FIXED_LEN + efe->l_ea;
  // Written by hand in little-endian form, because seal_entry converts the fixed part alone.
  put_le32(p, ad->len);
  put_le32(p + 4, ad->pos);
  kvxudfsr_init_desc_tag(mp, &efe->tag, UDF_TAG_ID_EFE, lbn);
  kvxudfsr_init_regid(mp, &efe->imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  seal_entry(block, efe, perm_mask);
  int err = kvxudfsr_write_logical_blocks(mp, KVXUDFSR_PART_PHYSICAL, lbn, block, bs, ctx);
  free(block);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  KVX_LEAVE();
  return err;
}

// Reads count blocks at lsn and reports through is_exist whether they already match. A failed read
// leaves 0 there, but without a driver the output is not touched.
extern "C" int kvxudfsr_is_writing_descriptor_exist(struct kvxudfsr_mount* mp, const uint8_t* expected,
                                                    uint32_t lsn, uint32_t count, int* is_exist,
                                                    struct vfs_context* ctx) {
  KVX_ENTER();
  if (!is_exist) {
    KVX_LOG(kErr, kModFs, "is_exist is NULL\n");
    return EINVAL;
  }
  if (!driver_present()) return kNoDriver;
  *is_exist = 0;
  const uint32_t bs = mp->logical_block_size;
  buf_t bp = nullptr;
  int err;
  {
    // The slot is held for the read alone; the comparison works on the buffer after the slot is
    // released.
    SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
    if (slot.error() != 0) return slot.error();
    err = read_block_buffer(mp, lsn, count * bs, &bp);
  }
  if (err) {
    KVX_LOG(kErr, kModFs, "Failed to read img\n");
    return err;
  }
  const int same = kvxudfsr_descriptor_blocks_agree(static_cast<const uint8_t*>(buf_bytes(bp)), expected, count, bs);
  buf_brelse(bp);
  *is_exist = same;
  KVX_LOG(kInfo, kModFs, "err=%d", 0);
  KVX_LEAVE();
  return 0;
}

// Compares block by block but ignores what changes with each recording: time stamps, and the
// checksum and CRC that depend on them. Those bytes are copied from the expected block into a
// scratch copy, so disc is not modified. A count of 0 yields 1.
extern "C" int kvxudfsr_descriptor_blocks_agree(const uint8_t* disc, const uint8_t* expected, uint32_t count,
                                                uint32_t bs) {
  std::vector<uint8_t> got(bs);
  int same = 1;
  for (uint32_t i = 0; i < count && same; ++i) {
    const uint8_t* want = expected + size_t{i} * bs;
    memcpy(got.data(), disc + size_t{i} * bs, bs);
    // Byte 4 is the tag checksum and bytes 8 and 9 are the CRC.
    got[4] = want[4];
    got[8] = want[8];
    got[9] = want[9];
    auto take = [&](uint32_t from, uint32_t to) {
      // A range that would pass the end of the block is skipped.
      if (to <= bs) memcpy(got.data() + from, want + from, to - from);
    };
    // The expected block chooses the range. The tag id itself is not masked, so a different
    // descriptor on disc still fails the comparison.
    switch (get_le16(want)) {
      case UDF_TAG_ID_PVD:
        take(376, 388);
        break;
      case UDF_TAG_ID_LVID:
        take(16, 28);
        break;
      case UDF_TAG_ID_FE:
        take(72, 108);
        break;
      case UDF_TAG_ID_EFE:
        // Four time stamps of 12 bytes each, 80 + 48 = 128; the plain file entry has three, from
        // 72 to 108.
        take(80, 128);
        break;
      default:
        break;
    }
    if (memcmp(got.data(), want, bs) != 0) same = 0;
  }
  return same;
}

extern "C" void kvxudfsr_extended_file_entry_debug(const struct extended_file_entry* efe) {
  // The casts make the arguments match %llu whatever the fields' own type is.
  KVX_LOG(kInfo, kModFs, "EFE: rec_len=%d inf_len=%llu object_size=%llu logblks_rec=%llu\n", efe->rec_len,
          static_cast<unsigned long long>(efe->inf_len), static_cast<unsigned long long>(efe->object_size),
          static_cast<unsigned long long>(efe->logblks_rec));
}
