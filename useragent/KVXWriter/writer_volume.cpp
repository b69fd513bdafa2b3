// The writer volume and the logging wrappers of the engine's volume calls.
#include "writer_volume.h"

#include <cerrno>
#include <functional>

#include "ctrl_volume.h"
#include "jexmount/fuse_calls.h"
#include "ua_log.h"
#include "volume_calls.h"
#include "win_shims.h"
#include "writer_file.h"

namespace {

// Goes with every engine error that checkResult throws, as the source file of the failing call. It
// is a fixed text, so the error records do not change when this file is moved or renamed.
constexpr const wchar_t* kWrapperFile = L"KVXWriterAPI/KVXWriter/UserDataManagerWrapper";

#define WV_DEBUG(...) UA_LOG_SDKC(UaLog::DEBG, __VA_ARGS__)

// The control path to the mounted volume for one operation.
class CtrlVolumeHandle {
 public:
  explicit CtrlVolumeHandle(const std::wstring& rootPath) : m_rootPath(rootPath) {}
  // Fetches the mount path afresh for each operation and answers true in every case, so the
  // callers do not test it. It has to run before mountPath(), which is empty until then.
  bool openVolumeHandle() {
    m_mountPath = fuse_get_mount_path();
    return true;
  }
  const std::string& mountPath() const { return m_mountPath; }

 private:
  std::wstring m_rootPath;
  std::string m_mountPath;
};

// Runs a wrapper call; exceptions become the status, with their log line.
WriterStatus runVolumeCall(const char* function, const std::function<void()>& call) {
  // A wrapper reports failure only by throwing, so reaching the line after the call means success.
  // The ZORMWriterException handler comes before the catch-all so that the log line carries the
  // function and line stored in the exception and not those of this helper.
  try {
    call();
    WV_DEBUG(L"SUCCESS\n");
    return WriterStatus(WriterStatus::SUCCESS);
  } catch (const ZORMWriterException& x) {
    LogFunc::WriteLogUA(UaLog::INFO, LogFunc::MOD_CORE, LogFunc::CMT_MESSAGE, x.function().c_str(), x.line(), 0,
                        L"%ls\n", WriterStatus::getExceptionLogMessage(x).c_str());
    return WriterStatus(x);
  } catch (...) {
    // Only the caller's name is passed on, so this has to run inside the handler, while the
    // exception is still being handled.
    return WriterStatusRunner::fromCurrentException(function);
  }
}

// Zero is the one result that passes. The wrappers hand in their own __func__ and __LINE__, so the
// error names the wrapper that failed and not this helper; runVolumeCall later turns it into a
// status.
void checkResult(const char* callName, YWE_RESULT result, const char* function, int line) {
  if (result != 0) VolumeManagerWrapper::throwExceptionFunc(callName, result, kWrapperFile, function, line);
}

// The name of a by-name operation, or none (not implemented) for a type
// other than user data.
bool userData(const FileNameManage& name) {
  // The by-name methods ask this before they touch the engine. A refusal is logged here, so a
  // caller only has to return notImplemented().
  if (name.getType() == FileNameManage::FILE_TYPE_USERDATA) return true;
  WV_DEBUG(L"ERROR_NOIMPLEMENT\n");
  return false;
}

// The status value is given by number, which is why the cast is needed. Callers get it as an
// ordinary return value, with no exception and no engine call behind it.
WriterStatus notImplemented() { return WriterStatus(static_cast<WriterStatus::STATUS>(2)); }

}  // namespace

// ---- wrappers --------------------------------------------------------------

