// Staging of metadata into write clusters: the sectors are written to their
// place in the cluster's slot of the FS local cache file (for the held
// cluster, first to its image in memory) and marked.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/extent.h"
#include "log.h"
#include "write_cluster_internal.h"

using namespace kvxudfsr;

namespace {

struct Piece {
  uint32_t start;     // first sector of the cluster
  uint32_t first;     // position of the first sector taken in the cluster
  uint32_t sectors;   // sectors taken from this cluster
};

Piece piece_at(const kvxudfsr_mount* mp, uint32_t lsn, uint32_t wanted_sectors) {
  const uint32_t spc = mp->sectors_per_cluster;
  Piece p{};
  p.start = lsn / spc * spc;
  p.first = lsn - p.start;
  p.sectors = std::min(wanted_sectors, spc - p.first);
  return p;
}

kvxudfsr_cluster_entry* entry_for(kvxudfsr_mount* mp, const Piece& p, uint32_t lsn, int sync, int* err) {
  const uint32_t cl = p.start / mp->sectors_per_cluster;
  kvxudfsr_cluster_entry* e = kvxudfsr_cluster_buffer_find(mp, cl);
  *err = 0;
  if (e == nullptr) {
    *err = cluster::create(mp, cl, lsn, static_cast<uint32_t>(sync), &e);
    if (*err) KVX_LOG(kErr, kModFs, "cluster buffer create failed (error=%d)\n", *err);
  }
  return e;
}

// Stages sectors [first, first + count) of the entry's cluster: `fill`
// writes them into a buffer and returns their mask. The slot is never read
// for it: a slot nothing was staged in yet is written whole, its other
// sectors zeros (it takes its room in the cache folder at once), and its
// entry becomes the held one (see cluster::hold); sectors of the held entry
// go to its image in memory; any other slot gets only the new sectors at
// their place. Reading and writing back the whole 64 KiB image for every
// block cost two agent round trips and 128 KiB of copies per block.
template <typename Fill>
int stage_sectors(kvxudfsr_mount* mp, kvxudfsr_cluster_entry* e, uint32_t first, uint32_t count, Fill fill) {
  const uint32_t ss = mp->logical_sector_size;
  if (e == mp->held_cluster) {
    const uint32_t at = first * ss;
    e->dirty_sector |= fill(mp->held_image + at);
    cluster::note_staged(mp, at, at + count * ss);
    return 0;
  }
  const bool fresh = e->dirty_sector == 0;
  // The entry held until now goes to its slot first; if it cannot, this
  // stage fails before it begins, as the stage that failed did before.
  if (fresh) {
    if (const int err = cluster::save_held(mp); err != 0) return err;
  }
  const uint32_t at = fresh ? 0 : first * ss;
  const uint32_t length = fresh ? KVXUDFSR_CLUSTER_SIZE : count * ss;
  auto* buffer = static_cast<uint8_t*>(fresh ? std::calloc(1, length) : std::malloc(length));
  if (buffer == nullptr) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for Cluster buffer\n");
    return ENOMEM;
  }
  KVX_LOG(kInfo, kModFs, "cluster entry: cl=%d dirty=0x%08x\n", e->cl, e->dirty_sector);
  const uint32_t mask = fill(buffer + (fresh ? first * ss : 0));
  const int err = cluster::write_slot(mp, e, at, buffer, length);
  // The mask names only sectors the slot (or the held image) really holds.
  if (err == 0) e->dirty_sector |= mask;
  if (err == 0 && fresh) {
    cluster::hold(mp, e, buffer);  // the buffer is the slot's whole image
    buffer = nullptr;
  }
  std::free(buffer);
  if (err == 0) KVX_LOG(kInfo, kModFs, "cluster entry: cl=%d dirty=0x%08x\n", e->cl, e->dirty_sector);
  return err;
}

}  // namespace

