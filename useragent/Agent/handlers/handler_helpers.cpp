// Static helpers of the request server: a file's size change through the
// file API, the path operations the agent makes on the mounted volume in
// privileged mode, the volume's dirty mark, and the agent's mount verdict.
#include <jexmount/fuse_calls.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctrl_volume.h"
#include "file_handle_wrapper.h"
#include "handler_errors.h"
#include "ua_log.h"
#include "win_shims.h"
#include "writer_errors.h"


namespace {

// Upper bound on the tries leave() makes to exit privileged mode; each failed try is logged.
constexpr int kExitRetries = 3;

// `text` is narrow, hence %hs in the wide format. Logging may change errno, so code that still
// needs errno has to read it before calling this.
void failedLine(const char* text) { UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%hs\n", UaLog::threadTag(), text); }

// Privileged mode around one system call on the volume. The agent runs in
// the mount process, whose write engine may already hold privileged mode
// for a file being written: the registration then succeeds (the caller is
// the registered process) but a second entry is refused. The call is then
// made under the engine's mode, which stays with the engine.
class PrivilegedScope {
 public:
  // Construction does nothing to the volume, and no destructor exits the mode: a caller that got 0
  // from enter() has to reach leave() before it returns.
  explicit PrivilegedScope(const std::string& mountPoint) : m_mountPoint(mountPoint) {}

  // 0, or EROFS when privileged mode can be neither entered nor shared.
  int enter(bool tolerateRefusal = false) {
    // Registration has to come first: the EPERM case below can be read as "held by this process"
    // only because the registration has just succeeded.
    if (fsctl(m_mountPoint.c_str(), KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, 0) != 0) {
      failedLine("!fsctl( mountpoint, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, NULL, 0 )");
      return EROFS;
    }
    if (fsctl(m_mountPoint.c_str(), KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, 0) == 0) {
      // Set only when this scope made the entry itself. The shared and tolerated cases below also
      // answer 0 but leave it false, so leave() does not end a mode that this scope did not start.
      m_entered = true;
      return 0;
    }
    if (errno == EPERM) {
      // Registered, yet refused: this process already holds the mode.
      UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)privileged mode is held by this process; used as it is\n",
                  UaLog::threadTag());
      return 0;
    }
    // EPERM has already been answered above, so the flag decides only about other errors. A failed
    // registration ends in EROFS even with the flag set.
    if (tolerateRefusal) return 0;
    failedLine("!fsctl( mountpoint, KVXFSCTL_ENTER_PRIVILEGED_MODE, NULL, 0 )");
    return EROFS;
  }

  // 0, or EROFS when the exit failed every time.
  int leave() {
    // Nothing was entered here, so nothing is exited: an exit call now would take the mode away
    // from the write engine in the middle of its file.
    if (!m_entered) return 0;
    // Cleared before the tries, so a second leave() answers 0 without another exit call.
    m_entered = false;
    for (int i = 0; i < kExitRetries; ++i) {
      if (fsctl(m_mountPoint.c_str(), KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, 0) == 0) return i == 0 ? 0 : EROFS;
      failedLine("!fsctl( mountpoint, KVXFSCTL_EXIT_PRIVILEGED_MODE, NULL, 0 )");
    }
    return EROFS;
  }

 private:
  std::string m_mountPoint;
  bool m_entered = false;
};

