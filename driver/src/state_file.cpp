// The per-drive state file "jexudf_sg<N>.conf": the drive object mirrors its
// state there for the mount program, the user agent and the tools, and
// carries a few values across mounts.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drv_log.h"
#include "jex/platform/file_times.h"
#include "jexconfig_setting.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Mirrors the drive object's members to a key-value file and back, so that other processes and
// later mounts can see them. kKeys and STATE_FIELDS pair each key with its member; get_config
// loads the whole set and set_config writes it, and the setters change a member and then call
// set_config. A few methods touch single keys directly instead. Where both locks are needed,
// m_state_lock is taken before m_conf_lock; the first is recursive and the second is not, so code
// holding m_conf_lock must not call get_config or set_config.
constexpr const char* kUtilityConf = "/etc/qorv/jexudf/jexudf-utility.conf";
// Reasons that may be set without the object losing its writable state. In set_mount_info a bit
// outside this mask clears m_writable, with the all-ones value as the one exception.
constexpr std::uint32_t kReasonsKeptWhileWritable =
    KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS | KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA | KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME |
    KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION | KVXFS_WRITE_PROTECT_TEMPORAL_LOCK;
// "Volume Name=" plus the name must stay within one 255-character line.
constexpr std::size_t kMaxVolumeName = 255 - 12;

// Selects the reader and writer for a key. U32 and U8 go through the pointers of STATE_FIELDS,
// while Str and Bin have their own branches in get_config and set_config.
enum class Kind { U32, U8, Str, Bin };

// The name is the literal key text in the file, which other programs look up as well, so changing
// its spelling changes the file format.
struct Key {
  const char* name;
  Kind kind;
};

// The 27 mirrored keys, in the order they are read and written.
constexpr Key kKeys[] = {
    {"Mount Status", Kind::U32},
    {"Write Protect Reason", Kind::U32},
    {"Access Mode", Kind::U32},
    {"Medium Type", Kind::U8},
    {"Volume Status", Kind::U8},
    {"Information Version", Kind::U8},
    {"Medium Condition", Kind::U32},
    {"Medium Presence", Kind::U32},
    {"Media Status", Kind::U32},
    {"Logging Level", Kind::U8},
    {"Zone Information", Kind::U8},
    {"Current Slot", Kind::U8},
    {"Last Written Slot", Kind::U8},
    {"Unmount", Kind::U8},
    {"Product Serial Number", Kind::Str},
    {"Medium Unique ID", Kind::Bin},
    {"Rollback Slot Number", Kind::U32},
    {"Rollback Metadata FE LSN", Kind::U32},
    {"Rollback FSD LSN", Kind::U32},
    {"Disc Change Threshold", Kind::U32},
    {"Verify On Write", Kind::U32},
    {"RE Reformat", Kind::U32},
    {"Before Access Mode", Kind::U32},
    {"1500H_FAILREAD_OR_CRC", Kind::U8},
    {"Volume Type", Kind::U8},
    {"Max Fs Mata Flg", Kind::U32},
    {"Rec Inhibit", Kind::U32},
};

