// The parity stream of a file for the tools: its extents and its bytes.
// The stream is the file's parity information on long-track media, else
// its parity node.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ctl_alloc_internal.h"
#include "ctl_handlers.h"
#include "disc_access.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/parity_info.h"
#include "node_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl_alloc;

namespace {

// Answers two control calls about a file's parity: one reports the extents that hold it, the other
// copies a byte range of it out. Both refuse a node open for writing, then pick the extent list
// through parity_stream_of and check the requested name against the mount's. For data, read_stream
// maps the range onto extents and read_extent fetches each piece from the disc. Results leave
// through the caller's named shared memory, except sizes and counts, which go back in the record.
constexpr uint64_t kMaxParityRead = 0x8000000;  // 128 MiB
constexpr uint32_t kUnitBytes = 0x10000;        // parity is read in 64 KiB units

struct Stream {
  // Borrowed from the file's parity record or parity node, so it is valid only while that owner
  // lives.
  const struct kvxudfsr_extent_list* extents = nullptr;
};

// Where the file's parity lies; false when it has none.
bool parity_stream_of(Node* node, Stream* out) {
  // A proxy is answered from its master's parity fields; one without a master is looked at itself.
  Node* file = node->type == KVXUDFSR_NODE_TYPE_PROXY && node->master ? node->master : node;
  if (file->parity_info) {
    out->extents = &file->parity_info->extent_list;
    return true;
  }
  Node* parity = file->parity_node;
  if (parity && parity->udf_data) {
    out->extents = &parity->udf_data->extent_list;
    return true;
  }
  return false;
}

// The record's stream name is the mount's parity stream identifier.
bool names_the_stream(struct kvxudfsr_mount* mp, const char* field, size_t size) {
  // The field may be filled to its last byte with no terminating null, so the scan is bounded by
  // its size.
  const std::string name(field, strnlen(field, size));
  if (name == mp->parity_stream_id) return true;
  KVX_LOG(kErr, kModFs, " target name is not found. name:%s \n", name.c_str());
  return false;
}

bool open_for_writing(Node* node) {
  if (!node->write_open) return false;
  KVX_LOG(kErr, kModFs, " invalid node type:%d[%s] kvxudfsrcnp->write_open:%d\n", static_cast<int>(node->type),
          name_of(node), static_cast<int>(node->write_open));
  return true;
}

// Reads bytes [from, from + want) of one extent of the stream into `out`,
// 64 KiB unit by unit; the disc mutex is held.
int read_extent(struct kvxudfsr_mount* mp, const struct long_ad& ad, uint64_t from, uint64_t want, uint8_t* out,
                struct vfs_context* ctx) {
  const uint32_t bs = block_size_of(mp);
  // part_num counts from 1 and slots from 0, hence the minus one. The slot has to be loaded before
  // the reads below.
  int err = kvxudfsr_disc_change(mp, static_cast<uint32_t>(ad.loc.part_num) - 1u, 0, ctx, 0);
  if (err) {
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  // Whole units before `from` move the block address and the rest becomes the offset in the first
  // unit: with 2048-byte blocks, 0x18000 adds 32 blocks and leaves offset 0x8000.
  uint32_t lbn = ad.loc.lb_num + static_cast<uint32_t>(from / kUnitBytes * (kUnitBytes / bs));
  uint32_t offset = static_cast<uint32_t>(from % kUnitBytes);
  std::vector<uint8_t> unit;
  while (want > 0) {
    const uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, lbn, nullptr);
    if (lsn == INVALID_LSN) {
      KVX_LOG(kErr, kModFs, "lbn to lsn NG lbn %llu err %d. \n", static_cast<unsigned long long>(lbn), EINVAL);
      return EINVAL;
    }
    if ((err = read_disc(mp, lsn, kUnitBytes, unit)) != 0) {
      KVX_LOG(kErr, kModFs, "parity read err. err:%d\n", err);
      return err;
    }
    // Units are read whole, so only the copy is trimmed: at offset 0x8000 a unit gives at most
    // 0x8000 bytes, and the last one just what is still wanted.
    const uint64_t take = want < kUnitBytes - offset ? want : kUnitBytes - offset;
    memcpy(out, unit.data() + offset, take);
    out += take;
    want -= take;
    offset = 0;
    lbn += kUnitBytes / bs;
  }
  return 0;
}

// Reads up to `wanted` bytes of the stream from `offset`; *got the bytes read.
int read_stream(struct kvxudfsr_mount* mp, const struct kvxudfsr_extent_list* list, uint64_t offset, uint64_t wanted,
                uint8_t* out, uint64_t* got, struct vfs_context* ctx) {
  *got = 0;
  DiscLock lock(mp);
  uint64_t start = 0;
  const struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &list->entries, link) {
    if (*got >= wanted) break;
    const uint64_t len = EXTENT_LENGTH(e->extent.len);
    const uint64_t end = start + len;
    // Extents that end at or before `offset` are passed over. With extents of 0x10000 and 0x20000
    // bytes, offset 0x18000 and wanted 0x10000, the first is skipped and the second is read from
    // 0x8000 for 0x10000 bytes. An offset past the end matches no extent and gives success with
    // *got at 0.
    if (end > offset) {
      const uint64_t from = offset > start ? offset - start : 0;
      const uint64_t left = wanted - *got;
      const uint64_t take = len - from < left ? len - from : left;
      if (const int err = read_extent(mp, e->extent, from, take, out + *got, ctx)) return err;
      *got += take;
    }
    start = end;
  }
  return 0;
}

}  // namespace