// One system call on the real path in privileged mode; `call` answers 0 or
// -1 with errno.
template <class Call>
errno_t privilegedCall(const std::string& mountPoint, const std::string& realPath, bool markDirty, bool isRmedia,
                       const wchar_t* warning, Call&& call) {
  // Without the volume's mount point the path would name a file of the
  // host, which the agent (root) must never change.
  if (mountPoint.empty()) return ENOENT;
  // From here the order is fixed: enter, mark the volume, make the call, leave. When the entry is
  // refused, neither the mark nor the call is made.
  PrivilegedScope scope(mountPoint);
  if (const int err = scope.enter()) return err;
  // The mark precedes the change and is made under the same privileged mode. Its failure is only
  // logged, so the call follows even if the mark did not take.
  if (markDirty && isRmedia) CZORMHandler::markVolumeDirty(mountPoint, 0);
  int result = 0;
  // `call` brings its own path; realPath serves the log alone. errno is saved before logging can
  // overwrite it. `warning` has to take its arguments in this order: %hs, %08x, %hs, %d.
  if (call() != 0) {
    result = errno;
    UA_LOG_JEXC(UaLog::WARN, warning, "kvxudfsr", UaLog::threadTag(), realPath.c_str(), result);
  }
  // The mode is left even after a failed call. An error from leaving replaces the call's own
  // result, so EROFS does not prove that the change was not made.
  if (const int err = scope.leave()) result = err;
  return result;
}

}  // namespace

// The handle is chosen in three steps: the one passed in, else that of the wrapper found for the
// path, else one opened here for writing. 0 stands for "no handle" in the first two steps.
errno_t CZORMHandler::SetFileSize(const std::wstring& path, uint64_t size, ZORM_HANDLE_T handle) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetFileSize(%ls, %llu)", UaLog::threadTag(), path.c_str(),
                static_cast<unsigned long long>(size));
    CFileHandleWrapper* wrapper = findWrapper(path, 1);
    ZORM_HANDLE file = handle;
    // Tells a handle opened here from a borrowed one. Only the former is closed below; closing a
    // borrowed one would leave its owner with a dead handle.
    bool own = false;
    if (file == 0 && wrapper != nullptr) file = wrapper->GetHandle();
    if (file == 0) {
      file = KVXAPI_CreateFile(m_volumeHandle, path.c_str(), ZORM_GENERIC_WRITE, 0, nullptr, ZORM_OPEN_EXISTING, 0,
                               nullptr);
      if (file == ZORM_INVALID_HANDLE) {
        // The error is mapped before the next log line, because the last error and errno it is
        // made from may be replaced by further calls.
        const int err = zorm_handlers::apiFailure("KVXAPI_CreateFile", ZormContext::CreateFile);
        failedLine("fileHandle != ZORM_INVALID_HANDLE_VALUE");
        return err;
      }
      own = true;
    }
    int result = 0;
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)KVXAPI_SetFilePointer", UaLog::threadTag());
    // The end of file is set at the file pointer: for size 4096 the pointer first goes to byte
    // 4096 from the start. After a failed seek it must not be set, or the file would end wherever
    // the pointer happened to be.
    if (!KVXAPI_SetFilePointer(file, static_cast<int64_t>(size), nullptr, ZORM_FILE_BEGIN)) {
      result = zorm_handlers::apiFailure("KVXAPI_SetFilePointer", ZormContext::SetFilePointer);
    } else {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)KVXAPI_SetEndOfFile", UaLog::threadTag());
      if (!KVXAPI_SetEndOfFile(file)) {
        result = zorm_handlers::apiFailure("KVXAPI_SetEndOfFile", ZormContext::SetEndOfFile);
      }
    }
    // A handle opened here is closed even when the seek or the size change failed. A close error
    // replaces the earlier result.
    if (own) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)KVXAPI_CloseHandle", UaLog::threadTag());
      if (!KVXAPI_CloseHandle(file)) {
        result = zorm_handlers::apiFailure("KVXAPI_CloseHandle", ZormContext::CloseHandle);
      }
    }
    return result;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// No separator is added, so `path` has to start with a slash: "/mnt/v" and L"/a/b" give
// "/mnt/v/a/b". With an empty mount point the result names a host path, which privilegedCall() and
// setFileTimes() refuse.
std::string CZORMHandler::MakeRealPath(const std::string& mountPoint, const std::wstring& path) {
  return mountPoint + zorm_conv::to_utf8(path.c_str());
}

