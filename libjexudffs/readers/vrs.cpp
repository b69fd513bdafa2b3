// The first sectors of a disc: the zero area (sectors 0-15) and the volume
// recognition sequence "BEA01", "NSR03", "TEA01" (sectors 16-18); their
// checks, the repair of the first cluster, and its write on a new track.
#include <cerrno>
#include <algorithm>

#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "readers_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::readers;

// Retries of a descriptor write group (attempts = retries + 1); a module word.
extern "C" uint32_t g_kvxudfsr_max_write_meta_retry;

namespace {

// Rewrites the first cluster of the disc `slot` names. 2 when the medium may
// not be written (nothing written: the sectors stay unreadable).
int repair_first_cluster(kvxudfsr_mount* mp, uint32_t slot, struct vfs_context* ctx);

// Ends the table and is never laid out, so no run of zeros can have this length.
constexpr uint16_t kEnd = 0xFFFF;
// Bytes below 256 are exact, 256 and more a run of zeros.
constexpr uint16_t kVrsTemplate[] = {0, 'B', 'E', 'A', '0', '1', 1, 2041, 0, 'N', 'S', 'R', '0', '3', 1, 2041,
                                     0, 'T', 'E', 'A', '0', '1', 1, 2041, kEnd};

// Each of the three descriptors is 1 + 5 + 1 + 2041 = 2048 bytes, so 6144 bytes are written and
// `out` must have room for them. The callers pass the position of sector 16 in a zeroed cluster.
void lay_vrs(uint8_t* out) {
  size_t pos = 0;
  for (const uint16_t* t = kVrsTemplate; *t != kEnd; ++t) {
    if (*t < 256)
      out[pos++] = static_cast<uint8_t>(*t);
    else {
      std::memset(out + pos, 0, *t);
      pos += *t;
    }
  }
}

// Walks the same table as lay_vrs, so what is written is also what is accepted. The zero runs are
// compared too: one stray byte in the padding makes the sequence invalid.
bool vrs_matches(const uint8_t* in) {
  size_t pos = 0;
  for (const uint16_t* t = kVrsTemplate; *t != kEnd; ++t) {
    if (*t < 256) {
      if (in[pos++] != *t) return false;
    } else {
      for (uint16_t i = 0; i < *t; ++i)
        if (in[pos++] != 0) return false;
    }
  }
  return true;
}

// Reads `bytes` at `lsn` of the loaded disc under the disc mutex.
int locked_read(kvxudfsr_mount* mp, uint32_t lsn, uint32_t bytes, std::vector<uint8_t>& out, int* change_err,
                struct vfs_context* ctx) {
  // Held until the function returns, so the disc cannot be changed between the lock and the read.
  // change_err is written only when the lock fails; callers preset it to 0 and can then tell a
  // failed disc change from a failed read.
  SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, 1);
  if (slot.error() != 0) {
    *change_err = slot.error();
    return slot.error();
  }
  return read_disc(mp, lsn, bytes, out);
}

// Returns 0 only for a sequence that was read and matches. Readable but wrong content is never
// repaired; only a read error leads to a rewrite, and even a rewrite that works is reported as
// ENOENT with corrupted media, as the check itself did not succeed.
int check_vrs_common(kvxudfsr_mount* mp, struct vfs_context* ctx, bool rewritable) {
  const uint32_t ss = mp->logical_sector_size;
  std::vector<uint8_t> buf;
  int change_err = 0;
  int err = locked_read(mp, 16, 3 * ss, buf, &change_err, ctx);
  int repair = 0;
  if (err == 0) {
    if (vrs_matches(buf.data())) return 0;
    // On rewritable media three zeroed sectors mean a blank disc, reported as EBADF. On other
    // media the same content falls through to the invalid case below.
    if (rewritable && std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0; })) {
      KVX_LOG(kErr, kModJexc, "Unformatted VRS. \n");
      mark_raw(mp, KVXFS_MOUNT_STATUS_BLANK_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      return EBADF;
    }
    KVX_LOG(kErr, kModJexc, "Invalid VRS. \n");
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  // The disc that was read is the one repaired.
  repair = change_err != 0 ? change_err : repair_first_cluster(mp, KVXUDFSR_SLOT_KEEP, ctx);
  if (repair == 0 || repair == ENOENT) {
    KVX_LOG(kErr, kModJexc, "cannot read VRS. \n");
    // The reason is added to those already present, not put in their place.
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA;
    mp->mount_info.WriteProtectReasonFlags |= KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;
    return ENOENT;
  }
  if (change_err == 0) KVX_LOG(kWarn, kModFs, "kvxudfsr_repair_vrs() returned: %d\n", repair);
  KVX_LOG(kErr, kModJexc, "Invalid VRS. \n");
  mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  return repair;
}

}  // namespace