// Accepts an empty string and exactly max characters, and reads at most one byte beyond that: with
// max 243, a name of 243 passes and one of 244 is refused. Control characters, line breaks among
// them, are refused. Bytes from 0x80 up pass, so UTF-8 names are kept.
bool printable_text(const char* s, std::size_t max) {
  std::size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    if (n >= max) return false;
    const unsigned char c = static_cast<unsigned char>(s[n]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The target changes only on success, so callers can pass a member directly and keep its old value
// when the key cannot be read. A negative result means failure.
int read_u32(FILE* fp, const char* key, std::uint32_t* v) {
  int len = 4;
  unsigned int x = 0;
  const int r = config_get_uint32(fp, key, &len, &x);
  if (r >= 0) *v = x;
  return r;
}

int read_u8(FILE* fp, const char* key, std::uint8_t* v) {
  int len = 1;
  unsigned char x = 0;
  const int r = config_get_uint8(fp, key, &len, &x);
  if (r >= 0) *v = x;
  return r;
}

// The count starts at -1, so a setter that gives up without storing one is still seen as failed.
// Callers take less than 1 as an error.
int write_u32(FILE* fp, const std::string& dev, const char* key, std::uint32_t v) {
  int written = -1;
  config_set_uint32(fp, dev.c_str(), key, v, &written);
  return written;
}

int write_u8(FILE* fp, const std::string& dev, const char* key, std::uint8_t v) {
  int written = -1;
  config_set_uint8(fp, dev.c_str(), key, v, &written);
  return written;
}

// The drive's state file, opened by a caller holding the state lock; null,
// logged with `fail_fmt`, when it cannot be opened.
constexpr const char* kOpenFailedCoded = "sg%d config open failed.[%d]\n";
// Has no place for the error code that open_state_file passes along; printf-style formatting
// ignores the surplus argument.
constexpr const char* kOpenFailed = "sg%d config open failed.\n";
FILE* open_state_file(const std::string& dev, int devnum, const char* fail_fmt) {
  FILE* fp = config_open_sgdev(dev.c_str());
  if (fp == nullptr) DRV_ERR(fail_fmt, devnum, EIO);
  return fp;
}

// A text is kept only from a file that had not been written for a while.
bool settled(const struct stat& st) {
  // Two writes close together can leave the same time stamps, and get_config would then take the
  // changed file for the one it remembers. Requiring both times to be at least this old rules that
  // out for the text that is kept.
  constexpr long long kSettledMs = 100;
  return jex::platform::settled_for(st.st_mtim, kSettledMs) && jex::platform::settled_for(st.st_ctim, kSettledMs);
}

// The whole text of an open state file (empty when it cannot be read).
std::string whole_text(FILE* fp) {
  std::string text;
  // Rewinds first, so the result does not depend on where the stream stood. A read error discards
  // what was gathered, so a partial text is never parsed or remembered; get_config then falls back
  // to the open file.
  if (std::fseek(fp, 0, SEEK_SET) != 0) return text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  return std::ferror(fp) != 0 ? std::string() : text;
}

}  // namespace

// Field of the drive object behind each key.
namespace {
// One pointer is set for a number key, matching its Kind. Both stay null for the serial number and
// the unique ID, which are handled by name of kind, not through this table.
struct Field {
  std::uint32_t* u32 = nullptr;
  std::uint8_t* u8 = nullptr;
};
}  // namespace

// Builds a local table parallel to kKeys, where entry i belongs to key i. A new key needs a line
// in both, at the same position. The assertion compares just the lengths: two swapped entries
// would compile and then store values under the wrong key, or dereference a null pointer if their
// widths differ. The two empty entries are the serial number and the unique ID.
#define STATE_FIELDS(s)                                                                                         \
  Field fields[] = {                                                                                            \
      {&(s).m_mount_info.MountStatus, nullptr},                                                                 \
      {&(s).m_mount_info.WriteProtectReasonFlags, nullptr},                                                     \
      {&(s).m_mount_info.AccessMode, nullptr},                                                                  \
      {nullptr, &(s).m_mount_info.MediumType},                                                                  \
      {nullptr, &(s).m_mount_info.VolumeStatus},                                                                \
      {nullptr, &(s).m_mount_info.InformationVersion},                                                          \
      {&(s).m_medium_condition, nullptr},                                                                       \
      {&(s).m_medium_presence, nullptr},                                                                        \
      {&(s).m_media_status, nullptr},                                                                           \
      {nullptr, &(s).m_logging_level},                                                                          \
      {nullptr, &(s).m_zone_information},                                                                       \
      {nullptr, &(s).m_current_slot},                                                                           \
      {nullptr, &(s).m_last_written_slot},                                                                      \
      {nullptr, &(s).m_unmount},                                                                                \
      {},                                                                                                       \
      {},                                                                                                       \
      {&(s).m_rollback_slot, nullptr},                                                                          \
      {&(s).m_rollback_fe_lsn, nullptr},                                                                        \
      {&(s).m_rollback_fsd_lsn, nullptr},                                                                       \
      {&(s).m_disc_change_threshold, nullptr},                                                                  \
      {&(s).m_verify_on_write, nullptr},                                                                        \
      {&(s).m_re_reformat, nullptr},                                                                            \
      {&(s).m_before_access_mode, nullptr},                                                                     \
      {nullptr, &(s).m_1500h_result},                                                                           \
      {nullptr, &(s).m_volume_type_conf},                                                                       \
      {&(s).m_max_fs_meta_flg, nullptr},                                                                        \
      {&(s).m_rec_inhibit, nullptr},                                                                            \
  };                                                                                                            \
  static_assert(sizeof fields / sizeof fields[0] == sizeof kKeys / sizeof kKeys[0])

// Loads the mirrored keys into the members, overwriting changes that were not yet stored, so a
// setter must call set_config before anything calls this. A failure in the middle returns EIO with
// the keys before it already loaded.
int storage_scsi::get_config() {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  // The file is read at every call so that what other processes wrote is
  // seen; an unchanged file is not read again, its last text is parsed.
  state_text& c = m_state_text;
  struct stat now {};
  // Device and inode catch a file that was replaced under the same name; size and both times catch
  // one rewritten in place. If the stat fails, the file counts as changed.
  const bool known = c.valid && config_stat_sgdev(dev.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                     now.st_dev == c.dev && now.st_ino == c.ino && now.st_size == c.size &&
                     jex::platform::same_time(now.st_mtim, c.mtime) && jex::platform::same_time(now.st_ctim, c.ctime);
  FILE* file = nullptr;
  std::string text;
  if (known) {
    text = c.text;
  } else {
    // Dropped before the read, so a failed open or an unsettled file leaves no old text behind for
    // the next call.
    c.valid = false;
    file = open_state_file(dev, m_session.device_number(), kOpenFailedCoded);
    if (file == nullptr) return EIO;
    // The times before the read: a write during it makes the next call read again.
    struct stat st {};
    const bool have = ::fstat(fileno(file), &st) == 0;
    // Each key is looked up from the top of the file: read the file once and
    // look the keys up in memory, with the same reader.
    text = whole_text(file);
    // Text that is not kept is still parsed now. The next call simply reads the file again.
    if (have && !text.empty() && settled(st)) {
      c.dev = st.st_dev;
      c.ino = st.st_ino;
      c.size = st.st_size;
      c.mtime = st.st_mtim;
      c.ctime = st.st_ctim;
      c.text = text;
      c.valid = true;
    }
  }
  // The stream reads straight from the string's buffer, so text must stay unchanged until
  // close_all. Mode "r" does not write, which makes the const_cast harmless. If no memory stream
  // can be made, the open file is parsed directly; after a cache hit there is no such file and the
  // call ends with EIO.
  FILE* mem = text.empty() ? nullptr : ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  FILE* fp = mem != nullptr ? mem : file;
  if (fp == nullptr) return EIO;
  // The memory stream is a plain stdio stream and gets fclose, while the state file goes back
  // through config_close. Every exit after this point has to call it.
  auto close_all = [&] {
    if (mem != nullptr) std::fclose(mem);
    if (file != nullptr) config_close(file);
  };
  STATE_FIELDS(*this);
  for (std::size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
    const Key& k = kKeys[i];
    int r = 0;
    if (k.kind == Kind::Str) {
      char serial[17] = {};
      int len = sizeof serial;
      // A missing serial number is not an error, since set_config leaves an empty one unwritten.
      // The member then keeps its value. The buffer holds 16 characters and the terminator.
      if (config_get_string(fp, k.name, &len, serial) >= 0) std::memcpy(m_product_serial, serial, sizeof serial);
      continue;
    }
    if (k.kind == Kind::Bin) {
      // Read into a zeroed buffer first: a failed read leaves the member as it was, and a shorter
      // value is padded with zeros instead of keeping the tail of the previous ID.
      std::uint8_t id[32] = {};
      int len = sizeof id;
      r = config_get_binary(fp, k.name, &len, id);
      if (r >= 0) std::memcpy(m_medium_unique_id, id, sizeof id);
    } else if (std::strcmp(k.name, "Volume Type") == 0 &&
               (medium_type() == 0xF1 || medium_type() == 0xF2 || medium_type() == 0xE5)) {
      // For these three medium types the stored value is ignored and 0 is used.
      m_volume_type_conf = 0;
      continue;
    } else if (k.kind == Kind::U32) {
      r = read_u32(fp, k.name, fields[i].u32);
    } else {
      r = read_u8(fp, k.name, fields[i].u8);
    }
    if (r < 0) {
      DRV_ERR("config_get failed. readsize=%d\n", r);
      close_all();
      return EIO;
    }
  }
  close_all();
  return 0;
}

// Writes the mirrored keys from memory, so a value that another process stored since the last
// get_config is replaced. The remembered text is not touched; get_config notices the write by the
// file's size and times. Writing stops at the first failure, with the earlier keys already in the
// file.
int storage_scsi::set_config() {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  DRV_LOG(kLogInfo, "m_devnum[%d]\n", m_session.device_number());
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  FILE* fp = open_state_file(dev, m_session.device_number(), kOpenFailedCoded);
  if (fp == nullptr) return EIO;
  STATE_FIELDS(*this);
  for (std::size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
    const Key& k = kKeys[i];
    // Starts as a success so that a serial number skipped for being empty passes the check below.
    int written = 1;
    switch (k.kind) {
      case Kind::U32: written = write_u32(fp, dev, k.name, *fields[i].u32); break;
      case Kind::U8: written = write_u8(fp, dev, k.name, *fields[i].u8); break;
      case Kind::Str:
        if (m_product_serial[0] != '\0') {
          written = -1;
          config_set_string(fp, dev.c_str(), k.name, m_product_serial, &written);
        }
        break;
      case Kind::Bin:
        // Back to -1, because the initial 1 would hide a setter that stored no count.
        written = -1;
        config_set_binary(fp, dev.c_str(), k.name, m_medium_unique_id, sizeof m_medium_unique_id, &written);
        break;
    }
    if (written < 1) {
      DRV_ERR("config_get failed. writesize=%d\n", written);
      config_close(fp);
      return EIO;
    }
  }
  config_close(fp);
  return 0;
}

// Clears mount status, access mode and medium condition both in memory and in the file, and stores
// the current medium type and unique ID beside them. The other keys stay as the file has them,
// unlike with set_config. The members are changed only once the file is open.
int storage_scsi::init_config() {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  DRV_LOG(kLogInfo, "m_devnum[%d]\n", m_session.device_number());
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  FILE* fp = open_state_file(dev, m_session.device_number(), kOpenFailedCoded);
  if (fp == nullptr) return EIO;
  m_medium_condition = 0;
  m_mount_info.MountStatus = 0;
  m_mount_info.AccessMode = 0;
  int w[5];
  w[0] = write_u32(fp, dev, "Mount Status", 0);
  w[1] = write_u32(fp, dev, "Access Mode", 0);
  w[2] = write_u8(fp, dev, "Medium Type", m_mount_info.MediumType);
  w[3] = write_u32(fp, dev, "Medium Condition", 0);
  w[4] = -1;
  config_set_binary(fp, dev.c_str(), "Medium Unique ID", m_medium_unique_id, sizeof m_medium_unique_id, &w[4]);
  config_close(fp);
  // Checked after all five writes and the close, so one failing key does not keep the others from
  // being reset.
  for (int written : w) {
    if (written < 1) {
      DRV_ERR("config_get failed. writesize=%d\n", written);
      return EIO;
    }
  }
  return 0;
}

// Goes through get_config so that the copy includes what other processes stored. Reasons that are
// set produce a warning in the log but no error.
int storage_scsi::get_mount_info(KVXFS_MOUNT_INFORMATION* info) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (info == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(info));
    return EINVAL;
  }
  get_config();
  *info = m_mount_info;
  if (info->WriteProtectReasonFlags != 0)
    DRV_WARN("mountInfo->WriteProtectReasonFlags is non-zero(0x%08x)\n", info->WriteProtectReasonFlags);
  return 0;
}