namespace ZORMWriter {

// The wrappers that follow share this shape: log the arguments, call the engine function of the
// same name, log its result, then let checkResult throw if it is nonzero. The result is logged
// before the check, so a failing call still leaves its code in the log. Callers must be ready for
// the exception; WriterVolume runs these inside runVolumeCall for that reason.
void CreateVolume(const std::wstring& rootPath, const Volume_Param& settings) {
  WV_DEBUG(L"RQTKYWE::CreateVolume(klipsRootPath=%ls)\n", rootPath.c_str());
  const YWE_RESULT r = RQTKYWE::CreateVolume(rootPath, settings);
  WV_DEBUG(L"result=0x%08X\n", r);
  checkResult("RQTKYWE::CreateVolume", r, __func__, __LINE__);
}

// `info` goes to the engine by reference and is neither cleared nor checked here, so after an
// exception it holds whatever the engine left in it.
void GetWritePolicyInformation(const std::wstring& rootPath, JEX_GetWritePolicyInformation& info) {
  WV_DEBUG(L"RQTKYWE::GetWritePolicyInformation(klipsRootPath=%ls)\n", rootPath.c_str());
  const YWE_RESULT r = RQTKYWE::GetWritePolicyInformation(rootPath, info);
  WV_DEBUG(L"result=0x%08X\n", r);
  checkResult("RQTKYWE::GetWritePolicyInformation", r, __func__, __LINE__);
}

// The engine gets `flags` unchanged. Only the log narrows it to int, so 0x80000000 shows up there
// as -2147483648.
void FlushVolumeBuffers(const std::wstring& rootPath, uint32_t flags) {
  WV_DEBUG(L"RQTKYWE::FlushVolumeBuffers(klipsRootPath=%ls, flags=%d)\n", rootPath.c_str(), static_cast<int>(flags));
  const YWE_RESULT r = RQTKYWE::FlushVolumeBuffers(rootPath, flags);
  WV_DEBUG(L"result=0x%08X\n", r);
  checkResult("RQTKYWE::FlushVolumeBuffers", r, __func__, __LINE__);
}

void GetVolumeSizeInformation(const std::wstring& rootPath, JEX_GetVolumeSizeInformation& info) {
  WV_DEBUG(L"RQTKYWE::GetVolumeSizeInformation(klipsRootPath=%ls)\n", rootPath.c_str());
  const YWE_RESULT r = RQTKYWE::GetVolumeSizeInformation(rootPath, info);
  WV_DEBUG(L"result=0x%08X\n", r);
  checkResult("RQTKYWE::GetVolumeSizeInformation", r, __func__, __LINE__);
}

// `security` is opaque at this level: it is logged as an address and passed on, and never
// dereferenced here.
void CreateUserDataDirectory(const std::wstring& rootPath, const std::wstring& name, void* security) {
  WV_DEBUG(L"RQTKYWE::CreateUserDataDirectory(\"%ls\",\"%ls\",%p)\n", rootPath.c_str(), name.c_str(), security);
  const YWE_RESULT r = RQTKYWE::CreateUserDataDirectory(rootPath, name, security);
  WV_DEBUG(L"YWE_RESULT=0x%08X\n", r);
  checkResult("RQTKYWE::CreateUserDataDirectory", r, __func__, __LINE__);
}

void RemoveUserDataDirectory(const std::wstring& rootPath, const std::wstring& name) {
  WV_DEBUG(L"RQTKYWE::RemoveUserDataDirectory(\"%ls\",\"%ls\")\n", rootPath.c_str(), name.c_str());
  const YWE_RESULT r = RQTKYWE::RemoveUserDataDirectory(rootPath, name);
  WV_DEBUG(L"YWE_RESULT=0x%08X\n", r);
  checkResult("RQTKYWE::RemoveUserDataDirectory", r, __func__, __LINE__);
}

void MoveUserDataFile(const std::wstring& rootPath, const std::wstring& from, const std::wstring& to) {
  WV_DEBUG(L"RQTKYWE::MoveUserDataFile(\"%ls\",\"%ls\",\"%ls\")\n", rootPath.c_str(), from.c_str(), to.c_str());
  const YWE_RESULT r = RQTKYWE::MoveUserDataFile(rootPath, from, to);
  WV_DEBUG(L"YWE_RESULT=0x%08X\n", r);
  checkResult("RQTKYWE::MoveUserDataFile", r, __func__, __LINE__);
}

void MoveUserDataFileEx(const std::wstring& rootPath, const std::wstring& from, const std::wstring& to,
                        uint32_t flags) {
  // %lu expects an unsigned long, which is wider than uint32_t on 64-bit Linux, hence the cast.
  WV_DEBUG(L"RQTKYWE::MoveUserDataFileEx(\"%ls\",\"%ls\",\"%ls\",%lu)\n", rootPath.c_str(), from.c_str(), to.c_str(),
           static_cast<unsigned long>(flags));
  const YWE_RESULT r = RQTKYWE::MoveUserDataFileEx(rootPath, from, to, flags);
  WV_DEBUG(L"YWE_RESULT=0x%08X\n", r);
  checkResult("RQTKYWE::MoveUserDataFileEx", r, __func__, __LINE__);
}

void DeleteUserDataFile(const std::wstring& rootPath, const std::wstring& name) {
  WV_DEBUG(L"RQTKYWE::DeleteUserDataFile(\"%ls\",\"%ls\")\n", rootPath.c_str(), name.c_str());
  const YWE_RESULT r = RQTKYWE::DeleteUserDataFile(rootPath, name);
  WV_DEBUG(L"YWE_RESULT=0x%08X\n", r);
  checkResult("RQTKYWE::DeleteUserDataFile", r, __func__, __LINE__);
}

void SetUserDataFileAttributes(const std::wstring& rootPath, const std::wstring& name, uint32_t attributes) {
  WV_DEBUG(L"RQTKYWE::SetUserDataFileAttributes(\"%ls\",\"%ls\",%lu)\n", rootPath.c_str(), name.c_str(),
           static_cast<unsigned long>(attributes));
  const YWE_RESULT r = RQTKYWE::SetUserDataFileAttributes(rootPath, name, attributes);
  WV_DEBUG(L"YWE_RESULT=0x%08X\n", r);
  checkResult("RQTKYWE::SetUserDataFileAttributes", r, __func__, __LINE__);
}

void closeProxy() { RQTKYWE::closeProxy(); }

}  // namespace ZORMWriter

