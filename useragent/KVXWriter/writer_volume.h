// The volume-level object of the file API's writer layer: starts the write
// engine on the mounted volume, registers the agent as the volume's
// privileged process, finds unique ids for the operation log and forwards
// the volume queries and by-name operations. No exception leaves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "file_name_manage.h"
#include "writer_errors.h"
#include "zorm_api_records.h"

typedef uint32_t ZORM_FileAttributes;

class WriterVolume {
 public:
  virtual ~WriterVolume() = default;

  // A started volume, or none unless the status is a success.
  static std::pair<std::unique_ptr<WriterVolume>, WriterStatus> create(const std::wstring& rootPath,
                                                                       const Volume_Param& settings);

  WriterStatus CreateVolume();
  bool registerPrivilegedProcess();
  WriterStatus checkVolume();
  // Unique id of the file at `path` (UTF-8, beginning with '/'); 0 when
  // the file system gives none.
  uint64_t getUniqueId(const std::string& path);

  WriterStatus deleteFile(const FileNameManage& name);
  WriterStatus moveFile(const FileNameManage& from, const FileNameManage& to);
  WriterStatus moveFileEx(const FileNameManage& from, const FileNameManage& to, uint32_t flags);
  WriterStatus createDirectory(const FileNameManage& name, void* security);
  WriterStatus removeDirectory(const FileNameManage& name);
  WriterStatus setFileAttributes(const FileNameManage& name, ZORM_FileAttributes attributes);
  WriterStatus lockFile(const FileNameManage& name, bool lock);
  WriterStatus setVolumeLabel(const std::wstring& label);
  WriterStatus flushVolume();
  bool checkKlipsFile();

  WriterStatus GetWritePolicyInformation(JEX_GetWritePolicyInformation& info);
  WriterStatus FlushVolumeBuffers(uint32_t flags);
  WriterStatus GetVolumeSizeInformation(JEX_GetVolumeSizeInformation& info);
  void close();

  const std::wstring& rootPath() const { return m_rootPath; }

 private:
  WriterVolume(const std::wstring& rootPath, const Volume_Param& settings)
      : m_rootPath(rootPath), m_settings(settings) {}

  std::wstring m_rootPath;
  Volume_Param m_settings;
};

// Logging wrappers of the write engine's volume-level calls; a nonzero
// result is thrown as ZORMWriterException.
namespace ZORMWriter {
void CreateVolume(const std::wstring& rootPath, const Volume_Param& settings);
void GetWritePolicyInformation(const std::wstring& rootPath, JEX_GetWritePolicyInformation& info);
void FlushVolumeBuffers(const std::wstring& rootPath, uint32_t flags);
void GetVolumeSizeInformation(const std::wstring& rootPath, JEX_GetVolumeSizeInformation& info);
void CreateUserDataDirectory(const std::wstring& rootPath, const std::wstring& name, void* security);
void RemoveUserDataDirectory(const std::wstring& rootPath, const std::wstring& name);
void MoveUserDataFile(const std::wstring& rootPath, const std::wstring& from, const std::wstring& to);
void MoveUserDataFileEx(const std::wstring& rootPath, const std::wstring& from, const std::wstring& to,
                        uint32_t flags);
void DeleteUserDataFile(const std::wstring& rootPath, const std::wstring& name);
void SetUserDataFileAttributes(const std::wstring& rootPath, const std::wstring& name, uint32_t attributes);
void closeProxy();
}  // namespace ZORMWriter
