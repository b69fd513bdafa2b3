// Helpers shared by the readers of the volume structure: the FS-management
// cache file, tags, the read-only mark and the sequence rules. Disc access is
// shared with the writers (disc_access.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "disc_access.h"
#include "drive_calls.h"
#include "internal.h"
#include "kvxudfsr/mount.h"
#include "log.h"
#include "mount_state.h"

namespace kvxudfsr::readers {

// Entry trace now, exit trace when the function returns, on every path.
class CallTrace {
 public:
  explicit CallTrace(const char* function) : function_(function) {
    WriteLogANoMessage(kInfo, kModFs, kEnter, function_, __LINE__, get_current_thread());
  }
  ~CallTrace() { WriteLogANoMessage(kInfo, kModFs, kLeave, function_, __LINE__, get_current_thread()); }
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

 private:
  const char* function_;
};
#define READER_TRACE() ::kvxudfsr::readers::CallTrace reader_trace_(__func__)

constexpr uint32_t kCluster = 65536;


// Cache file access with the readers' messages: 0; EINVAL when the agent
// reported an error of its own; otherwise the channel's error.
int cache_write(kvxudfsr_mount* mp, uint64_t offset, const uint8_t* data, uint32_t bytes);
int cache_read(kvxudfsr_mount* mp, uint64_t offset, uint8_t* data, uint32_t bytes);

// Tag checks over a little-endian image: id and checksum, then the CRC.
bool tag_ok(const uint8_t* image, uint16_t id);
bool tag_crc_ok(const uint8_t* image, uint32_t avail);
// Fresh tag (version 3, the anchor's serial number) at `loc`, checksum and
// CRC over `len` bytes; `image` is little-endian.
void retag(kvxudfsr_mount* mp, uint8_t* image, uint32_t loc, uint32_t len);

// Status stored, reasons added, access mode untouched.
void mark_read_only(kvxudfsr_mount* mp, uint32_t status, uint32_t reasons);

bool write_once(const kvxudfsr_mount* mp);
// Automatic repairs write only to a medium the mount may write: not on a
// read-only mount nor with a write-protect reason recorded other than the
// driver's restriction, which the readers themselves record for damage.
bool repair_allowed(const kvxudfsr_mount* mp);
// True with execRB (or execBT when `include_bt`) on a slot other than the last
// written one.
bool rollback_view(const kvxudfsr_mount* mp, bool include_bt);
// True with execRB or execBT, whichever slot is loaded.
bool exec_view(const kvxudfsr_mount* mp);

// Sequence-parsing rules shared by both media kinds.
struct SequenceResult {
  int err = 0;         // 0, EINVAL, EFAULT
  bool broken = false; // checksum or CRC
  bool complete = false;
};
enum class SequenceKind { kWriteOnce, kRewritable };
SequenceResult parse_sequence(kvxudfsr_mount* mp, const uint8_t* buf, const struct anchor_vdp& anchor, int which,
                              uint32_t extent_len, SequenceKind kind);

// Re-tags the six descriptors of a sequence image for its location `loc`.
void retag_sequence(kvxudfsr_mount* mp, uint8_t* seq, uint32_t loc);

// Little-endian anchor at `loc` with the tag and extents of the host-order
// `good`, checksum and CRC filled.
anchor_vdp anchor_image(const anchor_vdp& good, uint32_t loc);
// Logs, in the caller's name, sequence extents shorter than 32 KiB.
void warn_short_sequences(const anchor_vdp& anchor, const char* who = __builtin_FUNCTION(),
                          int line = __builtin_LINE());

}  // namespace kvxudfsr::readers
