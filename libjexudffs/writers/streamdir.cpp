// Stream directories with their parity stream entry, and the path component
// records of symbolic links.
#include "kvxudfsr/streamdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jexkern/kern_utf8.h>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/unicode.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

namespace {

// Writes the stream directory of a node with its parity stream entry, and converts symbolic link
// targets between path text and component records. flush_stream_directory allocates the directory
// entry, then a data block if the identifiers do not fit in it, and make_fids then allocates the
// parity entry; this order must hold because locations are derived as the next block. The mount's
// replace_blk_count ties the block where metadata is addressed to the block where it is written.
// The path functions that size and create records share split_path, so both see the same
// components.
constexpr uint32_t kComponentHeader = 4;
// The most that the one-byte length of a record can state, and the capacity passed to the name
// conversion.
constexpr uint32_t kMaxIdentifier = 255;

// The name is filled for ordinary names alone; root, current and parent are expressed by the type.
struct Component {
  uint8_t type;
  std::string name;
};

// Splits a target path: a leading "/" is a root, runs of "/" separate.
std::vector<Component> split_path(const char* path) {
  std::vector<Component> out;
  const char* p = path;
  if (*p == '/') out.push_back({UDF_PATH_COMPONENT_ROOT, {}});
  while (*p) {
    while (*p == '/') ++p;
    // Trailing slashes end here without an empty component: "//a/./b/" gives root, a, current and
    // b. An empty path gives no components.
    if (!*p) break;
    const char* end = strchr(p, '/');
    if (!end) end = p + strlen(p);
    std::string name(p, end);
    if (name == ".")
      out.push_back({UDF_PATH_COMPONENT_CURRENT, {}});
    else if (name == "..")
      out.push_back({UDF_PATH_COMPONENT_PARENT, {}});
    else
      out.push_back({UDF_PATH_COMPONENT_NAME, std::move(name)});
    p = end;
  }
  return out;
}

// The length works both ways: it goes in as the capacity of 255 and comes back as the bytes
// produced, so the output needs room for that many.
int compress(const std::string& name, uint8_t* out, uint32_t* len) {
  *len = kMaxIdentifier;
  return kvxudfsr_unicode_utf82udf(name.c_str(), static_cast<uint32_t>(name.size()), out, len);
}

// Identifier records are padded to four bytes: 41 becomes 44, and 44 stays 44.
uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Name of the parity stream: the mount's identifier when the parity is kept
// as parity information, otherwise the parity node's suffix name;
// normalised and compressed.
int parity_stream_name(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* owner, bool use_info, uint8_t* out,
                       uint32_t* out_len) {
  char* suffix = nullptr;
  const char* name;
  if (use_info) {
    name = mp->parity_stream_id;
  } else if (!owner->parity_node) {
    // Without parity information the name is derived from the parity node, so the owner must have
    // one.
    KVX_COND_FAILED("parity_node");
    return EINVAL;
  } else {
    int err = kvxudfsr_cache_get_parity_suffix_name(owner->parity_node, &suffix);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return EINVAL;
    }
    name = suffix;
  }
  // The normalised name has to fit in these 48 bytes; a longer one fails the normalisation and
  // ends in EINVAL.
  uint8_t normal[48] = {};
  size_t normal_len = 0;
  int err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(name), strlen(name), normal, &normal_len,
                              sizeof normal, 0);
  // Freed after its last use, since name may point into it. With the mount's identifier suffix is
  // still null and nothing is freed.
  free(suffix);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return EINVAL;
  }
  *out_len = kMaxIdentifier;
  err = kvxudfsr_unicode_utf82udf(reinterpret_cast<const char*>(normal), static_cast<uint32_t>(normal_len), out,
                                  out_len);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return EINVAL;
  }
  return 0;
}

