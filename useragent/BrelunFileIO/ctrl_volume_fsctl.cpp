// fsctl: the agent's control commands through the mount program, and the
// command names its log shows.
#include <jexlogger.h>
#include <jexmount/fuse_calls.h>

#include <cerrno>

#include "ctrl_volume.h"
#include "ua_log.h"

namespace {

// Sends control commands to the mount program inside this process and logs each one by name. A
// request passes from fsctl through log_DefinedValueOfRequestNo, which looks up its name in a
// constant table, and then to fuse_ioctl_inner, whose returned error becomes the usual -1 with
// errno. The table serves the log alone: a code it lacks is still sent, shown as "Unknown".
// Nothing here keeps state between calls.
struct RequestName {
  uint32_t code;
  const char* name;
};

// The names the log knows (codes as sent, size field included).
constexpr RequestName kRequestNames[] = {
    {0x00007000, "KVXFSCTL_ENTER_PRIVILEGED_MODE"},
    {0x00007001, "KVXFSCTL_EXIT_PRIVILEGED_MODE"},
    {0x00007007, "KVXFSCTL_REGISTER_PRIVILEGED_PROCESS"},
    {0x00007030, "KVXFSCTL_SYNC_DRIVE_CACHE"},
    {0x00007042, "KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE"},
    {0x00007043, "KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE"},
    {0x00007044, "KVXFSCTL_CREATE_NEW_TRACK"},
    {0x0000704A, "KVXFSCTL_DUMMY_CLOSE"},
    {0x0000704E, "KVXFSCTL_DISABLE_MEDIA_WRITE"},
    {0x0000704F, "KVXFSCTL_ENABLE_MEDIA_WRITE"},
    {0x00007053, "KVXFSCTL_COMMIT_NEW_TRACK"},
    {0x000077B1, "KVXFSCTL_ALLOW_MEDIAIDX_SHARE"},
    {0x40047003, "KVXFSCTL_EXIT_EXCLUSIVE_ALLOCATION_MODE"},
    {0x4004700E, "KVXFSCTL_MARK_VOLUME_DIRTY"},
    {0x40047012, "KVXFSCTL_SET_VOLUME_FS_VERSION"},
    {0x40047086, "KVXFSCTL_SET_FILE_CONTROL_OPTION"},
    {0x400470A0, "KVXFSCTL_INVALIDATE_CACHE"},
    {0x400470A1, "KVXFSCTL_SET_FILE_VISIBILITY"},
    {0x40087008, "KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION"},
    {0x40087009, "KVXFSCTL_RESERVE_FILE_CREATION"},
    {0x40087037, "KVXFSCTL_CLEAR_RECOVERY_REQUIRED_FILE"},
    {0x400C7032, "KVXFSCTL_VERIFY_RANGE"},
    {0x400C7033, "KVXFSCTL_RESERVE_WRITE_RANGE"},
    {0x400C7080, "KVXFSCTL_CUSTOMIZE_FILE_SETTING"},
    {0x40107084, "KVXFSCTL_REPLACE_FILE_ALLOCATION"},
    {0x40107085, "KVXFSCTL_REALLOCATE_FILE_RANGE"},
    {0x41087047, "KVXFSCTL_SETUP_PARITY"},
    {0x410C7083, "KVXFSCTL_ADD_FILE_ALLOCATION"},
    {0x42147035, "KVXFSCTL_WRITE_ATTRIBUTE"},
    {0x504270B0, "KVXFSCTL_MOVE_DIRECTORY"},
    {0x80047002, "KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE"},
    {0x80047011, "KVXFSCTL_GET_VOLUME_FS_VERSION"},
    {0x80047040, "KVXFSCTL_GET_DEFECT_REPORT_COUNTER"},
    {0x8008704C, "KVXFSCTL_GET_UNIQUE_ID"},
    {0x8008704D, "KVXFSCTL_GET_VOLUME_BACKTRACK_INFORMATION"},
    {0x800C7081, "KVXFSCTL_QUERY_CUSTOM_FILE_SETTING"},
    {0x80107014, "KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION"},
    {0x80147054, "KVXFSCTL_GET_DISC_USAGE_INFORMATION"},
    {0x80207051, "KVXFSCTL_GET_WRITE_POLICY_INFORMATION"},
    {0x802C7050, "KVXFSCTL_GET_VOLUME_IDENTITY_INFORMATION"},
    {0x804C7013, "KVXFSCTL_GET_DEVICE_INFORMATION"},
    {0x8080704B, "KVXFSCTL_GET_VOLUME_SET_IDENTIFIER"},
    {0x81107048, "KVXFSCTL_GET_ALT_STREAM_INFO"},
    {0x82107046, "KVXFSCTL_GET_VIRTUALFILE_INFO"},
    {0xC0007073, "KVXFSCTL_GET_PARITY_DATA_BASE"},
    {0xC0087010, "KVXFSCTL_GET_FILE_COUNT"},
    {0xC00C7045, "KVXFSCTL_GET_REAL_WQDFILENAME"},
    {0xC00C7052, "KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING"},
    {0xC0107016, "KVXFSCTL_GET_VOLUME_TRACK_INFORMATION"},
    {0xC0107041, "KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION"},
    {0xC1087049, "KVXFSCTL_DUMMY_CREATE"},
    {0xC10C7082, "KVXFSCTL_GET_FILE_ALLOCATION"},
    {0xC11C7036, "KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION"},
    {0xC2147034, "KVXFSCTL_READ_ATTRIBUTE"},
    {0xC2187072, "KVXFSCTL_GET_PARITY_ALLOCATION"},
};
// Ties the table to its expected length, so adding or dropping a row stops the build until the 55
// here is changed too.
static_assert(sizeof kRequestNames / sizeof kRequestNames[0] == 55, "the log knows 55 codes");

}  // namespace