extern "C" {

int kvxudfsr_write_logical_blocks(struct kvxudfsr_mount* mp, uint16_t part_ref, uint32_t lbn, const void* data,
                                  uint32_t length, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  if (mp->flush_sizing_pass) return 0;
  const uint32_t lsn = kvxudfsr_lbn2lsn(mp, part_ref, lbn, nullptr);
  KVX_LOG(kInfo, kModFs, "partition:%d :: lbn:%d -> lsn:%d (bytesize:%d)\n", part_ref, lbn, lsn, length);
  if (lsn == INVALID_LSN) {
    KVX_LOG(kErr, kModFs, "%s\n", "lsn != INVALID_LSN");
    return EINVAL;
  }
  const int err = kvxudfsr_write_cluster_buffer(mp, ctx, 1, lsn, data, length);
  if (err) KVX_LOG(kErr, kModFs, "failed to write cluster buffer.lsn=%d, err=%d\n", lsn, err);
  return err;
}

int kvxudfsr_write_cluster_buffer(struct kvxudfsr_mount* mp, struct vfs_context*, int sync, uint32_t lsn,
                                  const void* data, uint32_t length) {
  if (length == 0) return 0;
  if (mp == nullptr || data == nullptr || mp->sectors_per_cluster == 0) return EINVAL;
  KVX_LOG(kInfo, kModFs, "lsn=%d size=%d", lsn, length);
  const uint32_t ss = mp->logical_sector_size;
  const auto* src = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  uint32_t at = lsn;
  while (left > 0) {
    const Piece p = piece_at(mp, at, (left + ss - 1) / ss);
    KVX_LOG(kInfo, kModFs, "start=%d lsn=%d sectors=%d\n", p.start, at, p.sectors);
    int err = 0;
    kvxudfsr_cluster_entry* e = entry_for(mp, p, at, sync, &err);
    // The first failure ends the staging: what follows it must not be
    // reported as written.
    if (err) return err;
    const uint32_t bytes = std::min(left, p.sectors * ss);
    err = stage_sectors(mp, e, p.first, p.sectors, [&](uint8_t* sectors) {
      uint32_t mask = 0;
      for (uint32_t i = 0; i < p.sectors; ++i) {
        const uint32_t bit = 1u << (p.first + i);
        if (e->dirty_sector & bit)
          KVX_LOG(kInfo, kModFs, "sector(bit=0x%08x) at lsn=%d (in cluster=%d) already dirty, overwriting\n", bit,
                  at + i, e->cl);
        uint8_t* dst = sectors + size_t{i} * ss;
        const uint32_t n = std::min(ss, bytes - i * ss);
        std::memcpy(dst, src + size_t{i} * ss, n);
        if (n < ss) std::memset(dst + n, 0, ss - n);
        mask |= bit;
      }
      return mask;
    });
    if (err) return err;
    src += bytes;
    left -= bytes;
    at = p.start + mp->sectors_per_cluster;
  }
  return 0;
}

int kvxudfsr_zero_write_cluster_buffer(struct kvxudfsr_mount* mp, struct vfs_context*, int sync, uint32_t lsn,
                                       uint32_t count) {
  if (count == 0) return 0;
  if (mp == nullptr || mp->sectors_per_cluster == 0) return EINVAL;
  KVX_LOG(kInfo, kModFs, "lsn=%d secwrites=%d", lsn, count);
  const uint32_t ss = mp->logical_sector_size;
  uint32_t left = count;
  uint32_t at = lsn;
  while (left > 0) {
    const Piece p = piece_at(mp, at, left);
    KVX_LOG(kInfo, kModFs, "start=%d lsn=%d sectors=%d\n", p.start, at, p.sectors);
    int err = 0;
    kvxudfsr_cluster_entry* e = entry_for(mp, p, at, sync, &err);
    if (err) return err;
    const uint32_t mask = (p.sectors >= cluster::kMaskBits ? 0xFFFFFFFFu : (1u << p.sectors) - 1u) << p.first;
    KVX_LOG(kInfo, kModFs, "cluster entry: cl=%d start=%d lsn=%d dirty=0x%08x sectors=%d\n", e->cl, p.start, at,
            e->dirty_sector, p.sectors);
    if (e->dirty_sector & mask)
      KVX_LOG(kInfo, kModFs, "sector (in cluster=%d) dirty(0x%08x) new(0x%08x), overwriting\n", e->cl,
              e->dirty_sector, mask);
    err = stage_sectors(mp, e, p.first, p.sectors, [&](uint8_t* sectors) {
      std::memset(sectors, 0, size_t{p.sectors} * ss);
      return mask;
    });
    if (err) return err;
    left -= p.sectors;
    at = p.start + mp->sectors_per_cluster;
  }
  return 0;
}

}  // extern "C"
