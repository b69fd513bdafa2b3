// The file objects of the writer layer and their reader/writer.
#include "writer_file.h"

#include <cstdio>
#include <functional>

#include "tqfs_file.h"
#include "ua_log.h"
#include "userdata_file_info.h"
#include "userdata_front.h"
#include "writer_volume.h"

namespace {

// Carries each file operation down through three layers and its failure back up as a status. A
// public WriterFile method runs its Impl method inside invokeWriterFunction; WriterUserDataFile's
// Impl methods log the call and pass it to UserDataWriter, which calls the engine's
// UserDataFileIO. A nonzero engine result becomes an exception there, skips the rest of the
// operation and is turned into a WriterStatus by fromCurrentException. WriterFile::createFile has
// to succeed first, because it sets the volume and creates the writer that the other operations
// use. Close leaves the final size and the sync flag in the object, so they can be read
// afterwards.
constexpr const wchar_t* kUserDataWriterFile = L"KVXWriterAPI/KVXWriter/UserDataWriter";
// Stands as the function name in log lines for exceptions that are not logged with their own place
// of origin.
constexpr const char* kRunnerName = "WriterStatus {anonymous}::invokeWriterFunction(WriterFunc&)";

#define WF_DEBUG(...) UA_LOG_SDKC(UaLog::DEBG, __VA_ARGS__)

// The call object of one operation.
using WriterFunc = std::function<WriterStatus()>;

// Runs the call before returning, so the lambdas below can capture their caller's arguments by
// reference. The catch-all is what keeps exceptions from reaching the file API.
WriterStatus invokeWriterFunction(const WriterFunc& func) {
  try {
    return func();
  } catch (...) {
    return WriterStatusRunner::fromCurrentException(kRunnerName);
  }
}

}  // namespace

namespace WriterStatusRunner {

// Must be called from inside a catch handler: the bare rethrow below ends the process through
// std::terminate when no exception is being handled. Rethrowing lets one set of handlers sort the
// exception by type for all callers.
WriterStatus fromCurrentException(const char* function) {
  try {
    throw;
  } catch (const ZORMWriterException& x) {
    const std::wstring text = WriterStatus::getExceptionLogMessage(x);
    // The match is on the exact text. Messages built by errorThrowFunc contain " error :
    // YWE_RESULT=0x", so engine failures of this file take the other branch, which logs at INFO
    // with the function and line stored at the throw instead of the caller's name.
    if (std::string(x.what()) == "invalid run-in") {
      LogFunc::WriteLogUA(UaLog::WARN, LogFunc::MOD_SDKC, LogFunc::CMT_MESSAGE, function, __LINE__,
                          UaLog::threadTag(), L"%ls\n", text.c_str());
    } else {
      LogFunc::WriteLogUA(UaLog::INFO, LogFunc::MOD_CORE, LogFunc::CMT_MESSAGE, x.function().c_str(), x.line(), 0,
                          L"%ls\n", text.c_str());
    }
    return WriterStatus(x);
  } catch (const std::exception& e) {
    LogFunc::WriteLogUA(UaLog::WARN, LogFunc::MOD_SDKC, LogFunc::CMT_MESSAGE, function, __LINE__,
                        UaLog::threadTag(), L"%ls\n", WriterStatus::getCppExceptionLogMessage(e).c_str());
    return WriterStatus(e);
  } catch (...) {
    LogFunc::WriteLogUA(UaLog::WARN, LogFunc::MOD_SDKC, LogFunc::CMT_MESSAGE, function, __LINE__,
                        UaLog::threadTag(), L"%ls\n", WriterStatus::getUnknownExceptionLogMessage().c_str());
    // Nothing can be read from an exception of unknown type, so the status gets the fixed code -2.
    return WriterStatus(static_cast<ZORM_ERROR>(-2));
  }
}

}  // namespace WriterStatusRunner

// ---- ZORMWriter ------------------------------------------------------------

namespace ZORMWriter {

// The function and line come from the caller, so the exception names the method that saw the
// failure and not this helper. The hex digits are lower case without padding: result 31 from a
// read gives "UserDataFileIO::read error : YWE_RESULT=0x1f".
void errorThrowFunc(const char* callName, YWE_RESULT result, const char* function, int line) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", result);
  throw ZORMWriterException(std::string(callName) + " error : YWE_RESULT=0x" + hex, result, kUserDataWriterFile,
                            function, line, 0);
}

