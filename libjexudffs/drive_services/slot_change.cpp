// Disc-slot change: load a slot, check the loaded disc, keep the mount record
// and the driver in step; and the guard that stops a runaway workload from
// wearing the cartridge out by changing discs too often.
#include <jexkern/kern_vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cm_internal.h"
#include "disc_access.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/volume.h"
#include "log.h"
#include "wqd_ioctl.h"

namespace {

using namespace kvxudfsr;

// In milliseconds; copied into the passthrough record by test_unit_ready.
constexpr uint32_t kTestUnitReadyTimeoutMs = 20000;
// Bit of VolumeStatus that count_change tests when it chooses between the two guard modes.
constexpr uint8_t kVolumeOpenedForWrite = 0x10;

// Monotonic rather than wall-clock time, so that setting the system clock cannot stretch or shrink
// the interval between two disc changes.
uint64_t monotonic_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The clock count_change reads, held in a pointer so that kvxudfsr_set_disc_change_clock can
// replace it.
uint64_t (*g_now_ns)(void) = monotonic_ns;

struct Caller {
  int pid;
  char name[64];
};

// Taken once at the start of a change, so that its log lines name the same process.
Caller caller_of(struct vfs_context* ctx) {
  Caller c{};
  c.pid = vfs_context_pid(ctx);
  kvxudfsr_process_name(c.pid, c.name, sizeof c.name);
  return c;
}

void set_device_error(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  kvxudfsr_update_mntinfo_mntstatus(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, 1, ctx);
}

// Counts one change; true when the rate limit started the emergency guard.
bool count_change(kvxudfsr_mount* mp, uint32_t slot, struct vfs_context* ctx) {
  const uint32_t reasons = __atomic_load_n(&mp->mount_info.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
  // Nothing is counted once the delay guard is up, so it trips a single time until the flag is
  // cleared. An all-ones flag word is not read as a temporal lock, although that bit is set in it.
  if (mp->disc_change_counting_off || mp->disc_change_delay_guard ||
      (reasons != 0xFFFFFFFFu && (reasons & KVXFS_WRITE_PROTECT_TEMPORAL_LOCK)))
    return false;
  const uint32_t smpls = mp->WtchSmpls, steps = mp->WtchSteps;
  uint64_t* ring = mp->disc_change_times;
  // The ring is null before kvxudfsr_disc_change_guard_init and after the matching term call. Zero
  // samples or steps would divide by zero below.
  if (ring == nullptr || smpls == 0 || steps == 0) return false;
  const uint32_t n = ++mp->DiscChangeNumTotal;
  // The total counts each change, but a slot number past the array must not be used as an index.
  if (slot < KVXUDFSR_MAX_SLOTS) ++mp->disc_change_count[slot];
  const uint64_t now = g_now_ns();
  if (n == 1) {
    ring[0] = now;
    if (smpls == 1 && steps > 1) ring[1] = now;
  }
  // Just one change in every smpls is timed; the ring then spans smpls * steps changes with only
  // steps entries.
  if (n % smpls != 0) return false;
  const uint32_t k = n / smpls;
  if (k < steps) {
    ring[k] = now;
    return false;
  }
  // Finds the sample taken smpls * steps changes ago. With 10 samples and 5 steps, changes 10 to
  // 40 fill ring[1] to ring[4]; change 50 gives i = 0 and is compared with the very first change,
  // change 60 with change 10. Change 100 gives 5, which wraps to 0, where change 50 left its time.
  uint32_t i = (n - smpls * steps) / smpls;
  if (i >= steps) i %= steps;
  const uint64_t then = ring[i];
  const uint64_t elapsed_s = (now - then) / 1000000000ull;
  // Slow enough: the old sample is replaced by the present time and becomes the reference for one
  // full round later.
  if (elapsed_s >= mp->DscChngWtchIvalSec) {
    ring[i] = now;
    return false;
  }
  mp->disc_change_delay_guard = 1;
  // The emergency form is for an unprivileged mount that lacks either the write-open mark or the
  // opened-for-write bit. In the other cases the delay guard is only flagged and logged, and the
  // change is reported as a normal one.
  const bool emergency =
      !kvxudfsr_privileged_mode_of(mp) &&
      (!__atomic_load_n(&mp->write_open_added, __ATOMIC_ACQUIRE) ||
       !(kvxudfsr_mntinfo_copy(mp).VolumeStatus & kVolumeOpenedForWrite));
  if (emergency)
    KVX_LOG(kErr, kModFs, "Change disk system emergency guard mode.\n");
  else
    KVX_LOG(kErr, kModFs, "Change disk system delay guard mode.\n");
  KVX_LOG(kErr, kModFs,
          "DiscChangeNumTotal %d. ChngWtchTick(sec) %lld. CurrentTick(sec) %lld. WtchSmpls * WtchSteps = %d. "
          "DscChngWtchIvalSec %d\n",
          n, static_cast<long long>(then / 1000000000ull), static_cast<long long>(now / 1000000000ull),
          smpls * steps, mp->DscChngWtchIvalSec);
  if (emergency) kvxudfsr_system_guard_disc_change(mp, ctx);
  return emergency;
}

// Common ending for a failed change outside mounting: the mount turns read-only and the error is
// reported. It hands err back unchanged, so callers can return its result directly.
int load_failed(kvxudfsr_mount* mp, uint32_t slot, int err, struct vfs_context* ctx) {
  KVX_LOG(kErr, kModFs, "Slot:%d disc load failed without mounting set readonly status Status = %d \n", slot, err);
  kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, ctx);
  kvxudfsr_report_error(mp, 0, ctx);
  return err;
}

// Sends a six-byte command whose bytes are all zero; opcode 0x00 is TEST UNIT READY. Direction and
// timeout have no named fields in the record, so they are copied as raw 32-bit values to offsets 0
// and 4 of reserved0.
int test_unit_ready(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  wqd_scsi_passthrough rec{};
  const uint32_t direction = 1, timeout = kTestUnitReadyTimeoutMs;
  std::memcpy(rec.reserved0, &direction, 4);
  std::memcpy(rec.reserved0 + 4, &timeout, 4);
  rec.cdb[0] = 0x00;
  rec.cdb_length = 6;
  return drive_command(mp->devvp, WQDIOSCSIPASSTHROUGH, &rec, ctx);
}

}  // namespace

