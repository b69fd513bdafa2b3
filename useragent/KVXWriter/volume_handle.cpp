// The file API's volume object.
#include "volume_handle.h"

#include <cerrno>
#include <cwchar>

#include "ua_log.h"
#include "win_shims.h"
#include "writer_file.h"
#include "writer_volume.h"

namespace {

// True is -1, so a result must be compared with zero or with this value, not with 1.
constexpr ZORM_BOOL kTrue = -1;
constexpr ZORM_BOOL kFalse = 0;

constexpr ZORM_ERROR kInvalidHandle = -4;
constexpr ZORM_ERROR kInvalidParameter = -5;
constexpr ZORM_ERROR kDenied = -8;
constexpr ZORM_ERROR kInvalidFilename = -9;
constexpr ZORM_ERROR kAlreadyCreated = -3001;
constexpr ZORM_ERROR kCorrupted = -3002;
constexpr ZORM_ERROR kNoSpace = -3003;
constexpr ZORM_ERROR kInvalidOperation = -3005;
constexpr ZORM_ERROR kSharingViolation = -3010;
constexpr ZORM_ERROR kWriteProtected = -3012;
constexpr ZORM_ERROR kFsCommand = -3101;

// Tested in the access mask given to createFile; the next constant is a bit reported back in a
// file's attributes.
constexpr uint32_t kDeleteRight = 0x00010000u;
constexpr uint32_t kDeletePending = 0x10000000u;

}  // namespace

// Static, so the last error and its message are shared by all VolumeHandle objects and outlive
// each of them.
ZORM_ERROR VolumeHandle::m_lastError = 0;
wchar_t VolumeHandle::m_lastErrorMessage[256] = {0};

VolumeHandle g_VolumeHandle;

// ---- guard -----------------------------------------------------------------

VolumeHandle::UserDataError::UserDataError(ClearZORMLastErrorIf& owner) : m_owner(owner) { set(); }

// Runs after the return value of the guarded call has been worked out, so it has the last word
// over checkStatus. If the engine recorded a system error, say EACCES, that goes to errno and the
// last error becomes 0, which lets the error mapping fall back on errno. With no recorded error
// both stay as they were.
VolumeHandle::UserDataError::~UserDataError() {
  ZORMWriterLastError::LastError* record = ZORMWriterLastError::lastError();
  if (record != nullptr && record->firstError != 0) {
    errno = record->firstError;
    m_owner.clearZORMLastError();
  }
}

// Wipes what an earlier call left in the engine's record, so that its error is not taken for one
// of this call. Only the low byte of the flag word is cleared; the higher bits are kept.
void VolumeHandle::UserDataError::set() {
  if (ZORMWriterLastError::lastError() != nullptr) {
    ZORMWriterLastError::LastError* record = ZORMWriterLastError::lastError();
    record->writeErrorFlag &= ~0xFFu;
    record->firstError = 0;
  }
}

// Meaningful while the guard lives: the constructor cleared the same low byte, so a set bit there
// comes from the guarded call. No record counts as no write error.
bool VolumeHandle::UserDataError::getWriteError() const {
  const ZORMWriterLastError::LastError* record = ZORMWriterLastError::lastError();
  return record != nullptr && (record->writeErrorFlag & 0xFFu) != 0;
}

// ---- last error ------------------------------------------------------------

VolumeHandle::VolumeHandle() = default;
VolumeHandle::~VolumeHandle() = default;

// Takes a copy that later file errors do not change; getVolumeInformation hands it out as the
// volume's own error.
void VolumeHandle::setVolumeStatus() { m_volumeError = m_lastError; }

void VolumeHandle::clearZORMLastError() { setLastErrorWithMessage(0); }

// The leading :: selects the free function; without it the method would call itself without end.
std::wstring VolumeHandle::getZormErrorMessage(ZORM_ERROR code) { return ::getZormErrorMessage(code); }

