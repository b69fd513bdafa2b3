// The cache-file services that keep the FS-management cache in step with the
// cartridge memory: the coherency counter in the 1500h value, which the cache
// agent compares with the file's identity at the next mount.
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/tqfsctrl.h"
#include "log.h"
#include "wqd_attribute_data.h"

using namespace kvxudfsr;

namespace {

// The 3-byte counter inside the 1500h value, lowest byte first.
constexpr size_t kCounterAt = offsetof(wqd_cm_vuvi, bytes64);
constexpr size_t kCounterBytes = 3;

// Adds one with carry; the highest byte wraps on its own.
void bump_counter(uint8_t* counter) {
  for (size_t i = 0; i < kCounterBytes; ++i) {
    ++counter[i];
    if (counter[i] != 0) return;
  }
}

class CmGuard {
 public:
  explicit CmGuard(kvxudfsr_mount* mp) : mp_(mp) { pthread_mutex_lock(&mp_->cm_mutex); }
  ~CmGuard() { pthread_mutex_unlock(&mp_->cm_mutex); }
  CmGuard(const CmGuard&) = delete;
  CmGuard& operator=(const CmGuard&) = delete;

 private:
  kvxudfsr_mount* mp_;
};

}  // namespace

static_assert(kCounterAt == 64, "coherency counter at byte 64 of the 1500h value");

extern "C" {

int kvxudfsr_metacache_update_coherent(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  CmGuard lock(mp);
  // Values stay in drive order: the counter bytes are not converted anyway.
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  int err = kvxudfsr_read_attribute(mp, record, sizeof record, 0, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed\u3000on update coherent err = %d", err);
    return err;
  }
  bump_counter(record + KVXUDFSR_CM_VUVI_VALUE_OFFSET + kCounterAt);
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  err = kvxudfsr_write_attribute(mp, record, sizeof record, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed on update coherent err = %d", err);
    return err;
  }
  return 0;
}

}  // extern "C"