// Takes over the caller's record except for the write-protect reasons, which follow their own
// rules once the object is not writable. The outcome is stored at once.
int storage_scsi::set_mount_info(const KVXFS_MOUNT_INFORMATION* info) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (info == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(info));
    return EINVAL;
  }
  const std::uint32_t n = info->WriteProtectReasonFlags;
  const std::uint32_t s = m_mount_info.WriteProtectReasonFlags;
  std::uint32_t reasons;
  // While writable, the new reasons are taken as they come, and a bit outside
  // kReasonsKeptWhileWritable also clears m_writable. From then on the stored reasons stick: if
  // they hold no rollback bit, a later call with 0 leaves them in place. Two cases still replace
  // them, a rollback bit on either side and a finalized bit on write-once media. So a call with 0
  // does clear reasons that include the rollback bit.
  if (m_writable != 0) {
    reasons = n;
    if (n != 0xFFFFFFFFu && (n & ~kReasonsKeptWhileWritable) != 0) m_writable = 0;
  } else if (((n | s) & KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME) != 0) {
    reasons = n;
  } else if ((n & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA) != 0 && m_write_once != 0) {
    reasons = n;
  } else {
    reasons = s;
  }
  // The copy brings the caller's reasons with it, so the decided value has to be put back after
  // it, not before.
  m_mount_info = *info;
  m_mount_info.WriteProtectReasonFlags = reasons;
  return set_config();
}