// Evaluates the call once and throws on a nonzero result, so statements after it run only on
// success. It has to be a macro: __func__ and __LINE__ must expand in the calling method. The
// do/while makes it a single statement, usable in an if without braces.
#define ZW_CHECK(call, name)                                      \
  do {                                                            \
    const YWE_RESULT r_ = (call);                                 \
    if (r_ != 0) errorThrowFunc((name), r_, __func__, __LINE__);  \
  } while (0)

// The base versions throw code -6, so a reader/writer overrides only what it supports.
// UserDataWriter overrides all of them but this one.
std::wstring GenericReaderWriter::GetClipId() const {
  throw SDKException("GenericReaderWriter::GetClipId: unsupported operation", -6);
}
int64_t GenericReaderWriter::GetFileSize() {
  throw SDKException("GenericReaderWriter::GetFileSize: unsupported operation", -6);
}
void GenericReaderWriter::Read(void*, uint32_t, uint32_t*) {
  throw SDKException("GenericReaderWriter::Read: unsupported operation", -6);
}
void GenericReaderWriter::Seek(int64_t, int64_t*, ZORM_WHENCE) {
  throw SDKException("GenericReaderWriter::Seek: unsupported operation", -6);
}
void GenericReaderWriter::Write(const void*, uint32_t, uint32_t*) {
  throw SDKException("GenericReaderWriter::Write: unsupported operation", -6);
}

// An engine failure throws before a writer object exists, so the caller gets either a writer or an
// exception. The constructor is private, which is why the object is made with new here and not
// with std::make_shared.
std::shared_ptr<UserDataWriter> UserDataWriter::createFile(const std::wstring& rootPath, const std::wstring& name,
                                                           uint32_t access, uint32_t share, void* security,
                                                           uint32_t disposition, uint32_t flags, void* templateFile) {
  std::shared_ptr<RQTKYWE::UserDataFileIO> io;
  ZW_CHECK(RQTKYWE::UserDataFileIO::createFile(rootPath, name, access, share, security, disposition, flags,
                                               templateFile, io),
           "UserDataFileIO::createFile");
  return std::shared_ptr<UserDataWriter>(new UserDataWriter(std::move(io)));
}

// The operations reach the engine file through here, so a missing one becomes an exception with
// code -4 instead of a null dereference.
RQTKYWE::UserDataFileIO& UserDataWriter::io() {
  // Only the create-only form leaves no engine file, and it is never used.
  if (!m_io) throw SDKException("UserDataWriter: no file", -4);
  return *m_io;
}

// Flushes, closes, and only then looks at the results. If the flush returns 5 and the close 0, the
// engine's close has still run, but the exception reports the flush, the size and sync flag keep
// their old values and the times are not restored.
bool UserDataWriter::Close(bool deleteFile) {
  RQTKYWE::UserDataFileIO& f = io();
  // The close runs even after a failed flush; the flush error wins.
  const YWE_RESULT flushResult = f.flush(true);
  const YWE_RESULT closeResult = f.close(deleteFile);
  if (flushResult != 0) errorThrowFunc("UserDataFileIO::flush", flushResult, __func__, __LINE__);
  if (closeResult != 0) errorThrowFunc("UserDataFileIO::close", closeResult, __func__, __LINE__);
  // Both values are taken from the engine object after its close and only when flush and close
  // succeeded.
  m_sizeAtClose = f.m_closedFileSize;
  m_syncedAtClose = f.m_partialFlushRequested;
  // A deleted file has no times left to restore.
  if (!deleteFile) restoreTimes();
  return true;
}

// Merges the new times into those already kept; zero and negative values leave the earlier entry
// alone. For example, {0, 500, 0} followed by {0, 0, 900} leaves {0, 500, 900}.
void UserDataWriter::rememberTimes(const int64_t times[3]) {
  for (int i = 0; i < 3; ++i)
    if (times[i] > 0) m_times[i] = times[i];
}

