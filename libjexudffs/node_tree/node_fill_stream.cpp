// A file's stream directory in the metadata image becomes its parity node (a
// hidden sibling in the same directory); the WQD4666 check of a file whose
// last data extent its parity stream overlapped; a file's placement fields.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "node_internal.h"
#include "tree_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::tree;

namespace {

using Node = struct kvxudfsr_cache_node;

// Reads the stream directory of a file from the metadata image, builds the cache node of its
// stream, and derives further fields of file nodes and the mount from extent lists. The
// directory's entry is read first, then its FIDs; each FID is copied, put into host byte order and
// handed to add_stream, which fills, checks and links the node. Findings do not come back as a
// return value: they go to the mount's status, to *read_only and to the node pointers.
// set_placement and wqd4666_check read extent lists alone, so these must be filled before either
// runs.
constexpr uint32_t kMediumType242 = 242;
constexpr uint32_t kHiddenFlag = 0x8000;
// In bytes, for the joined name of file and stream; a longer name is cut to this, not refused.
constexpr size_t kStreamNameMax = 1022;

// For a stream that is not linked into the directory: each caller runs before
// kvxudfsr_cache_add_child or after it failed. The file's pointer is cleared first, so that the
// freed node cannot be reached through it, and only if it points at this stream.
void discard_stream(Node* file, Node* stream) {
  if (file->parity_node == stream) file->parity_node = nullptr;
  kvxudfsr_cache_free_node(stream);
}

// Blocks a length takes up, rounded up to whole groups of 32. With 2048-byte blocks, 1 byte gives
// 32, 65537 bytes (33 blocks) give 64, and 0 stays 0.
uint32_t units_of(uint32_t len, uint32_t bs) {
  const uint32_t blocks = (len + bs - 1) / bs;
  return (blocks + 31u) & ~31u;
}

// Turns one stream FID (host order) into the file's parity node. False ends
// the walk of the stream directory.
bool add_stream(struct kvxudfsr_mount* mp, uint64_t size, Node* dir, Node* file, const struct fileid_desc* fid,
                struct vfs_context* ctx, int use_fsmanage, int* read_only) {
  // Tested before the deleted bit, so even a deleted FID with this flag marks the volume RAW.
  if (fid->file_char & UDF_FILE_CHAR_METADATA) {
    KVX_LOG(kErr, kModFs, "[%s]fidp->file_char indicates Stream metadata, mount RO\n", name_or_empty(file));
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return false;
  }
  // Passed over before the identifier is looked at: a parent FID has none and would fail the
  // length test below.
  if (fid->file_char & (UDF_FILE_CHAR_DELETED | UDF_FILE_CHAR_PARENT)) return true;
  const uint8_t* ident = reinterpret_cast<const uint8_t*>(fid) + UDF_FID_FIXED_LEN + fid->l_iu;
  // The first identifier byte is the compression id, 8 or 16 bits per character, and l_fi counts
  // it. The length is tested first, since with l_fi 0 that byte is not part of an identifier; the
  // log then shows -1.
  if (fid->l_fi == 0 || (ident[0] != 8 && ident[0] != 16)) {
    KVX_LOG(kErr, kModFs, "[%s] Wrong Compression ID(%d).\n", name_or_empty(file), fid->l_fi ? ident[0] : -1);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return false;
  }
  char name[KVXUDFSR_NODE_NAME_BUF];
  uint8_t* raw = nullptr;
  uint64_t raw_len = 0;
  // EROFS does not stop the work: if a name came out, the node is still built. Any other error
  // ends the walk.
  int err = kvxudfsr_cache_get_udf_filename(fid, dir, name, &raw, &raw_len);
  if (err == EROFS) {
    *read_only = 1;
  } else if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return false;
  }
  if (name[0] == '\0') {
    if (cache_trace(3))
      KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d stream name of %s\n", serial_of(mp), get_current_thread(), __func__,
              __LINE__, name_or_empty(file));
    KVX_LOG(kWarn, kModFs, "new_vfs_name is invalid. do Read Only.\n");
    mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, ctx);
    return true;
  }
  // Stream "*ECC_Parity_V100_N=2064_K=2048" of file_0.dat becomes
  // "file_0.dat#*ECC_Parity_V100_N=2064_K=2048". The prefix keeps the streams of different files
  // apart, as they all land in the same folder.
  std::string full = std::string(name_or_empty(file)) + "#" + name;
  if (full.size() > kStreamNameMax) full.resize(kStreamNameMax);
  KVX_LOG(kInfo, kModFs, "parity name:%s\n", full.c_str());
  Node* stream = kvxudfsr_cache_alloc_node(mp, dir, const_cast<char*>(full.c_str()), 0, fid->file_char, 0,
                                           KVXUDFSR_NODE_TYPE_UDF);
  if (!stream) {
    // No node has taken over the raw name yet, so it is freed here.
    free(raw);
    KVX_COND_FAILED("parity_node");
    return false;
  }
  // From here on the file points at the stream, so each later failure has to go through
  // discard_stream and not just free the node.
  file->parity_node = stream;
  stream->parity_owner = file;
  stream->udf_data->raw_name = raw;
  stream->udf_data->raw_name_len = raw_len;
  // fid points into the caller's scratch copy, which the next FID overwrites; the implementation
  // use therefore needs memory of its own.
  if (fid->l_iu) {
    stream->udf_data->fid_imp_use = static_cast<uint8_t*>(malloc(fid->l_iu));
    if (!stream->udf_data->fid_imp_use) {
      KVX_LOG(kErr, kModFs, "failed to allocate fid_imp_use.imp_use.l_iu=%d\n", fid->l_iu);
      discard_stream(file, stream);
      return false;
    }
    memcpy(stream->udf_data->fid_imp_use, reinterpret_cast<const uint8_t*>(fid) + UDF_FID_FIXED_LEN, fid->l_iu);
    stream->udf_data->fid_imp_use_len = fid->l_iu;
  }
  // Only the flag on the mount is set; the access mode is not touched here, and the init below
  // still gets this block number.
  if (mp->medium_type == kMediumType242 && fid->icb.loc.lb_num == INVALID_LBN) {
    KVX_LOG(kWarn, kModFs, "[%s] Recorded Address is invalid. do Read Only.\n", name_or_empty(file));
    mp->wqd15023 = 1;
  }
  // Fills the node from the stream's own entry. The checks after it read that entry's ICB tag, so
  // they cannot move above it.
  err = kvxudfsr_cache_init_node(mp, size, stream, fid->icb.loc.lb_num, ctx, nullptr, use_fsmanage);
  if (err == EROFS) {
    KVX_LOG(kInfo, kModFs, "be read only with status=%d\n", 0);
    *read_only = 1;
  } else if (err) {
    // A stream whose entry could not be filled is not kept half made.
    KVX_LOG(kErr, kModFs, "node cache init error\n");
    discard_stream(file, stream);
    return false;
  }
  // The entry itself must say that it is a stream. If it does not, the volume is marked
  // inconsistent but stays mountable, and true lets the walk go on to the next FID.
  if (!(stream->udf_data->efe.icbtag.flags & UDF_ICBTAG_FLAG_STREAM)) {
    KVX_LOG(kErr, kModFs, "Named Stream Invalid flags %d\n", stream->udf_data->efe.icbtag.flags);
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    discard_stream(file, stream);
    return true;
  }
  // Either the entry or the FID can claim a directory; both are dropped without a mark on the
  // mount.
  if (stream->udf_data->efe.icbtag.file_type == UDF_FILE_TYPE_DIRECTORY || (stream->file_char & UDF_FILE_CHAR_DIR)) {
    KVX_LOG(kErr, kModFs, "node cache init error\n");
    discard_stream(file, stream);
    return true;
  }
  stream->attributes |= KVXUDFSR_NODE_ATTR_HIDDEN;
  stream->file_flags |= kHiddenFlag;
  err = kvxudfsr_cache_add_child(dir, stream, 0, 1);
  if (err) {
    // A name already present is tolerated only if the mount has been found read-only before;
    // otherwise the volume becomes RAW and the walk ends.
    const bool accepted = err == EEXIST && *read_only;
    // An unlinked stream node has no owner in the tree: it goes either way.
    discard_stream(file, stream);
    if (accepted) return true;
    KVX_LOG(kErr, kModFs, "File name is duplicated in a direcotry.\n");
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
    return false;
  }
  KVX_LOG(kInfo, kModFs, "parity cache node success:%s\n", full.c_str());
  return true;
}

}  // namespace