int storage_scsi::set_read_only_status_to_mount_info(std::uint32_t reasons) {
  KVXFS_MOUNT_INFORMATION info{};
  int res = get_mount_info(&info);
  if (res != 0) {
    DRV_ERR("get_mount_info failed. err=%d\n", res);
    return res;
  }
  // Adds to the stored reasons rather than replacing them. The result still passes the rules of
  // set_mount_info, so with m_writable already 0 the new bits may not be taken over.
  info.WriteProtectReasonFlags |= reasons;
  res = set_mount_info(&info);
  if (res != 0) DRV_ERR("set_mount_info failed. err=%d\n", res);
  return res;
}

int storage_scsi::set_slot_info(const wqd_slot_info* rec) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(rec));
    return EINVAL;
  }
  // Only the low byte is kept, because both members and their keys are 8 bits wide: 0x0103 is
  // stored as 3.
  m_current_slot = static_cast<std::uint8_t>(rec->current_slot & 0xFF);
  m_last_written_slot = static_cast<std::uint8_t>(rec->last_written_slot & 0xFF);
  const int res = set_config();
  if (res != 0) DRV_ERR("set_config failed. err=%d\n", res);
  return res;
}

// Writes its three keys directly, which leaves the rest of the file untouched.
int storage_scsi::set_rollback_point(const wqd_rollback_point* rec) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(rec));
    return EINVAL;
  }
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  FILE* fp = open_state_file(dev, m_session.device_number(), kOpenFailed);
  if (fp == nullptr) return EIO;
  const std::pair<const char*, std::uint32_t> values[] = {{"Rollback Slot Number", rec->slot},
                                                          {"Rollback Metadata FE LSN", rec->metadata_fe_lsn},
                                                          {"Rollback FSD LSN", rec->fsd_lsn}};
  // A failure returns before the members below are set. The file may then hold some of the new
  // values, while memory still has the complete old point.
  for (const auto& [key, value] : values) {
    const int written = write_u32(fp, dev, key, value);
    if (written < 1) {
      DRV_ERR("config_get failed. writesize=%d\n", written);
      config_close(fp);
      return EIO;
    }
  }
  config_close(fp);
  // Kept in memory too: the next full write of the state must not put the
  // old rollback point back.
  m_rollback_slot = rec->slot;
  m_rollback_fe_lsn = rec->metadata_fe_lsn;
  m_rollback_fsd_lsn = rec->fsd_lsn;
  return 0;
}

