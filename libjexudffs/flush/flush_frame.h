// The one frame of every metadata flush: the state checks, the run's local
// cache file, the data of open files, the tree lock, the session's start,
// the ways out, and the steps that write-once and rewritable media, old and
// new tracks share. Each flush gives the frame a table of its own steps
// (Steps) and its own body; the frame calls no flush back. Not exported.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>

#include "kvxudfsr/flush.h"
#include "log.h"

struct kvxudfsr_mount;
struct vfs_context;

namespace kvxudfsr::flush {

// kNothingLost: the run fails, but every change it found is on the disc,
// so the run after it has nothing to answer for.
enum class Way { kSuccess, kSoft, kFatal, kNothingLost };

struct Run;

// What sets one flush apart inside the frame.
struct Steps {
  const char* lock_timeout;        // logged (one %d) when the tree lock times out
  bool checks_policy;              // runs only for the partial and full policies
  bool busy_first;                 // the volume is marked busy before the state checks
  bool vnode_pass;                 // the data of open files goes out before the tree lock
  bool cleans_inactive;            // inactive nodes are freed once the tree is held
  bool opens_session;              // closed-session test, session check and start line
  bool logs_end;                   // the end line on every way out
  bool read_only_while_mounting;   // a fatal failure while mounting makes the volume read-only
  // Once the tree is held: -1 goes on, else the run's result (a read-only
  // volume ends here).
  int (*held)(Run& r);
  // The session is already closed: -1 goes on, else the run's result; none
  // ends the run with success.
  int (*closed_session)(Run& r);
  // The medium's own steps once the clusters are dropped; the run's result.
  int (*body)(Run& r);
};

// The tree lock's time-out as most flushes log it.
inline constexpr char kLockTimedOut[] = "kvxudfsr_cache_lock_all_nodes() seems to be timed out.status=%d\n";

// One run of a flush: its arguments, and what the frame learnt at the start.
struct Run {
  Run(kvxudfsr_mount* m, vfs_context* c, const Steps* s, uint32_t fl = 0, int32_t cl = 0, int32_t mode = 0,
      int32_t mnt = 0, int32_t pol = 0)
      : mp(m), ctx(c), steps(s), flags(fl), close(cl), flush_mode(mode), mounting(mnt), policy(pol) {}
  kvxudfsr_mount* mp;
  vfs_context* ctx;
  const Steps* steps;
  uint32_t flags;
  int32_t close;
  int32_t flush_mode;
  int32_t mounting;
  int32_t policy;
  int32_t defect_map = 0;     // rewritable: rebuild the drive's defect map at the end
  int32_t finish_disc = 0;    // track finish: the sequence's finished-disc mark
  int32_t mode_off = 0;       // track finish: mode 0 for the node-cache flush
  int32_t last_attempt = 0;   // new track: failures are fatal, not a reason to format again
  int32_t* metadata_failed = nullptr;  // track finish: out
  bool read_only = false;     // the mount was read-only when the run started
  bool last_failed = false;   // the run before this one failed
  bool recover_entered = false;  // the run let itself update a read-only volume
  std::optional<uint32_t> dirty;  // dirty nodes, counted once where they decide
};

// The steps of a volume's whole flush (the write-once engine, the
// rewritable flush): every part of the frame, the end line, read-only on
// any fatal failure.
constexpr Steps whole_flush(int (*held)(Run&), int (*closed_session)(Run&), int (*body)(Run&)) {
  return Steps{.lock_timeout = kLockTimedOut,
               .checks_policy = true,
               .busy_first = true,
               .vnode_pass = true,
               .cleans_inactive = true,
               .opens_session = true,
               .logs_end = true,
               .read_only_while_mounting = true,
               .held = held,
               .closed_session = closed_session,
               .body = body};
}

// The whole run: state checks, local cache file, open files' data, tree
// lock, the flush's own read-only and closed-session steps, the session's
// start, then the flush's body.
int run(Run& r);

// Every way out once the local cache file is open: a fatal failure makes the
// volume read-only; the cache file goes, the tree is unlocked.
int leave(Run& r, Way way, int err);
// A return before the run holds the tree, or of a read-only mount.
int early_return(Run& r, int err);
// The read-only ending of most flushes: the tree goes, nothing is written.
int end_read_only(Run& r);
// As a flush's `held` step: ends the run of a mount that was read-only at
// its start.
int end_if_read_only(Run& r);

// Dirty nodes that a node-cache flush would write now (not the files still
// open for writing, nor the nodes it never writes); counted once per run.
uint32_t dirty_nodes(Run& r);
// Short resources while a written file's close is under way (the run is the
// sync of that close): the file's own entry is dirtied only after the run,
// so leaving the disc now would leave it behind, and if the next disc were
// refused nothing could write it any more. The disc keeps its reserve for
// the metadata: this run writes there, and the next run moves on (the
// close runs it once it is done).
bool next_disc_waits_for_a_close(Run& r);
// The way out when writing could not move on to the next disc: soft, and
// nothing lost when no change is left unwritten (the full disc holds them).
int leave_after_next_disc_failed(Run& r, int err);
// As a flush's `closed_session` step: a closed session leaves nothing to
// write unless nodes are still dirty (a file's close finishes its node after
// the flush its agent close ran); then the session is opened again and the
// run writes them.
int reopen_closed_session(Run& r);

int32_t retries();

// A write step retried up to the tunable; `what` (one %d) logged per failure.
template <typename Attempt>
int retried_step(Attempt attempt, const char* what) {
  if (retries() < 0) return EINVAL;
  int err = 0;
  for (int32_t c = 0; c <= retries(); ++c) {
    if ((err = attempt()) == 0) return 0;
    KVX_LOG(kWarn, kModFs, what, err);
  }
  return err;
}

// The descriptor sequence (both copies on rewritable media) retried up to
// the tunable, with the finished-disc mark `finish_disc`.
enum class Medium { kWriteOnce, kRewritable };
int flush_sequence(Run& r, Medium medium, int32_t finish_disc);

// The resource check of the loaded disc: -1 goes on (*enough set), else
// the run's result (the error, logged, is soft).
int check_resources(Run& r, int* enough);

// The new track's descriptor sequence described and written (`medium`);
// what was held before comes back when it cannot be written. ENOMEM (with
// `no_memory` logged, *copy_failed) when the copy cannot be made.
int write_new_track_sequence(Run& r, Medium medium, const char* no_memory, bool* copy_failed);

// The cartridge's last slot is used up: the volume is marked worn out, and
// the drive told so.
void mark_worn_out(Run& r);

// The remaining sectors of the UDF track for the write-once retry rule:
// false (logged) when the rule stops, with *err the error to return.
bool track_has_room(Run& r, int* err);

// The node-cache flush under the write-once rule: retried while it reports
// a write error and the track still has room. `attempt(int32_t*
// write_error)` is one flush; *tries gets the last attempt counter.
template <typename Attempt>
int retried_node_flush(Run& r, Attempt attempt, int* tries) {
  for (int32_t c = 0;; ++c) {
    *tries = c;
    if (retries() < 0) return EINVAL;
    int32_t write_error = 0;
    int err = attempt(&write_error);
    if (err == 0) return 0;
    if (!write_error) {
      KVX_LOG(kNoti, kModFs, "failed to metadata extent with status %d. retry:%d\n", err, c);
      return err;
    }
    if (!track_has_room(r, &err)) return err;
    KVX_LOG(kWarn, kModFs, "failed to metadata extent with status %d. retry:%d\n", err, c);
    if (c + 1 > retries()) return err;
  }
}

// The next writable address of the UDF track, on the last written disc.
// Read from the drive's cached track information when it has it (`cached`
// says how its answer is read), else after loading the last written slot.
// Any error (logged) is soft.
// The new-track flushes, run around the disc change, take any failed cache
// check as a miss and a disc change answering 1 as done.
enum class NwaCache { kMissingIsNoData, kMissingIsAnyError };
int read_nwa(Run& r, uint32_t* nwa, NwaCache cached);

// Writes one metadata file entry (main or mirror) at `lbn` of the physical
// partition into the write clusters: its lengths from its extents, its times
// `now` (taken now when null). `write_lsn` the explicit write address
// (INVALID_LBN none), `prev_loc` the previous-location attribute.
int stage_metadata_entry(Run& r, int which, uint32_t lbn, uint32_t write_lsn, uint32_t prev_loc,
                         const struct timespec* now);

// How the write-once cluster loop runs for one flush.
struct EntryRules {
  bool rebuild;             // a partial flush rebuilds the extent list first
  bool fsd_extra_kept;      // the file set descriptor's two blocks count in later passes too
  int32_t mode;             // mode of the rebuild and of the full flush after an overflow
  bool full_flush_retried;  // that full flush runs under the retry rule
  bool rollback_clears_prev;  // after a rollback the entries name no previous location
  bool write_needs_room;    // a failed cluster write ends the loop when the track is full
  uint32_t prev_main, prev_mirror;  // previous-location attributes
  NwaCache nwa;             // how the drive's cached track information is read
};
enum class EntriesEnd {
  kDone,       // written and verified: the entries' locations are the mount's
  kSoft,       // the disc could not be loaded or its track read
  kFailed,     // a step failed (logged)
  kExhausted,  // the passes are used up, or the track is full (not logged)
};
// The write-once cluster loop: both metadata file entries staged at the NWA
// of track 1 in one cluster, written, the drive cache flushed and the
// cluster verified, a new pass per failure up to the tunable. *err the error.
EntriesEnd write_entries_at_nwa(Run& r, const EntryRules& rules, int* err);

// Rebuilds the metadata extent list around the blocks a partial flush
// replaced (`mode` of the rebuild); *overflow when its descriptors no longer
// fit. *fsd_rebuilt (in and out) when the file set descriptor moved.
int rebuild_extents(Run& r, int32_t mode, bool* fsd_rebuilt, bool* overflow);

// The verified entries are recorded in the descriptors held in memory.
void take_new_metadata_location(kvxudfsr_mount* mp);

// The new track's descriptor sequence in memory: one more volume in the
// set, its own volume identifier, one more type-1 partition map.
void describe_new_track(kvxudfsr_mount* mp);

// The cartridge-memory record refreshed from the volume. EIO (logged) when
// it could not be read or written, with *read_failed telling which and
// *write_err the write's own error; else 0 or the label's error.
int record_cartridge_memory(Run& r, bool* read_failed = nullptr, int* write_err = nullptr);

// What a cartridge-memory record that could not be refreshed does to a run.
enum class CartridgeMemory {
  kFails,          // any failure fails the run softly, with EIO for a read or write
  kReadOrWriteOk,  // only a label that cannot be converted fails it
  kReadOk,         // a failed read is no failure; a failed write fails with its own error
};

// How a flush ends once its metadata and sequence are written.
struct Ending {
  bool stops_drive;          // a session close stops the drive (write-once)
  int32_t lvid_media;        // media argument of the integrity descriptor write
  const char* retry_over;    // logged (one %d) when that write is exhausted outside the guard
  bool rewritable;           // the defect map, and the rewritable cache-file copy
  CartridgeMemory cm;        // what a failed record does to the run
};
// The integrity descriptor (or the session close), the resource check, the
// device fsync, the defect map, the cartridge memory and the cache-file
// copy: the run's result.
int finish(Run& r, const Ending& how);

}  // namespace kvxudfsr::flush