void VolumeHandle::setLastErrorWithMessage(ZORM_ERROR code) { setLastErrorWithMessage(code, getZormErrorMessage(code)); }

void VolumeHandle::setLastErrorWithMessage(ZORM_ERROR code, const std::wstring& message) {
  m_lastError = code;
  // Zeroing all 256 places and copying at most 255 keeps the last one as terminator, which wcsncpy
  // alone does not write when the message is too long.
  std::wmemset(m_lastErrorMessage, 0, 256);
  std::wcsncpy(m_lastErrorMessage, message.c_str(), 255);
}

// Sizes are in characters and include the terminator. For a message of 25 characters and a size of
// 4, three are copied, the fourth place is zero and needed is 26. A null buffer or a size of 0
// asks for the length only. Reading does not clear the error.
ZORM_ERROR VolumeHandle::getLastErrorWithMessage(wchar_t* buffer, uint32_t size, uint32_t* needed) {
  const size_t length = std::wcslen(m_lastErrorMessage);
  if (buffer != nullptr && size != 0) {
    const size_t n = length < size - 1 ? length : size - 1;
    std::wmemcpy(buffer, m_lastErrorMessage, n);
    // Zeroes everything up to size, not just one terminator, so size must not exceed the real
    // buffer.
    std::wmemset(buffer + n, 0, size - n);
  }
  if (needed != nullptr) *needed = static_cast<uint32_t>(length + 1);
  return m_lastError;
}

// Turns a writer status into the yes or no of the file API and, on failure, records its code and
// message as the last error. Success leaves the last error untouched, so an older code can still
// be there after a call that worked.
bool VolumeHandle::checkStatus(const WriterStatus& status) {
  // A writer exception (statuses 3-6) is a failure whatever its repair
  // level: the call did not do what was asked.
  if (status.status() == WriterStatus::SUCCESS || status.status() == 1) return true;
  // A failure never leaves "no error" behind for the caller to map.
  if (status.error() == 0)
    setLastErrorWithMessage(-1);
  else
    setLastErrorWithMessage(status.error(), status.message());
  return false;
}

// Returns 0 when writing is allowed. Only the exact value 0x80000000 means corrupted; any other
// non-zero value, such as 0x80000001, reports write protection.
ZORM_ERROR VolumeHandle::checkWriteProtectFlag() const {
  if (m_volumeFlags == 0) return 0;
  return m_volumeFlags == 0x80000000u ? kCorrupted : kWriteProtected;
}

std::wstring VolumeHandle::logTagOf(const std::wstring& volumePath) {
  // The order of the marks decides, not their position: an underscore anywhere wins over a later
  // '#'. "/mnt/.#disk3" gives "disk3", but "/mnt/a_b/.#disk3" gives "b/.#disk3".
  for (wchar_t mark : {L'_', L'#', L'/'}) {
    const size_t at = volumePath.rfind(mark);
    if (at != std::wstring::npos) return volumePath.substr(at + 1);
  }
  return volumePath;
}

// ---- helpers ---------------------------------------------------------------

HandleStruct* VolumeHandle::fileHandle(ZORM_HANDLE file) {
  // A closed volume and an unknown number end alike, in null with the last error set, so callers
  // just return kFalse.
  HandleStruct* h = m_opened && m_handles ? m_handles->getHandle(file) : nullptr;
  if (h == nullptr) setLastErrorWithMessage(kInvalidHandle);
  return h;
}

// The one open volume has number 0, the value createVolume returns on success.
bool VolumeHandle::volumeHandleValid(ZORM_HANDLE volume) {
  if (volume == 0 && m_opened) return true;
  setLastErrorWithMessage(kInvalidHandle);
  return false;
}

uint64_t VolumeHandle::uniqueIdOf(const std::string& path) {
  return m_writerVolume ? m_writerVolume->getUniqueId(path) : 0;
}