// The parity stream entry of `parity` at logical block `lbn`.
int flush_child_efe(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* parity, uint32_t lbn, uint32_t write_lbn,
                    struct vfs_context* ctx) {
  const uint32_t bs = mp->logical_block_size;
  struct kvxudfsr_udf_data* ud = parity->udf_data;
  struct kvxudfsr_cache_node* owner = parity->parity_owner;
  // The list of allocation extent blocks belongs to the previous layout and is rebuilt below if
  // the extents overflow.
  kvxudfsr_aed_info_free(ud->aed_info);
  ud->aed_info = nullptr;
  const uint32_t l_ea = ud->efe.l_ea;
  // Ensures space for at least one descriptor, so the subtraction below cannot wrap and per_entry
  // is not zero.
  if (uint64_t{UDF_EFE_FIXED_LEN} + l_ea + sizeof(struct long_ad) > bs) {
    KVX_LOG(kErr, kModFs, "l_ea is invalid. l_ea=%d\n", l_ea);
    return EINVAL;
  }
  const uint32_t room = bs - UDF_EFE_FIXED_LEN - l_ea;
  // With 2048-byte blocks, the standard 216-byte fixed part, 16-byte descriptors and no extended
  // attributes, 1832 / 16 gives 114 slots.
  const uint32_t per_entry = room / sizeof(struct long_ad);
  struct kvxudfsr_extent_list* list = &ud->extent_list;
  struct kvxudfsr_extent_entry* first = TAILQ_FIRST(&list->entries);
  uint32_t aed_lbn = INVALID_LBN;
  if (kvxudfsr_extent_list_get_count(list) > per_entry) {
    uint32_t aed_write = INVALID_LBN;
    const uint32_t blk = kvxudfsr_allocate_metadata_blocks(mp, 1, ctx);
    if (blk == INVALID_LBN) {
      KVX_COND_FAILED("aed_lbn != INVALID_LBN");
      return ENOSPC;
    }
    aed_write = blk;
    const char* who = parity->vfs_name ? parity->vfs_name : "";
    if (mp->flushAllMetadata) {
      aed_lbn = blk;
      KVX_LOG(kInfo, kModFs, "[%s] 3 aed_lbn %d \n", who, aed_lbn);
    } else {
      // Blocks allocated as mere replacements are not part of the logical numbering, so their
      // count is taken off. The block is addressed by this number but written at the allocated
      // one.
      aed_lbn = blk - mp->replace_blk_count;
      KVX_LOG(kInfo, kModFs, "[%s] 1 aed_lbn %d aed_write_lbn %d \n", who, aed_lbn, aed_write);
    }
    int err = note_aed(&ud->aed_info, aed_lbn);
    if (err) return err;
    struct kvxudfsr_extent_entry* chain = first;
    // The last slot is kept for the link to the continuation block. With 114 slots and 120
    // extents, 113 stay in the entry and the chain starts at the 114th, leaving seven for the
    // continuation.
    for (uint32_t i = 0; i + 1 < per_entry; ++i) chain = TAILQ_NEXT(chain, link);
    err = kvxudfsr_flush_allocation_extent_descriptor(mp, KVXUDFSR_PART_METADATA, aed_lbn, aed_write, chain, ctx,
                                                      &ud->aed_info, parity, 0, 0);
    if (err) return err;
  }
  std::vector<uint8_t> block(bs);
  // Changes are made in a copy, so the cached entry is replaced only once the descriptors have
  // been laid out without error.
  struct extended_file_entry efe = ud->efe;
  const uint64_t total = kvxudfsr_extent_list_get_selected_length(list, KVXUDFSR_EXTENT_SELECT_ALL);
  kvxudfsr_init_desc_tag(mp, &efe.tag, UDF_TAG_ID_EFE, lbn);
  kvxudfsr_init_regid(mp, &efe.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  efe.icbtag.file_type = UDF_FILE_TYPE_REGULAR;
  efe.icbtag.strat_type = 4;
  efe.icbtag.max_num_entries = 1;
  efe.icbtag.flags = UDF_ICBTAG_AD_LONG | UDF_ICBTAG_FLAG_STREAM;
  efe.link_cnt = 1;
  efe.inf_len = efe.object_size = total;
  efe.logblks_rec = blocks_of(total, bs);
  efe.perm = 0x7FFF;
  efe.ckpoint = 1;
  // A plain copy: a conditional over two packed fields would bind them by reference.
  if (owner) efe.unique_id = uint64_t{owner->udf_data->efe.unique_id};
  int verr = 0;
  // The result is the byte length of the descriptors, zero for an empty stream. aed_lbn is still
  // INVALID_LBN if all extents fit.
  efe.l_ad = first ? write_ad_vector(block.data() + UDF_EFE_FIXED_LEN + l_ea, room, aed_lbn, bs, 1, first, &verr) : 0;
  if (verr) {
    mark_inconsistent(mp);
    return verr;
  }
  ud->efe = efe;
  memcpy(block.data(), &efe, sizeof efe);
  // Swapping is done in the output block, so the cached entry stays in host order. The checksum
  // follows, as it covers the swapped bytes and the descriptors behind them.
  kvxudfsr_swap_host2le_extended_file_entry(reinterpret_cast<struct extended_file_entry*>(block.data()));
  kvxudfsr_fill_udf_tag_checksum_and_crc(block.data(), UDF_EFE_FIXED_LEN + l_ea + efe.l_ad);
  int err = store_metadata_block(mp, lbn, write_lbn, block.data(), bs, ctx);
  if (err) KVX_LOG(kErr, kModFs, "kvxudfsr_write_logical_blocks failed lbn:0x%x \n", lbn);
  return err;
}

// Fills the directory data with the parent record and the parity stream record, then writes the
// parity stream's file entry as well. That entry is addressed as data_lbn + 1, so the caller must
// have made its own allocations before this call. Without a parity node the buffer is just zeroed.
int make_fids(struct kvxudfsr_mount* mp, uint8_t* buf, uint32_t size, struct kvxudfsr_cache_node* parity,
              uint32_t data_lbn, const uint8_t* name, uint32_t name_len, struct vfs_context* ctx,
              uint64_t* parity_len, uint32_t* count) {
  const uint32_t bs = mp->logical_block_size;
  memset(buf, 0, size);
  if (!parity) return 0;
  struct kvxudfsr_cache_node* owner = parity->parity_owner;
  if (!owner) return EINVAL;
  if (size < UDF_FID_LENGTH(parity->udf_data->fid_imp_use_len, 0) + UDF_FID_LENGTH(0, name_len)) return EINVAL;
  // Returns the length of the parent record, which is the offset of the second one; 0xFFFFFFFF
  // signals failure.
  const uint32_t first = kvxudfsr_cache_write_fid(mp, buf, parity, data_lbn, 1);
  if (first == 0xFFFFFFFFu || first + UDF_FID_LENGTH(0, name_len) > size) return EINVAL;
  auto* fid = reinterpret_cast<struct fileid_desc*>(buf + first);
  // The tag holds the block in which the record starts: an offset below the block size gives
  // data_lbn itself.
  kvxudfsr_init_desc_tag(mp, &fid->tag, UDF_TAG_ID_FID, data_lbn + first / bs);
  fid->file_num = 1;
  fid->file_char = 0;
  fid->l_fi = static_cast<uint8_t>(name_len);
  fid->icb.len = bs;
  fid->icb.loc.lb_num = data_lbn + 1;
  fid->icb.loc.part_num = KVXUDFSR_PART_METADATA;
  fid->icb.ad_flags = 0;
  fid->icb.ad_id = static_cast<uint32_t>(owner->udf_data->efe.unique_id);
  fid->l_iu = 0;
  memcpy(buf + first + UDF_FID_FIXED_LEN, name, name_len);
  kvxudfsr_swap_host2le_fileid_desc(fid);
  kvxudfsr_fill_udf_tag_checksum_and_crc(fid, UDF_FID_LENGTH(0, name_len));
  // Must name the same block as the record above, since the cached node is found by it later.
  parity->udf_data->efe_loc = data_lbn + 1;

  const uint32_t child_write = kvxudfsr_allocate_metadata_blocks(mp, 1, ctx);
  if (child_write == INVALID_LBN) {
    KVX_COND_FAILED("child_write_lbn != INVALID_LBN");
    return ENOSPC;
  }
  if (!mp->flushAllMetadata && owner->replace_stream_dir_loc != INVALID_LBN) {
    // Has to be raised before flush_child_efe, which subtracts this count to place a continuation
    // block.
    mp->replace_blk_count++;
    KVX_LOG(kInfo, kModFs, "[7]replace blk count[%d]\n", mp->replace_blk_count);
  }
  int err = flush_child_efe(mp, parity, data_lbn + 1, child_write, ctx);
  if (err) return err;
  if (parity_len)
    *parity_len = kvxudfsr_extent_list_get_selected_length(&parity->udf_data->extent_list, KVXUDFSR_EXTENT_SELECT_ALL);
  if (count) ++*count;
  return 0;
}

}  // namespace