namespace kvxudfsr::tree {

// Partition numbers start at 1 and slots at 0, hence the + 1 in the default, which stands when no
// extent is allocated or recorded. Extents allocated but not recorded count for last_partition and
// multi_partition, but not for zoneid_map.
void set_placement(Node* node) {
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  node->multi_partition = 0;
  node->zoneid_map = 0;
  node->last_partition = mp->last_written_slot + 1;
  const struct kvxudfsr_extent_entry* prev = nullptr;
  const struct kvxudfsr_extent_entry* first_rec = nullptr;
  const struct kvxudfsr_extent_entry* last_rec = nullptr;
  for (auto* e = TAILQ_FIRST(&node->udf_data->extent_list.entries); e; e = TAILQ_NEXT(e, link)) {
    const uint32_t t = EXTENT_FLAGS(e->extent.len);
    if (t == EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED) continue;
    // Comparing neighbours is enough: if two partitions occur at all, some neighbouring pair
    // differs.
    if (prev && prev->extent.loc.part_num != e->extent.loc.part_num) node->multi_partition = 1;
    prev = e;
    node->last_partition = e->extent.loc.part_num;
    if (t == EXTENT_FLAGS_RECORDED_ALLOCATED) {
      if (!first_rec) first_rec = e;
      last_rec = e;
    }
  }
  if (!first_rec) return;
  const uint32_t first = first_rec->extent.loc.part_num, last = last_rec->extent.loc.part_num;
  // Partition 0 wraps to a huge value in the unsigned subtraction and fails the range test. The
  // map covers the whole span from first to last, also partitions in between without an extent: 1
  // and 3 give bits 0 to 2, the value 7. Bits past 16 are left out.
  if (first - 1u < mp->num_slots && last - 1u < mp->num_slots)
    for (uint32_t p = first; p <= last && p - 1u < 16; ++p) node->zoneid_map |= static_cast<uint16_t>(1u << (p - 1));
}

// Compares the last two parity extents, p2 then p1, with the file's last data extent d. A match
// needs p2 to run into the start of d, and p1 to lie behind d, shifted by the overlap. It changes
// only the file's recover fields and the mount's unique id; every other outcome returns without a
// trace but the log.
void wqd4666_check(struct kvxudfsr_mount* mp, Node* file, Node* parity) {
  KVX_LOG(kInfo, kModFs, "check WQD4666 %s\n", name_or_empty(file));
  const uint32_t bs = mp->logical_block_size;
  const uint32_t parity_count = EXTENT_ENTRY_NUM(parity);
  if (parity_count <= 1 || EXTENT_ENTRY_NUM(file) < parity_count) return;
  struct kvxudfsr_extent_entry* p1 = EXTENT_ENTRY_FROM_LAST(parity, 0);
  struct kvxudfsr_extent_entry* p2 = EXTENT_ENTRY_FROM_LAST(parity, 1);
  struct kvxudfsr_extent_entry* d = EXTENT_ENTRY_FROM_LAST(file, 0);
  if (!p1 || !p2 || !d) return;
  auto log_ad = [&](const char* fmt, const struct kvxudfsr_extent_entry* e) {
    KVX_LOG(kInfo, kModFs, fmt, EXTENT_FLAGS(e->extent.len), e->extent.loc.part_num, e->extent.loc.lb_num,
            units_of(EXTENT_LENGTH(e->extent.len), bs));
  };
  log_ad("lastOneParity AD %d disc %d start %d len %d\n", p2);
  log_ad("lastParity AD %d disc %d start %d len %d\n", p1);
  log_ad("lastData AD %d disc %d start %d len %d\n", d);
  const uint32_t q = units_of(EXTENT_LENGTH(p2->extent.len), bs);
  const uint32_t du = units_of(EXTENT_LENGTH(d->extent.len), bs);
  // Both extents must be of type 0, recorded and allocated. As units_of gives multiples of 32, q
  // is in fact 544 to 768, and du matches for a data extent of 15841 to 15872 blocks.
  if (EXTENT_FLAGS(p2->extent.len) != 0 || q < 513 || q > 768 || EXTENT_FLAGS(d->extent.len) != 0 ||
      d->extent.loc.part_num != p2->extent.loc.part_num || du != 0x3E00)
    return;
  const uint64_t p2_start = p2->extent.loc.lb_num, d_start = d->extent.loc.lb_num;
  if (p2_start > d_start || q + p2_start >= d_start + 0x3E00) return;
  // With p2 starting 64 blocks before d and 544 long, the overlap is 544 - 64 = 480. p1 must then
  // start at d_start + 15872 + 480 and take 32 blocks, since 32 + 480 = 512. If p2 ends before d,
  // the value wraps, and the 64-bit sum below exceeds any block number, so the match fails.
  const uint32_t overlap = static_cast<uint32_t>(q + p2_start - d_start);
  KVX_LOG(kInfo, kModFs, "overlap %d\n", overlap);
  if (d->extent.loc.part_num != p1->extent.loc.part_num || p1->extent.loc.lb_num != d_start + du + overlap ||
      units_of(EXTENT_LENGTH(p1->extent.len), bs) + overlap != 512)
    return;
  KVX_LOG(kErr, kModFs, "find WQD4666\n");
  const int64_t offset = EXTENT_ENTRY_TOTAL_OFFSET(file, d);
  KVX_LOG(kInfo, kModFs, "%s: offset %lld overlap %d sector\n", name_or_empty(file), static_cast<long long>(offset),
          overlap);
  // The block within the file, not on the disc, at which the overlapped extent begins.
  file->recover_start = static_cast<uint32_t>(offset / bs);
  file->recover_count = overlap;
  KVX_LOG(kInfo, kModFs, "%s: recoverStartBlk %lld recoverBlkCount %d\n", name_or_empty(file),
          static_cast<long long>(file->recover_start), overlap);
  // Several files can match; the highest id is kept, whatever order they are checked in.
  mp->wqd4666_unique_id = std::max(uint64_t{mp->wqd4666_unique_id}, uint64_t{file->udf_data->efe.unique_id});
}

}  // namespace kvxudfsr::tree