// Unlike fileHandle, this lookup leaves the last error alone; an unknown handle gives an empty
// string.
std::string VolumeHandle::filePath(ZORM_HANDLE file) const {
  HandleStruct* h = m_opened && m_handles ? m_handles->getHandle(file) : nullptr;
  if (h == nullptr || h->openFile == nullptr || !h->openFile->name) return std::string();
  return h->openFile->name->getUtf8Path();
}

// ---- volume ----------------------------------------------------------------

ZORM_HANDLE VolumeHandle::createVolume(const wchar_t* path, const Volume_Param& param) {
  // Leaves without setVolumeStatus, so the refusal does not replace the status kept for the volume
  // that is already open.
  if (m_opened) {
    setLastErrorWithMessage(kAlreadyCreated);
    return -1;
  }
  if (path == nullptr) {
    setLastErrorWithMessage(kInvalidParameter);
    setVolumeStatus();
    return -1;
  }
  // Stored before the attempt, so getVolumeInformation can report the flags even if the open
  // fails.
  m_volumeFlags = param.flags;
  m_volumePath = path;
  ZORM_HANDLE result = -1;
  auto [volume, status] = WriterVolume::create(m_volumePath, param);
  if (checkStatus(status) && volume) {
    // The volume counts as open only once this registration succeeds. Otherwise it is closed here,
    // because m_writerVolume has not taken it over and closeVolume would not reach it.
    if (!volume->registerPrivilegedProcess()) {
      setLastErrorWithMessage(kFsCommand);
      volume->close();
    } else {
      volume->checkVolume();
      m_writerVolume = std::move(volume);
      m_openFiles = std::make_unique<OpenFileControl>();
      m_handles = std::make_unique<HandleControl>();
      // Set last, when the writer volume and both tables exist, since the handle checks take this
      // flag as leave to use them.
      m_opened = true;
      result = 0;
    }
  }
  setVolumeStatus();
  return result;
}

ZORM_BOOL VolumeHandle::closeVolume(ZORM_HANDLE volume) {
  if (!volumeHandleValid(volume)) return kFalse;
  // Files still open are closed and freed before the volume, because their writers were created on
  // it. The pointer is then nulled so that no handle keeps a dead writer.
  m_handles->forEach([](int64_t, HandleStruct& h) {
    if (h.writerFile != nullptr) {
      h.writerFile->close(false);
      delete h.writerFile;
      h.writerFile = nullptr;
    }
  });
  m_writerVolume->close();
  // Handles go before the open-file table, as they hold plain pointers into its entries.
  m_handles.reset();
  m_openFiles.reset();
  m_writerVolume.reset();
  m_opened = false;
  return kTrue;
}

ZORM_BOOL VolumeHandle::getVolumeInformation(ZORM_HANDLE volume, ZORM_ERROR* volumeError, uint32_t* volumeFlags) {
  // The number is checked only while a volume is open. Before that any number is accepted, so a
  // caller can ask why createVolume failed.
  if (m_opened && volume != 0) {
    setLastErrorWithMessage(kInvalidHandle);
    return kFalse;
  }
  if (volumeError == nullptr || volumeFlags == nullptr) {
    setLastErrorWithMessage(kInvalidParameter);
    return kFalse;
  }
  *volumeError = m_volumeError;
  *volumeFlags = m_volumeFlags;
  return kTrue;
}