// Sets only last access and last write again; with neither kept there is nothing to do, even if a
// creation time was given. A failure here is logged and not thrown, so the close still counts as
// successful.
void UserDataWriter::restoreTimes() {
  if (m_times[1] == 0 && m_times[2] == 0) return;
  // A packed file lives in the proxy until its division: no file of its own.
  if (!m_io || !m_io->isRealWriter() || !m_io->bodyFile()) return;
  const uint64_t access = static_cast<uint64_t>(m_times[1]), write = static_cast<uint64_t>(m_times[2]);
  // A time that was not kept is passed as a null pointer, not as zero: {0, 500, 0} hands over 500
  // for the access time and null for the write time.
  if (!m_io->bodyFile()->setFileTime(nullptr, m_times[1] != 0 ? &access : nullptr,
                                     m_times[2] != 0 ? &write : nullptr))
    UA_LOG_SDKC(UaLog::WARN, L"the times set while writing could not be set again after the close\n");
}

void UserDataWriter::Read(void* buffer, uint32_t size, uint32_t* count) {
  uint32_t n = 0;
  ZW_CHECK(io().read(buffer, size, n), "UserDataFileIO::read");
  // The count is optional, and it stays untouched when the read fails, because the check above has
  // already thrown.
  if (count != nullptr) *count = n;
}

void UserDataWriter::Seek(int64_t distance, int64_t* position, ZORM_WHENCE whence) {
  int64_t at = 0;
  ZW_CHECK(io().seek(distance, at, whence), "UserDataFileIO::seek");
  if (position != nullptr) *position = at;
}

// Unlike Read, this does not use ZW_CHECK, because the count must be stored before the throw. If
// the engine takes 1024 of 4096 bytes and then reports an error, the caller gets 1024 together
// with the failure.
void UserDataWriter::Write(const void* data, uint32_t size, uint32_t* count) {
  uint32_t n = 0;
  const YWE_RESULT r = io().write(data, size, n);
  if (count != nullptr) *count = n;
  if (r != 0) errorThrowFunc("UserDataFileIO::write", r, __func__, __LINE__);
}

void UserDataWriter::Settle() { ZW_CHECK(io().settle(), "UserDataFileIO::settle"); }

ZORM_FILE_TYPE UserDataWriter::GetFileType() {
  uint64_t type = 0;
  ZW_CHECK(io().getFileType(type), "UserDataFileIO::getFileType");
  // The range test comes before the narrowing cast from 64 to 32 bits. Type 3 passes and 7 becomes
  // -1; without the test, 0x100000001 could come out as 1.
  return type <= 3 ? static_cast<ZORM_FILE_TYPE>(type) : -1;
}

int64_t UserDataWriter::GetFileSize() {
  int64_t size = 0;
  ZW_CHECK(io().getFileSize(size), "UserDataFileIO::getFileSize");
  return size;
}

// The engine goes first, so times it refused are never kept for the close. A null pointer is
// passed on to it as well, and its result decides the outcome.
void UserDataWriter::SetFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) {
  ZW_CHECK(io().setFileInformation(info), "UserDataFileIO::setFileInformation");
  // Even when the engine accepts a null pointer, the flags below must not be read through it.
  if (info == nullptr) return;
  // A time whose flag is missing becomes 0, which rememberTimes skips. With only VALID_TIME_3 set
  // and times[2] at 900, the array is {0, 0, 900} and earlier creation and access times survive.
  const int64_t times[3] = {(info->flags & ZormFileInfo::VALID_TIME_1) ? info->times[0] : 0,
                            (info->flags & ZormFileInfo::VALID_TIME_2) ? info->times[1] : 0,
                            (info->flags & ZormFileInfo::VALID_TIME_3) ? info->times[2] : 0};
  rememberTimes(times);
}

void UserDataWriter::GetFileInformation(ZORM_FILE_INFORMATION* info) {
  ZW_CHECK(io().getFileInformation(info), "UserDataFileIO::getFileInformation");
}

// Times are kept only after the engine has accepted them, so that restoreTimes can apply access
// and write again after the close.
void UserDataWriter::SetFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite) {
  ZW_CHECK(io().setFileTime(creation, lastAccess, lastWrite), "UserDataFileIO::setFileTime");
  const int64_t times[3] = {creation, lastAccess, lastWrite};
  rememberTimes(times);
}

