// The request server's attribute and control operations on a file the agent
// holds open for writing: set and get attributes, and the file's control
// options.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "handler_errors.h"
#include "handler_internal.h"
#include "jexmount/fuse_calls.h"
#include "tqfs_file.h"
#include "ua_log.h"
#include "win_shims.h"
#include "writer_errors.h"

using zorm_handlers::openForWriting;
using zorm_handlers::proxyPathOf;

namespace {

// The read-only and executable bits go into the records OnSetFileAttr builds; the directory bit is
// only tested, to pick the type OnGetFileAttr answers.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrExecutable = 0x08;
constexpr uint32_t kAttrDirectory = 0x10;
// Either immutable flag (user or system).
constexpr uint32_t kImmutableFlags = 0x20002;

// Joins Unix seconds and nanoseconds into the single value that the set record's time slots take;
// unixTime goes the other way.
int64_t fileTime(const CZORMObject::timespec64& t) { return KvxTime::fromUnix(t.tv_sec, t.tv_nsec); }

// The information record's time is taken as a signed value before it is split, because both halves
// must be computed from the same signed number.
CZORMObject::timespec64 unixTime(uint64_t t) {
  const int64_t v = static_cast<int64_t>(t);
  return {KvxTime::toUnixSeconds(v), KvxTime::toUnixNanoseconds(v)};
}

// The permission handed to the engine for a file's read-only state and its
// execute bits. The engine applies a record's permission with the volume's
// own chmod, which keeps only the read-only state and toggles it for a mode
// with some but not all write bits: the permission handed on therefore has
// all write bits or none, so that the change sets exactly the state decided
// here, whatever state the file had.
uint32_t permissionOf(bool readOnly, bool executable) {
  // A writable program gives 0666 | 0111 = 0777, a read-only one 0444 | 0111 = 0555, and a plain
  // writable file 0666. Who held which write or execute bit is lost on purpose: one bit of a kind
  // counts as all three.
  const mode_t mode = (readOnly ? 0444 : 0666) | (executable ? 0111 : 0);
  return BrelunFileIO::TQFSFile::permissionFromMode(mode);
}

// The engine applies an attribute record as the file's whole permission
// unless it carries a control bit: a record that only changes attributes
// keeps the permission the file has.
uint32_t currentPermission(const std::string& proxyPath, bool readOnly) {
  // A proxy that cannot be examined counts as writable and not executable, so the caller still
  // gets a usable permission instead of an error. Only st_mode is filled in that case; the other
  // fields of st must not be read.
  struct stat st;
  if (fuse_stat(proxyPath.c_str(), &st) != 0) st.st_mode = 0666;
  // The argument can add the read-only state but not take it away: a file at 0555 stays at 0555
  // when readOnly is false, while one at 0640 has a write bit and becomes 0666.
  return permissionOf(readOnly || (st.st_mode & 0222) == 0, (st.st_mode & 0111) != 0);
}

// Reads the file's information; 0 or the call's errno.
int readInformation(ZORM_HANDLE file, ZORM_FILE_INFORMATION& info) {
  if (KVXAPI_GetFileInformationWithHandle(file, &info)) return 0;
  return zorm_handlers::apiFailure("KVXAPI_GetFileInformationWithHandle", ZormContext::GetFileInformationWithHandle);
}

}  // namespace