// Writes one record per component and returns their total size. Zero stands for a failure and for
// an empty path alike. The buffer must hold the size reported by kvxudfsr_inquiry_path_component.
extern "C" uint32_t kvxudfsr_create_path_component(const char* path, uint8_t* out) {
  if (!path) {
    KVX_COND_FAILED("path");
    return 0;
  }
  if (!out) {
    KVX_COND_FAILED("efe_path_component");
    return 0;
  }
  uint32_t at = 0;
  for (const Component& c : split_path(path)) {
    uint32_t len = 0;
    if (c.type == UDF_PATH_COMPONENT_NAME) {
      // The name is converted straight into its place behind the header, and the header is filled
      // afterwards because the length is known only then.
      int err = compress(c.name, out + at + kComponentHeader, &len);
      if (err) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        return 0;
      }
    }
    out[at] = c.type;
    out[at + 1] = static_cast<uint8_t>(len);
    out[at + 2] = out[at + 3] = 0;
    // For "/usr" the root record takes 4 bytes and the name record 4 plus its converted length, so
    // a 4-byte identifier makes 12 in total.
    at += kComponentHeader + len;
  }
  return at;
}

// A dry run of kvxudfsr_create_path_component that gives the record size and a cleaned path:
// "//a//b/" becomes "/a/b". The cleaned text is not longer than the input, so a buffer of that
// length plus the terminator is enough. It is written on success alone.
extern "C" int kvxudfsr_inquiry_path_component(const char* path, uint32_t* length, char* new_path) {
  if (length) *length = 0;
  if (!path) {
    KVX_COND_FAILED("path");
    return EINVAL;
  }
  if (!length) {
    KVX_COND_FAILED("path_component_length");
    return EINVAL;
  }
  if (!new_path) {
    KVX_COND_FAILED("new_path");
    return EINVAL;
  }
  uint8_t* ident = static_cast<uint8_t*>(malloc(kMaxIdentifier + 1));
  if (!ident) {
    KVX_COND_FAILED("component_identifier");
    return ENOMEM;
  }
  uint32_t total = 0;
  std::string cleaned;
  bool after_root = false;
  for (const Component& c : split_path(path)) {
    uint32_t len = 0;
    // The root already ends in a slash, so none is added after it or before the first component.
    if (!cleaned.empty() && !after_root) cleaned += '/';
    after_root = false;
    switch (c.type) {
      case UDF_PATH_COMPONENT_ROOT:
        cleaned += '/';
        after_root = true;
        break;
      case UDF_PATH_COMPONENT_CURRENT:
        cleaned += '.';
        break;
      case UDF_PATH_COMPONENT_PARENT:
        cleaned += "..";
        break;
      default: {
        // The converted name is thrown away; the call is made for its length and to catch names
        // that cannot be converted.
        int err = compress(c.name, ident, &len);
        if (err) {
          KVX_LOG(kErr, kModFs, "err=%d\n", err);
          free(ident);
          *length = 0;
          return err;
        }
        cleaned += c.name;
      }
    }
    total += kComponentHeader + len;
  }
  free(ident);
  memcpy(new_path, cleaned.c_str(), cleaned.size() + 1);
  *length = total;
  return 0;
}