ZORM_BOOL VolumeHandle::setFileAttributes(ZORM_HANDLE volume, const wchar_t* path, ZORM_FileAttributes attributes) {
  if (!volumeHandleValid(volume)) return kFalse;
  if (path == nullptr) {
    setLastErrorWithMessage(kInvalidParameter);
    return kFalse;
  }
  FileNameManage name(path);
  if (ZORM_ERROR e = checkWriteProtectFlag()) {
    setLastErrorWithMessage(e);
    return kFalse;
  }
  if (name.getType() != FileNameManage::FILE_TYPE_USERDATA) {
    setLastErrorWithMessage(kInvalidOperation);
    return kFalse;
  }
  // Taken after the argument checks, so a call refused above leaves errno alone and keeps its own
  // error code.
  UserDataError guard(*this);
  return checkStatus(m_writerVolume->setFileAttributes(name, attributes)) ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::getWritePolicyInformation(ZORM_HANDLE volume, JEX_GetWritePolicyInformation& info) {
  if (!volumeHandleValid(volume)) return kFalse;
  return checkStatus(m_writerVolume->GetWritePolicyInformation(info)) ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::flushVolumeBuffers(ZORM_HANDLE volume, uint32_t flags) {
  if (!volumeHandleValid(volume)) return kFalse;
  // No UserDataError is taken here, so the code recorded by checkStatus stays as the answer
  // instead of giving way to errno.
  return checkStatus(m_writerVolume->FlushVolumeBuffers(flags)) ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::getVolumeSizeInformation(ZORM_HANDLE volume, JEX_GetVolumeSizeInformation& info) {
  if (!volumeHandleValid(volume)) return kFalse;
  return checkStatus(m_writerVolume->GetVolumeSizeInformation(info)) ? kTrue : kFalse;
}

// ---- files -----------------------------------------------------------------

ZORM_HANDLE VolumeHandle::createFile(ZORM_HANDLE volume, const wchar_t* path, uint32_t access, uint32_t share,
                                     void* security, uint32_t disposition, uint32_t flags, void* templateFile,
                                     KVXCOREAPI_LOG::OpenTypeForLog openKind, uint64_t* uniqueId,
                                     uint32_t* rawStatus) {
  if (!volumeHandleValid(volume)) return -1;
  if (path == nullptr) {
    setLastErrorWithMessage(kInvalidParameter);
    return -1;
  }
  auto name = std::make_shared<FileNameManage>(path);
  UserDataError guard(*this);
  if (ZORM_ERROR e = checkWriteProtectFlag()) {
    setLastErrorWithMessage(e);
    return -1;
  }
  // An empty path asks for a trial without a file: it skips the name checks, adds no handle and
  // answers 0 or -1. File numbers start at 1, so 0 cannot be mistaken for one.
  const bool createOnly = name->getPath().empty();
  // Asked before the general check below to give the closer reason: with "/a" open, a second "/a"
  // fails with -3010, while "/b" fails with -8.
  if (!createOnly && m_openFiles->checkOpenFile(name->getType(), name.get(), 1)) {
    setLastErrorWithMessage(kSharingViolation);
    return -1;
  }
  // One file handle at a time.
  if (m_openFiles->checkOpenFile(FileNameManage::FILE_TYPE_USERDATA, nullptr, 1)) {
    setLastErrorWithMessage(kDenied);
    return -1;
  }
  if (createOnly) {
    // The engine only checks that a new file could be written now.
    auto created = WriterFile::createFile(m_writerVolume.get(), *name, access, share, security, disposition, flags,
                                          templateFile);
    return checkStatus(created.second) ? 0 : -1;
  }
  if (name->getType() != FileNameManage::FILE_TYPE_USERDATA) {
    setLastErrorWithMessage(kInvalidFilename);
    return -1;
  }
  auto [file, status] =
      WriterFile::createFile(m_writerVolume.get(), *name, access, share, security, disposition, flags, templateFile);
  // Copied before checkStatus, so the caller gets the engine's status on failure too.
  if (rawStatus != nullptr) *rawStatus = status.writerStatus();
  if (!checkStatus(status) || !file) return -1;

  auto [number, handle] = m_handles->createHandle();
  // addOpenFile returns null for a name without a table; the type check above rules that out, so
  // entry can be used directly.
  OpenFileControl::OpenFileStruct* entry = m_openFiles->addOpenFile(name, handle);
  entry->openKind = openKind;
  // The handle now owns the writer through a plain pointer; closeHandle or closeVolume must delete
  // it.
  handle->writerFile = file.release();
  handle->openFile = entry;
  handle->shareMode = share;
  handle->deleteRight = (access & kDeleteRight) != 0;

  // A missing template leaves the path empty and the unique id unknown.
  const char* text = static_cast<const char*>(templateFile);
  name->setUtf8Path(text != nullptr ? text : "");
  if (uniqueId != nullptr) *uniqueId = text != nullptr ? uniqueIdOf(name->getUtf8Path()) : 0;
  return number;
}

ZORM_BOOL VolumeHandle::closeHandle(ZORM_HANDLE file, KVXCOREAPI_LOG::OpenTypeForLog* openKind, int64_t* size,
                                    bool* synced, uint32_t* rawStatus, bool* writeError) {
  // Set before the handle is looked up, so the caller has a defined kind even for an unknown
  // handle. The other outputs are left alone in that case.
  if (openKind != nullptr) *openKind = KVXCOREAPI_LOG::OPEN_TYPE_NONE;
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  UserDataError guard(*this);
  OpenFileControl::OpenFileStruct* entry = h->openFile;
  if (openKind != nullptr) *openKind = entry->openKind;

  WriterFile* writer = h->writerFile;
  h->writerFile = nullptr;
  // Hands over the mark set by deleteFileWithHandle, which has no effect on the writer until this
  // point.
  const WriterStatus status = writer->close(entry->dirty);
  if (rawStatus != nullptr) *rawStatus = status.writerStatus();
  if (writeError != nullptr) *writeError = guard.getWriteError();
  // Size and sync state are known only after close and must be read before the writer is deleted.
  if (size != nullptr) *size = writer->sizeAtClose();
  if (synced != nullptr) *synced = writer->syncedAtClose();
  delete writer;

  // A failed close cannot be retried: the handle goes either way.
  const bool ok = checkStatus(status);
  // The entry comes first because decrement searches for h, which deleteHandle then removes. The
  // entry itself goes only when its last handle has left.
  if (entry->decrement(h)) m_openFiles->delOpenFile(entry);
  m_handles->deleteHandle(file);
  return ok ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::readFile(ZORM_HANDLE file, void* buffer, uint32_t size, uint32_t* bytesRead,
                                 std::wstring* path, uint64_t* uniqueId) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  UserDataError guard(*this);
  if (checkStatus(h->writerFile->readFile(buffer, size, bytesRead))) return kTrue;
  // Path and unique id are filled in on failure only; after a good read the caller's variables
  // keep their values.
  const std::string& utf8 = h->openFile->name->getUtf8Path();
  if (path != nullptr) *path = xercesc_x::c2w(utf8);
  if (uniqueId != nullptr) *uniqueId = uniqueIdOf(utf8);
  return kFalse;
}

ZORM_BOOL VolumeHandle::writeFile(ZORM_HANDLE file, const void* data, uint32_t size, uint32_t* bytesWritten,
                                  uint64_t* uniqueId, uint32_t* rawStatus, bool* writeError) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  UserDataError guard(*this);
  bool ok = false;
  // Both refusals are made without calling the writer, so bytesWritten, rawStatus and writeError
  // stay unset. A file marked for deletion takes no more data, and noSpace repeats the verdict of
  // the last setEndOfFile.
  if (h->openFile->dirty) {
    setLastErrorWithMessage(kDenied);
  } else if (h->noSpace) {
    setLastErrorWithMessage(kNoSpace);
  } else {
    // A local count gives the writer a valid pointer even if the caller passed null. It is
    // reported after a failed write too.
    uint32_t written = 0;
    const WriterStatus status = h->writerFile->writeFile(data, size, &written);
    if (rawStatus != nullptr) *rawStatus = status.writerStatus();
    if (writeError != nullptr) *writeError = guard.getWriteError();
    if (bytesWritten != nullptr) *bytesWritten = written;
    ok = checkStatus(status);
  }
  if (ok) return kTrue;
  if (uniqueId != nullptr) *uniqueId = uniqueIdOf(h->openFile->name->getUtf8Path());
  return kFalse;
}

ZORM_BOOL VolumeHandle::settleFile(ZORM_HANDLE file, uint64_t* uniqueId, uint32_t* rawStatus, bool* writeError) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  UserDataError guard(*this);
  const WriterStatus status = h->writerFile->settleFile();
  // Status and write flag are delivered on success as well, the unique id only on failure.
  if (rawStatus != nullptr) *rawStatus = status.writerStatus();
  if (writeError != nullptr) *writeError = guard.getWriteError();
  if (checkStatus(status)) return kTrue;
  if (uniqueId != nullptr) *uniqueId = uniqueIdOf(h->openFile->name->getUtf8Path());
  return kFalse;
}

ZORM_BOOL VolumeHandle::setFilePointer(ZORM_HANDLE file, int64_t distance, int64_t* position, ZORM_WHENCE whence) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  UserDataError guard(*this);
  return checkStatus(h->writerFile->setFilePointer(distance, position, whence)) ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::setEndOfFile(ZORM_HANDLE file) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  UserDataError guard(*this);
  const WriterStatus status = h->writerFile->setEndOfFile();
  // Assigned on every call, so it can also lift the block: after -3003 writeFile refuses with the
  // same code until a later setEndOfFile ends otherwise.
  h->noSpace = status.error() == kNoSpace;
  return checkStatus(status) ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::setFileTime(ZORM_HANDLE file, int64_t creation, int64_t lastAccess, int64_t lastWrite) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  UserDataError guard(*this);
  return checkStatus(h->writerFile->setFileTime(creation, lastAccess, lastWrite)) ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::getFileInformationWithHandle(ZORM_HANDLE file, ZORM_FILE_INFORMATION* info) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  if (info == nullptr) {
    setLastErrorWithMessage(kInvalidHandle);
    return kFalse;
  }
  UserDataError guard(*this);
  if (!checkStatus(h->writerFile->getFileInformation(info))) return kFalse;
  // The deletion mark lives in the open-file entry, so it is added to the attributes the writer
  // returned.
  if (h->openFile->dirty) info->attributes |= kDeletePending;
  return kTrue;
}