// Gathers the attribute and time changes into one record and applies it through the open handle at
// the very end; owner, group and size go through their own calls on the way. Up to the first
// ChangeOwner an error returns at once with nothing changed. From there on each step is tried and
// the first error is kept.
errno_t CZORMHandler::OnSetFileAttr(const wchar_t* path, file_attr_t* attr) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (path=%ls)]********\n", UaLog::threadTag(),
                __func__, UaLog::threadTag(), path);
    if (attr == nullptr) return EINVAL;
    CFileHandleWrapper* wrapper = nullptr;
    // The path must already be open for writing: EBADF when no such wrapper is mapped, EINVAL when
    // the wrapper has no valid handle or the wrong mode.
    if (const int err = openForWriting(*this, path, wrapper, true)) return err;
    const ZORM_HANDLE file = wrapper->GetHandle();
    const std::wstring wpath(path);
    const std::string proxy = proxyPathOf(GetMountPoint(), wpath);
    zorm_handlers::logProxy(m_proxyFileMap, proxy, UaLog::DEBG);
    const uint32_t mask = attr->ActiveAttributes;

    // Each branch below fills its own fields and raises the matching VALID_ flag, so a new branch
    // has to do both.
    ZORM_FILE_INFORMATION_FOR_SET set;
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)ZORM_FILE_INFORMATION_FOR_SET isNoCheckOfSecondTimeCall = %d",
                UaLog::threadTag(), 1);
    ZORM_FILE_INFORMATION info;
    bool informationRead = false;
    if (mask & KVX_STAT_FLAGS) {
      uint32_t attributes = 0;
      // With a mode in the same request the branch below overwrites attributes and permission, so
      // the present execute bit is needed only without one. From attributes 0x09 just 0x08 is
      // kept; the read-only bit is then decided by the immutable flags.
      if (!(mask & KVX_STAT_MODE)) {
        if (const int err = readInformation(file, info)) return err;
        informationRead = true;
        attributes = info.attributes & kAttrExecutable;
      }
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetFileAttr Flags=0x%x", UaLog::threadTag(), attr->Flags);
      const bool immutable = (attr->Flags & kImmutableFlags) != 0;
      if (immutable) attributes |= kAttrReadOnly;
      set.attributes = attributes;
      // The permission goes along with the attributes so that the file's own state survives: a
      // file at 0755 made immutable is handed on as 0555, and without the immutable flag as 0777.
      set.permission = currentPermission(proxy, immutable);
      set.flags |= ZormFileInfo::VALID_ATTRIBUTES;
    }
    // Comes after the flags branch, so when both are asked for, the mode decides attributes and
    // permission.
    if (mask & KVX_STAT_MODE) {
      if (!informationRead) {
        if (const int err = readInformation(file, info)) return err;
      }
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetFileAttr Mode=0%o", UaLog::threadTag(), attr->Mode);
      // Mode 0644 has a write bit and no execute bit: permission from 0666, attributes 0. Mode
      // 0500 has no write bit but an execute bit: permission from 0555, attributes 0x09.
      const bool readOnly = (attr->Mode & 0222) == 0;
      const bool executable = (attr->Mode & 0111) != 0;
      set.permission = permissionOf(readOnly, executable);
      set.attributes = (readOnly ? kAttrReadOnly : 0u) | (executable ? kAttrExecutable : 0u);
      set.flags |= ZormFileInfo::VALID_ATTRIBUTES;
    }
    // The first failure is the answer: a later step that works does not
    // hide it.
    int result = 0;
    auto keep = [&result](int err) {
      if (result == 0) result = err;
    };
    // The request names the file by its proxy, which lives in "$": the
    // owner change goes there, as the handle's changes do.
    const std::wstring ownerPath = L"/$" + wpath;
    // Owner and group go in separate calls, each with -1 in the other's place, so a refused owner
    // change does not stop the group change from being tried.
    if (mask & KVX_STAT_UID) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetFileAttr 3.UID", UaLog::threadTag());
      keep(ChangeOwner(GetMountPoint(), ownerPath, static_cast<int32_t>(attr->Uid), -1, m_isRmedia));
    }
    if (mask & KVX_STAT_GID) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetFileAttr 4.GID", UaLog::threadTag());
      keep(ChangeOwner(GetMountPoint(), ownerPath, -1, static_cast<int32_t>(attr->Gid), m_isRmedia));
    }
    // Type and object id cannot be set; asking for them is logged and does not fail the request.
    if (mask & (KVX_STAT_TYPE | KVX_STAT_OBJID))
      UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)Unsupport attr=0x%x", UaLog::threadTag(), mask);
    // The slots of set.times have a fixed order that differs from the order of these branches: 0
    // is creation, 1 last access, 2 last modification, paired with VALID_TIME_1 to VALID_TIME_3.
    if (mask & KVX_STAT_ATIME) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetDirAttr 6.LastAccessTime %d %d", UaLog::threadTag(),
                  static_cast<int>(attr->AccessTime.tv_sec), static_cast<int>(attr->AccessTime.tv_nsec));
      set.times[1] = fileTime(attr->AccessTime);
      set.flags |= ZormFileInfo::VALID_TIME_2;
    }
    if (mask & KVX_STAT_CRTIME) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetDirAttr 7.CreationTime %d %d", UaLog::threadTag(),
                  static_cast<int>(attr->CreationTime.tv_sec), static_cast<int>(attr->CreationTime.tv_nsec));
      set.times[0] = fileTime(attr->CreationTime);
      set.flags |= ZormFileInfo::VALID_TIME_1;
    }
    if (mask & KVX_STAT_MTIME) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetDirAttr 8.LastModificationTime %d %d", UaLog::threadTag(),
                  static_cast<int>(attr->ModificationTime.tv_sec), static_cast<int>(attr->ModificationTime.tv_nsec));
      set.times[2] = fileTime(attr->ModificationTime);
      set.flags |= ZormFileInfo::VALID_TIME_3;
    }
    if (mask & KVX_STAT_CTIME)
      UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)Unsupport attr=0x%x (activeAttributeModificationTime)", UaLog::threadTag(),
                  mask);
    // The size changes before the record is applied, so a read-only state or a modification time
    // in the same request is set after the resize.
    if (mask & KVX_STAT_SIZE) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)SetFileAttr 10.FileSize", UaLog::threadTag());
      keep(SetFileSize(wpath, static_cast<uint64_t>(attr->Size), 0));
    }
    // Runs even when an earlier step failed; its own error then only counts if no earlier one was
    // kept.
    if (!KVXAPI_SetFileInformationWithHandle(file, &set)) {
      keep(zorm_handlers::apiFailure("KVXAPI_SetFileInformationWithHandle", ZormContext::SetFileInformationWithHandle));
    }
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)KVXAPI_SetFileInformationWithHandle()=%08x\n", UaLog::threadTag(), result);
    return result;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Puts the answer together from two sources: type, size and times come from the engine through the