int storage_scsi::get_rollback_point(wqd_rollback_point* rec) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  FILE* fp = open_state_file(dev, m_session.device_number(), kOpenFailed);
  if (fp == nullptr) return EIO;
  // The values go straight into the caller's record, so after EIO it may be partly filled. The
  // members are updated only when all three reads succeeded.
  std::pair<const char*, std::uint32_t*> values[] = {{"Rollback Slot Number", &rec->slot},
                                                     {"Rollback Metadata FE LSN", &rec->metadata_fe_lsn},
                                                     {"Rollback FSD LSN", &rec->fsd_lsn}};
  for (auto& [key, out] : values) {
    const int r = read_u32(fp, key, out);
    if (r < 0) {
      DRV_ERR("config_get failed. readsize=%d\n", r);
      config_close(fp);
      return EIO;
    }
  }
  config_close(fp);
  // What the file holds (the tools may have written it) is what later full
  // writes keep.
  m_rollback_slot = rec->slot;
  m_rollback_fe_lsn = rec->metadata_fe_lsn;
  m_rollback_fsd_lsn = rec->fsd_lsn;
  return 0;
}

// Stores zeros in the three keys; the keys themselves stay in the file, where get_config needs to
// find them.
int storage_scsi::delete_rollback_point() {
  const wqd_rollback_point zero{};
  return set_rollback_point(&zero);
}

// The volume name has no member and no entry in kKeys, so get_config and set_config pass it by and
// this is its only writer here.
int storage_scsi::set_volume_name(const wqd_volume_name* rec) {
  if (rec == nullptr || rec->name == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(rec));
    return EINVAL;
  }
  const char* name = rec->name;
  // The label comes from the medium: it must stay one line of the file.
  if (!printable_text(name, kMaxVolumeName)) {
    DRV_ERR("Invalid parameter. volume name refused\n");
    return EINVAL;
  }
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  FILE* fp = open_state_file(dev, m_session.device_number(), kOpenFailed);
  if (fp == nullptr) return EIO;
  int written = -1;
  config_set_string(fp, dev.c_str(), "Volume Name", name, &written);
  config_close(fp);
  if (written <= 0) {
    DRV_ERR("config_get failed. writesize=%d\n", written);
    return EIO;
  }
  return 0;
}

