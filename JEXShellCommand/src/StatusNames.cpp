// Named drive and volume states, and the small classifiers the console
// commands share.
#include <map>

#include "JEXShell.h"

namespace {

// Several families of codes share this one table, so the same number appears under different
// names: 0 is WR_EMPTY, KVXFS_MOUNT_STATUS_NO_ERROR and others. It can only be searched from name
// to code. Codes with the top bit set are stored as negative int32_t values and have to be cast
// back before an unsigned comparison.
const std::map<std::string, int32_t>& statusTable() {
  static const std::map<std::string, int32_t> table = {
      {"WR_EMPTY", 0},
      {"WR_FEW", 1},
      {"WR_FULL", 2},
      {"KVXFS_MOUNT_STATUS_NO_ERROR", 0},
      {"KVXFS_MOUNT_STATUS_DRIVER_ERROR", static_cast<int32_t>(0x80000001)},
      {"KVXFS_MOUNT_STATUS_DEVICE_ERROR", static_cast<int32_t>(0x80000002)},
      {"KVXFS_MOUNT_STATUS_SYSTEM_GUARD", static_cast<int32_t>(0x80000003)},
      {"KVXFS_MOUNT_STATUS_BLANK_MEDIA", static_cast<int32_t>(0x80000010)},
      {"KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA", static_cast<int32_t>(0x80000020)},
      {"KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA", static_cast<int32_t>(0x80000030)},
      {"KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME", static_cast<int32_t>(0x80000100)},
      {"KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME", static_cast<int32_t>(0x80000200)},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION", static_cast<int32_t>(0x80000300)},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE", static_cast<int32_t>(0x80000400)},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME", static_cast<int32_t>(0x80000500)},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE", static_cast<int32_t>(0x80000600)},
      {"KVXFS_MOUNT_STATUS_UNSUPPORTED_FILES", static_cast<int32_t>(0x80010000)},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE_VERSION", static_cast<int32_t>(0x80020000)},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE", static_cast<int32_t>(0x80030000)},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_FILES", static_cast<int32_t>(0x80040000)},
      {"KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS", 0x00000001},
      {"KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE", 0x00000002},
      {"KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS", 0x00000100},
      {"KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA", 0x00000200},
      {"KVXFS_WRITE_PROTECT_MEDIA_SETTINGS", 0x00000400},
      {"KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA", 0x00000800},
      {"KVXFS_WRITE_PROTECT_FINALIZED_MEDIA", 0x00001000},
      {"KVXFS_WRITE_PROTECT_CM_SETTINGS", 0x00002000},
      {"KVXFS_WRITE_PROTECT_CM_CONDITIONS", 0x00004000},
      {"KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME", 0x00020000},
      {"KVXFS_WRITE_PROTECT_USER_SETTINGS", 0x00040000},
      {"KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION", 0x00080000},
      {"KVXFS_WRITE_PROTECT_TEMPORAL_LOCK", 0x00100000},
      {"DEFAULT_VOL_TYPE_PARITY_ON", 0},
      {"DEFAULT_VOL_TYPE_PARITY_OFF", 1},
      {"KVXFS_MEDIUM_TYPE_KW_SL_RE", 83},
      {"KVXFS_MEDIUM_TYPE_KW_QL_R", 210},
      {"KVXFS_MEDIUM_TYPE_BD_SL_R", 225},
      {"KVXFS_MEDIUM_TYPE_BD_SL_RE", 226},
      {"KVXFS_MEDIUM_TYPE_BD_DL_R", 227},
      {"KVXFS_MEDIUM_TYPE_BD_DL_RE", 228},
      {"KVXFS_MEDIUM_TYPE_BD_TL_R", 229},
      {"KVXFS_MEDIUM_TYPE_BD_TL_RE", 230},
      {"KVXFS_MEDIUM_TYPE_BD_QL_R", 231},
      {"KVXFS_MEDIUM_TYPE_AD_TL_R", 241},
      {"KVXFS_MEDIUM_TYPE_AD2_TL_R", 242},
      {"MEDIA_CHECK_RESULT_OK", 0},
      {"MEDIA_CHECK_RESULT_MIGRATE_ASAP", 1},
      {"MEDIA_CHECK_RESULT_MIGRATE_IMMEDIATELY", 2},
  };
  return table;
}

}  // namespace

