/*
 * Applies engine settings for a volume, changes names on it and reports its sizes. Each name-space
 * call builds a PrivilegedVolume on its stack, returns early if that object's result is not 0, and
 * marks the volume dirty before it touches the path built by makeNameSpacePath. When the system
 * call then fails, failed() records the system error next to the returned code. CreateVolume keeps
 * its settings in static members, so they hold for the whole process and not for one volume. The
 * size query picks its source by the writer that is open and takes off the data still waiting in
 * buffers.
 */
#include "volume_calls.h"

#include <jexmount/fuse_calls.h>
#include <sys/stat.h>

#include <cstring>

#include "ctrl_volume.h"
#include "front_log.h"
#include "proxy_writer.h"
#include "real_file_writer.h"
#include "usb_manager.h"
#include "userdata_front.h"
#include "win_shims.h"
#include "writer_errors.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;

namespace {

constexpr uint8_t kMediumGen3 = 0xF2;

// A volume-control object in privileged mode for one name-space call; it
// leaves privileged mode and closes its handle when it goes. While the
// packed-file proxy is open this process already holds privileged mode: the
// call works within it and leaves it to the proxy.
class PrivilegedVolume {
 public:
  // A constructor has no return value, so the outcome is kept in m_result; callers must check
  // result() before they use ctrl(). The proxy counts as open only when its instance exists and
  // also holds a volume. In that case just a handle is opened here, otherwise the handle and
  // privileged mode are acquired together.
  explicit PrivilegedVolume(const std::wstring& volumePath) : m_ctrl(volumePath) {
    if (ProxyWriter::m_instance && ProxyWriter::m_instance->volume()) {
      m_result = m_ctrl.openVolumeHandle() ? 0 : E::YWE_RESULT_ERROR_CTRL_OPEN_VOLUME;
      return;
    }
    m_result = m_ctrl.openVolumeHandleAndEnterPrivilegedMode();
  }
  // Runs on each return path of the calls below, so none of them has to clean up by itself. The
  // isPrivileged test skips the exit when privileged mode was not entered through this object, and
  // the exit comes before the handle is closed.
  ~PrivilegedVolume() {
    if (m_ctrl.isPrivileged()) m_ctrl.exitPrivilegedMode();
    m_ctrl.closeVolumeHandle();
  }
  YWE_RESULT result() const { return m_result; }
  TqfsCtrlVolume& ctrl() { return m_ctrl; }

 private:
  TqfsCtrlVolume m_ctrl;
  YWE_RESULT m_result;
};

// Hands the code back unchanged, so a caller can record the system error and return in one
// statement. Results that do not come from a failed system call, such as a refused reservation,
// are returned without it.
YWE_RESULT failed(YWE_RESULT code) {
  ZORMWriterLastError::ZORMLastErrorManager::set(static_cast<int>(GetLastError()));
  return code;
}

}  // namespace

// The settings go into the statics first, then the volume is opened, the head cache is prepared
// and the values that depend on the medium are set. Only a failed open makes the call fail.
YWE_RESULT CreateVolume(const std::wstring& volumePath, const Volume_Param& p) {
  FRONT_DEBUG(L"maxWriteRetryR=%d verifyOnWrite=%s discSpanThld=%d discSpanInhibit=%s dfltFsFlshPlcy=%d pckdWrtMaxFNum=%d pckdWrtEndSects=%d disableLocalCache=%s ",
              static_cast<int>(p.maxWriteRetryR), p.verifyOnWrite ? "true" : "false", static_cast<int>(p.discSpanThld),
              p.discSpanInhibit ? "true" : "false", static_cast<int>(p.dfltFsFlshPlcy),
              static_cast<int>(p.pckdWrtMaxFNum), static_cast<int>(p.pckdWrtEndSects),
              p.disableLocalCache ? "true" : "false");
  TqfsCtrlVolume::m_maxWriteRetryR = p.maxWriteRetryR;
  TqfsCtrlVolume::m_verifyOnWrite = p.verifyOnWrite != 0;
  TqfsCtrlVolume::m_discSpanThld = p.discSpanThld;
  // Head-cache files are written where the cache requests serve them from:
  // <cache folder>/.#WQD_CACHE/<volume set identifier>, set once the volume
  // can be asked for its identifier.
  TqfsCtrlVolume::m_cacheFolderPath.clear();
  TqfsCtrlVolume::m_isDiscSpanInhibit = p.discSpanInhibit != 0;
  TqfsCtrlVolume::m_dfltFsFlshPlcy = p.dfltFsFlshPlcy;
  TqfsCtrlVolume::m_pckdWrtMaxFNum = p.pckdWrtMaxFNum;
  TqfsCtrlVolume::m_pckdWrtEndSects = p.pckdWrtEndSects;
  TqfsCtrlVolume::m_disableLocalCache = p.disableLocalCache != 0;
  TqfsCtrlVolume ctrl(volumePath);
  if (!ctrl.openVolumeHandle()) return E::YWE_RESULT_ERROR_CTRL_OPEN_VOLUME;
  // Short-circuit order matters: the folder is prepared only when the cache is wanted and a path
  // was given. An empty path or a failed preparation is not an error for the volume; the cache is
  // switched off for the process and the start goes on.
  if (!TqfsCtrlVolume::m_disableLocalCache &&
      (p.cacheFolderPath.empty() || ctrl.prepareHeadCacheFolder(p.cacheFolderPath) != 0)) {
    FRONT_WARN(L"head cache folder under [%ls] not usable; files are written without head cache",
               p.cacheFolderPath.c_str());
    TqfsCtrlVolume::m_disableLocalCache = true;
  }
  const uint8_t medium = TqfsCtrlVolume::m_mediumType;
  FRONT_DEBUG(L"[####]volume{getMediumType()=0x%02x, isGEN3Media()=%d}", medium, medium == kMediumGen3 ? 1 : 0);
  // Any medium type other than kMediumGen3 gets 32 blocks. The value is stored before
  // setupParityConstant runs; keep that order.
  BrelunFileIO::USBManager::m_pddBlockPerRUB = medium == kMediumGen3 ? 128 : 32;
  UserDataFileIO::setupParityConstant();
  ctrl.closeVolumeHandle();
  return 0;
}