// s is the block of the stream directory's entry in the image, size the image's length in bytes.
// Each early return leaves stream_dir_loc unset.
extern "C" void kvxudfsr_cache_analize_stream_directory(struct kvxudfsr_mount* mp, uint64_t size, Node* dir,
                                                        Node* file, uint32_t s, struct vfs_context* ctx,
                                                        int use_fsmanage, int* read_only) {
  int local_read_only = 0;
  if (!read_only) read_only = &local_read_only;
  const uint32_t bs = mp->logical_block_size;
  if (!block_in_image(mp, s, size)) {
    KVX_LOG(kErr, kModFs, "FE location over metadata buff range. FE_LBN = %d, offset=%d, size=%d\n", s,
            static_cast<int>(uint64_t{s} * bs), static_cast<int>(size));
    return;
  }
  ScratchBlock block(bs);
  if (!block) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for Stream Directory EFE buffer\n");
    return;
  }
  int cache_err = 0;
  int err = read_image(mp, uint64_t{s} * bs, block.get(), bs, use_fsmanage, &cache_err);
  if (err) {
    KVX_LOG(kErr, kModFs, "Read Stream Directory EFE data failed from Fs Local Cache. err = %d cache_err = %d\n", err,
            cache_err);
    return;
  }
  struct extended_file_entry efe{};
  struct kvxudfsr_extent_list list;
  kvxudfsr_extent_list_init(&list);
  // Frees the extent list on each of the returns below.
  struct ListGuard {
    struct kvxudfsr_extent_list* l;
    ~ListGuard() { kvxudfsr_extent_list_destory(l); }
  } guard{&list};
  int not_allocated = 0;
  err = kvxudfsr_read_extended_file_entry(mp, block.get(), bs, KVXUDFSR_PART_METADATA, &efe, &list, &not_allocated,
                                          ctx, 0);
  if (err == EROFS) {
    *read_only = 1;
  } else if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_read_extended_file_entry err. err:%d offset:%d\n", err,
            static_cast<int>(uint64_t{s} * bs));
    return;
  }
  if (efe.icbtag.file_type != UDF_FILE_TYPE_STREAMDIR) {
    KVX_LOG(kErr, kModFs, "Stream Directory Invalid FILE TYPE file_type:%d\n", efe.icbtag.file_type);
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    return;
  }
  std::vector<uint8_t> fids;
  const uint16_t ad_type = efe.icbtag.flags & UDF_ICBTAG_AD_MASK;
  if (ad_type == UDF_ICBTAG_AD_IN_ICB) {
    const uint8_t* at = block.get() + UDF_EFE_FIXED_LEN + efe.l_ea;
    fids.assign(at, at + efe.l_ad);
  } else if (ad_type == UDF_ICBTAG_AD_SHORT || ad_type == UDF_ICBTAG_AD_LONG) {
    // Only the first extent is read, and an empty list ends the work without a mark.
    const struct kvxudfsr_extent_entry* first = TAILQ_FIRST(&list.entries);
    if (!first) return;
    const uint32_t len = EXTENT_LENGTH(first->extent.len);
    const uint32_t lbn = first->extent.loc.lb_num;
    const uint64_t blocks = (uint64_t{len} + bs - 1) / bs;
    // The whole extent must lie inside the image: its length never asks for
    // more than the image holds.
    if (blocks == 0 || !block_in_image(mp, lbn + blocks - 1, size) ||
        uint64_t{lbn} * bs + blocks * bs > size) {
      KVX_LOG(kErr, kModFs, "Stream Directory FID location over metadata buff range. LBN = %d, len=%d, size=%d\n",
              lbn, len, static_cast<int>(size));
      return;
    }
    // The image is read in whole blocks, then cut back to the recorded length, so that the walk
    // does not take the rest of the last block for FIDs.
    fids.resize(blocks * bs);
    err = read_image(mp, uint64_t{lbn} * bs, fids.data(), fids.size(), use_fsmanage, &cache_err);
    if (err) {
      KVX_LOG(kErr, kModFs, "Read Stream Directory FID data failed from Fs Local Cache. err = %d cache_err = %d\n",
              err, cache_err);
      return;
    }
    fids.resize(len);
  } else {
    KVX_LOG(kErr, kModFs, "Stream Directory allocation type is invalid. flags=%d\n", efe.icbtag.flags);
    return;
  }
  KVX_LOG(kInfo, kModFs, "Stream Directory FID size :%d\n", static_cast<int>(fids.size()));
  std::vector<uint8_t> one(KVXUDFSR_FID_BUF_SIZE);
  size_t at = 0;
  while (at + UDF_FID_FIXED_LEN <= fids.size()) {
    const uint8_t* p = fids.data() + at;
    // Taken from the raw bytes, little-endian, because the swap to host order happens later and
    // only in the copy.
    const uint16_t l_iu = static_cast<uint16_t>(p[36] | p[37] << 8);
    const uint32_t whole = UDF_FID_LENGTH(l_iu, p[19]);
    // The padding is not part of the second test, so the last FID may end without it; the copy
    // below is limited to what is left. A 31-byte identifier without implementation use takes 38 +
    // 31 = 69 bytes, padded to 72.
    if (whole > one.size() || at + UDF_FID_FIXED_LEN + l_iu + p[19] > fids.size()) {
      KVX_LOG(kErr, kModFs, "Stream Directory FID is invalid. offset=%d\n", static_cast<int>(at));
      break;
    }
    // Clears what the previous FID left, so that padding missing at the end reads as zero.
    std::fill(one.begin(), one.end(), 0);
    memcpy(one.data(), p, std::min<size_t>(whole, fids.size() - at));
    auto* fid = reinterpret_cast<struct fileid_desc*>(one.data());
    kvxudfsr_swap_le2host_fileid_desc(fid);
    if (!add_stream(mp, size, dir, file, fid, ctx, use_fsmanage, read_only)) return;
    at += whole;
  }
  // Also reached after the break on an invalid FID, but not when add_stream returned false.
  file->stream_dir_loc = s;
  KVX_LOG(kNoti, kModFs, "[%s] efe_loc %d std_loc %d \n", name_or_empty(file), s, s);
}
