// Steps shared by the two flushes around a switch of writing to a new track
// (disc): the ways out of a run, the retry rules, the metadata file's
// entries at the track's next writable address and the cartridge-memory
// record. Not exported.
#pragma once

#include <cstdint>

#include "kvxudfsr/flush.h"

struct kvxudfsr_mount;
struct vfs_context;

namespace kvxudfsr::newtrack {

enum class Way { kSuccess, kSoft, kFatal };

struct Run {
  kvxudfsr_mount* mp;
  vfs_context* ctx;
  uint32_t flags;
  int32_t close;     // ends by closing the session
  int32_t mounting;  // fatal failures are soft while mounting
  int32_t policy;
};

// The end of every run from the local cache open on: a fatal failure makes
// the volume read-only (not while mounting); the tree is unlocked.
int leave(Run& r, Way way, int err);
// A return before the tree is held, or of a read-only mount.
int early_return(Run& r, int err);
// Opens the run's FS local cache file; 0 or the error (logged).
int open_local_cache(Run& r);
// Locks the tree, frees inactive nodes; *read_only when there is nothing to
// write (the tree is unlocked again). 0 or the lock error (logged).
int lock_tree(Run& r, bool* read_only);

// The node-cache flush, retried while it reports a write error and the
// track still has room; *grew 1 when the metadata file got a new extent.
int retried_node_flush(Run& r, int32_t mode, int32_t keep_dirty, int32_t* grew, int* tries);
// A write step retried up to the tunable, `what` logged per failure.
int retried_vds_flush(Run& r, int finish_disc);
int retried_lvid_flush(Run& r);

// Where the metadata file's entries are to go and what they replace.
struct EntryPlacement {
  uint32_t prev_main, prev_mirror;  // previous-location attributes
  bool rebuild_extents;             // rebuild the extent list first (partial flush)
};
// The cluster loop: both metadata entries staged at the NWA of track 1 in
// one cluster, written, the drive cache flushed and the cluster verified,
// retried per the tunable. *soft is set when the failure is of the soft
// class. On success the entries' locations are the mount's.
int write_metadata_entries(Run& r, const EntryPlacement& where, bool* soft);
// The verified entries are recorded in the descriptors held in memory.
void take_new_metadata_location(kvxudfsr_mount* mp);

// Resource check, run time, device fsync: 0 or the error (soft).
int check_resources_and_sync(Run& r);
// The cartridge-memory record refreshed from the volume; a read failure is
// 0 (nothing to refresh), a write failure its error.
int record_cartridge_memory(Run& r);

}  // namespace kvxudfsr::newtrack