int storage_scsi::set_before_access_mode(const std::uint32_t* mode) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (mode == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(mode));
    return EINVAL;
  }
  // The nested set_config locks m_state_lock again, which its recursive type allows. Holding it
  // across both steps keeps another thread's get_config from restoring the old value before the
  // new one is stored.
  m_before_access_mode = *mode;
  const int res = set_config();
  if (res != 0) DRV_ERR("set_config failed. err=%d\n", res);
  return res;
}

int storage_scsi::get_before_access_mode(std::uint32_t* mode) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (mode == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(mode));
    return EINVAL;
  }
  // Reads the file again first, so a mode stored by another process is seen. On failure the
  // caller's variable is left alone.
  const int res = get_config();
  if (res != 0) {
    DRV_ERR("get_config failed. err=%d\n", res);
    return res;
  }
  *mode = m_before_access_mode;
  return 0;
}

int storage_scsi::set_reformat_flg(std::uint32_t flag) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  // Kept in the file as well, from where get_disc_change_threshold picks it up at the next start.
  m_re_reformat = flag;
  const int res = set_config();
  if (res != 0) DRV_ERR("set_config failed. err=%d\n", res);
  return res;
}

// 0xFF in m_volume_type stands for not known yet. The first successful read settles the value, and
// later calls return it without looking at the file, unless the file itself gave 0xFF.
std::uint8_t storage_scsi::get_volume_type_config(bool* failed) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (m_volume_type != 0xFF) return m_volume_type;
  const int res = get_config();
  if (res != 0) {
    DRV_ERR("get_config failed. err=%d\n", res);
    // Only ever set to true, so the caller has to start it at false. The 0xFF returned beside it
    // is not a volume type.
    if (failed != nullptr) *failed = true;
    return m_volume_type;
  }
  DRV_LOG(kLogNoti, "set VolumeType[%02x] from get_config\n", m_volume_type_conf);
  m_volume_type = m_volume_type_conf;
  return m_volume_type;
}

// Reads this one key without loading the others, so unsaved changes in other members survive the
// call.
int storage_scsi::get_config_MediumUniqueID(std::uint8_t* buf, int size) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  DRV_LOG(kLogInfo, "m_devnum[%d]\n", m_session.device_number());
  if (buf == nullptr || size < 0) {
    DRV_ERR("Invalid parameter. pMediumUniqueID=0x%p, bufsize=%d\n", static_cast<void*>(buf), size);
    return EINVAL;
  }
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  FILE* fp = open_state_file(dev, m_session.device_number(), kOpenFailedCoded);
  if (fp == nullptr) return EIO;
  std::uint8_t id[32] = {};
  int len = sizeof id;
  const int count = config_get_binary(fp, "Medium Unique ID", &len, id);
  config_close(fp);
  if (count < 0) {
    DRV_ERR("config_get_binary(Medium Unique ID) failed.\n");
    return EIO;
  }
  // The member is refreshed even when the caller's buffer turns out to be too small.
  std::memcpy(m_medium_unique_id, id, sizeof id);
  // The buffer must be larger than the ID, not just equal: with 32 bytes read, a size of 32 gives
  // ENOMEM and 33 succeeds. Only the bytes read are copied, and the rest of the buffer is left as
  // it was.
  if (count < size) {
    std::memcpy(buf, id, static_cast<std::size_t>(count));
    return 0;
  }
  DRV_ERR("size over MediumUniqueID.[%d]\n", size);
  return ENOMEM;
}