void UserDataWriter::SetEndOfFile() { ZW_CHECK(io().setEndOfFile(), "UserDataFileIO::setEndOfFile"); }

}  // namespace ZORMWriter

// ---- WriterFile ------------------------------------------------------------

WriterStatus WriterFile::returnNoImplement() {
  WF_DEBUG(L"ERROR_NOIMPLEMENT\n");
  // Status 2 is neither of the two values that createFile accepts as success.
  return WriterStatus(static_cast<WriterStatus::STATUS>(2));
}

// Only makes the object; no engine file is opened yet. Any type other than user data gives null,
// which createFile answers with status 2.
std::unique_ptr<WriterFile> WriterFile::factory(const FileNameManage& name) {
  if (name.getType() != FileNameManage::FILE_TYPE_USERDATA) return nullptr;
  return std::make_unique<WriterUserDataFile>();
}

std::pair<std::unique_ptr<WriterFile>, WriterStatus> WriterFile::createFile(
    WriterVolume* volume, const FileNameManage& name, uint32_t access, uint32_t share, void* security,
    uint32_t disposition, uint32_t flags, void* templateFile) {
  std::unique_ptr<WriterFile> file = factory(name);
  if (!file) {
    // Made directly: no not-implemented line for an unknown type.
    return {nullptr, WriterStatus(static_cast<WriterStatus::STATUS>(2))};
  }
  // Must be set before createFileImpl runs, which reads the volume's root path through it.
  file->m_volume = volume;
  WriterFile* f = file.get();
  WriterStatus s = invokeWriterFunction(
      [&] { return f->createFileImpl(name, access, share, security, disposition, flags, templateFile); });
  // SUCCESS and 1 both keep the object. Any other status destroys it, so a caller holding a
  // non-null file knows that the creation succeeded.
  if (s.status() != WriterStatus::SUCCESS && s.status() != 1) file.reset();
  return {std::move(file), s};
}

// This and the following public methods are not virtual: they put the runner around a virtual Impl
// method, so a subclass that overrides only the Impl keeps the exception handling. For user data,
// create, open, getClipId and setFileSize have no override and answer status 2.
WriterStatus WriterFile::create(const FileNameManage& name) {
  return invokeWriterFunction([&] { return createImpl(name); });
}
WriterStatus WriterFile::open(const FileNameManage& name) {
  return invokeWriterFunction([&] { return openImpl(name); });
}
WriterStatus WriterFile::close(bool deleteFile) {
  return invokeWriterFunction([&] { return closeImpl(deleteFile); });
}
WriterStatus WriterFile::getClipId(std::wstring& clipId) {
  return invokeWriterFunction([&] { return getClipIdImpl(clipId); });
}
WriterStatus WriterFile::getFileSize(int64_t* size) {
  return invokeWriterFunction([&] { return getFileSizeImpl(size); });
}
WriterStatus WriterFile::getFileType(ZORM_FILE_TYPE* type) {
  return invokeWriterFunction([&] { return getFileTypeImpl(type); });
}
WriterStatus WriterFile::readFile(void* buffer, uint32_t size, uint32_t* count) {
  return invokeWriterFunction([&] { return readFileImpl(buffer, size, count); });
}
WriterStatus WriterFile::setFileSize(int64_t size) {
  return invokeWriterFunction([&] { return setFileSizeImpl(size); });
}
WriterStatus WriterFile::setFilePointer(int64_t distance, int64_t* position, ZORM_WHENCE whence) {
  return invokeWriterFunction([&] { return setFilePointerImpl(distance, position, whence); });
}
WriterStatus WriterFile::writeFile(const void* data, uint32_t size, uint32_t* count) {
  return invokeWriterFunction([&] { return writeFileImpl(data, size, count); });
}
WriterStatus WriterFile::settleFile() {
  return invokeWriterFunction([&] { return settleFileImpl(); });
}
WriterStatus WriterFile::setEndOfFile() {
  return invokeWriterFunction([&] { return setEndOfFileImpl(); });
}
WriterStatus WriterFile::setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite) {
  return invokeWriterFunction([&] { return setFileTimeImpl(creation, lastAccess, lastWrite); });
}
WriterStatus WriterFile::getFileInformation(ZORM_FILE_INFORMATION* info) {
  return invokeWriterFunction([&] { return getFileInformationImpl(info); });
}
WriterStatus WriterFile::setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) {
  return invokeWriterFunction([&] { return setFileInformationImpl(info); });
}

