// The mount's list of staged write clusters: one small entry per cluster in
// memory, its 64 KiB image in a slot of the FS local cache file, and the
// image of the one held entry in memory as well.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/extent.h"
#include "kvxudfsr/metacache.h"
#include "log.h"
#include "write_cluster_internal.h"

using namespace kvxudfsr;

namespace kvxudfsr::cluster {

int create(struct kvxudfsr_mount* mp, uint32_t cl, uint32_t lsn, uint32_t sync, struct kvxudfsr_cluster_entry** out) {
  *out = nullptr;
  auto* e = static_cast<kvxudfsr_cluster_entry*>(std::calloc(1, sizeof(kvxudfsr_cluster_entry)));
  if (e == nullptr) {
    KVX_LOG(kErr, kModFs, "out of memory for cluster entry\n");
    return ENOSPC;
  }
  e->cl = cl;
  e->sync = sync;
  e->cache_offset = mp->cluster_cache_next;
  e->prev = mp->cluster_tail;
  if (mp->cluster_tail)
    mp->cluster_tail->next = e;
  else
    mp->cluster_head = e;
  mp->cluster_tail = e;
  ++mp->cluster_count;
  // Slots are never reused within a mount: a dropped entry's image may still
  // be what a salvage of this mount's cache file finds.
  mp->cluster_cache_next += KVXUDFSR_CLUSTER_SIZE;
  KVX_LOG(kInfo, kModFs, "cluster entry: cl=%d lsn=%d sync=%d\n", cl, lsn, sync);
  *out = e;
  return 0;
}

void drop(struct kvxudfsr_mount* mp, struct kvxudfsr_cluster_entry* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    mp->cluster_head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    mp->cluster_tail = e->prev;
  if (mp->cluster_count) --mp->cluster_count;
  // What its slot lags behind goes with it: a dropped entry is not written.
  if (mp->held_cluster == e) hold(mp, nullptr, nullptr);
  std::free(e);
}

void hold(struct kvxudfsr_mount* mp, struct kvxudfsr_cluster_entry* e, uint8_t* image) {
  std::free(mp->held_image);
  mp->held_cluster = e;
  mp->held_image = image;
  mp->held_from = mp->held_to = 0;
}

void note_staged(struct kvxudfsr_mount* mp, uint32_t from, uint32_t to) {
  if (mp->held_from == mp->held_to) {
    mp->held_from = from;
    mp->held_to = to;
    return;
  }
  mp->held_from = std::min(mp->held_from, from);
  mp->held_to = std::max(mp->held_to, to);
}

int save_held(struct kvxudfsr_mount* mp) {
  const kvxudfsr_cluster_entry* e = mp->held_cluster;
  if (e == nullptr || mp->held_from == mp->held_to) return 0;
  // The bytes between two staged runs are the slot's own, so one write of
  // the whole span leaves the slot as the writes one by one did.
  const int err = write_slot(mp, e, mp->held_from, mp->held_image + mp->held_from, mp->held_to - mp->held_from);
  if (err == 0) mp->held_from = mp->held_to = 0;
  return err;
}

int read_slot(struct kvxudfsr_mount* mp, const struct kvxudfsr_cluster_entry* e, uint8_t* image) {
  if (e == mp->held_cluster) {
    // The slot is brought up to date first, so that it still holds what the
    // flush writes; a slot that cannot be fails the read as before.
    if (const int err = save_held(mp); err != 0) return err;
    std::memcpy(image, mp->held_image, KVXUDFSR_CLUSTER_SIZE);
    return 0;
  }
  uint64_t done = 0;
  int cache_err = 0;
  int err = kvxudfsr_metacache_file_read(mp, mp->local_fscache_handle, e->cache_offset, KVXUDFSR_CLUSTER_SIZE, image,
                                         &done, &cache_err);
  if (err == 0 && cache_err == 0) return 0;
  KVX_LOG(kErr, kModFs, "Read Cluster buffer failed from Fs Local Cache. err = %d cache_err = %d\n", err, cache_err);
  return err != 0 ? err : EIO;
}

int write_slot(struct kvxudfsr_mount* mp, const struct kvxudfsr_cluster_entry* e, uint32_t at, const uint8_t* data,
               uint32_t length) {
  if (at > KVXUDFSR_CLUSTER_SIZE || length > KVXUDFSR_CLUSTER_SIZE - at) return EINVAL;
  uint64_t done = 0;
  int cache_err = 0;
  int err = kvxudfsr_metacache_file_write(mp, mp->local_fscache_handle, e->cache_offset + at, length, data, &done,
                                          &cache_err);
  if (err == 0 && cache_err == 0 && done != length) err = EIO;
  if (err == 0 && cache_err == 0) return 0;
  KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write error %d cache_err %d\n", err, cache_err);
  return err != 0 ? err : EIO;
}

}  // namespace kvxudfsr::cluster

extern "C" {

int kvxudfsr_init_clusters(struct kvxudfsr_mount* mp) {
  if (mp == nullptr || mp->logical_sector_size == 0) return EINVAL;
  kvxudfsr_clear_all_clusters(mp);
  const uint32_t need = KVXUDFSR_CLUSTER_SIZE / mp->logical_sector_size;
  if (need > cluster::kMaskBits) {
    KVX_LOG(kErr, kModFs, "not enough bits in dirty_sector mask (need=%d, got=%d)\n", need, cluster::kMaskBits);
    return EINVAL;
  }
  mp->sectors_per_cluster = need;
  return 0;
}

int kvxudfsr_clear_all_clusters(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return 0;
  while (mp->cluster_head) cluster::drop(mp, mp->cluster_head);
  mp->cluster_count = 0;
  return 0;
}

struct kvxudfsr_cluster_entry* kvxudfsr_cluster_buffer_find(struct kvxudfsr_mount* mp, uint32_t cl) {
  for (kvxudfsr_cluster_entry* e = mp ? mp->cluster_head : nullptr; e; e = e->next)
    if (e->cl == cl) return e;
  return nullptr;
}

int kvxudfsr_compare_cluster_entry(const void* a, const void* b) {
  const auto* x = *static_cast<kvxudfsr_cluster_entry* const*>(a);
  const auto* y = *static_cast<kvxudfsr_cluster_entry* const*>(b);
  const int64_t d = int64_t{x->cl} - int64_t{y->cl};
  if (d < INT32_MIN) {
    KVX_LOG(kInfo, kModFs, "underflow!\n");
    return -1;
  }
  if (d > INT32_MAX) {
    KVX_LOG(kInfo, kModFs, "overflow!\n");
    return 1;
  }
  return static_cast<int>(d);
}

int kvxudfsr_prepare_cluster(struct kvxudfsr_mount* mp, void*, uint16_t part_ref,
                             struct kvxudfsr_cluster_entry** entry) {
  if (entry) *entry = nullptr;
  if (mp == nullptr || mp->sectors_per_cluster == 0) return EINVAL;
  if (part_ref >= 2) {
    KVX_LOG(kErr, kModFs, "invalid partition for cluster write\n");
    return EINVAL;
  }
  const uint32_t lsn = kvxudfsr_lbn2lsn(mp, part_ref, 0, nullptr);
  if (lsn == INVALID_LSN) return EINVAL;
  const uint32_t cl = lsn / mp->sectors_per_cluster;
  kvxudfsr_cluster_entry* e = kvxudfsr_cluster_buffer_find(mp, cl);
  int err = 0;
  if (e == nullptr) err = cluster::create(mp, cl, cl * mp->sectors_per_cluster, part_ref == 0 ? 1 : 0, &e);
  if (entry) *entry = e;
  return err;
}

}  // extern "C"