// Unlike the other name-space calls, this one makes a reservation first. If it is refused, the
// call returns before the volume is marked dirty or the path is touched.
YWE_RESULT CreateUserDataDirectory(const std::wstring& volumePath, const std::wstring& name, void* security) {
  PrivilegedVolume v(volumePath);
  if (v.result() != 0) return v.result();
  if (!v.ctrl().reserveFileCreartion(0, 1)) return E::YWE_RESULT_ERROR_RESERVE_FILE_CREATION;
  if (YWE_RESULT r = markVolumeDirty(v.ctrl())) return r;
  const std::wstring path = UserDataFileIO::makeNameSpacePath(volumePath, name);
  if (!CreateDirectoryW(path.c_str(), security)) {
    FRONT_WARN(L"::CreateDirectoryW(%ls,%p) error GetLastError()=0x%08X\n", path.c_str(), security,
               static_cast<unsigned>(GetLastError()));
    return failed(E::YWE_RESULT_ERROR_CREATE_DIRECTORY);
  }
  return 0;
}

// Needs no reservation because it adds no entry. The dirty mark is set ahead of the removal and is
// not taken back here when the removal fails.
YWE_RESULT RemoveUserDataDirectory(const std::wstring& volumePath, const std::wstring& name) {
  PrivilegedVolume v(volumePath);
  if (v.result() != 0) return v.result();
  if (YWE_RESULT r = markVolumeDirty(v.ctrl())) return r;
  const std::wstring path = UserDataFileIO::makeNameSpacePath(volumePath, name);
  if (!RemoveDirectoryW(path.c_str())) {
    FRONT_WARN(L"::RemoveDirectoryW(%ls) error GetLastError()=0x%08X\n", path.c_str(), static_cast<unsigned>(GetLastError()));
    return failed(E::YWE_RESULT_ERROR_REMOVE_DIRECTORY);
  }
  return 0;
}

// Same order as the directory removal: privileged mode, dirty mark, then the change. If the mark
// cannot be set, its code is returned and the file stays.
YWE_RESULT DeleteUserDataFile(const std::wstring& volumePath, const std::wstring& name) {
  PrivilegedVolume v(volumePath);
  if (v.result() != 0) return v.result();
  if (YWE_RESULT r = markVolumeDirty(v.ctrl())) return r;
  const std::wstring path = UserDataFileIO::makeNameSpacePath(volumePath, name);
  if (!DeleteFileW(path.c_str())) {
    FRONT_WARN(L"::DeleteFileW(%ls) error GetLastError()=0x%08X\n", path.c_str(), static_cast<unsigned>(GetLastError()));
    return failed(E::YWE_RESULT_ERROR_NS_DELETE_FILE);
  }
  return 0;
}

