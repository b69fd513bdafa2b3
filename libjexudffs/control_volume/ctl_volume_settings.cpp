// Control commands that change volume-wide settings: the label, the
// media-write switch, the display settings and the user agent's buffer flush.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <jexkern/kern_support.h>

#include "cm_internal.h"
#include "ctl_handlers.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/flush_rw.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/unicode.h"
#include "kvxudfsr/volume_ops.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "wqd_ioctl.h"

// The rewritable flushes are linked in where they are built.
#pragma weak kvxudfsr_flush_metadata_and_descriptor_re

using namespace kvxudfsr;

namespace {

// Taking the size from the struct keeps the NameLen check tied to the real field, so the bound
// follows if the field ever changes.
constexpr uint32_t kLabelField = sizeof(KVXFS_LOGICAL_VOLUME_IDENTIFIER::Name);  // 128 bytes
// One unit of the 64 that fit in the field is held back for the terminator: 63 units are 126
// bytes, which leaves the last two bytes zero.
constexpr uint32_t kMaxLabelChars = 63;
constexpr uint32_t kMaxLabelBytes = kMaxLabelChars * 2;
constexpr uint32_t kDstringSize = 128;
// The user agent's answer that its buffers are written and a metadata
// flush is up to the caller.
constexpr int kConsiderFlush = ENODATA;
// The settling window in microseconds, just under five seconds. The comparison is inclusive, so an
// age of 4,999,999 still counts as settling and 5,000,000 does not.
constexpr uint64_t kDirtySettleUsec = 4999999;

// The label for log lines: printable ASCII kept, anything else as '?'.
std::string label_text(const uint16_t* units, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n && units[i] != 0; ++i) s += (units[i] >= 32 && units[i] < 127) ? char(units[i]) : '?';
  return s;
}

// The order of the tests matters. strchr would match the string's own terminator for a zero unit,
// but zero has already been caught as a control character. The c <= 255 test keeps the narrowing
// cast honest: without it 0x012A would shrink to 0x2A and be refused as '*'.
bool forbidden_in_label(uint16_t c) {
  if (c < 32 || c == 0x7F) return true;
  return c <= 255 && std::strchr("\"*/:<>?\\|", static_cast<char>(c)) != nullptr;
}

uint64_t now_usec() {
  uint32_t sec = 0, usec = 0;
  clock_get_system_microtime(&sec, &usec);
  // The seconds are widened to 64 bits before multiplying, because a 32-bit product would overflow
  // after about 4295 seconds.
  return uint64_t{sec} * 1000000u + usec;
}

// The rewritable flush is a weak symbol, so its address is null in a build without it. Testing the
// address first turns a jump to null into EOPNOTSUPP.
int run_flush(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp->rewritable_media) {
    if (!kvxudfsr_flush_metadata_and_descriptor_re) return EOPNOTSUPP;
    return kvxudfsr_flush_metadata_and_descriptor_re(mp, KVXUDFSR_FLUSH_WAIT, 1, 0, ctx, 0, 0);
  }
  return kvxudfsr_flush_metadata_and_descriptor(mp, KVXUDFSR_FLUSH_WAIT, 1, 0, ctx, 0);
}

// Step 4 of the buffer flush: the user agent left the metadata to us.
int flush_after_agent(kvxudfsr_mount* mp, uint32_t flags, struct vfs_context* ctx) {
  // Zero means that no flush time is on record, as leave() sets it after a metadata flush, and
  // then there is no window to wait out.
  const uint64_t since = __atomic_load_n(&mp->vol_last_partial_flush_time, __ATOMIC_ACQUIRE);
  // Bit 0 of the flags skips only the settling window; the other busy conditions below still
  // refuse. The subtraction is unsigned, so a recorded time later than now wraps to a huge age and
  // does not count as settling.
  const bool settling = !(flags & 0x1) && since != 0 && now_usec() - since <= kDirtySettleUsec;
  if (kvxudfsr_privileged_mode_of(mp) || __atomic_load_n(&mp->sync_state, __ATOMIC_ACQUIRE) == KVXUDFSR_SYNC_RUNNING ||
      mp->buffer_flush_running || mp->backtrack_call != nullptr || settling)
    return EBUSY;
  if (!mp->volume_dirty) return 0;
  // The policy is PARTIAL only while the flush runs. Afterwards it goes to POSTPONE whatever the
  // result, not back to the value it held before.
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  const int err = run_flush(mp, ctx);
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
  if (mp->disc_change_guard) kvxudfsr_system_guard_disc_change(mp, ctx);
  if (err != 0) KVX_LOG(kErr, kModJexc, "Metadata flush triggered by FSCTL... failed with err=%d\n", err);
  return err;
}

}  // namespace