// open handle, object id and mode from a stat of the proxy. Although it only reads, it needs a
// wrapper opened for writing.
errno_t CZORMHandler::OnGetFileAttr(const wchar_t* path, file_attr_t* attr) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (path=%ls)]********\n", UaLog::threadTag(),
                __func__, UaLog::threadTag(), path);
    if (attr == nullptr) return EINVAL;
    CFileHandleWrapper* wrapper = nullptr;
    if (const int err = openForWriting(*this, path, wrapper, true)) return err;
    const std::string proxy = proxyPathOf(GetMountPoint(), path);
    zorm_handlers::logProxy(m_proxyFileMap, proxy, UaLog::DEBG);
    ZORM_FILE_INFORMATION info;
    if (const int err = readInformation(wrapper->GetHandle(), info)) return err;
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)fileName=%ls\n", UaLog::threadTag(), info.fileName.c_str());
    // Every attribute is announced as present, so each field needs a value below, even where
    // nothing is known about it.
    attr->ActiveAttributes = KVX_STAT_ALL;
    attr->Type = (info.attributes & kAttrDirectory) ? KVX_STAT_TYPE_DIR : KVX_STAT_TYPE_REG;
    // Owner and group are not looked up; both are answered as the unsigned form of -1.
    attr->Uid = 0xFFFFFFFFu;
    attr->Gid = 0xFFFFFFFFu;
    attr->Mode = 0777;
    attr->Flags = 0;
    attr->ObjectId = 0;
    attr->Size = info.fileSize;
    // Only a regular file's times are converted; nothing else is answered
    // from whatever the record held.
    attr->CreationTime = attr->ModificationTime = attr->AccessTime = attr->AttributeModificationTime = {0, 0};
    // A failed stat is no error: the object id then stays 0 and the mode 0777. On success the mask
    // drops the file type, so 0100644 is answered as 0644.
    struct stat st;
    if (fuse_stat(proxy.c_str(), &st) == 0) {
      attr->ObjectId = static_cast<uint32_t>(st.st_ino);
      attr->Mode = st.st_mode & 0777;
    }
    if (attr->Type == KVX_STAT_TYPE_REG) {
      attr->CreationTime = unixTime(info.creationTime);
      attr->ModificationTime = unixTime(info.lastWriteTime);
      // The last write time also serves as the attribute change time.
      attr->AttributeModificationTime = unixTime(info.lastWriteTime);
      attr->AccessTime = unixTime(info.lastAccessTime);
    }
    return 0;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Acts on two codes, the file flush and the control options; any other code is answered with