// Rebuilds the link target from the records behind the file entry in block. The lengths come from
// the cached entry, so block must be the block of that same entry. Without records the target
// becomes an empty string.
extern "C" int kvxudfsr_reverse_lookup_path_component(struct kvxudfsr_cache_node* node, const uint8_t* block) {
  if (!node || !node->udf_data) {
    KVX_COND_FAILED("kvxudfsrcnp");
    return EINVAL;
  }
  if (!block) {
    KVX_COND_FAILED("efe_buf");
    return EINVAL;
  }
  const struct extended_file_entry* efe = &node->udf_data->efe;
  // A node without a mount gets size 0, which the bounds test below refuses.
  const uint32_t bs = node->kvxudfsrmp ? node->kvxudfsrmp->logical_block_size : 0;
  if (uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + efe->l_ad > bs) {
    KVX_LOG(kErr, kModFs, "l_ad is invalid. size=%d l_ad=%d\n", bs, efe->l_ad);
    return EINVAL;
  }
  const uint8_t* rec = block + UDF_EFE_FIXED_LEN + efe->l_ea;
  const uint32_t len = efe->l_ad;
  // First pass: the output size, and every record within the data.
  uint64_t size = 1;
  for (uint32_t at = 0; at < len;) {
    // The header is tested first, so the length byte is read only if it lies within the data.
    if (len - at < kComponentHeader || len - at - kComponentHeader < rec[at + 1]) {
      KVX_LOG(kErr, kModFs, "l_ad is invalid. size=%d l_ad=%d\n", len, at);
      return EINVAL;
    }
    switch (rec[at]) {
      case 1:
      case UDF_PATH_COMPONENT_ROOT:
      case UDF_PATH_COMPONENT_CURRENT:
        // One character plus a possible separator; ".." below takes three bytes for the same
        // reason.
        size += 2;
        break;
      case UDF_PATH_COMPONENT_PARENT:
        size += 3;
        break;
      case UDF_PATH_COMPONENT_NAME:
        // The worst case is an 8-bit identifier, where one byte can become two in UTF-8. Four
        // bytes reserve 2 * 4 + 1 = 9, the last for a separator.
        size += 2u * rec[at + 1] + 1;
        break;
      default:
        KVX_LOG(kErr, kModFs, "unknown component type %d\n", rec[at]);
        return EINVAL;
    }
    at += kComponentHeader + rec[at + 1];
  }
  // The old target goes once the records have been checked, so invalid records leave it in place,
  // while a failure after this point leaves it null.
  free(node->symlink_target);
  node->symlink_target = nullptr;
  char* path = static_cast<char*>(calloc(1, size));
  if (!path) {
    KVX_COND_FAILED("path");
    return ENOMEM;
  }
  uint32_t out = 0;
  int prev = -1;
  // Steps without bounds tests, because the first pass has already walked the same lengths.
  for (uint32_t at = 0; at < len; at += kComponentHeader + rec[at + 1]) {
    const uint8_t type = rec[at];
    // No separator before the first component or after a root, which has written its own slash.
    if (prev != -1 && prev != 1 && prev != UDF_PATH_COMPONENT_ROOT) path[out++] = '/';
    if (type == 1 || type == UDF_PATH_COMPONENT_ROOT) {
      path[out++] = '/';
    } else if (type == UDF_PATH_COMPONENT_PARENT) {
      path[out++] = '.';
      path[out++] = '.';
    } else if (type == UDF_PATH_COMPONENT_CURRENT) {
      path[out++] = '.';
    } else {
      // Goes in as the space left and comes back as the bytes written, by which the output
      // position advances.
      uint32_t room = static_cast<uint32_t>(size - out);
      int err = kvxudfsr_unicode_udf2utf8(rec + at + kComponentHeader, rec[at + 1], path + out, &room);
      if (err) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        free(path);
        return err;
      }
      out += room;
    }
    prev = type;
  }
  path[out] = 0;
  // The copy takes the actual length, whereas the work buffer was sized for the worst case.
  node->symlink_target = strdup(path);
  free(path);
  if (!node->symlink_target) {
    KVX_COND_FAILED("kvxudfsrcnp->symlink_target");
    return ENOMEM;
  }
  return 0;
}

