// Directory entries in the metadata image: a node's data read through its
// extent list, one file identifier descriptor, and its name.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jexkern/kern_utf8.h>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/unicode.h"
#include "node_internal.h"
#include "tree_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::tree;

namespace {

using Node = struct kvxudfsr_cache_node;

constexpr size_t kUtf8Max = 975;
// The kernel interface answers 63 for a name that does not fit.
constexpr int kKernelNameTooLong = 63;

uint16_t ad_type_of(const Node* node) { return node->udf_data->efe.icbtag.flags & UDF_ICBTAG_AD_MASK; }

// A name the tree can hold: a path component of its own.
bool usable_name(const char* name) {
  // A slash would split the name into two components, and an empty name, "." and ".." cannot stand
  // for an entry of their own.
  if (name[0] == '\0' || strchr(name, '/')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The directory block read last during a walk (one thread builds a tree).
struct DirBlock {
  // While this is false, read_dir_block neither answers from the copy nor stores one.
  bool on = false;
  struct kvxudfsr_mount* mp = nullptr;
  int use_fsmanage = 0;
  uint32_t lbn = INVALID_LBN;
  std::vector<uint8_t> data;
};
// One copy per thread, so no lock is needed, but turning it on affects the calling thread alone.
thread_local DirBlock t_dir_block;

int read_dir_block(struct kvxudfsr_mount* mp, uint32_t lbn, uint8_t* out, int use_fsmanage, int* cache_err) {
  const uint32_t bs = mp->logical_block_size;
  DirBlock& c = t_dir_block;
  // Every part of the key must match, including the read path chosen by use_fsmanage. After a
  // reset the data is empty, so the size test rules out a false hit.
  if (c.on && c.mp == mp && c.lbn == lbn && c.use_fsmanage == use_fsmanage && c.data.size() == bs) {
    memcpy(out, c.data.data(), bs);
    return 0;
  }
  int err = read_image(mp, uint64_t{lbn} * bs, out, bs, use_fsmanage, cache_err);
  // A failed read leaves the previous block in the copy, still under its own number.
  if (err || !c.on) return err;
  c.data.assign(out, out + bs);
  c.mp = mp;
  c.lbn = lbn;
  c.use_fsmanage = use_fsmanage;
  return 0;
}

}  // namespace

namespace kvxudfsr::tree {

// Either value throws the stored block away. Nothing else invalidates it, so a block that changes
// while the copy is on would still be answered with its old bytes.
void dir_block_cache(bool on) {
  t_dir_block = DirBlock{};
  t_dir_block.on = on;
}

}  // namespace kvxudfsr::tree

extern "C" {

// Reads data stored inside the entry's own block, behind the extended attributes. *length is the
// wanted size on entry and the size copied on return; it is set to 0 first, so the error returns
// report no bytes.
int kvxudfsr_cache_read_file_mem_in_icb(Node* node, uint64_t offset, void* buf, uint64_t* length, int use_fsmanage) {
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  const uint64_t wanted = *length;
  *length = 0;
  const struct extended_file_entry* efe = &node->udf_data->efe;
  if (ad_type_of(node) != UDF_ICBTAG_AD_IN_ICB) {
    KVX_LOG(kErr, kModFs,
            "(kvxudfsrcnp->udf_data->efe.icbtag.flags & UDF_ICB_TAG_FLAG_AD_MASK)!=UDF_ICB_TAG_FLAG_AD_IN_ICB. "
            "flags=%d\n",
            efe->icbtag.flags);
    return 0;
  }
  if (offset >= efe->l_ad) return 0;
  const uint32_t bs = mp->logical_block_size;
  // Summed in 64 bits so that large lengths from the disc cannot wrap and pass the test; it keeps
  // the copy below within the block.
  if (uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + efe->l_ad > bs) return EINVAL;
  ScratchBlock block(bs);
  if (!block) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for FID buffer\n");
    return ENOMEM;
  }
  int cache_err = 0;
  int err = read_image(mp, uint64_t{node->udf_data->efe_loc} * bs, block.get(), bs, use_fsmanage, &cache_err);
  if (err) {
    KVX_LOG(kErr, kModFs, "Read FID data failed from Fs Local Cache. err = %d cache_err = %d\n", err, cache_err);
    return EINVAL;
  }
  // Cut at the end of the data: with l_ad 100, offset 80 and 38 bytes wanted, 20 are copied.
  const uint64_t n = std::min<uint64_t>(wanted, efe->l_ad - offset);
  memcpy(buf, block.get() + UDF_EFE_FIXED_LEN + efe->l_ea + offset, n);
  *length = n;
  return 0;
}

// Copies block by block through the extent list. A return of 0 may still mean fewer bytes than
// wanted, at the end of the data or at a gap, so callers have to check *length.
int kvxudfsr_cache_read_file_mem(uint64_t size, Node* node, uint64_t offset, void* buf, uint64_t* length,
                                 int use_fsmanage) {
  if (ad_type_of(node) == UDF_ICBTAG_AD_IN_ICB)
    return kvxudfsr_cache_read_file_mem_in_icb(node, offset, buf, length, use_fsmanage);
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  const uint32_t bs = mp->logical_block_size;
  const uint64_t inf_len = node->udf_data->efe.inf_len;
  uint64_t wanted = *length;
  *length = 0;
  if (offset >= inf_len) return 0;
  // The subtraction cannot wrap, because an offset at or past the end has already returned.
  wanted = std::min(wanted, inf_len - offset);
  ScratchBlock block(bs);
  if (!block) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for FID buffer\n");
    return ENOMEM;
  }
  auto* out = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < wanted) {
    const uint64_t at = offset + done;
    // The range may cross blocks. With 2048-byte blocks, offset 2040 and 38 bytes, the first round
    // copies 8 bytes from position 2040 and the second 30 from the start of the next block.
    const uint64_t block_start = at / bs * bs;
    const uint32_t lbn = kvxudfsr_offset2lbn(mp, &node->udf_data->extent_list, block_start, nullptr);
    // An offset without a block ends the read early but successfully, with the bytes copied so
    // far.
    if (lbn == INVALID_LBN) break;
    if (!block_in_image(mp, lbn, size)) {
      KVX_LOG(kErr, kModFs,
              "Read File location over Metadata buffer. LBN=%d, BP=%d, buf_off = %d, len=%d, metadata size=%d\n", lbn,
              static_cast<int>(uint64_t{lbn} * bs), static_cast<int>(done), static_cast<int>(wanted),
              static_cast<int>(size));
      return EINVAL;
    }
    int cache_err = 0;
    int err = read_dir_block(mp, lbn, block.get(), use_fsmanage, &cache_err);
    if (err) {
      KVX_LOG(kErr, kModFs, "Read FID data failed from Fs Local Cache. err = %d cache_err = %d\n", err, cache_err);
      return EINVAL;
    }
    const uint64_t within = at - block_start;
    const uint64_t n = std::min<uint64_t>(bs - within, wanted - done);
    memcpy(out + done, block.get() + within, n);
    done += n;
  }
  *length = done;
  return 0;
}