// The caller learns nothing of a failure, which is only logged. Privileged mode is not entered
// here; privilegedCall() has entered it before it calls this.
void CZORMHandler::markVolumeDirty(const std::string& mountPoint, uint8_t flushPolicy) {
  KVXFS_FLUSH_POLICY policy{};
  policy.FsFlushPolicy = flushPolicy;
  if (fsctl(mountPoint.c_str(), KVXFSCTL_MARK_VOLUME_DIRTY, &policy, 0) != 0)
    UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)fsctl(%hs, KVXFSCTL_MARK_VOLUME_DIRTY) err=%d", UaLog::threadTag(),
                mountPoint.c_str(), errno);
}

// An empty mountPoint is caught in privilegedCall(), after the path is built and logged but before
// a system call uses it. The `true` asks for the dirty mark, which is still made only when
// isRmedia is set.
errno_t CZORMHandler::ChangeOwner(const std::string& mountPoint, const std::wstring& path, int32_t uid, int32_t gid,
                                  bool isRmedia) {
  const std::string real = MakeRealPath(mountPoint, path);
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)ChangeOwner(%hs, uid=%d, gid=%d)", UaLog::threadTag(), real.c_str(), uid, gid);
  return privilegedCall(mountPoint, real, true, isRmedia, L"{%hs}(tid=%08x)Can't change owner path=%hs err=%d\n",
                        [&] { return fuse_chown(real.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)); });
}

errno_t CZORMHandler::ChangeMode(const std::string& mountPoint, const std::wstring& path, uint32_t mode,
                                 bool isRmedia) {
  const std::string real = MakeRealPath(mountPoint, path);
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)ChangeMode(%hs, mode=%04o)", UaLog::threadTag(), real.c_str(), mode);
  // The mode is given whole; no umask of the process is changed for it.
  return privilegedCall(mountPoint, real, true, isRmedia, L"{%hs}(tid=%08x)Can't change permission path=%hs err=%d\n",
                        [&] { return fuse_chmod(real.c_str(), static_cast<mode_t>(mode)); });
}

// As chflags does, this replaces the whole flag set, so a caller who wants to alter one flag has
// to pass the others as well.
errno_t CZORMHandler::ChangeFlags(const std::string& mountPoint, const std::wstring& path, uint32_t flags,
                                  bool isRmedia) {
  const std::string real = MakeRealPath(mountPoint, path);
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)ChangeFlags(%hs, flags=0x%08x)", UaLog::threadTag(), real.c_str(), flags);
  return privilegedCall(mountPoint, real, true, isRmedia, L"{%hs}(tid=%08x)Can't change flags path=%hs err=%d\n",
                        [&] { return ::chflags(real.c_str(), flags); });
}

// No dirty mark is asked for, since the call only reads; the second `false` then has no effect.
errno_t CZORMHandler::Stat(const std::string& mountPoint, const std::wstring& path, struct stat* st) {
  const std::string real = MakeRealPath(mountPoint, path);
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Stat(%hs)", UaLog::threadTag(), real.c_str());
  const errno_t err = privilegedCall(mountPoint, real, false, false, L"{%hs}(tid=%08x)Can't stat path=%hs err=%d\n",
                                     [&] { return fuse_stat(real.c_str(), st); });
  // Only the nine permission bits are kept: 0100644 becomes 0644. Callers therefore cannot tell a
  // folder from a file by st_mode. After an error `st` is not masked.
  if (err == 0) st->st_mode &= 0777;
  return err;
}