// Loads far more than the threshold: it restores the members that survive from one start to the
// next, after init has cleared them. Each key is read on its own, so one that fails is logged and
// its member keeps the cleared value while the rest still load.
void storage_scsi::get_disc_change_threshold() {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  const std::string dev = sg_name();
  std::lock_guard<std::mutex> g(m_conf_lock);
  FILE* fp = config_open_sgdev(dev.c_str());
  if (fp == nullptr) {
    DRV_LOG(kLogInfo, "sg%d config not exist.\n", m_session.device_number());
    fp = config_create(dev.c_str());
    if (fp == nullptr) {
      DRV_ERR("sg%d config create failed.\n", m_session.device_number());
      return;
    }
    DRV_LOG(kLogInfo, "sg%d config set default.\n", m_session.device_number());
    config_set_default(fp, dev.c_str(), nullptr);
  } else {
    DRV_LOG(kLogInfo, "sg%d config exist.\n", m_session.device_number());
  }
  // Closed and opened again so that a new file and an existing one are read in the same way from
  // here on.
  config_close(fp);
  fp = open_state_file(dev, m_session.device_number(), kOpenFailed);
  if (fp == nullptr) return;
  if (read_u32(fp, "Disc Change Threshold", &m_disc_change_threshold_work) < 0)
    DRV_ERR("config_get_uint32(Disc Change Threshold) failed.\n");
  else
    m_disc_change_threshold = m_disc_change_threshold_work;
  // Held in locals because the old status and reasons are evidence about the previous session, not
  // the current state. A failed read leaves 0, which adds no reasons.
  std::uint32_t prev_status = 0, prev_reasons = 0;
  if (read_u32(fp, "Mount Status", &prev_status) < 0) DRV_ERR("config_get_uint32(MountStatus) failed.\n");
  if (read_u32(fp, "Write Protect Reason", &prev_reasons) < 0)
    DRV_ERR("config_get_uint32(WriteProtectReasonFlags) failed.\n");
  if (prev_status == KVXFS_MOUNT_STATUS_SYSTEM_GUARD) {
    DRV_LOG(kLogNoti, "When the previously MOUNT_STATUS_SYSTEM_GUARD\n");
    // Only a session that ended in this status hands its reasons on, without the ones about the
    // device's condition. After any other status the reasons start out empty.
    m_mount_info.WriteProtectReasonFlags |= prev_reasons & ~KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS;
  }
  if (read_u8(fp, "Information Version", &m_mount_info.InformationVersion) < 0)
    DRV_ERR("config_get_uint8(VolumeTypeAndInformationVersion) failed.\n");
  // Taken from the utility configuration, with 1 when no value is found. The value under this key
  // in the state file is not consulted and is replaced at the next full write.
  m_verify_on_write = getGnrcConfigValue32(kUtilityConf, "Verify On Write", 1);
  if (read_u32(fp, "RE Reformat", &m_re_reformat) < 0) DRV_ERR("config_get_uint32(RE Reformat) failed.\n");
  {
    std::uint8_t id[32] = {};
    int len = sizeof id;
    if (config_get_binary(fp, "Medium Unique ID", &len, id) < 0)
      DRV_ERR("config_get_binary(Medium Unique ID) failed.\n");
    else
      std::memcpy(m_medium_unique_id, id, sizeof id);
  }
  if (read_u32(fp, "Rollback Slot Number", &m_rollback_slot) < 0)
    DRV_ERR("config_get_uint32(Rollback Slot Number) failed.\n");
  if (read_u32(fp, "Rollback Metadata FE LSN", &m_rollback_fe_lsn) < 0)
    DRV_ERR("config_get_uint32(Rollback Metadata FE LSN) failed.\n");
  if (read_u32(fp, "Rollback FSD LSN", &m_rollback_fsd_lsn) < 0)
    DRV_ERR("config_get_uint32(Rollback FSD LSN) failed.\n");
  if (read_u32(fp, "Before Access Mode", &m_before_access_mode) < 0)
    DRV_ERR("config_get_uint32(Before Access Mode) failed.\n");
  // The low byte of this setting lands in the member behind the "Volume Type" key.
  // get_volume_type_config gets to see it after set_config has put it into the file.
  m_volume_type_conf = static_cast<std::uint8_t>(getGnrcConfigValue32(kUtilityConf, "Generate Parity", 0) & 0xFF);
  m_rec_inhibit = getGnrcConfigValue32(kUtilityConf, "Rec Inhibit", 0);
  config_close(fp);
}

int storage_scsi::set_wqd_property(const char* label, const std::uint32_t* value) {
  std::lock_guard<std::recursive_mutex> state_guard(m_state_lock);
  if (label == nullptr || value == nullptr) {
    DRV_ERR("invalid parameter. pLabel=0x%p, data=0x%p\n", static_cast<const void*>(label),
            static_cast<const void*>(value));
    return EINVAL;
  }
  char name[64] = {};
  // Copies at most 63 characters, and the zeroed array supplies the terminator. A longer label is
  // cut and cannot match.
  std::strncpy(name, label, sizeof name - 1);
  // Other labels are accepted with 0 but change nothing.
  if (std::strcmp(name, "Medium Condition") != 0) return 0;
  m_medium_condition = *value;
  // Stored at once: the next state-file read (every write-enable renewal
  // reads the mount information) would otherwise put the old value back.
  const int res = set_config();
  if (res != 0) DRV_ERR("set_config failed. err=%d\n", res);
  return res;
}

