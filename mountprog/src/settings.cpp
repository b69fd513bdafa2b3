// The settings read before mounting and the read-only decision.
#include "settings.h"

#include <mntent.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jexkern/kern_vfs.h>

#include "jexconfig_setting.h"
#include "kvxfs_mount_info.h"
#include "kvxudfsr/mount.h"
#include "mount_log.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

using namespace jexmount;

namespace {

// Reads the settings that shape a mount, settles whether it is read-only and puts the reasons into
// words. Before FUSE mounts, four state words give the decision, the FUSE option string and the
// first reasons. After the core's mount, read_only_notice starts from g_read_only_reasons and
// g_fuse_read_only, adds what the core and the driver report, and tells whether the kernel's mount
// must still be changed, which the remount functions do. A failed mount is explained by
// mount_refusal_reason from the same status texts and driver note.
int getConfigValue32(const char* key) {
  char name[32];
  // The generic device number picks the drive's own config file: number 3 gives "sg3".
  std::snprintf(name, sizeof name, "sg%d", get_sg_num());
  if (!sgconf_lock(true)) {
    MLOG(kErr, "config file mutex lock error.");
    return -1;
  }
  // Stays -1 when the open or the read fails. A stored value above 0x7FFFFFFF also comes out
  // negative, and read_settings treats both as not set.
  int result = -1;
  FILE* f = config_open_sgdev(name);
  if (f == nullptr) {
    MLOG(kErr, "%s config open failed.", name);
  } else {
    int size = 4;
    unsigned value = 0;
    int got = config_get_uint32(f, key, &size, &value);
    if (got < 1) MLOG(kErr, "getConfigValue failed.readsize=%d", got);
    else result = static_cast<int>(value);
    config_close(f);
  }
  // Failed opens and reads come through here too, so the lock is given back on those paths. If the
  // unlock fails, a value already read is dropped.
  if (!sgconf_lock(false)) {
    MLOG(kErr, "config file mutex unlock error.");
    return -1;
  }
  return result;
}

}  // namespace

