// File access of recovery output and volume copies on the local file system
// or a mounted volume, with plain POSIX calls.
#pragma once

#include <string>

#include "WQDUtility.h"

namespace WqdUtilityLib {

class FileOperationCallbackImpl : public WQDUtility::FileOperationCallback {
 public:
  using FileOpenType = WQDUtility::FileOpenType;
  using FileOpenStatus = WQDUtility::FileOpenStatus;
  using HandleType = WQDUtility::HandleType;
  using FileTime = WQDUtility::FileTime;
  using Attributes = WQDUtility::Attributes;
  using CreateDirectoryResult = WQDUtility::CreateDirectoryResult;

  FileOperationCallbackImpl() = default;
  ~FileOperationCallbackImpl() override = default;

  FileOpenStatus open(const STRING& path, FileOpenType type, HandleType& handle) override;
  bool seek(HandleType handle, int64_t position) override;
  bool write(HandleType handle, uint32_t size, const uint8_t* data) override;
  bool read(HandleType handle, uint32_t size, uint32_t& readSize, uint8_t* buffer) override;
  bool setEOF(HandleType handle, int64_t length) override;
  void close(HandleType handle) override;
  bool getFileSize(HandleType handle, uint64_t& size) override;
  bool getFileTime(HandleType handle, FileTime& times) override;
  bool setFileTime(const STRING& path, const FileTime& times) override;
  bool deleteFile(const STRING& path) override;
  bool setFileAttribute(const STRING& path, Attributes attributes) override;
  CreateDirectoryResult createDirectory(const STRING& path) override;
  bool deleteDirectory(const STRING& path) override;

  // The times of the path itself, not of a link's target.
  static bool getFileTime(const STRING& path, FileTime& times);
  static bool getSymLinkTarget(const STRING& path, STRING& target);
  static FileOpenStatus createSymLink(const STRING& path, const STRING& target);

  // The mode a new file or folder of this process gets: `mode` less the umask.
  static unsigned modeWithUmask(unsigned mode);
};

}  // namespace WqdUtilityLib