// The attribute bits are passed on unchanged, without a check or a merge with the present ones.
YWE_RESULT SetUserDataFileAttributes(const std::wstring& volumePath, const std::wstring& name, uint32_t attributes) {
  PrivilegedVolume v(volumePath);
  if (v.result() != 0) return v.result();
  if (YWE_RESULT r = markVolumeDirty(v.ctrl())) return r;
  const std::wstring path = UserDataFileIO::makeNameSpacePath(volumePath, name);
  if (!SetFileAttributesW(path.c_str(), attributes)) {
    FRONT_WARN(L"::SetFileAttributesW(%ls,%lu) error GetLastError()=0x%08X\n", path.c_str(),
               static_cast<unsigned long>(attributes), static_cast<unsigned>(GetLastError()));
    return failed(E::YWE_RESULT_ERROR_NS_SET_ATTRIBUTES);
  }
  return 0;
}

// Hands both paths and the flags straight to MoveFileExW for files and directories alike; the
// separate directory request is used only by MoveUserDataFile.
YWE_RESULT MoveUserDataFileEx(const std::wstring& volumePath, const std::wstring& from, const std::wstring& to,
                              uint32_t flags) {
  PrivilegedVolume v(volumePath);
  if (v.result() != 0) return v.result();
  if (YWE_RESULT r = markVolumeDirty(v.ctrl())) return r;
  const std::wstring fromPath = UserDataFileIO::makeNameSpacePath(volumePath, from);
  const std::wstring toPath = UserDataFileIO::makeNameSpacePath(volumePath, to);
  if (!MoveFileExW(fromPath.c_str(), toPath.c_str(), flags)) {
    FRONT_WARN(L"::MoveFileExW(%ls,%ls,%lu) error GetLastError()=0x%08X\n", fromPath.c_str(), toPath.c_str(),
               static_cast<unsigned long>(flags), static_cast<unsigned>(GetLastError()));
    return failed(E::YWE_RESULT_ERROR_MOVE);
  }
  return 0;
}

// Looks at the source first, because a directory is moved by a file-system control request and a
// file by MoveFileW. The dirty mark is set separately in each branch, after this look, so a
// missing source does not mark the volume.
YWE_RESULT MoveUserDataFile(const std::wstring& volumePath, const std::wstring& from, const std::wstring& to) {
  PrivilegedVolume v(volumePath);
  if (v.result() != 0) return v.result();
  const std::wstring fromPath = UserDataFileIO::makeNameSpacePath(volumePath, from);
  std::string fromNarrow = xercesc_x::w2c(fromPath);
  if (fromNarrow.size() > 4160) fromNarrow.resize(4160);
  FRONT_DEBUG(L"@@MoveUserDataFile -%s-\n", fromNarrow.c_str());
  struct stat st {};
  if (fuse_stat(fromNarrow.c_str(), &st) != 0) {
    FRONT_WARN(L"MoveUserDataFile(%s) error GetLastError()=0x%08X\n", fromNarrow.c_str(), static_cast<unsigned>(GetLastError()));
    return failed(E::YWE_RESULT_ERROR_MOVE);
  }
  if (S_ISDIR(st.st_mode)) {
    // The leading slash guarantees that rfind finds one. For example "a/b/c" becomes "/a/b/c" and
    // splits into parent "/a/b" and leaf "c", while "c" gives an empty parent and leaf "c". The
    // volume path is not part of the target.
    const std::wstring target = std::wstring(L"/") + to;
    FRONT_DEBUG(L"MoveUserDataFile directory to (%ls)\n", target.c_str());
    const std::string t = xercesc_x::w2c(target);
    const size_t slash = t.rfind('/');
    std::string parent = t.substr(0, slash);
    std::string leaf = t.substr(slash + 1);
    KVXFS_MOVE_DIRECTORY record{};
    // Both texts are held to one byte less than their field. As the record starts zeroed, the
    // copied bytes are then followed by a zero that ends the string.
    leaf.resize(std::min(leaf.size(), sizeof(record.NewName) - 1));
    parent.resize(std::min(parent.size(), sizeof(record.DestinationPath) - 1));
    std::memcpy(record.NewName, leaf.data(), leaf.size());
    std::memcpy(record.DestinationPath, parent.data(), parent.size());
    FRONT_DEBUG(L"MoveUserDataFile(%s -> %s -/- %s)\n", fromNarrow.c_str(), parent.c_str(), leaf.c_str());
    if (YWE_RESULT r = markVolumeDirty(v.ctrl())) return r;
    if (fsctl(fromNarrow.c_str(), KVXFSCTL_MOVE_DIRECTORY, &record, 0) != 0) {
      FRONT_WARN(L"MoveUserDataFile(%s -> %s/%s) error GetLastError()=0x%08X\n", fromNarrow.c_str(), parent.c_str(),
                 leaf.c_str(), static_cast<unsigned>(GetLastError()));
      return failed(E::YWE_RESULT_ERROR_MOVE);
    }
    return 0;
  }
  if (YWE_RESULT r = markVolumeDirty(v.ctrl())) return r;
  const std::wstring toPath = UserDataFileIO::makeNameSpacePath(volumePath, to);
  if (!MoveFileW(fromPath.c_str(), toPath.c_str())) {
    FRONT_WARN(L"::MoveFileW(%ls,%ls) error GetLastError()=0x%08X\n", fromPath.c_str(), toPath.c_str(),
               static_cast<unsigned>(GetLastError()));
    return failed(E::YWE_RESULT_ERROR_MOVE);
  }
  return 0;
}

