// Rebuilds one file of a mounted volume from its data and its XOR parity
// companion stream, writing the result to an output. Units that cannot be
// read are rebuilt from their column's parity; units that cannot be rebuilt
// are written as zeros and the recovery answers 0x0400F001.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <string>
#include <vector>

#include "Progress.h"
#include "Util.h"
#include "WQDUtility.h"
#include "kvxfs_ctl_records.h"

namespace WqdUtilityLib {

class DriveCtrl;

// What the recovery asks of the mounted volume: the unit size, and the
// parity stream's name, allocation and data through the control file.
// Paths are relative to the working directory the recovery has entered.
class ParityVolume {
 public:
  virtual ~ParityVolume() = default;
  virtual uint8_t mediumType() = 0;
  virtual uint32_t rubSectors() = 0;
  virtual UTIL_RESULT getParityName(const std::string& path, std::string& name) = 0;
  virtual UTIL_RESULT getFileAlloc(bool bFile, uint32_t& count, const std::string& path,
                                   std::vector<KVXFS_SPACE_ENTRY>& extents) = 0;
  virtual UTIL_RESULT getParityAllocation(const std::string& path, const std::string& stream, uint64_t& size,
                                          uint32_t& count, std::vector<KVXFS_SPACE_ENTRY>& extents) = 0;
  virtual UTIL_RESULT getParityData(const std::string& path, const std::string& stream, uint64_t offset,
                                    uint32_t& length, uint8_t* buffer) = 0;
  // One read of a unit of an open file or stream, positioned at `offset`
  // already: read(2), and the point where a test makes units unreadable.
  virtual ssize_t readUnit(int fd, uint8_t* buffer, uint32_t size, int64_t offset, bool file);
};

// The drive controller's view: the unit size from its medium type; the
// control-file queries answer their failure codes until they are wired to
// the facade's functions.
class DriveParityVolume : public ParityVolume {
 public:
  explicit DriveParityVolume(DriveCtrl& drive) : drive_(drive) {}
  uint8_t mediumType() override;
  uint32_t rubSectors() override;
  UTIL_RESULT getParityName(const std::string& path, std::string& name) override;
  UTIL_RESULT getFileAlloc(bool bFile, uint32_t& count, const std::string& path,
                           std::vector<KVXFS_SPACE_ENTRY>& extents) override;
  UTIL_RESULT getParityAllocation(const std::string& path, const std::string& stream, uint64_t& size,
                                  uint32_t& count, std::vector<KVXFS_SPACE_ENTRY>& extents) override;
  UTIL_RESULT getParityData(const std::string& path, const std::string& stream, uint64_t offset,
                            uint32_t& length, uint8_t* buffer) override;

 private:
  DriveCtrl& drive_;
};

class ParityFile {
 public:
  using FileOperationCallback = WQDUtility::FileOperationCallback;
  using RecoveryFileCallback = WQDUtility::RecoveryFileCallback;

  static constexpr uint32_t kMaxParityColumns = 64;  // M: accumulators are M units

  class FileReader {
   public:
    FileReader(const std::string& path, ParityVolume& volume, int retry) : m_path(path), m_volume(volume), m_retry(retry) {}
    virtual ~FileReader() = default;
    virtual UTIL_RESULT openFile() = 0;
    virtual UTIL_RESULT getAllocation(uint32_t& count, std::vector<KVXFS_SPACE_ENTRY>& extents) = 0;
    virtual bool readFile(uint8_t* buffer, int64_t unit, uint32_t& length, bool& end) = 0;
    int64_t getSize() const { return m_size; }
    virtual void parityVoid() = 0;

   protected:
    uint32_t rubSize() const { return m_volume.rubSectors() * 2048; }
    std::string m_path;
    int64_t m_size = 0;
    ParityVolume& m_volume;
    int m_retry;
  };

  class FileReader_file : public FileReader {
   public:
    FileReader_file(const std::string& path, ParityVolume& volume, int retry, bool bFile)
        : FileReader(path, volume, retry), m_bFile(bFile) {}
    ~FileReader_file() override;
    UTIL_RESULT openFile() override;
    UTIL_RESULT getAllocation(uint32_t& count, std::vector<KVXFS_SPACE_ENTRY>& extents) override;
    bool readFile(uint8_t* buffer, int64_t unit, uint32_t& length, bool& end) override;
    void parityVoid() override;

   private:
    int m_fd = -1;
    bool m_bFile;
  };

