// Volume copy: the files of a mounted archive volume copied to another
// archive volume or to a folder, verified, written again on request, rebuilt
// from parity where the source cannot be read, and the volume's identity
// (label and cartridge-memory attributes) given to a complete archive copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DriveCtrl.h"
#include "FileList.h"
#include "FileOperationCallbackImpl.h"
#include "ParityFile.h"
#include "WQDUtility.h"

namespace WqdUtilityLib {

class Duplicate {
 public:
  using W = WQDUtility;

  struct CMAttr {
    uint16_t id = 0;
    uint8_t format = 0;
    std::vector<uint8_t> value;
  };

  struct FileInfo {
    std::string relativePath;
    const File* file = nullptr;
    std::string tempPath;
    std::string destPath;
    uint8_t tempStatus = 0;
    uint8_t destStatus = 0;
    std::optional<W::FileTime> times;
    std::shared_ptr<Dir> parent;
    bool written = false;
    bool symlink = false;
    std::string linkTarget;
  };

  struct ProgressCounter {
    W::DuplicateMediaCallback* callback = nullptr;
    W::FilesInfo info;
    uint64_t fileSize = 0;
    uint64_t reported = 0;
    uint32_t type = 0;
  };

  // Rewrite rounds of one copy run at most: a file that keeps failing its
  // verification ends as a write error instead of being written for ever.
  static constexpr int kMaxRewriteRounds = 3;

  explicit Duplicate(ProcessCallback* progress);
  virtual ~Duplicate();
  Duplicate(const Duplicate&) = delete;
  Duplicate& operator=(const Duplicate&) = delete;

  UTIL_RESULT getFilesDuplicateMedia(const std::string& devicePath, const std::string& sourcePath, bool copyAttributes,
                                     bool protect, W::FilesInfo& info);
  // The scanned source as the scan leaves it (also how tests hand in a tree).
  void useSource(const std::string& mountPath, const std::string& sourcePath, const std::string& mediumUniqueId,
                 FileList& list, W::FilesInfo& info);
  UTIL_RESULT checkDuplicateMedia(W::DriveKind kind, const std::string& dest, bool format, bool& rewritable,
                                  W::CheckResult& result, W::FileOperationCallback* ops);
  UTIL_RESULT checkDuplicateMediaImpl(W::DriveKind kind, const std::string& dest, bool format, bool& rewritable,
                                      W::CheckResult& result, const uint64_t* fileSize);
  UTIL_RESULT isSameMedia(bool& same);
  static UTIL_RESULT isMounted(const std::string& path, bool& mounted);
  static UTIL_RESULT checkReadonly(const std::string& folder, W::FileOperationCallback* ops);
  UTIL_RESULT deleteTemp(W::FileOperationCallback* ops);
  UTIL_RESULT checkSrcDrive(W::DuplicateType type);
  UTIL_RESULT checkDestDrive(W::DriveKind kind, const std::string& device);
  UTIL_RESULT doDuplicateMedia(W::WriteErrorPolicy policy, W::DuplicateType type, W::DriveKind kind,
                               const std::string& target, W::DuplicateResult& result,
                               std::vector<W::FileResult>& files, bool restrictSpanning,
                               W::DuplicateMediaCallback* callback, W::FileOperationCallback* ops);

  // Objects an archive destination takes: by medium and volume type; 0 for
  // a volume type that is neither 0 nor 1 on a medium other than 0xF2.
  static uint32_t objectLimit(uint8_t mediumType, uint8_t volumeType);
  // Metadata bytes per disc for that many files and directories, in 64 bits.
  static uint64_t metadataPerDisc(uint8_t volumeType, uint64_t files, uint64_t dirs);
  // The replacement name of a file a folder refuses: the medium id made one
  // plain name component, "_" and the six-digit counter.
  static std::string replacementName(const std::string& mediumUniqueId, uint32_t counter);

 private:
  struct Args;
  class RecoverOutputFile;
  class RecoveryCancel;

  void makeMap(const std::string& prefix, const std::shared_ptr<Dir>& dir);
  UTIL_RESULT doDuplicateMediaImpl(W::WriteErrorPolicy policy, W::DuplicateType type, W::DriveKind kind,
                                   const std::string& target, bool restrictSpanning,
                                   W::DuplicateMediaCallback* callback, bool& writesDest);
  UTIL_RESULT copyEntry(FileInfo& entry, Args& args, bool folder);
  UTIL_RESULT verifyEntry(FileInfo& entry, Args& args, std::vector<FileInfo*>& retry);
  W::CreateDirectoryResult createDir(bool temp, const std::string& path, Dir& dir, bool skip);
  void setAttributeDir(const std::string& path, Dir& dir, bool skip);
  W::FileOpenStatus writeFileOpen(const std::string& root, const std::string& relative, bool archive,
                                  std::optional<std::string>& replacement, W::HandleType& handle);
  W::FileOpenStatus createSymLink(const std::string& root, const std::string& relative, bool archive,
                                  std::optional<std::string>& replacement, const std::string& target);
  W::FileOpenStatus createRenamed(const std::string& root, const std::string& relative,
                                  std::optional<std::string>& replacement,
                                  const std::function<W::FileOpenStatus(const std::string&)>& create);
  void flush(const std::string& device);
  bool isCommitNewTrackRequired(DriveCtrl& drive, uint64_t size, bool checkSize);
  bool commitNewTrackIfRequired_Execute(uint64_t size, Args& args);
  UTIL_RESULT doRecover(W::DuplicateMediaCallback* callback, ProgressCounter& progress, const std::string& source,
                        W::HandleType target, int64_t resume);
  void progressInFile(ProgressCounter& p, uint64_t upto);
  void progressEndOfFile(ProgressCounter& p, uint64_t size);
  uint8_t& status(FileInfo& e, W::DuplicateType type) {
    return type == W::SRC_TO_TEMP ? e.tempStatus : e.destStatus;
  }

  std::unique_ptr<DriveCtrl> m_source;
  std::string m_devicePath;
  std::string m_mountPath;
  std::string m_sourcePath;
  std::string m_mediumUniqueId;
  bool m_copyAttributes = false;
  std::optional<std::string> m_label;
  std::vector<CMAttr> m_attributes;
  uint32_t m_renameCounter = 1;
  W::FileOperationCallback* m_ops = nullptr;
  std::shared_ptr<Dir> m_root;
  uint32_t m_dirCount = 0, m_fileCount = 0;
  std::shared_ptr<DirTemp> m_tempRoot;
  std::vector<std::shared_ptr<DirTemp>> m_tempNodes;
  ProcessCallback* m_progress;
  FileOperationCallbackImpl m_posix;
  std::multimap<uint64_t, FileInfo> m_map;
  FileList m_list;  // owns the files the map points into
};

}  // namespace WqdUtilityLib