extern "C" {

// Null restores the monotonic clock. Times already in a ring are compared with the new clock's
// values, so switch clocks before changes are counted.
void kvxudfsr_set_disc_change_clock(uint64_t (*now_ns)(void)) { g_now_ns = now_ns ? now_ns : monotonic_ns; }

// Takes the limits from the mount and allocates one zeroed time per step. product_id and
// dsc_chng_wtch_ival_sec must be set before the call. A repeated call replaces the old ring, so
// disc_change_times must be null or come from an earlier call.
int kvxudfsr_disc_change_guard_init(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return EINVAL;
  const int g2 = kvxudfsr_is_second_generation_drive(mp->product_id);
  mp->WtchSmpls = kvxudfsr_mount_watch_samples(mp, g2);
  mp->WtchSteps = kvxudfsr_mount_watch_steps(mp, g2);
  mp->DscChngWtchIvalSec = mp->dsc_chng_wtch_ival_sec;
  free(mp->disc_change_times);
  mp->disc_change_times = static_cast<uint64_t*>(calloc(mp->WtchSteps, sizeof(uint64_t)));
  return mp->disc_change_times ? 0 : ENOMEM;
}

void kvxudfsr_disc_change_guard_term(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return;
  free(mp->disc_change_times);
  // With the pointer null, a second call frees nothing and count_change stops counting.
  mp->disc_change_times = nullptr;
}

// Makes the mount read-only and raises disc_change_guard, after which kvxudfsr_disc_change_ex
// refuses to load a different slot.
void kvxudfsr_system_guard_disc_change(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return;
  kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_SYSTEM_GUARD, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, ctx);
  kvxudfsr_mntinfo_change_volume_status(mp, 0xFF, 0);
  KVX_LOG(kErr, kModFs, "disk change system guard mode start.\n");
  mp->disc_change_guard = 1;
}

int kvxudfsr_disc_change(struct kvxudfsr_mount* mp, uint32_t slot, int invalidate, struct vfs_context* ctx,
                         int mounting) {
  return kvxudfsr_disc_change_ex(mp, slot, invalidate, ctx, mounting, nullptr);
}