int storage_scsi::get_write_fail_cnt(std::uint32_t* count) {
  if (count == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(count));
    return EINVAL;
  }
  *count = m_write_fail_cnt.load();
  return 0;
}

void storage_scsi::set_device_number(const char* name) {
  if (name == nullptr) {
    DRV_ERR("Invalid parameter. devivename=0x%p\n", static_cast<const void*>(name));
    return;
  }
  if (std::strlen(name) < 3) {
    DRV_ERR("Invalid parameter. devivename=%s\n", name);
    return;
  }
  char* end = nullptr;
  errno = 0;
  // The first two characters are skipped without being compared: "sg12" gives 12. The number must
  // run to the end of the name and fit 0 to 65535, so "sg12a", "sg-1" and "sg65536" are refused
  // and the old number stays. errno is cleared beforehand because strtol sets it on overflow but
  // does not reset it.
  const long n = std::strtol(name + 2, &end, 10);
  if (end == name + 2 || *end != '\0' || errno != 0 || n < 0 || n > 0xFFFF) {
    DRV_ERR("Invalid parameter. devivename=%s\n", name);
    return;
  }
  m_session.set_device_number(static_cast<int>(n));
  DRV_TRACE(kLogInfo, "m_devnum=%d", m_session.device_number());
}

int storage_scsi::get_device_number() {
  DRV_LOG(kLogDebg, "m_devnum=%d", m_session.device_number());
  return m_session.device_number();
}

void storage_scsi::set_device_name(const char* path) {
  if (path == nullptr) {
    DRV_ERR("Invalid parameter. devmedia=0x%p\n", static_cast<const void*>(path));
    return;
  }
  if (std::strlen(path) <= 5) {
    DRV_ERR("parameter. devmedia=%s\n", path);
    return;
  }
  // Skips five characters, the length of "/dev/", without comparing them: "/dev/sr0" gives "sr0".
  // The length check above ensures that something is left.
  const char* name = path + 5;
  // The name becomes part of a /sys path: one plain component only.
  const bool plain = std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
                     std::strcmp(name, "..") != 0 && printable_text(name, 64);
  if (!plain) {
    DRV_ERR("parameter. devmedia=%s\n", path);
    return;
  }
  // Reached only with an accepted name, so a refused one leaves the previous name in use.
  // transfer_units reads this member, so it has to be set before init for the host's limit to
  // count.
  std::memset(m_device_name, 0, sizeof m_device_name);
  std::strncpy(m_device_name, name, 64);
  DRV_LOG(kLogInfo, "m_devnum=%s", m_device_name);
}

bool storage_scsi::get_device_name(char* out64) {
  if (out64 == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(out64));
    return false;
  }
  // Copies 64 bytes whatever the length of the name, so the caller's buffer must hold that many.
  std::memcpy(out64, m_device_name, 64);
  return true;
}

int storage_scsi::setDeviceNameForFsCacheAgent(const char* name, std::uint32_t length) {
  // Does nothing but log. The precision limits the output to length characters, so the name needs
  // no terminator; a null name is logged as empty text.
  WriteLogA(kLogInfo, kModuleDrv, kCommentTrace, __PRETTY_FUNCTION__, __LINE__, log_thread_id(),
            "device name for cache agent: %.*s", static_cast<int>(name != nullptr ? length : 0),
            name != nullptr ? name : "");
  return 0;
}

int storage_scsi::notify_unmount(const std::uint32_t* value) {
  if (value == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(value));
    return EINVAL;
  }
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  // The member and its key are one byte wide, so just the low byte counts: 0x101 is taken as 1.
  m_unmount = static_cast<std::uint8_t>(*value & 0xFF);
  // The value 1 makes the object writable again, so the next set_mount_info takes new reasons as
  // they come instead of holding on to the stored ones. Other values leave m_writable alone.
  if (m_writable == 0 && m_unmount == 1) m_writable = 1;
  // Stored at once: every renewal re-reads the state file, and a value kept
  // only in memory would be lost before the final cache flush looks at it.
  set_config();
  return 0;
}