extern "C" {

// Checks and encoding work on local buffers, and the mount's descriptors are touched only once the
// label has been accepted and converted. A refused label therefore leaves the volume as it was.
KVXUDFSR_CTL_HANDLER(set_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  if (!kvxudfsr_caller_may_modify(pid)) {
    KVX_LOG(kErr, kModFs, "label change refused to a non-root process (pid=%d)\n", pid);
    return EPERM;
  }
  const uint32_t b = rec->NameLen;
  // NameLen names bytes of the 128-byte field; nothing past it is read.
  if (b == 0 || b > kLabelField) {
    KVX_LOG(kErr, kModFs, "invalid NameLen %u\n", b);
    return EINVAL;
  }
  // Bytes become whole UTF-16 units and an odd last byte is dropped: 7 bytes give 3 units. Lengths
  // of 127 and 128 are both cut to 63 units, so the extra element of the array below stays zero
  // and ends the string.
  const uint32_t n = b <= kMaxLabelBytes ? b / 2 : kMaxLabelChars;
  uint16_t units[kMaxLabelChars + 1] = {};
  std::memcpy(units, rec->Name, n * 2);
  const std::string shown = label_text(units, n);
  if (units[0] == '.') {
    KVX_LOG(kErr, kModFs, "invalid string '%s'\n", shown.c_str());
    return EINVAL;
  }
  // The label ends at the first zero unit even when NameLen says more, and only the units counted
  // here are converted. A forbidden character behind that zero is not looked at.
  uint32_t count = 0;
  for (; count < n && units[count] != 0; ++count) {
    if (forbidden_in_label(units[count])) {
      KVX_LOG(kErr, kModFs, "file name '%s' contains '%c'(%0x)\n", shown.c_str(), char(units[count]), units[count]);
      return EINVAL;
    }
  }
  uint8_t dstring[kDstringSize] = {};
  // The last byte of the field is kept out of the converter's reach because it holds the length.
  // The longest label still fits: 63 units of 16 bits are 126 bytes, plus one compression ID byte,
  // 127 in all.
  uint32_t len = kDstringSize - 1;
  int err = kvxudfsr_unicode_utf162udf(units, count, dstring, &len);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "unicode compression err=%d\n", err);
    return err;
  }
  dstring[kDstringSize - 1] = static_cast<uint8_t>(len);
  // The same label lives in three descriptors and they must stay identical. The FSD copy is also
  // what the reading command and the cartridge memory update take the label from.
  std::memcpy(mp->fsd.logvol_id, dstring, kDstringSize);
  std::memcpy(mp->vds.iuvd.logvol_id, dstring, kDstringSize);
  std::memcpy(mp->vds.lvd.logvol_id, dstring, kDstringSize);
  kvxudfsr_set_volume_name(mp, ctx);
  kvxudfsr_update_vol_last_modification_time(mp);
  err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  // The next flush writes the descriptors that carry the label.
  mp->fsd_rewrite_pending = 1;
  return 0;
}

// The cartridge memory is asked first, and the FSD label held in memory serves as the fallback
// when that read fails.
KVXUDFSR_CTL_HANDLER(get_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
  const int err = kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 1, ctx, 0);
  // Clearing the whole record here means that a short label is followed by zeros on both paths,
  // and that no caller data survives in it on an error.
  std::memset(rec, 0, sizeof *rec);
  if (err == 0) {
    const auto* r = reinterpret_cast<const wqd_attribute_data*>(raw.data());
    std::memcpy(rec->Name, r->label, kMaxLabelBytes);
    // The length is found by counting up to the first zero unit, at most 63. A label "HELLO" gives
    // 5 units and a NameLen of 10.
    uint32_t units = 0;
    while (units < kMaxLabelChars && rec->Name[units] != 0) ++units;
    rec->NameLen = static_cast<uint8_t>(units * 2);
    return 0;
  }
  KVX_LOG(kWarn, kModFs, "could not read Logical Volume ID from CM. read from FSD.\n");
  const auto* id = reinterpret_cast<const uint8_t*>(mp->fsd.logvol_id);
  // The length byte can hold up to 255, but only 127 bytes come before it, so it is clamped before
  // it is used as a read length.
  const int bytes = std::min<int>(id[kDstringSize - 1], kDstringSize - 1);
  if (bytes == 0) return err;
  if (id[0] != 8 && id[0] != 16) {
    KVX_LOG(kErr, kModFs, "could not uncompress unicode - invalid compressionID=%d", id[0]);
    return EINVAL;
  }
  std::vector<uint16_t> units;
  try {
    // At most 127 bytes are decoded and the first is the compression ID, so 8-bit text yields no
    // more than 126 characters and 128 units are enough. The allocation is guarded so that its
    // exception becomes ENOMEM instead of leaving a C function.
    units.assign(kDstringSize, 0);
  } catch (...) {
    KVX_LOG(kErr, kModFs, "can't allocate unicode string. len=%d\n", bytes);
    return ENOMEM;
  }
  const int chars = udf_UncompressUnicode(bytes, id, units.data());
  if (chars < 0) {
    KVX_LOG(kErr, kModFs, "could not uncompress unicode - invalid compressionID=%d", id[0]);
    return EINVAL;
  }
  // Characters are turned into bytes and capped: 100 characters would be 200 bytes and are cut to
  // 126, which keeps the terminator and lets the value fit NameLen.
  const uint32_t copy = std::min<uint32_t>(static_cast<uint32_t>(chars) * 2, kMaxLabelBytes);
  std::memcpy(rec->Name, units.data(), copy);
  rec->NameLen = static_cast<uint8_t>(copy);
  return err;
}