// Loads the slot, then checks the result and brings mount and driver up to date, in that order.
// Returns 0 on success, 1 when the disc is loaded and usable but this change started the emergency
// guard, and an error code otherwise. While mounting, changes are not counted, and a failed load,
// mechanism status or reallocation control is returned without turning the mount read-only.
int kvxudfsr_disc_change_ex(struct kvxudfsr_mount* mp, uint32_t slot, int invalidate, struct vfs_context* ctx,
                            int mounting, int* driver_error) {
  if (driver_error) *driver_error = 0;
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  const Caller who = caller_of(ctx);
  if (slot == KVXUDFSR_SLOT_KEEP) return 0;
  // Resolved before the comparison below, so asking for the last written slot while it is loaded
  // costs no drive command.
  if (slot == KVXUDFSR_SLOT_LAST_WRITTEN) slot = mp->last_written_slot;
  if (slot == mp->current_slot) {
    KVX_LOG(kDebg, kModFs, "not change slot\n");
    return 0;
  }
  // Comes after the same-slot test: the disc already loaded stays available under the guard.
  if (mp->disc_change_guard) {
    KVX_LOG(kErr, kModFs, "disc change system guard. stop disc change\n");
    return EINVAL;
  }
  const uint32_t from = mp->current_slot;
  // A disc goes in or out: what the mount remembers of the integrity unit
  // it wrote is read from the disc again.
  std::free(mp->lvid_on_disc);
  mp->lvid_on_disc = nullptr;
  KVX_LOG(kNoti, kModFs, "<FS>DISC CHANGE:%d -> %d Process=%s pid=%d\n", from, slot, who.name, who.pid);
  uint8_t load = static_cast<uint8_t>(slot);
  int err = drive_command(mp->devvp, WQDIONEXTSLOTLOAD, &load, ctx);
  if (err != 0) {
    if (mounting) {
      KVX_LOG(kErr, kModFs, "Slot:%d disc load failed on mounting err = %d \n", slot, err);
      return err;
    }
    return load_failed(mp, slot, err, ctx);
  }
  bool emergency = false;
  // Counted as soon as the load succeeds, before the checks, because the disc has moved whatever
  // they find. The result is kept until the end, so the change is still completed.
  if (!mounting) emergency = count_change(mp, slot, ctx);
  wqd_raw12 status{};
  err = drive_command(mp->devvp, WQDIOCMECHANISMSTATUS, &status, ctx);
  if (err != 0) {
    if (mounting) {
      KVX_LOG(kErr, kModFs, "MECHANISMSTATUS failed on mounting err = %d \n", err);
      return err;
    }
    return load_failed(mp, slot, err, ctx);
  }
  // The slot number is split: its low five bits are in byte 0 and the higher ones in byte 1. Bytes
  // 9 and 0 give slot 9; bytes 2 and 1 give 2 + 32 = 34.
  const uint32_t loaded = ((status.bytes[0] & 0x1Fu) | (uint32_t{status.bytes[1]} << 5)) & 0xFFu;
  // A byte 0 above 31 has one of its top three bits set and is refused even if the slot matches:
  // 0x29 decodes to slot 9 but is 41.
  if (status.bytes[0] > 31 || loaded != slot) {
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
    set_device_error(mp, ctx);
    KVX_LOG(kErr, kModFs, "No Match Slot Number. \n");
    return EINVAL;
  }

  // Read without the disc lock by a failed read, to tell a disc change.
  __atomic_store_n(&mp->current_slot, slot, __ATOMIC_RELEASE);
  // Built after current_slot is stored, so the driver is told the new slot along with the last
  // written ones.
  wqd_slot_info info{mp->current_slot, mp->last_written_slot, mp->state_last_written_slot, mp->cm_last_written_slot};
  err = drive_command(mp->devvp, WQDIOCSETSLOTINFO, &info, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "WQDIOCSETSLOTINFO Failed. err = %d\n", err);
    return err;
  }
  int realloc_failed = 0;
  err = kvxudfsr_devsupio_set_reallocation(mp, ctx, &realloc_failed);
  if (realloc_failed) {
    if (mounting) {
      KVX_LOG(kErr, kModFs, "MODE SELECT(20H) failed on mounting err = %d \n", err);
      return err;
    }
    return load_failed(mp, slot, err, ctx);
  }

  wqd_medium_unique_id uid{};
  uid.length = sizeof mp->medium_unique_id;
  err = drive_command(mp->devvp, WQDIOGETMEDIUMUNIQUEID, &uid, ctx);
  // The id is not needed to use the disc, so a failure here is logged and the change goes on.
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Slot:%d Get Medium Unique ID from INQUIRY failed. err = %d \n", slot, err);
  } else {
    std::memcpy(mp->medium_unique_id, uid.id, sizeof mp->medium_unique_id);
    const uint8_t* u = mp->medium_unique_id;
    KVX_LOG(kNoti, kModFs,
            "<FS>DISC CHANGE:%d -> %d Success. DiscChangeTotalNum:%d "
            "MediumUniqueID:%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d Process=%s pid=%d\n",
            from, slot, mp->DiscChangeNumTotal, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10],
            u[11], u[12], u[13], who.name, who.pid);
  }
  // A write-protected disc can still be read: the reason is recorded and the change continues.
  if (status.bytes[9] & 0x1) {
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_MEDIA_SETTINGS, 1, ctx);
    KVX_LOG(kErr, kModFs, "Slot:%d disc mechanism status write protected. CWP = %X\n", slot, status.bytes[9] & 0x1);
  }
  uint8_t medium = 0;
  err = drive_command(mp->devvp, WQDIOGETMEDIUMTYPE, &medium, ctx);
  // The type the mount was made with is the measure; a disc of another type ends the change with a
  // device error.
  const uint8_t expected = kvxudfsr_mntinfo_copy(mp).MediumType;
  if (err != 0 || medium != expected) {
    set_device_error(mp, ctx);
    KVX_LOG(kErr, kModFs, "Slot:%d media type invalid. (DEVICE = %X:%X)\n", slot, medium, expected);
    return EINVAL;
  }
  err = test_unit_ready(mp, ctx);
  if (err != 0) {
    // Only this step fills driver_error, so a nonzero value tells the caller that the disc was
    // loaded but did not become ready.
    if (driver_error) *driver_error = err;
    set_device_error(mp, ctx);
    KVX_LOG(kErr, kModFs, "Slot:%d TEST UNIT READY failed. err = %d\n", slot, err);
    return err;
  }
  // Cached blocks belong to the device and not to a disc, so without this, reads could return the
  // former disc's data. The function is a weak reference and null without the driver.
  if (invalidate && buf_invalidateblks) buf_invalidateblks(mp->devvp, 0, 0, 0);
  return emergency ? 1 : 0;
}