// The defaults answer "not implemented", so a file type overrides just the operations it has.
WriterStatus WriterFile::createFileImpl(const FileNameManage&, uint32_t, uint32_t, const void*, uint32_t, uint32_t,
                                        const void*) {
  return returnNoImplement();
}
WriterStatus WriterFile::createImpl(const FileNameManage&) { return returnNoImplement(); }
WriterStatus WriterFile::openImpl(const FileNameManage&) { return returnNoImplement(); }
WriterStatus WriterFile::closeImpl(bool) { return returnNoImplement(); }
WriterStatus WriterFile::getClipIdImpl(std::wstring&) { return returnNoImplement(); }
WriterStatus WriterFile::getFileSizeImpl(int64_t*) { return returnNoImplement(); }
WriterStatus WriterFile::getFileTypeImpl(ZORM_FILE_TYPE*) { return returnNoImplement(); }
WriterStatus WriterFile::readFileImpl(void*, uint32_t, uint32_t*) { return returnNoImplement(); }
WriterStatus WriterFile::setFileSizeImpl(int64_t) { return returnNoImplement(); }
WriterStatus WriterFile::setFilePointerImpl(int64_t, int64_t*, ZORM_WHENCE) { return returnNoImplement(); }
WriterStatus WriterFile::writeFileImpl(const void*, uint32_t, uint32_t*) { return returnNoImplement(); }
// The one default that succeeds: a file type without a settle step of its own has no write result
// to report, and the request should not fail for that.
WriterStatus WriterFile::settleFileImpl() { return WriterStatus(WriterStatus::SUCCESS); }
WriterStatus WriterFile::setEndOfFileImpl() { return returnNoImplement(); }
WriterStatus WriterFile::setFileTimeImpl(int64_t, int64_t, int64_t) { return returnNoImplement(); }
WriterStatus WriterFile::getFileInformationImpl(ZORM_FILE_INFORMATION*) { return returnNoImplement(); }
WriterStatus WriterFile::setFileInformationImpl(const ZORM_FILE_INFORMATION_FOR_SET*) { return returnNoImplement(); }

// ---- WriterUserDataFile ----------------------------------------------------

ZORMWriter::UserDataWriter& WriterUserDataFile::writer() {
  // Only createFileImpl fills m_writer. An operation on an object without it throws code -4, which
  // the runner turns into a status.
  if (!m_writer) throw ZORMWriter::SDKException("WriterUserDataFile: no file", -4);
  return *m_writer;
}