YWE_RESULT GetWritePolicyInformation(const std::wstring&, JEX_GetWritePolicyInformation&) { return 0; }

YWE_RESULT GetVolumeSizeInformation(const std::wstring& volumePath, JEX_GetVolumeSizeInformation& info) {
  return UserDataFileIO::getVolumeSizeInformation(volumePath, info);
}

// The volume path is not used; only the flags reach the flush.
YWE_RESULT FlushVolumeBuffers(const std::wstring&, uint32_t flags) { return UserDataFileIO::flushVolumeBuffers(flags); }

void closeProxy() { UserDataFileIO::closeProxy(); }

// With a proxy the sizes come from it, in new-write mode from the real file writer or the volume
// itself. With neither, nothing is queried and the sizes are reported as all ones.
YWE_RESULT UserDataFileIO::getVolumeSizeInformation(const std::wstring& volumePath, JEX_GetVolumeSizeInformation& info) {
  FRONT_DEBUG(L"start getVolumeSizeInformation");
  uint64_t capacity = 0;
  uint64_t freeBytes = 0;
  int64_t p = 0;
  YWE_RESULT r = 0;
  // Read once, so the later tests of proxy agree with the branch taken here.
  auto proxy = ProxyWriter::m_instance;
  const bool newWrite = TqfsCtrlVolume::getNewWrite();
  if (proxy) {
    r = proxy->getDiskFreeSpaceProxyWriter(volumePath, capacity, freeBytes);
    if (r == 0) {
      FRONT_DEBUG(L"getDiskFreeSpaceProxyWriter mediaCapacity=%llu freeSpace=%llu",
                  static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(freeBytes));
      r = proxy->getCacheBlocks(p);
    }
  } else if (newWrite) {
    if (auto real = RealFileWriter::getRealFileWriter()) {
      r = real->getDiskFreeSpaceRealFileWriter(volumePath, capacity, freeBytes);
      if (r == 0)
        FRONT_DEBUG(L"getDiskFreeSpaceRealFileWriter mediaCapacity=%llu freeSpace=%llu",
                    static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(freeBytes));
    } else {
      r = TqfsCtrlVolume::getDiskFreeSpace(volumePath, capacity, freeBytes, true);
    }
  }
  if (r != 0) {
    FRONT_WARN(L"Error getVolumeSizeInformation result=[0x%08x]", r);
    return r;
  }
  if (!proxy)
    FRONT_DEBUG(L"getDiskFreeSpace mediaCapacity=%llu freeSpace=%llu", static_cast<unsigned long long>(capacity),
                static_cast<unsigned long long>(freeBytes));
  int64_t f = 0;
  // Holds the writer for the duration of the query; when there is none, f stays 0 and adds
  // nothing.
  if (auto writer = FileWriterBase::m_fileWriterInstance.lock()) {
    r = writer->getCacheBlocks(f);
    if (r != 0) {
      FRONT_WARN(L"Error getVolumeSizeInformation result=[0x%08x]", r);
      return r;
    }
  }
  // Blocks are 2048 bytes: f = 3 and p = 5 give 16384 bytes still to be written.
  const uint64_t buffered = static_cast<uint64_t>(f + p) * 2048;
  if (proxy || newWrite) {
    info.totalSize = capacity;
    // With 16384 bytes buffered, 1000000 free bytes are reported as 983616. When the buffers hold
    // as much as is free or more, 0 is reported, since the unsigned subtraction would wrap to a
    // huge value.
    info.remainingSize = freeBytes > buffered ? freeBytes - buffered : 0;
    info.buffered_size = 0;
  } else {
    // All ones stands in for sizes that were not queried, and the log below shows it as -1. Only
    // in this case is the buffered amount passed on, because there is no free figure to take it
    // from.
    info.totalSize = ~uint64_t{0};
    info.remainingSize = ~uint64_t{0};
    info.buffered_size = buffered;
  }
  FRONT_DEBUG(L"end getVolumeSizeInformation, total_size=%lld, remaining_size=%lld",
              static_cast<long long>(info.totalSize), static_cast<long long>(info.remainingSize));
  return 0;
}

}  // namespace RQTKYWE