KVXUDFSR_CTL_HANDLER(get_parity_allocation, KVXFS_PARITY_ALLOCATION) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  if (open_for_writing(node)) return EPERM;
  Stream stream;
  if (!parity_stream_of(node, &stream)) {
    KVX_LOG(kErr, kModFs, " There is no parity:[%s]\n", name_of(node));
    return ENOENT;
  }
  if (!names_the_stream(mp, rec->ParityName, sizeof rec->ParityName)) return ENOENT;
  // Without shared memory the call only counts; with it, TotalSpaceCount is the caller's capacity
  // and stays as sent.
  const bool copy = rec->UseSharedMemory != 0;
  SpaceList list;
  int err = 0;
  try {
    err = build_space_list(mp, stream.extents, rec->TotalSpaceCount, copy, &list);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  rec->TotalLength = list.total_length;
  KVX_LOG(kInfo, kModFs, "TotalSpaceCount=%d\n", static_cast<int>(copy ? rec->TotalSpaceCount : list.count));
  if (!copy) {
    rec->TotalSpaceCount = list.count;
    return 0;
  }
  err = kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, list.entries.data(),
                              list.entries.size() * sizeof(KVXFS_SPACE_ENTRY), 1, pid);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // The transfer is already done here, so ENOBUFS tells the caller that more extents exist than
  // its capacity, not that nothing was copied.
  return list.count > rec->TotalSpaceCount ? ENOBUFS : 0;
}

KVXUDFSR_CTL_HANDLER(get_parity_data, KVXFS_PARITY_DATA) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  if (open_for_writing(node)) return EPERM;
  if (rec->ReadSize == 0 || rec->ReadSize > kMaxParityRead || rec->pReadDataBuffer == 0) {
    KVX_LOG(kErr, kModFs, " invalid parity_data_buffer->ReadSize:%d parity_data_buffer->pReadDataBuffer:%p\n",
            static_cast<int>(rec->ReadSize), reinterpret_cast<void*>(static_cast<uintptr_t>(rec->pReadDataBuffer)));
    return EPERM;
  }
  Stream stream;
  // A file without parity answers EINVAL here, while get_parity_allocation answers ENOENT.
  if (!parity_stream_of(node, &stream)) {
    KVX_LOG(kErr, kModFs, " parity_info is not exist\n");
    return EINVAL;
  }
  if (!names_the_stream(mp, rec->ParityName, sizeof rec->ParityName)) return ENOENT;
  std::vector<uint8_t> data;
  try {
    data.resize(rec->ReadSize);
  } catch (const std::bad_alloc&) {
    KVX_LOG(kErr, kModFs, "%s\n", "read_buffer");
    return ENOMEM;
  }
  uint64_t got = 0;
  int err = read_stream(mp, stream.extents, rec->Offset, rec->ReadSize, data.data(), &got, ctx);
  if (err) return err;
  err = kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, data.data(), got, 1, pid);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // Set only after the transfer succeeded; a range running past the stream's end reports the
  // shorter length, so 0x20000 asked with 0x8000 left becomes 0x8000.
  rec->ReadSize = got;
  return 0;
}