// Runs its own enter and leave instead of privilegedCall(), because it tolerates a refused entry.
// The attributes are read first, and if that fails its errno is the answer and nothing is set.
errno_t CZORMHandler::setFileTimes(const std::string& mountPoint, const std::wstring& path, const timespec* creation,
                                   const timespec* access, const timespec* modification, const timespec* change) {
  if (mountPoint.empty()) return ENOENT;
  const std::string real = MakeRealPath(mountPoint, path);
  if (m_isRmedia)
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)setFileTime doesn't send markVolumeDiry....\n", UaLog::threadTag());
  PrivilegedScope scope(mountPoint);
  // Without privileged mode (EPERM) the times are set all the same.
  if (const int err = scope.enter(true)) return err;
  int result = 0;
  struct attrlist list {};
  uint8_t buffer[64] = {};
  if (::getattrlist(real.c_str(), &list, buffer, sizeof buffer, 0) != 0) {
    result = errno;
    UA_LOG_JEXC(UaLog::WARN, L"{%hs}(tid=%08x)Can't getattrlist dir=%hs err=%d\n", "kvxudfsr", UaLog::threadTag(),
                real.c_str(), result);
  } else if (modification != nullptr && creation == nullptr && access == nullptr && change == nullptr) {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Set file time only lastWriteTime", UaLog::threadTag());
    // The access time stays as read; only the modification time changes.
    timespec keep{};
    std::memcpy(&keep.tv_sec, buffer + 56, sizeof(int64_t));
    uint8_t out[64] = {};
    std::memcpy(out + 16, modification, sizeof *modification);
    std::memcpy(out + 48, &keep, sizeof keep);
    if (::setattrlist(real.c_str(), &list, out, sizeof out, 0) != 0) {
      result = errno;
      UA_LOG_JEXC(UaLog::WARN, L"{%hs}(tid=%08x)Can't setattrlist (lastWriteTime) dir=%hs err=%d\n", "kvxudfsr",
                  UaLog::threadTag(), real.c_str(), result);
    }
  }
  // Reached after a failed read or set as well, so the mode is not kept. An error from leaving
  // replaces the earlier one.
  if (const int err = scope.leave()) result = err;
  return result;
}

// Cuts at the last slash and drops it: L"/Clip/a.mxf" gives L"/Clip". A path directly below the
// root, such as L"/a.mxf", gives an empty string, as does a path without a slash.
std::wstring CZORMHandler::GetCurrentDir(const std::wstring& path) {
  const size_t at = path.find_last_of(L'/');
  const std::wstring dir = at == std::wstring::npos ? std::wstring() : path.substr(0, at);
  if (dir.size() < 2) UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)/UserData is myself.", UaLog::threadTag());
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)%ls current dir is %ls", UaLog::threadTag(), path.c_str(), dir.c_str());
  return dir;
}

bool CZORMHandler::FilesystemIsReadOnly(const char* path) {
  struct statvfs st;
  // A path for which get_volume_path() finds a volume is queried through the fuse call, others
  // through the system's statvfs.
  const bool onVolume = path != nullptr && !get_volume_path(path).empty();
  if ((onVolume ? fuse_statvfs(path, &st) : ::statvfs(path, &st)) != 0) {
    const int err = errno;
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)statvfs errno=%d(%hs)\n", UaLog::threadTag(), err, std::strerror(err));
    // A file system that cannot be queried counts as read-only, so `true` may also mean that the
    // path does not exist.
    return true;
  }
  return (st.f_flag & ST_RDONLY) != 0;
}

// MountStatus is assigned, but the reason flags are only added to, so the caller has to clear
// `out` first. The answer is `true` for each input; the verdict is in `out` alone.
bool CZORMHandler::GetMountInformation(ZORM_ERROR volumeError, uint32_t volumeFlags,
                                       KVXFS_FILTER_MOUNT_INFORMATION* out) {
  switch (volumeError) {
    case 0:
      out->MountStatus = 0;
      break;
    case -1000:
    case -1100:
    case -1200:
    case -1300:
      out->MountStatus = 0xC0040000u;
      break;
    case -3007:
      out->MountStatus = 0xC0020000u;
      break;
    default:
      out->MountStatus = 0xC0030000u;
      break;
  }
  // Bit 0x40000 is passed on in place, while 0x10 is moved to 0x80000. Volume flags 0x40010 thus
  // give the reasons 0xC0000.
  if (volumeFlags & 0x40000u) out->WriteProtectReasonFlags |= 0x40000u;
  if (volumeFlags & 0x10u) out->WriteProtectReasonFlags |= 0x80000u;
  if (out->MountStatus != 0 || out->WriteProtectReasonFlags != 0 || (volumeFlags & 0x40010u) != 0)
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)MountStatus=0x%x WriteProtectReasonFlags=0x%x\n", UaLog::threadTag(),
                out->MountStatus, out->WriteProtectReasonFlags);
  return true;
}
