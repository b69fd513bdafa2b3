// The drive's verify-and-reallocation control, sent between two runs of the
// drive's write-enable exchange.
#include <cerrno>

#include "cm_internal.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mountinfo.h"
#include "log.h"
#include "wqd_ioctl.h"

namespace {

// Every reason but the temporal lock keeps the drive's settings as they are.
constexpr uint32_t kReasonsThatKeepSettings = 0xE7F03u;
// First block of the controlled range on rewritable media; on other media the range starts at 0.
constexpr uint32_t kRewritableSpareStart = 4096;
// Taken off the sector count, not off the end address. With 1000000 logical sectors the count is
// 995616, and from start 4096 the range ends at block 999712, 288 blocks before the end.
constexpr uint32_t kRewritableSpareBlocks = 4384;

// One challenge-and-answer exchange: the drive hands out a four-byte challenge, the host key is
// computed from it, and the key goes back in the request that lifts the write protection. The
// order is fixed, as the key depends on the challenge just read.
int write_enable(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  uint8_t challenge[4] = {};
  int err = kvxudfsr::drive_command(mp->devvp, WQDIOCREPORTPROTECTKEY, challenge, ctx);
  if (err != 0) {
    KVX_LOG(kvxudfsr::kErr, kvxudfsr::kModFs, "err=%d\n", err);
    return err;
  }
  wqd_protect_key_request key{};
  kvxudfsr_calc_host_protect_key(challenge, key.key);
  key.reuse_challenge = 1;
  err = kvxudfsr::drive_command(mp->devvp, WQDIOCDISABLEWRPROTECT, &key, ctx);
  if (err != 0) KVX_LOG(kvxudfsr::kErr, kvxudfsr::kModFs, "err=%d\n", err);
  return err;
}

}  // namespace

extern "C" int kvxudfsr_devsupio_set_reallocation(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int* failed) {
  using namespace kvxudfsr;
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  const uint32_t reasons = __atomic_load_n(&mp->mount_info.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
  // Returns success without a single command to the drive. An all-ones flag word also matches the
  // mask and ends here.
  if ((reasons & kReasonsThatKeepSettings) != 0) return 0;
  int err = write_enable(mp, ctx);
  if (err != 0) return err;
  const bool re = mp->rewritable_media != 0;
  wqd_realloc_control rc{};
  rc.first_start = re ? kRewritableSpareStart : 0;
  rc.first_count = re ? mp->num_logical_sectors - kRewritableSpareBlocks : mp->num_logical_sectors;
  rc.fvwre = re ? 1 : 0;
  rc.fvwrd = mp->write_verify_mode ? 1 : 0;
  err = drive_command(mp->devvp, WQDIOSETREALLOCCONTROL, &rc, ctx);
  if (err != 0) {
    // Set just for a failure of the control request itself, so the caller can tell it from a
    // failed write-enable exchange, which returns an error with the flag unchanged. The flag is
    // not cleared here; the caller must start it at 0.
    if (failed) {
      KVX_LOG(kErr, kModFs, "SET REALLOC CTL fail :%d \n", err);
      *failed = 1;
    }
    return err;
  }
  if (mp->write_verify_mode)
    KVX_LOG(kInfo, kModFs, "Drive Verify ON(=AUTO) Length:%x Fvwre:%x Fvwrd:%x\n", rc.first_count, rc.fvwre, rc.fvwrd);
  else
    KVX_LOG(kInfo, kModFs, "Drive Verify OFF(=Manual) Length:%x Fvwre:%x Fvwrd:%x\n", rc.first_count, rc.fvwre,
            rc.fvwrd);
  return write_enable(mp, ctx);
}