extern "C" int kvxudfsr_make_stream_directory_fid(struct kvxudfsr_mount* mp, uint8_t* buf, uint32_t size,
                                                  struct kvxudfsr_cache_node* parity, uint32_t data_lbn,
                                                  struct vfs_context* ctx, uint64_t* parity_len, uint32_t* count) {
  if (!parity) {
    memset(buf, 0, size);
    return 0;
  }
  uint8_t name[kMaxIdentifier + 1];
  uint32_t name_len = 0;
  struct kvxudfsr_cache_node* owner = parity->parity_owner;
  if (!owner) return EINVAL;
  int err = parity_stream_name(mp, owner, false, name, &name_len);
  if (err) return err;
  return make_fids(mp, buf, size, parity, data_lbn, name, name_len, ctx, parity_len, count);
}

namespace kvxudfsr {

// Places the stream directory, links it into file_efe and writes the parity entry, the directory
// data and the directory entry in that order. file_efe is changed in memory only, so the caller
// still has to write it.
int flush_stream_directory(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node,
                           struct extended_file_entry* file_efe, struct vfs_context* ctx, uint64_t* parity_len) {
  const uint32_t bs = mp->logical_block_size;
  const char* who = node->vfs_name ? node->vfs_name : "";
  const uint32_t entry_write = kvxudfsr_allocate_metadata_blocks(mp, 1, ctx);
  if (entry_write == INVALID_LBN) {
    KVX_COND_FAILED("sid_write_lbn != INVALID_LBN");
    return ENOSPC;
  }
  if (mp->flushAllMetadata) {
    // When all metadata is rewritten, a block is addressed by the same number at which it is
    // written.
    node->stream_dir_loc = node->replace_stream_dir_loc = entry_write;
  } else if (node->stream_dir_loc == INVALID_LBN) {
    // First placement: with block 120 allocated and 3 replacements so far, the directory is
    // addressed as 117 and written at 120.
    node->stream_dir_loc = entry_write - mp->replace_blk_count;
    KVX_LOG(kInfo, kModFs, "1 std_loc %d replace_std_loc %d \n", node->stream_dir_loc, node->replace_stream_dir_loc);
  } else {
    // A directory already placed keeps its address, and the new block is its replacement. The
    // location is recorded in the sizing pass, and the count keeps later addresses in step.
    if (mp->flush_sizing_pass) node->replace_stream_dir_loc = entry_write;
    KVX_LOG(kInfo, kModFs, "2 std_loc %d replace_std_loc %d \n", node->stream_dir_loc, node->replace_stream_dir_loc);
    if (node->replace_stream_dir_loc != INVALID_LBN) {
      mp->replace_blk_count++;
      KVX_LOG(kInfo, kModFs, "[6]replace blk count[%d]\n", mp->replace_blk_count);
    }
  }
  const uint32_t std_loc = node->stream_dir_loc;
  file_efe->stream_directory_icb = {};
  file_efe->stream_directory_icb.len = bs;
  file_efe->stream_directory_icb.loc.lb_num = std_loc;
  file_efe->stream_directory_icb.loc.part_num = KVXUDFSR_PART_METADATA;
  KVX_LOG(kInfo, kModFs, "call flush_stream_directory_EFE [%s] sdi_lbn %d sid_write_lbn %d \n", who, std_loc,
          entry_write);