// The fields set here are overwritten whatever they held, so a command-line value for one of them
// lasts only if it is parsed after this call.
void read_settings(FuseMountOptions& o, int& recInhibit) {
  ConfigInitial(nullptr);
  ConfigLock();
  o.dsc_chng_wtch_smpls = getConfigLong("Disc Change Watch Samples", 10);
  o.dsc_chng_wtch_smpls_G2later = getConfigLong("Disc Change Watch Samples G2Later", 10);
  o.dsc_chng_wtch_steps = getConfigLong("Disc Change Watch Steps", 10);
  o.dsc_chng_wtch_steps_G2later = getConfigLong("Disc Change Watch Steps G2Later", 6);
  o.dsc_chng_wtch_ival_sec = getConfigLong("Disc Change Watch Interval Seconds", 3600);
  o.clean_vol_inval_sec = getConfigLong("Clean Volume Interval Seconds", 5);
  // Zero or less is replaced for the two time settings. The watch settings above are passed on
  // unchecked, and for a zero there build_mount_args leaves the core's own default in place.
  if (o.clean_vol_inval_sec <= 0) o.clean_vol_inval_sec = 5;
  o.kvxport_to_sec = getConfigLong("Kvxport TO Sec", 180);
  if (o.kvxport_to_sec <= 0) o.kvxport_to_sec = 180;
  // Released before getConfigValue32 takes the per-drive config lock, so this function does not
  // hold the two together.
  ConfigUnlock();
  o.max_fs_meta_flg = getConfigValue32("Max Fs Mata Flg");
  // A negative value means the read failed or the number was too large. Zero is kept, and
  // build_mount_args then leaves the core's default.
  if (o.max_fs_meta_flg < 0) o.max_fs_meta_flg = 1000;
  recInhibit = static_cast<int>(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Rec Inhibit", 0));
  o.autoVerify = static_cast<int>(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Verify On Write", 1));
}

bool mount_read_only(int finalized, int writeProtected, int recInhibit, int writeUnsupported) {
  return finalized == 1 || writeProtected == 1 || recInhibit == 1 || writeUnsupported == 1;
}


// The text carries its own "-o", so it can be passed to FUSE as a single argument. Only the
// read-only form has noatime, and only the writable one has big_writes.
std::string mount_mode_option(bool read_only) {
  char buf[256];
  if (read_only)
    std::snprintf(buf, sizeof buf, "-oro,noatime,noexec,allow_other,blkdev,blksize=%d", 2048);
  else
    std::snprintf(buf, sizeof buf, "-onoexec,allow_other,big_writes,blkdev,blksize=%d", 2048);
  return buf;
}

std::vector<std::string> g_read_only_reasons;
bool g_fuse_read_only = false;

namespace {

// Keeps the order of first arrival. The texts known before the mount and those of the core's flags
// partly match word for word, such as "the volume is finalized", and such a reason must appear
// once in the notice.
void add_reason(std::vector<std::string>& to, const std::string& reason) {
  if (std::find(to.begin(), to.end(), reason) == to.end()) to.push_back(reason);
}

// The options of the last mount at `mount_point`, from the process's mount
// table (reading it asks nothing of the mount; getmntent undoes the table's
// escapes).
std::string mount_options_at(const std::string& mount_point) {
  // The path is compared as plain text, so it must be the resolved one. An unreadable table and a
  // mount not found both give "", which remount_read_only_errno handles alike.
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (f == nullptr) return "";
  std::string found;
  struct mntent entry;
  char buf[8192];
  while (getmntent_r(f, &entry, buf, sizeof buf) != nullptr)
    if (mount_point == entry.mnt_dir) found = entry.mnt_opts;
  endmntent(f);
  return found;
}

}  // namespace

// Tests the same four words for the same value 1 as mount_read_only; a change to one needs the
// other changed, or a read-only mount would lack its reason.
std::vector<std::string> premount_read_only_reasons(int finalized, int writeProtected, int recInhibit,
                                                    int writeUnsupported) {
  std::vector<std::string> r;
  if (finalized == 1) add_reason(r, "the volume is finalized");
  if (writeProtected == 1) add_reason(r, "the cartridge is write-protected");
  if (writeUnsupported == 1) add_reason(r, "the drive cannot record this medium");
  if (recInhibit == 1) add_reason(r, "recording is inhibited by the \"Rec Inhibit\" setting");
  return r;
}

std::vector<std::string> write_protect_reason_texts(uint32_t flags) {
  static const struct {
    uint32_t flag;
    const char* text;
  } kTexts[] = {
      {KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, "the drive's condition does not allow recording"},
      {KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE, "the drive cannot record"},
      {KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS, "the medium's condition does not allow recording"},
      {KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, "the drive cannot record this medium"},
      {KVXFS_WRITE_PROTECT_MEDIA_SETTINGS, "the medium is set not to be recorded"},
      {KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, "the medium is worn out"},
      {KVXFS_WRITE_PROTECT_FINALIZED_MEDIA, "the volume is finalized"},
      {KVXFS_WRITE_PROTECT_CM_SETTINGS, "the cartridge is write-protected"},
      {KVXFS_WRITE_PROTECT_CM_CONDITIONS, "the cartridge memory cannot be used"},
      {KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME, "the volume is rolled back"},
      {KVXFS_WRITE_PROTECT_USER_SETTINGS, "recording is inhibited by the user's settings"},
      {KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, "the driver restricts the volume"},
      {KVXFS_WRITE_PROTECT_TEMPORAL_LOCK, "the volume is locked for the moment"},
  };
  std::vector<std::string> r;
  // All bits are set in this value, so without the early return every text of the table would be
  // listed.
  if (flags == 0xFFFFFFFFu) return r;  // not known
  // Several flags give several texts, in table order; a bit without a row adds nothing.
  for (const auto& t : kTexts)
    if (flags & t.flag) add_reason(r, t.text);
  return r;
}

// The status is compared as a whole value, not as bits. Callers must check for the empty text,
// which stands for a status without words.
std::string mount_status_text(uint32_t status) {
  switch (status) {
    case KVXFS_MOUNT_STATUS_DRIVER_ERROR: return "the driver failed on the medium";
    case KVXFS_MOUNT_STATUS_DEVICE_ERROR: return "the drive failed";
    case KVXFS_MOUNT_STATUS_SYSTEM_GUARD: return "the drive's system guard holds the cartridge";
    case KVXFS_MOUNT_STATUS_BLANK_MEDIA: return "the medium is not formatted";
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA: return "the medium is not supported";
    case KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA: return "the medium cannot be read";
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME: return "the volume's format is not supported";
    case KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME: return "the disc holds no volume this system knows";
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION:
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE:
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME:
      return "some inconsistency was found in the volume (its damaged structures are named in the log)";
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE:
      return "some inconsistency was found in the volume's parity";
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_FILES: return "some files are in a format that is not supported";
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE_VERSION:
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE:
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES:
      return "some inconsistency was found in files of the volume";
    default: return "";
  }
}

std::string driver_mount_note() {
  char text[256] = {};
  if (get_mount_note(text, sizeof text) == 0) return "";
  return text;
}

std::string mount_refusal_reason(int err) {
  std::vector<std::string> why;
  // Fetched before the status is judged, because a note overrules a blank-medium status: the
  // answer then holds the note and not "the medium is not formatted".
  const std::string note = driver_mount_note();
  KVXFS_MOUNT_INFORMATION info{};
  // A disc the driver found data on is not blank, whatever its start shows.
  if (VNOP_IOCTL(nullptr, WQDIOGETMOUNTINFO, &info, 0, nullptr) == 0 &&
      !(info.MountStatus == KVXFS_MOUNT_STATUS_BLANK_MEDIA && !note.empty()))
    if (const std::string t = mount_status_text(info.MountStatus); !t.empty()) add_reason(why, t);
  if (!note.empty()) add_reason(why, note);
  // The error's own words appear only when nothing better is known. Otherwise just its number is
  // added: error 5 on a blank medium without a note ends in "the medium is not formatted (error
  // 5)."
  if (why.empty()) return std::string("The volume could not be mounted: ") + std::strerror(err) + " (" +
                          std::to_string(err) + ").";
  std::string text;
  for (const std::string& t : why) text += (text.empty() ? "" : "; ") + t;
  MLOG(kErr, "mount refused: %s", text.c_str());
  return "The volume could not be mounted: " + text + " (error " + std::to_string(err) + ").";
}

std::string read_only_notice(struct mount* host_mount, bool& remount) {
  // A copy, so the reasons added below do not pile up in the global list.
  std::vector<std::string> reasons = g_read_only_reasons;
  bool read_only = g_fuse_read_only;
  const auto* mp = host_mount != nullptr ? static_cast<const kvxudfsr_mount*>(vfs_fsprivate(host_mount)) : nullptr;
  if (host_mount != nullptr && (vfs_flags(host_mount) & MNT_RDONLY) != 0) read_only = true;
  if (mp != nullptr) {
    // The core ends a mount with write-protect reasons as a read-only one
    // (its operation log says so) and refuses changes from then on.
    const uint32_t flags = __atomic_load_n(&mp->mount_info.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
    // A flag word of zero means no reason and all ones means not known; neither makes the volume
    // read-only by itself.
    if (mp->read_only != 0 || (flags != 0 && flags != 0xFFFFFFFFu)) read_only = true;
    // The status, note and flags are put into words only for a read-only volume, so a remark on a
    // writable one raises no notice.
    if (read_only) {
      const uint32_t status = __atomic_load_n(&mp->mount_info.MountStatus, __ATOMIC_ACQUIRE);
      if (const std::string t = mount_status_text(status); !t.empty()) add_reason(reasons, t);
      if (const std::string note = driver_mount_note(); !note.empty()) add_reason(reasons, note);
      for (const std::string& t : write_protect_reason_texts(flags)) add_reason(reasons, t);
    }
  }
  // Set before the early return, so the caller gets a defined value for a writable volume too. It
  // is true only when the volume is read-only and FUSE was not asked for that.
  remount = read_only && !g_fuse_read_only;
  if (!read_only) return "";
  // The host mount's flag alone can make the volume read-only without giving a reason; the notice
  // still needs one.
  if (reasons.empty()) reasons.push_back("the volume cannot be recorded");
  std::string why;
  for (const std::string& t : reasons) why += (why.empty() ? "" : "; ") + t;
  MLOG(kNoti, "read only mount: %s", why.c_str());
  return std::string(g_progname) + ": " + (g_mount_options.mount_point ? g_mount_options.mount_point : "the volume") +
         " is mounted read-only: " + why + ".\n";
}

// ReadOnlyFollower calls this about twice a second while the kernel refuses, and does its own
// reporting; a log line here would repeat each time.
int remount_read_only_errno(const char* mount_point) {
  int err = EINVAL;
  if (mount_point != nullptr) {
    // The commas at both ends let the searches below match whole options, also the first and the
    // last: "rw,nodev" becomes ",rw,nodev," and ",nodev," is found.
    std::string opts = "," + mount_options_at(mount_point) + ",";
    // Not found: never lose a restriction on the way.
    if (opts == ",,") opts = ",nosuid,nodev,noexec,";
    // A remount sets the mount's flags anew instead of adding to them, so nosuid, nodev and noexec
    // must be named again or they would be lost.
    unsigned long flags = MS_REMOUNT | MS_RDONLY | MS_NOATIME;
    if (opts.find(",nosuid,") != std::string::npos) flags |= MS_NOSUID;
    if (opts.find(",nodev,") != std::string::npos) flags |= MS_NODEV;
    if (opts.find(",noexec,") != std::string::npos) flags |= MS_NOEXEC;
    err = mount(nullptr, mount_point, nullptr, flags, nullptr) == 0 ? 0 : errno;
  }
  return err;
}

// The text ends with a line break like the notice, so finish_mount can append it directly.
std::string remount_read_only(const char* mount_point) {
  const int err = remount_read_only_errno(mount_point);
  if (err == 0) return "";
  MLOG(kErr, "remount read only failed. err=%d", err);
  return std::string(g_progname) + ": the mount could not be marked read-only: " + std::strerror(err) + ".\n";
}