extern "C" {

// Checks that sectors 0 to 15 are zero. A failed disc change is returned at once with the mount
// information untouched. An unreadable area goes to the same repair as the recognition sequence,
// with 0 and ENOENT both reported as ENOENT; other repair errors are returned without marking the
// volume.
__attribute__((visibility("default"))) int kvxudfsr_check_zerofillarea(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  READER_TRACE();
  const uint32_t ss = mp->logical_sector_size;
  std::vector<uint8_t> buf;
  int change_err = 0;
  const int err = locked_read(mp, 0, kCluster, buf, &change_err, ctx);
  if (change_err != 0) return change_err;
  if (err == 0) {
    // A whole cluster is read but only its first 16 sectors are judged, because the recognition
    // sequence follows in the same cluster and is not zero.
    const auto end = buf.begin() + 16 * ss;
    if (std::any_of(buf.begin(), end, [](uint8_t c) { return c != 0; })) {
      KVX_LOG(kErr, kModJexc, "Invalid LSN 0-10. \n");
      mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      return EINVAL;
    }
    return 0;
  }
  KVX_LOG(kErr, kModJexc, "cannot read LSN 0-10. \n");
  const int repair = repair_first_cluster(mp, KVXUDFSR_SLOT_KEEP, ctx);
  if (repair == 0 || repair == ENOENT) {
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA;
    mp->mount_info.WriteProtectReasonFlags |= KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;
    return ENOENT;
  }
  KVX_LOG(kWarn, kModFs, "kvxudfsr_repair_vrs() returned: %d\n", repair);
  return repair;
}

__attribute__((visibility("default"))) int kvxudfsr_check_vrs(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  READER_TRACE();
  return check_vrs_common(mp, ctx, false);
}

__attribute__((visibility("default"))) int kvxudfsr_check_vrs_RE(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  READER_TRACE();
  return check_vrs_common(mp, ctx, true);
}

// Works on the last written disc, whereas the checks above repair the disc they have just read.
__attribute__((visibility("default"))) int kvxudfsr_repair_vrs(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  READER_TRACE();
  return repair_first_cluster(mp, KVXUDFSR_SLOT_LAST_WRITTEN, ctx);
}

// Writes the zero area and the sequence as one cluster, in a single attempt. The drive cache is
// synchronised after a failed write as well, and the returned code is that of the write.
__attribute__((visibility("default"))) int kvxudfsr_flush_vrs_RE(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  READER_TRACE();
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 1, ctx, 1);
  if (slot.error() != 0) return slot.error();
  std::vector<uint8_t> cluster(kCluster, 0);
  lay_vrs(cluster.data() + 16 * mp->logical_sector_size);
  const int err = write_disc(mp, 0, cluster.data(), kCluster);
  if (err == EIO) KVX_LOG(kErr, kModJexc, "%s\n", "wbp");
  if (err != 0) KVX_LOG(kErr, kModFs, "buf_bwrite is failed err=%d\n", err);
  kvxudfsr_sync_drive_cache(mp, ctx);
  return err;
}

}  // extern "C"

namespace {

int repair_first_cluster(kvxudfsr_mount* mp, uint32_t slot, struct vfs_context* ctx) {
  // Here 0 means that nothing was written. The checks treat it like a finished repair and still
  // report the disc as unreadable.
  if (rollback_view(mp, true)) return 0;
  if (!repair_allowed(mp)) {
    // Repairs are writes: a protected medium keeps its sectors as they are.
    KVX_LOG(kWarn, kModFs, "skip repair of VRS on a write-protected medium\n");
    return ENOENT;
  }
  SlotLock lock(mp, slot, 0, ctx, 1);
  if (lock.error() != 0) return lock.error();
  const bool big = mp->medium_type == kMediumType242;
  // This medium type gets four clusters in one write; all but the sequence itself is zero.
  const uint32_t size = big ? 4 * kCluster : kCluster;
  const uint32_t ss = mp->logical_sector_size;
  std::vector<uint8_t> cluster(size, 0);
  lay_vrs(cluster.data() + 16 * ss);
  // A retry count of 0 still gives one attempt.
  const uint32_t attempts = g_kvxudfsr_max_write_meta_retry + 1;
  int err = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (big) {
      // The range is reserved anew before every attempt, and a failed reservation uses up an
      // attempt without any write.
      err = reserve_range(mp, 0, size / ss, ctx);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "reserve write failed. status=%d\n", err);
        kvxudfsr_sync_drive_cache(mp, ctx);
        continue;
      }
    }
    err = write_disc(mp, 0, cluster.data(), size);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "Failed to write. err = %d. \n", err);
      const int serr = kvxudfsr_sync_drive_cache(mp, ctx);
      if (serr != 0) {
        KVX_LOG(kErr, kModFs, "Failed to sync cache err = %d. \n", serr);
        // The later error wins: if the synchronisation fails too, its code is the one returned
        // after the last attempt.
        err = serr;
      }
      continue;
    }
    // An attempt counts only once the cache is synchronised as well; if that fails, the cluster is
    // written again.
    err = kvxudfsr_sync_drive_cache(mp, ctx);
    if (err == 0) break;
    KVX_LOG(kErr, kModFs, "Failed to sync cache err = %d. \n", err);
  }
  return err;
}

}  // namespace
