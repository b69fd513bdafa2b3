// Shared by the write-cluster files: the list of staged clusters and the
// slots of the FS local cache file that hold their images.
#pragma once

#include <cstdint>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/mount.h"

namespace kvxudfsr::cluster {

// Bits of the dirty mask: one per sector of a cluster.
constexpr uint32_t kMaskBits = 32;

// Appends a new entry for cluster `cl`; 28 when there is no memory.
int create(struct kvxudfsr_mount* mp, uint32_t cl, uint32_t lsn, uint32_t sync, struct kvxudfsr_cluster_entry** out);
// Unlinks the entry and frees it.
void drop(struct kvxudfsr_mount* mp, struct kvxudfsr_cluster_entry* entry);
// The entry's 64 KiB image from the FS local cache file (from memory when
// it is held), and `length` bytes at byte `at` of the image to it: 0, the
// call's error, or 5 when only the agent failed.
int read_slot(struct kvxudfsr_mount* mp, const struct kvxudfsr_cluster_entry* entry, uint8_t* image);
int write_slot(struct kvxudfsr_mount* mp, const struct kvxudfsr_cluster_entry* entry, uint32_t at,
               const uint8_t* data, uint32_t length);
// The entry staged whole last is held: its image stays in memory too, the
// sectors staged into it afterwards go only there, and its slot is brought
// up to date in one write when it is read or another entry is staged whole.
// That turns an agent round trip per staged block into one per cluster, and
// the flush takes the image from memory instead of reading it back. The
// slot is still written whole at once when the entry is first staged, so a
// cache folder without room fails that stage as before.
//
// `hold` takes `image` (a 64 KiB malloc'd buffer equal to the entry's slot).
void hold(struct kvxudfsr_mount* mp, struct kvxudfsr_cluster_entry* entry, uint8_t* image);
// Bytes [from, to) of the held image were staged; the slot lags behind.
void note_staged(struct kvxudfsr_mount* mp, uint32_t from, uint32_t to);
// Writes what the held slot lags behind: 0, or the write's error, the held
// bytes then kept for a later try.
int save_held(struct kvxudfsr_mount* mp);
// Mask of every sector of a cluster.
inline uint32_t full_mask(const struct kvxudfsr_mount* mp) {
  return mp->sectors_per_cluster >= kMaskBits ? 0xFFFFFFFFu : (1u << mp->sectors_per_cluster) - 1u;
}

}  // namespace kvxudfsr::cluster