// An unknown name gives 0, which is also a real code for several names, so the caller cannot tell
// the two apart. In getMountDetailString a mistyped status name would match status 0, and a
// mistyped flag name would never match.
int32_t JEXShell::getStatusCode(const std::string& name) {
  const auto& table = statusTable();
  const auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// Builds up to two lines: the text for the mount status, then the text for one write-protect
// reason. The result is empty when the path or the status is missing.
std::string JEXShell::getMountDetailString(const boost::optional<std::string>& mountPath,
                                           const boost::optional<uint32_t>& mountStatus,
                                           const boost::optional<uint32_t>& writeProtectReasonFlags,
                                           const boost::optional<uint64_t>& freeSpace) {
  if (!mountPath || !mountStatus) return std::string();
  // Turns the signed table value back into its bit pattern, so 0x80000010 compares equal to the
  // status and flag masks work.
  const auto code = [this](const char* name) { return static_cast<uint32_t>(getStatusCode(name)); };
  const uint32_t status = *mountStatus;
  // No error together with an empty path means there is no mount to describe. An error status with
  // an empty path still gets its text.
  if (status == code("KVXFS_MOUNT_STATUS_NO_ERROR") && mountPath->empty()) return std::string();

  static const std::pair<const char*, const char*> kStatusKeys[] = {
      {"KVXFS_MOUNT_STATUS_NO_ERROR", "mount-status-detail-noError"},
      {"KVXFS_MOUNT_STATUS_DRIVER_ERROR", "mount-status-detail-driver-error"},
      {"KVXFS_MOUNT_STATUS_DEVICE_ERROR", "mount-status-detail-drive-error"},
      {"KVXFS_MOUNT_STATUS_SYSTEM_GUARD", "mount-status-detail-system-guard"},
      {"KVXFS_MOUNT_STATUS_BLANK_MEDIA", "mount-status-detail-unformat"},
      {"KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA", "mount-status-detail-media-unsupport"},
      {"KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA", "mount-status-detail-media-error"},
      {"KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME", "mount-status-detail-volume-unsupport"},
      {"KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME", "mount-status-detail-volume-error"},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION", "mount-status-detail-volume-inconsistency"},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE", "mount-status-detail-volume-inconsistency"},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE", "mount-status-detail-volume-inconsistency"},
      {"KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME", "mount-status-detail-volume-inconsistency-unrecoverable"},
  };
  std::string first;
  // The whole status is compared, never single bits: 0x80000300 contains the bits of both
  // 0x80000100 and 0x80000200. A status not listed here, such as 0x80010000, leaves the first line
  // empty.
  for (const auto& [name, key] : kStatusKeys) {
    if (status == code(name)) {
      first = getEnMessage(key);
      break;
    }
  }

  std::string second;
  if (writeProtectReasonFlags) {
    const uint32_t flags = *writeProtectReasonFlags;
    // The order is the priority, since the loop stops at its first hit. Flags 0x00004400 hold both
    // KVXFS_WRITE_PROTECT_CM_CONDITIONS and KVXFS_WRITE_PROTECT_MEDIA_SETTINGS, and only the
    // broken cartridge memory is reported. Moving a row changes which reason the user sees. A null
    // key marks the row whose text depends on the free space.
    static const std::pair<const char*, const char*> kBitKeys[] = {
        {"KVXFS_WRITE_PROTECT_CM_CONDITIONS", "writeOperation-detail-cartridgeMemory-broken"},
        {"KVXFS_WRITE_PROTECT_MEDIA_SETTINGS", "writeOperation-detail-cartridgeSetting-protect"},
        {"KVXFS_WRITE_PROTECT_CM_SETTINGS", "writeOperation-detail-cartridgeMemory-protect"},
        {"KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE", "writeOperation-detail-drive-unsupported"},
        {"KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS", "writeOperation-detail-drive-error"},
        {"KVXFS_WRITE_PROTECT_FINALIZED_MEDIA", "writeOperation-detail-finalize-completed"},
        {"KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA", "writeOperation-detail-media-unsupported"},
        {"KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS", "writeOperation-detail-media-defect"},
        {"KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME", "writeOperation-detail-rollback"},
        {"KVXFS_WRITE_PROTECT_USER_SETTINGS", "writeOperation-detail-userSetting"},
        {"KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA", nullptr},
        {"KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION", "writeOperation-detail-driver-restrict"},
        {"KVXFS_WRITE_PROTECT_TEMPORAL_LOCK", "writeOperation-detail-driver-restrict-temporary"},
    };
    for (const auto& [name, key] : kBitKeys) {
      if ((flags & code(name)) == 0) continue;
      if (key == nullptr) {
        // Only a free space known to be 0 selects the "insufficient" text; an unknown free space
        // falls to the other one.
        second = getEnMessage(freeSpace && *freeSpace == 0 ? "writeOperation-detail-media-insufficient"
                                                           : "writeOperation-detail-media-worm-out");
      } else {
        second = getEnMessage(key);
      }
      break;
    }
  }
  // The newline goes in only between two texts, so a single one comes back without a stray line
  // break.
  if (!first.empty() && !second.empty()) return first + "\n" + second;
  return first + second;
}

// The comparison is exact and case-sensitive: a trailing space or a longer model name is not
// recognised, and a missing product id counts as no.
bool JEXShell::isJEX(const boost::optional<std::string>& productId) {
  if (!productId) return false;
  static const char* const kModels[] = {"QRS-K61U",  "QRS-K62U",  "QRS-K62F",  "QRS-K740U",
                                        "QRS-K740F", "QRS-K850U", "QRS-K850F", "QLX-K960F"};
  for (const char* m : kModels)
    if (*productId == m) return true;
  return false;
}

// The answer has three states: true for the rewritable codes, false for the other listed ones, and
// none when the type is missing or not listed. Callers must check for none before reading the
// value. The numbers repeat the KVXFS_MEDIUM_TYPE entries of statusTable, so a new medium type has
// to be added in both places.
boost::optional<bool> JEXShell::isREMedium(const boost::optional<uint8_t>& mediumType) {
  if (!mediumType) return boost::none;
  switch (*mediumType) {
    case 83:
    case 226:
    case 228:
    case 230: return true;
    case 210:
    case 225:
    case 227:
    case 229:
    case 231:
    case 241:
    case 242: return false;
    default: return boost::none;
  }
}

// Puts a dot after the first character, so "1234" becomes "1.234". Revisions of three characters
// or fewer, the empty one included, come back unchanged.
std::string JEXShell::transformFWVersion(const std::string& revision) {
  if (revision.size() <= 3) return revision;
  return revision.substr(0, 1) + "." + revision.substr(1);
}