  class FileReader_parity_fsctl : public FileReader {
   public:
    FileReader_parity_fsctl(const std::string& path, const std::string& stream, ParityVolume& volume, int retry)
        : FileReader(path, volume, retry), m_stream(stream) {}
    UTIL_RESULT openFile() override { return 0; }
    UTIL_RESULT getAllocation(uint32_t& count, std::vector<KVXFS_SPACE_ENTRY>& extents) override;
    bool readFile(uint8_t* buffer, int64_t unit, uint32_t& length, bool& end) override;
    void parityVoid() override { m_size = 0; }

   private:
    std::string m_stream;
  };

  class OutputFile {
   public:
    virtual ~OutputFile() = default;
    virtual UTIL_RESULT open(uint32_t unitsPerGroup) = 0;
    virtual bool writeFile(const uint8_t* data, int64_t unit) = 0;
    virtual bool setEOF(int64_t size) = 0;
    virtual void cancel() = 0;
    virtual bool flush(int64_t group) = 0;
    virtual void notify() = 0;
    virtual bool setFileAttribute(WQDUtility::Attributes attributes) {
      (void)attributes;
      return false;
    }
  };

  // Output into a folder through a FileOperationCallback.
  class OutputFileImpl : public OutputFile {
   public:
    OutputFileImpl(FileOperationCallback* ops, const std::string& source, const std::string& folder,
                   uint64_t& counter, std::string& outName, uint32_t rubSize);
    ~OutputFileImpl() override;
    UTIL_RESULT open(uint32_t unitsPerGroup) override;
    bool writeFile(const uint8_t* data, int64_t unit) override;
    bool setEOF(int64_t size) override;
    void cancel() override;
    bool flush(int64_t) override { return true; }
    void notify() override {}
    bool setFileAttribute(WQDUtility::Attributes attributes) override;
    const std::string& outputPath() const { return m_outPath; }

   private:
    FileOperationCallback* m_ops;
    std::string m_source;
    std::string m_folder;
    std::string m_outPath;
    uint64_t& m_counter;
    std::string& m_outName;
    int m_handle = -1;
    uint32_t m_rubSize;
    bool m_open = false;
  };

  // Folder recovery; `outName` receives the path of the file written.
  ParityFile(ProcessCallback* progress, RecoveryFileCallback* cancel, const std::string& source,
             FileOperationCallback* ops, const std::string& outFolder, uint64_t& counter, std::string& outName,
             DriveCtrl& drive);
  // Volume copy: the output is handed in; the first lost unit ends the recovery.
  ParityFile(RecoveryFileCallback* cancel, OutputFile* output, const std::string& source, DriveCtrl& drive);
  // Both, over any volume view (tests).
  ParityFile(ProcessCallback* progress, RecoveryFileCallback* cancel, const std::string& source,
             std::unique_ptr<OutputFile> output, ParityVolume& volume, bool stopAtFirstUncorrectable);
  virtual ~ParityFile();
  ParityFile(const ParityFile&) = delete;
  ParityFile& operator=(const ParityFile&) = delete;

  UTIL_RESULT doRecovery(bool copyAttributes);

  // The name rules of the parity stream; fills N, K and M.
  static UTIL_RESULT isValidParity(const std::string& name, uint32_t& n, uint32_t& k, uint32_t& m);
  // Attribute bits from a file mode.
  static WQDUtility::Attributes attributesOf(unsigned mode);

 private:
  void initialize();
  void fileOpen();
  UTIL_RESULT getParityInfo();
  UTIL_RESULT parityOpen();
  UTIL_RESULT isValidFileConstruction();
  void parityVoid();
  bool recovery();
  void checkCancel();
  void writeUnit(const uint8_t* data, int64_t unit);
  void countUnit();
  uint32_t rubSize() const { return m_volume->rubSectors() * 2048; }

  bool m_stopAtFirstUncorrectable = false;
  RecoveryFileCallback* m_cancel = nullptr;
  Progress m_progress;
  int m_retry = 10;
  std::string m_source;
  std::string m_fileName;
  std::string m_parityName;
  bool m_useParity = false;
  uint32_t m_n = 0, m_k = 0, m_m = 0;
  int64_t m_fileRUB = 0;
  int64_t m_fileAllocRUB = 0;
  int64_t m_counted = 0;
  std::unique_ptr<ParityVolume> m_ownVolume;
  ParityVolume* m_volume = nullptr;
  std::unique_ptr<cdutil> m_cwd;
  bool m_dirChanged = false;
  std::unique_ptr<FileReader> m_bodyReader;
  std::unique_ptr<FileReader> m_parityReader;
  std::unique_ptr<OutputFile> m_output;
};

}  // namespace WqdUtilityLib