// Linear search over the whole 32-bit code, size field included: 0x80107014 finds its name, while
// 0x00007014 gives nullptr. The result points at a string literal, so callers may keep it and must
// not free it.
const char* fsctlRequestName(uint32_t code) {
  for (const RequestName& r : kRequestNames) {
    if (r.code == code) return r.name;
  }
  return nullptr;
}

void log_DefinedValueOfRequestNo(uint32_t code) {
  // The lookup may give nullptr, which must not reach %s, hence the substitute text in the call
  // below.
  const char* name = fsctlRequestName(code);
  WriteLogA(LogFunc::LV_INFO, LogFunc::MOD_LIBW, LogFunc::CMT_TRACE, __func__, __LINE__, UaLog::threadTag(),
            "fsctl_Request %s[0x%08x]", name != nullptr ? name : "Unknown", code);
}

int fsctl(const char* path, unsigned long code, void* data, unsigned int /*options*/) {
  if (path == nullptr) {
    WriteLogA(LogFunc::LV_ERR, LogFunc::MOD_LIBW, LogFunc::CMT_MESSAGE, __func__, __LINE__, UaLog::threadTag(),
              "NG Path(Null)");
    return -1;
  }
  // Keeps the low 32 bits, the width of the table's codes. A 64-bit value sign-extended from an
  // int, such as 0xFFFFFFFF80107014, becomes 0x80107014 and still matches its row.
  const uint32_t c = static_cast<uint32_t>(code);
  // Logged before the call, because the result lines below carry the hex code without the name.
  log_DefinedValueOfRequestNo(c);
  // The error comes back as the return value, with 0 for success. Codes with the top bit set turn
  // negative in the int cast but keep their bit pattern.
  int err = fuse_ioctl_inner(path, static_cast<int>(c), data);
  if (err == 0) {
    WriteLogA(LogFunc::LV_INFO, LogFunc::MOD_LIBW, LogFunc::CMT_MESSAGE, __func__, __LINE__, UaLog::threadTag(),
              "OK[%d] ioctl Request[%08x]", 0, c);
    return 0;
  }
  WriteLogA(LogFunc::LV_ERR, LogFunc::MOD_LIBW, LogFunc::CMT_MESSAGE, __func__, __LINE__, UaLog::threadTag(),
            "NG[%d] ioctl Request[%08x]", err, c);
  // Set after the log call, which could itself change errno. The value is stored as returned, with
  // no change of sign.
  errno = err;
  return -1;
}