static int set_media_protect(kvxudfsr_mount* mp, uint8_t disable, struct vfs_context* ctx, int pid) {
  if (mp == nullptr) return EINVAL;
  if (!kvxudfsr_caller_may_modify(pid)) {
    KVX_LOG(kErr, kModFs, "media write switch refused to a non-root process (pid=%d)\n", pid);
    return EPERM;
  }
  // The drive is switched before the mount's write-protect reason is changed, so a command the
  // drive refuses leaves the mount's own state untouched.
  const int err = drive_command(mp->devvp, WQDIOSETMEDIUMPROTECT, &disable, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "write attribute failed. err = %d\n", err);
    return err;
  }
  if (disable)
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_SETTINGS, 1, ctx);
  else
    kvxudfsr_clear_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_SETTINGS);
  KVX_LOG(kInfo, kModFs, "write protect reson flag:0x%08x\n", kvxudfsr_mntinfo_copy(mp).WriteProtectReasonFlags);
  return 0;
}

KVXUDFSR_CTL_HANDLER(disable_media_write, void) {
  (void)node, (void)rec;
  return set_media_protect(kvxudfsrmp, 1, ctx, pid);
}

KVXUDFSR_CTL_HANDLER(enable_media_write, void) {
  (void)node, (void)rec;
  return set_media_protect(kvxudfsrmp, 0, ctx, pid);
}

// The record pointer must not be null, but its value is not read: the call itself is the request,
// and it sets the field to 0.
KVXUDFSR_CTL_HANDLER(disable_qlicon_setting, uint32_t) {
  (void)node, (void)ctx, (void)pid;
  if (kvxudfsrmp == nullptr || rec == nullptr) return EINVAL;
  kvxudfsrmp->qlicon_setting = 0;
  return 0;
}

KVXUDFSR_CTL_HANDLER(prevent_slaccess_setting, uint32_t) {
  (void)node, (void)ctx, (void)pid;
  if (kvxudfsrmp == nullptr || rec == nullptr) return EINVAL;
  kvxudfsrmp->slaccess_setting = 0;
  return 0;
}

KVXUDFSR_CTL_HANDLER(flush_volume_buffers, uint32_t) {
  (void)node, (void)pid;
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  // The stored error is fetched and cleared in one atomic step, so two callers arriving together
  // cannot both report it. On this path no buffer flush is requested.
  if (kvxudfsr_check_zormuseragent(mp)) return __atomic_exchange_n(&mp->agent_flush_error, 0, __ATOMIC_ACQ_REL);
  const uint32_t flags = *rec;
  KVX_LOG(kDebg, kModFs, "kvxudfsr_zorm_flush_buffers flags=%d\n", flags);
  // The marker covers only the agent call. It has to be down again before flush_after_agent runs,
  // since that function answers EBUSY while it is set.
  mp->buffer_flush_running = 1;
  const int err = kvxudfsr_zorm_flush_buffers(mp, flags);
  mp->buffer_flush_running = 0;
  KVX_LOG(kDebg, kModFs, "kvxudfsr_zorm_flush_buffers ret=%d\n", err);
  int result = err;
  if (err == kConsiderFlush) {
    result = flush_after_agent(mp, flags, ctx);
  } else if (err != 0) {
    KVX_LOG(kErr, kModJexc, "Metadata flush triggered by FSCTL... failed with err=%d\n", err);
  }
  // A timed flush's agent error is answered once, by the first sync that
  // would otherwise have answered success.
  if (result == 0) {
    result = __atomic_exchange_n(&mp->agent_flush_error, 0, __ATOMIC_ACQ_REL);
    if (result != 0) KVX_LOG(kErr, kModJexc, "an earlier timed buffer flush failed with err=%d\n", result);
  }
  return result;
}

}  // extern "C"