// ---- WriterVolume ----------------------------------------------------------

std::pair<std::unique_ptr<WriterVolume>, WriterStatus> WriterVolume::create(const std::wstring& rootPath,
                                                                           const Volume_Param& settings) {
  // The constructor is private, so std::make_unique could not reach it; the new object goes
  // straight into its owner.
  std::unique_ptr<WriterVolume> volume(new WriterVolume(rootPath, settings));
  WriterStatus s = volume->CreateVolume();
  // Status 1 is let through beside SUCCESS and keeps the volume. For any other status the caller
  // gets a null pointer together with the reason, so the pointer must be tested before use.
  if (s.status() != WriterStatus::SUCCESS && s.status() != 1) volume.reset();
  return {std::move(volume), s};
}

WriterStatus WriterVolume::CreateVolume() {
  // The wrapper's name has to be qualified in the lambda: inside the class a plain CreateVolume
  // finds this member, which hides the namespace function. The same holds for the three volume
  // queries further down.
  return runVolumeCall(__func__, [this] {
    WV_DEBUG(L"ZORMWriter::CreateVolume(\"%ls\")", m_rootPath.c_str());
    ZORMWriter::CreateVolume(m_rootPath, m_settings);
  });
}

// The request goes to the mount root, not to a file, and carries no process id, so it has to be
// sent by the very process that is to be registered.
bool WriterVolume::registerPrivilegedProcess() {
  CtrlVolumeHandle ctrl(m_rootPath);
  ctrl.openVolumeHandle();
  WV_DEBUG(L"KVXFSCTL_REGISTER_PRIVILEGED_PROCESS");
  if (fsctl(ctrl.mountPath().c_str(), KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, 0) == -1) {
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_REGISTER_PRIVILEGED_PROCESS error GetLastError=%08X", errno);
    return false;
  }
  return true;
}

WriterStatus WriterVolume::checkVolume() { return WriterStatus(WriterStatus::SUCCESS); }

uint64_t WriterVolume::getUniqueId(const std::string& path) {
  CtrlVolumeHandle ctrl(m_rootPath);
  ctrl.openVolumeHandle();
  // `path` brings its own leading '/', so plain joining is enough: a mount path of /mnt/x and the
  // path /A/B give /mnt/x/A/B.
  const std::string full = ctrl.mountPath() + path;
  KVXFS_UNIQUE_ID id{0};
  if (fsctl(full.c_str(), KVXFSCTL_GET_UNIQUE_ID, &id, 0) == -1) {
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_GET_UNIQUE_ID(%hs) error errno=%d", full.c_str(), errno);
    return 0;
  }
  return id.Value;
}

WriterStatus WriterVolume::deleteFile(const FileNameManage& name) {
  if (!userData(name)) return notImplemented();
  // Capturing by reference is fine here because runVolumeCall runs the lambda before it returns;
  // it must not be stored for later use.
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::DeleteUserDataFile(\"%ls\", \"%ls\")\n", m_rootPath.c_str(), name.getName().c_str());
    ZORMWriter::DeleteUserDataFile(m_rootPath, name.getName());
  });
}