  // Size of the two identifiers.
  const bool use_info = kvxudfsr_cache_parity_info_enabled_decision(node) != 0;
  uint8_t name[kMaxIdentifier + 1];
  uint32_t name_len = 0;
  if (parity_stream_name(mp, node, use_info, name, &name_len)) {
    KVX_LOG(kErr, kModFs, "failed to calc_strdir_size \n");
    return EINVAL;
  }
  const uint32_t parent_iu = node->parity_node ? node->parity_node->udf_data->fid_imp_use_len : 0;
  const uint32_t size = pad4(UDF_FID_FIXED_LEN + parent_iu) + pad4(UDF_FID_FIXED_LEN + name_len);
  // The two records must fit in one block, which is also what makes the single data block below
  // large enough.
  if (size > bs) {
    KVX_LOG(kErr, kModFs, "failed to calc_strdir_size \n");
    return EINVAL;
  }

  struct extended_file_entry sd = {};
  kvxudfsr_init_desc_tag(mp, &sd.tag, UDF_TAG_ID_EFE, std_loc);
  kvxudfsr_init_regid(mp, &sd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  sd.icbtag.file_type = UDF_FILE_TYPE_STREAMDIR;
  sd.icbtag.strat_type = 4;
  sd.icbtag.max_num_entries = 1;
  sd.icbtag.flags = UDF_ICBTAG_AD_SHORT;
  sd.uid = file_efe->uid;
  sd.gid = file_efe->gid;
  sd.link_cnt = 1;
  sd.inf_len = sd.object_size = size;
  sd.logblks_rec = 0;
  sd.atime = file_efe->atime;
  sd.mtime = file_efe->mtime;
  sd.ctime = file_efe->ctime;
  sd.attrtime = file_efe->attrtime;
  sd.unique_id = file_efe->unique_id;
  sd.ckpoint = 1;
  sd.perm = 0x7FFF;

  // The records are embedded in the entry if they fit behind its fixed part; otherwise they get a
  // block of their own.
  const bool separate = size > bs - UDF_EFE_FIXED_LEN - sd.l_ea;
  // Embedded records share the entry's block, so the parity entry follows at std_loc + 1. With a
  // separate data block the data is at std_loc + 1 and the parity entry at std_loc + 2.
  uint32_t data_lbn = std_loc;
  uint32_t data_write = INVALID_LBN;
  if (separate) {
    if (std_loc == INVALID_LBN || std_loc + 1 == INVALID_LBN) {
      KVX_COND_FAILED("strdir_lbn != INVALID_LBN");
      return ENOSPC;
    }
    data_lbn = std_loc + 1;
    // Allocated before make_fids takes its block, which keeps the blocks in the order the derived
    // addresses assume.
    data_write = kvxudfsr_allocate_metadata_blocks(mp, blocks_of(size, bs), ctx);
    if (data_write == INVALID_LBN) {
      KVX_COND_FAILED("strdir_lbn != INVALID_LBN");
      return ENOSPC;
    }
  }
  uint8_t* dir = static_cast<uint8_t*>(calloc(1, size));
  if (!dir) {
    KVX_LOG(kErr, kModFs, "can't allocate dir memory.size=%d\n", size);
    return ENOMEM;
  }
  struct kvxudfsr_cache_node* temp = nullptr;
  struct kvxudfsr_cache_node* parity = node->parity_node;
  int err = 0;
  if (use_info) {
    // With parity information a temporary parity node stands in for a permanent one. It is needed
    // until make_fids has written the parity entry, and is deleted on failure too.
    err = kvxudfsr_cache_temporary_parity_creating_or_deletion(node, &temp, 0);
    parity = temp;
  }
  uint32_t count = 0;
  if (!err) err = make_fids(mp, dir, size, parity, data_lbn, name, name_len, ctx, parity_len, &count);
  if (temp) kvxudfsr_cache_temporary_parity_creating_or_deletion(node, &temp, 1);
  if (err) {
    free(dir);
    return err;
  }

  std::vector<uint8_t> block(bs);
  if (separate) {
    std::vector<uint8_t> data_block(bs);
    memcpy(data_block.data(), dir, size);
    err = store_metadata_block(mp, data_lbn, data_write, data_block.data(), bs, ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_write_logical_blocks failed lbn:0x%x \n", data_lbn);
      free(dir);
      return err;
    }
    sd.l_ad = sizeof(struct short_ad);
    // A short descriptor written field by field in disc order: length, then block. The size is at
    // most one block, so the type bits at the top stay zero, which means recorded.
    put_le32(block.data() + UDF_EFE_FIXED_LEN + sd.l_ea, size);
    put_le32(block.data() + UDF_EFE_FIXED_LEN + sd.l_ea + 4, data_lbn);
  } else {
    sd.icbtag.flags = UDF_ICBTAG_AD_IN_ICB;
    sd.l_ad = size;
    memcpy(block.data() + UDF_EFE_FIXED_LEN + sd.l_ea, dir, size);
  }
  free(dir);
  memcpy(block.data(), &sd, sizeof sd);
  kvxudfsr_swap_host2le_extended_file_entry(reinterpret_cast<struct extended_file_entry*>(block.data()));
  // Comes after the swap and covers the entry together with the embedded records or the descriptor
  // behind it.
  kvxudfsr_fill_udf_tag_checksum_and_crc(block.data(), UDF_EFE_FIXED_LEN + sd.l_ea + sd.l_ad);
  err = store_metadata_block(mp, std_loc, entry_write, block.data(), bs, ctx);
  if (err) KVX_LOG(kErr, kModFs, "kvxudfsr_write_logical_blocks failed lbn:0x%x \n", std_loc);
  return err;
}

}  // namespace kvxudfsr