// Reads the fixed part first, since it holds the two lengths that tell how much follows. Errors of
// EBADF mark the mount as inconsistent, while EINVAL marks the volume as unsupported. The buffer
// must hold KVXUDFSR_FID_BUF_SIZE bytes.
int kvxudfsr_cache_get_fid(struct kvxudfsr_mount* mp, uint64_t size, Node* dir, uint64_t offset, uint8_t* buf,
                           int use_fsmanage) {
  uint64_t got = UDF_FID_FIXED_LEN;
  int err = kvxudfsr_cache_read_file_mem(size, dir, offset, buf, &got, use_fsmanage);
  if (err || got < UDF_FID_FIXED_LEN) {
    KVX_LOG(kWarn, kModFs, "Failed to kvxudfsr_cache_read_file_mem. read_size=%d err=%d\n", static_cast<int>(got), err);
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    return EBADF;
  }
  auto* fid = reinterpret_cast<struct fileid_desc*>(buf);
  const uint16_t id = static_cast<uint16_t>(buf[0] | buf[1] << 8);
  if (id != UDF_TAG_ID_FID) {
    KVX_LOG(kWarn, kModFs, "Tag id(%d) is not FID.\n", id);
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    return EBADF;
  }
  // Picked from the raw bytes, because the descriptor is converted to host order just before the
  // successful return.
  const uint16_t l_iu = static_cast<uint16_t>(buf[36] | buf[37] << 8);
  const uint8_t l_fi = fid->l_fi;
  const uint32_t whole = UDF_FID_LENGTH(l_iu, l_fi);
  // With l_iu 0 the length is bounded by the one-byte l_fi, so the test concerns descriptors with
  // implementation use.
  if (l_iu != 0 && whole > KVXUDFSR_FID_BUF_SIZE) {
    KVX_LOG(kErr, kModFs, "FID size is too big. l_fi=%d l_iu=%d\n", l_fi, l_iu);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return EINVAL;
  }
  // The rest must hold the implementation use and the identifier; the
  // padding of a last entry may lie past the directory's end, which the walk
  // reports on its own.
  uint64_t rest = whole - UDF_FID_FIXED_LEN;
  err = kvxudfsr_cache_read_file_mem(size, dir, offset + UDF_FID_FIXED_LEN, buf + UDF_FID_FIXED_LEN, &rest,
                                     use_fsmanage);
  // For l_iu 0 and l_fi 11 the padded length is 52, so 14 bytes are asked for, but 11 are enough.
  if (err || rest < uint64_t{l_iu} + l_fi) {
    KVX_LOG(kErr, kModFs, "Failed to read remain part of FID with status %d\n", err);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return EINVAL;
  }
  // Padding that could not be read is zeroed, so the CRC does not run over bytes left from an
  // earlier use of the buffer.
  if (UDF_FID_FIXED_LEN + rest < whole) memset(buf + UDF_FID_FIXED_LEN + rest, 0, whole - UDF_FID_FIXED_LEN - rest);
  // Both sums cover the descriptor as it is on the disc, so they are checked before the byte order
  // is changed.
  if (!kvxudfsr_check_udf_tag_crc(buf, std::min<uint32_t>(whole, KVXUDFSR_FID_BUF_SIZE)) ||
      !kvxudfsr_check_udf_tag_checksum(&fid->tag)) {
    KVX_LOG(kWarn, kModFs, "FID CRC is invalid.\n");
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    return EBADF;
  }
  kvxudfsr_swap_le2host_fileid_desc(fid);
  return 0;
}