// success and no effect. A null data pointer is refused for every code, even for the flush, which
// does not read it.
errno_t CZORMHandler::OnIoctl(const wchar_t* path, uint32_t code, uint8_t* data) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (path=%ls, code=0x%08x)]********\n",
                UaLog::threadTag(), __func__, UaLog::threadTag(), path, code);
    if (data == nullptr) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%hs\n", UaLog::threadTag(), "NULL != data");
      return EINVAL;
    }
    if (code == KVX_ZORM_IOCTL_FLUSH_FILE_BUFFERS) {
      CFileHandleWrapper* wrapper = nullptr;
      if (const int err = openForWriting(*this, path, wrapper, true)) return err;
      if (!KVXAPI_FlushFileBuffers(wrapper->GetHandle()))
        return zorm_handlers::apiFailure("KVXAPI_FlushFileBuffers", ZormContext::WriteFile);
      return 0;
    }
    if (code != KVXFSCTL_SET_FILE_CONTROL_OPTION) return 0;
    CFileHandleWrapper* wrapper = nullptr;
    // The mode check is left out here; findWrapper already looks only under write-only and
    // read-write.
    if (const int err = openForWriting(*this, path, wrapper, false)) return err;
    uint32_t option = 0;
    // Copied because a byte pointer need not be aligned for a uint32_t. The caller must supply at
    // least four bytes, in the machine's own byte order.
    std::memcpy(&option, data, sizeof option);
    struct Bit {
      uint32_t option, attribute;
    };
    // Maps option bits to the engine's control attributes; bits missing from the table are
    // dropped. Option 0x10010 yields PACKED_WRITE and WRITE_VERIFY_ON.
    static constexpr Bit kBits[] = {{0x2, ZormFileInfo::INHIBIT_SPANNING_DISC_WRITE},
                                    {0x4, ZormFileInfo::REFRAIN_FS_FLUSH_AT_CLOSE},
                                    {0x8, ZormFileInfo::FORCE_FS_FLUSH_AT_CLOSE},
                                    {0x10, ZormFileInfo::PACKED_WRITE},
                                    {0x10000, ZormFileInfo::WRITE_VERIFY_ON},
                                    {0x20000, ZormFileInfo::WRITE_VERIFY_OFF}};
    ZORM_FILE_INFORMATION_FOR_SET set;
    set.flags = ZormFileInfo::VALID_ATTRIBUTES;
    for (const Bit& b : kBits) {
      if (option & b.option) set.attributes |= b.attribute;
    }
    // An option with no known bit leaves the record without a control bit, and the engine then
    // applies the permission; handing on the present one keeps the file as it is.
    set.permission = currentPermission(proxyPathOf(GetMountPoint(), path), false);
    if (!KVXAPI_SetFileInformationWithHandle(wrapper->GetHandle(), &set)) {
      return zorm_handlers::apiFailure("KVXAPI_SetFileInformationWithHandle", ZormContext::SetFileInformationWithHandle);
    }
    return 0;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}