ZORM_BOOL VolumeHandle::setFileInformationWithHandle(ZORM_HANDLE file, const ZORM_FILE_INFORMATION_FOR_SET* info,
                                                     std::string* path, uint64_t* uniqueId) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  // Path and unique id are delivered before info is checked, so a refused call can still be tied
  // to its file.
  const std::string& utf8 = h->openFile->name->getUtf8Path();
  if (path != nullptr) *path = utf8;
  if (uniqueId != nullptr) *uniqueId = uniqueIdOf(utf8);
  if (info == nullptr) {
    setLastErrorWithMessage(kInvalidHandle);
    return kFalse;
  }
  UserDataError guard(*this);
  return checkStatus(h->writerFile->setFileInformation(info)) ? kTrue : kFalse;
}

ZORM_BOOL VolumeHandle::deleteFileWithHandle(ZORM_HANDLE file, std::string* path, uint64_t* uniqueId) {
  HandleStruct* h = fileHandle(file);
  if (h == nullptr) return kFalse;
  // The right was fixed when the file was opened, from bit 0x00010000 of the access mask.
  if (!h->deleteRight) {
    setLastErrorWithMessage(kDenied);
    return kFalse;
  }
  const std::string& utf8 = h->openFile->name->getUtf8Path();
  if (path != nullptr) *path = utf8;
  if (uniqueId != nullptr) *uniqueId = uniqueIdOf(utf8);
  // Only marks the entry: writeFile refuses from now on, and closeHandle passes the mark to the
  // writer's close. No method here takes it back.
  h->openFile->dirty = true;
  return kTrue;
}