// Converts the identifier to UTF-16 units, then to UTF-8, then to its normalized form. On success
// *raw is either null or a malloc'd copy of the disc bytes that the caller must free; on failure
// name is empty and *raw is null. The name buffer must hold KVXUDFSR_NODE_NAME_BUF bytes.
int kvxudfsr_cache_get_udf_filename(const struct fileid_desc* fid, Node* parent, char* name, uint8_t** raw,
                                    uint64_t* raw_len) {
  *raw = nullptr;
  *raw_len = 0;
  name[0] = '\0';
  const uint8_t* ident = reinterpret_cast<const uint8_t*>(fid) + UDF_FID_FIXED_LEN + fid->l_iu;
  const uint8_t l_fi = fid->l_fi;
  // l_fi is at most 255 and its first byte is the compression id, so the units fit.
  uint16_t units[256];
  const int count = udf_UncompressUnicode(l_fi, ident, units);
  if (count < 0) return EROFS;
  uint8_t utf8[kUtf8Max + 1];
  size_t utf8_len = 0;
  int err = utf8_encodestr(units, 2 * static_cast<size_t>(count), utf8, &utf8_len, kUtf8Max, 0, 2);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return EROFS;
  }
  size_t norm_len = 0;
  err = utf8_normalizestr(utf8, utf8_len, reinterpret_cast<uint8_t*>(name), &norm_len, KVXUDFSR_NODE_NAME_BUF, 1);
  if (err == kKernelNameTooLong || err == ENAMETOOLONG) {
    KVX_LOG(kErr, kModFs, "File name(%s) too long for new node, mounting read only\n",
            reinterpret_cast<const char*>(utf8));
    name[0] = '\0';
    return EROFS;
  }
  if (err) {
    name[0] = '\0';
    return err;
  }
  // A UTF-8 byte yields at most one 16-bit unit, so norm_len + 1 units are enough for the way
  // back.
  std::vector<uint16_t> back(norm_len + 1);
  size_t back_bytes = 0;
  if (norm_len) {
    err = utf8_decodestr(reinterpret_cast<const uint8_t*>(name), norm_len, back.data(), &back_bytes,
                         2 * (norm_len + 1), 0, 2);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      name[0] = '\0';
      return EROFS;
    }
  }
  // Names from the disc become path components: one that cannot be such a
  // component is as unusable as one that cannot be converted.
  if (memchr(name, '\0', norm_len) || !usable_name(name)) {
    name[0] = '\0';
    return EROFS;
  }
  // Decoding the normalized name again shows whether normalization changed it, for example one
  // unit turned into two.
  const bool same = back_bytes == 2 * static_cast<size_t>(count) &&
                    (count == 0 || memcmp(back.data(), units, back_bytes) == 0);
  // The disc bytes are kept when the name alone cannot reproduce them, and also from 128 units
  // upward, where 2 * count reaches 256.
  if (!same || 2 * count >= 256) {
    *raw = static_cast<uint8_t*>(malloc(l_fi ? l_fi : 1));
    if (!*raw) {
      name[0] = '\0';
      return ENOMEM;
    }
    memcpy(*raw, ident, l_fi);
    *raw_len = l_fi;
  }
  int unique;
  {
    // The guard covers the lookup alone, and the name is not entered into the index here.
    NameIndexGuard g(parent->kvxudfsrmp);
    unique = kvxudfsr_cache_unique_filename(parent->name_avl_root, name);
  }
  if (!unique) {
    KVX_LOG(kErr, kModFs, "Non-unique filename(%s) for new node, mounting read only\n", name);
    free(*raw);
    *raw = nullptr;
    *raw_len = 0;
    name[0] = '\0';
    return EROFS;
  }
  return 0;
}

}  // extern "C"