// Goes back to the last written disc and, if asked, reads its volume structures again. It returns
// nothing, so failures show only in the log and in the mount's state.
void kvxudfsr_change_disc_and_refresh_data(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int refresh) {
  if (mp == nullptr) return;
  disc_mutex_lock(mp);
  int err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 1, ctx, 0);
  // A result of 1 still means the disc is loaded, so the work goes on.
  if (err != 0 && err != 1) {
    disc_mutex_unlock(mp);
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
    return;
  }
  if (mp->rewritable_media) {
    err = drive_command(mp->devvp, WQDIOREBUILDDFLMAP, nullptr, ctx);
    // A failed map rebuild is only logged and does not prevent the refresh.
    if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  }
  disc_mutex_unlock(mp);
  if (!refresh) return;
  // The readers take the disc mutex themselves.
  if (mp->rewritable_media) {
    err = kvxudfsr_read_avdp_RE(mp, ctx, 0, 0, nullptr);
  } else {
    err = kvxudfsr_read_avdp(mp, ctx, 0, 0, nullptr);
    if (err == 0) err = kvxudfsr_read_vds(mp, ctx, 0, 0, 0, nullptr);
  }
  // Each step relies on what the one before it read, so the first error skips the rest and is the
  // one logged.
  if (err == 0) err = kvxudfsr_check_vds_structure(mp, nullptr, ctx);
  if (err == 0) err = kvxudfsr_read_lvid(mp, ctx, 0, 0, 0, 0);
  if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
}

}  // extern "C"