WriterStatus WriterVolume::moveFile(const FileNameManage& from, const FileNameManage& to) {
  // Once the types are known to be equal, testing `from` covers both names. On a mismatch the ||
  // skips userData() and its log line, so the inner test writes it instead; either way a refusal
  // is logged exactly once.
  if (from.getType() != to.getType() || !userData(from)) {
    if (from.getType() != to.getType()) WV_DEBUG(L"ERROR_NOIMPLEMENT\n");
    return notImplemented();
  }
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::MoveUserDataFile(\"%ls\", \"%ls\",\"%ls\")\n", m_rootPath.c_str(), from.getName().c_str(),
             to.getName().c_str());
    ZORMWriter::MoveUserDataFile(m_rootPath, from.getName(), to.getName());
  });
}

WriterStatus WriterVolume::moveFileEx(const FileNameManage& from, const FileNameManage& to, uint32_t flags) {
  // The same gate as in moveFile, again with one log line for each refusal.
  if (from.getType() != to.getType() || !userData(from)) {
    if (from.getType() != to.getType()) WV_DEBUG(L"ERROR_NOIMPLEMENT\n");
    return notImplemented();
  }
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::MoveUserDataFileEx(\"%ls\", \"%ls\",\"%ls\", 0x%08X)\n", m_rootPath.c_str(),
             from.getName().c_str(), to.getName().c_str(), flags);
    ZORMWriter::MoveUserDataFileEx(m_rootPath, from.getName(), to.getName(), flags);
  });
}

WriterStatus WriterVolume::createDirectory(const FileNameManage& name, void* security) {
  if (!userData(name)) return notImplemented();
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::CreateUserDataDirectory(\"%ls\", \"%ls\", %p)\n", m_rootPath.c_str(),
             name.getName().c_str(), security);
    ZORMWriter::CreateUserDataDirectory(m_rootPath, name.getName(), security);
  });
}

WriterStatus WriterVolume::removeDirectory(const FileNameManage& name) {
  if (!userData(name)) return notImplemented();
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::RemoveUserDataDirectory(\"%ls\", \"%ls\")\n", m_rootPath.c_str(), name.getName().c_str());
    ZORMWriter::RemoveUserDataDirectory(m_rootPath, name.getName());
  });
}

WriterStatus WriterVolume::setFileAttributes(const FileNameManage& name, ZORM_FileAttributes attributes) {
  if (!userData(name)) return notImplemented();
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::SetUserDataFileAttributes(\"%ls\", \"%ls\", 0x%08X\n", m_rootPath.c_str(),
             name.getName().c_str(), attributes);
    // ZORM_FileAttributes is a plain uint32_t, so the bits reach the engine as given, without a
    // check or a conversion.
    ZORMWriter::SetUserDataFileAttributes(m_rootPath, name.getName(), attributes);
  });
}

// Refuses every type, user data included, so it has no need to ask userData() first.
WriterStatus WriterVolume::lockFile(const FileNameManage&, bool) { return notImplemented(); }
WriterStatus WriterVolume::setVolumeLabel(const std::wstring&) { return WriterStatus(WriterStatus::SUCCESS); }
WriterStatus WriterVolume::flushVolume() { return WriterStatus(WriterStatus::SUCCESS); }
bool WriterVolume::checkKlipsFile() { return false; }

WriterStatus WriterVolume::GetWritePolicyInformation(JEX_GetWritePolicyInformation& info) {
  // This concerns the volume as a whole, so there is no name and no type test. The caller should
  // read `info` only after a SUCCESS status.
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::GetWritePolicyInformation(\"%ls\", %p)", m_rootPath.c_str(), static_cast<void*>(&info));
    ZORMWriter::GetWritePolicyInformation(m_rootPath, info);
  });
}

WriterStatus WriterVolume::FlushVolumeBuffers(uint32_t flags) {
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::FlushVolumeBuffers(\"%ls\")", m_rootPath.c_str());
    ZORMWriter::FlushVolumeBuffers(m_rootPath, flags);
  });
}

WriterStatus WriterVolume::GetVolumeSizeInformation(JEX_GetVolumeSizeInformation& info) {
  return runVolumeCall(__func__, [&] {
    WV_DEBUG(L"ZORMWriter::GetVolumeSizeInformation(\"%ls\")", m_rootPath.c_str());
    ZORMWriter::GetVolumeSizeInformation(m_rootPath, info);
  });
}

// Takes no root path along, so the call cannot be narrowed to the volume of this object.
void WriterVolume::close() { ZORMWriter::closeProxy(); }
