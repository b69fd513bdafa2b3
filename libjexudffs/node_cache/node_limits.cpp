// Object limits of a volume by medium and volume type, the file and folder
// counts and the objects reserved for the privileged process.
#include <cerrno>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

// Files and folders together; 0 for a medium without a limit.
uint32_t object_limit(const struct kvxudfsr_mount* mp) {
  const uint32_t m = mp->medium_type;
  const bool known = m == 83 || (m >= 225 && m <= 232) || m == 241 || m == 242;
  if (!known) return 0;
  // The volume type is tested before the medium, so medium 241 with type code 16 gets 240000
  // rather than 480000.
  if (mp->volume_type_code >= 16) return 240000;
  if (m == 241) return 480000;
  if (m == 242) return 800000;
  return 60000;
}

uint32_t load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

}  // namespace

extern "C" {

// Returns 0 in every case: a null mount or a kind other than 1, 2 or 4 reports zeros instead of an
// error. The two counters are read one after the other, so they need not belong to the same
// moment.
int kvxudfsr_cache_get_object_count(struct kvxudfsr_mount* mp, int kind, uint32_t* files, uint32_t* dirs) {
  const bool counted = mp && (kind == 1 || kind == 2 || kind == 4);
  if (files) *files = counted ? load(&mp->num_files) : 0;
  if (dirs) *dirs = counted ? load(&mp->num_dirs) : 0;
  return 0;
}

// Computes how many more objects fit. A medium without a limit reports 0 free, not an unlimited
// number.
int kvxudfsr_cache_get_free_object_count(struct kvxudfsr_mount* mp, int include_reserved, uint32_t* free_count) {
  if (!mp || !free_count) return EINVAL;
  uint32_t files = 0, dirs = 0;
  const int err = kvxudfsr_cache_get_object_count(mp, 1, &files, &dirs);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (cache_trace(3))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d medium=%d num_files=%d num_dirs=%d\n", serial_of(mp),
            current_thread(), __func__, __LINE__, mp->medium_type, files, dirs);
  const uint32_t limit = object_limit(mp);
  // Signed 64-bit arithmetic lets the result go below zero: a limit of 60000 with 100 folders and
  // 59950 files gives -50.
  int64_t n = limit ? int64_t{limit} - dirs - files : 0;
  if (cache_trace(3))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d num free files/dirs=%d\n", serial_of(mp), current_thread(), __func__,
            __LINE__, static_cast<int>(n));
  // With this flag the reserved objects are subtracted, so the caller sees only what is left
  // beside them.
  if (include_reserved) {
    n -= int64_t{mp->reserved_files} + mp->reserved_dirs;
    if (cache_trace(3))
      KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d num free files/dirs=%d (include_reserved_objects=%s)\n",
              serial_of(mp), current_thread(), __func__, __LINE__, static_cast<int>(n), "TRUE");
  }
  // Raised to 0 before the conversion below, which would turn -50 into 4294967246.
  if (n < 0) n = 0;
  if (cache_trace(3))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d num free files/dirs=%d (err=%d)\n", serial_of(mp), current_thread(),
            __func__, __LINE__, static_cast<int>(n), 0);
  *free_count = static_cast<uint32_t>(n);
  return 0;
}

// Both outputs receive the same combined limit. A null mount or a medium without a limit gives
// EROFS, with zeros stored.
int kvxudfsr_cache_get_max_object_count(struct kvxudfsr_mount* mp, int, uint32_t* limit1, uint32_t* limit2) {
  const uint32_t limit = mp ? object_limit(mp) : 0;
  if (limit1) *limit1 = limit;
  if (limit2) *limit2 = limit;
  return limit ? 0 : EROFS;
}

// Replaces the earlier reservation rather than adding to it, and does not compare it with the
// limit.
int kvxudfsr_cache_set_reserved_object_count(struct kvxudfsr_mount* mp, uint32_t files, uint32_t dirs) {
  if (!mp) return EINVAL;
  mp->reserved_files = files;
  mp->reserved_dirs = dirs;
  return 0;
}

}  // extern "C"