WriterStatus WriterUserDataFile::createFileImpl(const FileNameManage& name, uint32_t access, uint32_t share,
                                                const void* security, uint32_t disposition, uint32_t flags,
                                                const void* templateFile) {
  // Without a volume the root path is empty, and the engine gets the name alone.
  const std::wstring root = m_volume != nullptr ? m_volume->rootPath() : std::wstring();
  WF_DEBUG(L"UserDataWriter::createFile(\"%ls\", \"%ls\", 0x%08X, 0x%08X, %p, 0x%08X, 0x%08X, %p)\n", root.c_str(),
           name.getName().c_str(), access, share, security, disposition, flags, templateFile);
  // The casts are needed because the Impl signature takes const pointers and the writer's does
  // not. If the call throws, m_writer stays empty and WriterFile::createFile drops this object.
  m_writer = ZORMWriter::UserDataWriter::createFile(root, name.getName(), access, share, const_cast<void*>(security),
                                                    disposition, flags, const_cast<void*>(templateFile));
  WF_DEBUG(L"SUCCESS result=%p\n", static_cast<void*>(m_writer.get()));
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::closeImpl(bool deleteFile) {
  WF_DEBUG(L"UserDataWriter::Close(%hs)\n", deleteFile ? "true" : "false");
  writer().Close(deleteFile);
  // Copied into the base members so that WriterFile can answer without knowing the writer. A
  // failed Close throws before this point, leaving size 0 and sync flag false.
  m_sizeAtClose = m_writer->sizeAtClose();
  m_syncedAtClose = m_writer->syncedAtClose();
  WF_DEBUG(L"SUCCESS\n");
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::getFileSizeImpl(int64_t* size) {
  WF_DEBUG(L"UserDataWriter::GetFileSize()\n");
  const int64_t s = writer().GetFileSize();
  if (size != nullptr) *size = s;
  // Logged only if the engine call did not throw, so a call line without a SUCCESS line after it
  // marks a failed operation. The other logged operations follow the same pattern.
  WF_DEBUG(L"SUCCESS fileSize=%lld\n", static_cast<long long>(s));
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::getFileTypeImpl(ZORM_FILE_TYPE* type) {
  WF_DEBUG(L"UserDataWriter::GetFileType()\n");
  const ZORM_FILE_TYPE t = writer().GetFileType();
  if (type != nullptr) *type = t;
  WF_DEBUG(L"SUCCESS GetFileType=%d\n", t);
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::readFileImpl(void* buffer, uint32_t size, uint32_t* count) {
  WF_DEBUG(L"UserDataWriter::Read(%p,%u,%p)\n", buffer, size, static_cast<void*>(count));
  writer().Read(buffer, size, count);
  // Without a count pointer the line shows 0, whatever was read.
  WF_DEBUG(L"SUCCESS bytesRead=%u\n", count != nullptr ? *count : 0u);
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::setFilePointerImpl(int64_t distance, int64_t* position, ZORM_WHENCE whence) {
  WF_DEBUG(L"UserDataWriter::Seek(%lld,%p,%d)\n", static_cast<long long>(distance), static_cast<void*>(position),
           static_cast<int>(whence));
  writer().Seek(distance, position, whence);
  WF_DEBUG(L"SUCCESS newPosition=%lld\n", static_cast<long long>(position != nullptr ? *position : 0));
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::writeFileImpl(const void* data, uint32_t size, uint32_t* count) {
  WF_DEBUG(L"UserDataWriter::Write(%p,%u,%p)\n", data, size, static_cast<void*>(count));
  // On a failed write this throws, but the count has already been stored for the caller.
  writer().Write(data, size, count);
  WF_DEBUG(L"SUCCESS bytesWritten=%u\n", count != nullptr ? *count : 0u);
  return WriterStatus(WriterStatus::SUCCESS);
}

// Replaces the base version's plain success with the engine's own result; a failed settle arrives
// as an exception.
WriterStatus WriterUserDataFile::settleFileImpl() {
  writer().Settle();
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::setEndOfFileImpl() {
  WF_DEBUG(L"UserDataWriter::SetEndOfFile()\n");
  writer().SetEndOfFile();
  WF_DEBUG(L"SUCCESS\n");
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::setFileTimeImpl(int64_t creation, int64_t lastAccess, int64_t lastWrite) {
  WF_DEBUG(L"UserDataWriter::setFileTime(%lld, %lld, %lld)\n", static_cast<long long>(creation),
           static_cast<long long>(lastAccess), static_cast<long long>(lastWrite));
  // The writer also keeps these times, because the close writes the last data after them.
  writer().SetFileTime(creation, lastAccess, lastWrite);
  WF_DEBUG(L"SUCCESS\n");
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::getFileInformationImpl(ZORM_FILE_INFORMATION* info) {
  WF_DEBUG(L"UserDataWriter::GetFileInformation(%p)\n", static_cast<void*>(info));
  writer().GetFileInformation(info);
  WF_DEBUG(L"SUCCESS\n");
  return WriterStatus(WriterStatus::SUCCESS);
}

WriterStatus WriterUserDataFile::setFileInformationImpl(const ZORM_FILE_INFORMATION_FOR_SET* info) {
  WF_DEBUG(L"UserDataWriter::SetFileInformation(%p)\n", static_cast<const void*>(info));
  writer().SetFileInformation(info);
  WF_DEBUG(L"SUCCESS\n");
  return WriterStatus(WriterStatus::SUCCESS);
}
