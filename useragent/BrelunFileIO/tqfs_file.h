// The write engine's handle on one file of the mounted volume (a body file,
// its parity stream, the packed-file proxy) or on a head-cache file of the
// host disk. Volume files are read and written through the mount program's
// in-process calls at the object's own file pointer; their allocation and
// settings go through the control commands.
#pragma once

#include <kvxfs_ctl.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace BrelunFileIO {

// A run of 2048-byte blocks on one disc (zone = track); the same 12 bytes as
// KVXFS_SPACE_ENTRY.
struct UsbBlockArea {
  uint32_t m_zoneId = 0;
  uint32_t m_startBlock = 0;
  uint32_t m_numBlocks = 0;

  UsbBlockArea() = default;
  UsbBlockArea(uint32_t zone, uint32_t start, uint32_t blocks) : m_zoneId(zone), m_startBlock(start), m_numBlocks(blocks) {}
  bool operator==(const UsbBlockArea&) const = default;
};
static_assert(sizeof(UsbBlockArea) == sizeof(KVXFS_SPACE_ENTRY), "a block area is a space entry");

class TQFSFile {
 public:
  enum FS_TYPE { RT = 0, NRT = 1 };
  enum APPEND_STATUS { FILE_APPEND_NONE = 0, FILE_APPEND_INITIAL = 1, FILE_APPEND_WROTE = 2 };

  // Win32-style arguments of createFile.
  static constexpr uint32_t ACCESS_READ = 0x80000000u;
  static constexpr uint32_t ACCESS_WRITE = 0x40000000u;
  static constexpr uint32_t CREATE_NEW = 1;
  static constexpr uint32_t CREATE_ALWAYS = 2;
  static constexpr uint32_t OPEN_EXISTING = 3;
  static constexpr uint32_t OPEN_ALWAYS = 4;
  static constexpr uint32_t FLAG_NO_BUFFERING = 0x20000000u;

  // Serialises every open of every file, and the data writes of one job.
  static std::recursive_mutex m_exclusiveObjectOfOpen;

  explicit TQFSFile(FS_TYPE type = NRT);
  TQFSFile(bool mappedOpen, FS_TYPE type);
  virtual ~TQFSFile();
  TQFSFile(const TQFSFile&) = delete;
  TQFSFile& operator=(const TQFSFile&) = delete;

  // Opens `name` (see the flags mapping in the source); reference count 1,
  // file pointer 0. A file in the head-cache folder is created only as a
  // new file of this process's own (0600, no links followed).
  bool createFile(const std::wstring& name, uint32_t access, uint32_t shareMode, void* security,
                  uint32_t creationDisposition, uint32_t flagsAndAttributes, void* templateFile, mode_t mode);
  void addRef();
  void relRef();
  bool closeFile();

  // Writes at the file pointer through the mount program (a volume file) or
  // on the descriptor (a head-cache file). A volume write failing with EIO
  // (a range that failed verification) answers true with count 0: the
  // caller rewrites the range.
  bool writeFile(const void* data, int64_t& count);
  bool readFile(void* buffer, int64_t size, int64_t& count);
  bool readFile(void* buffer, int64_t size);
  bool seek(int64_t offset);
  int64_t getFilePointer() const { return m_filePointer; }
  bool rollbackFilePointer(int64_t offset);
  bool setEndOfFile();
  bool flush() { return true; }
  int64_t getFileSize();
  int getFileType();
  int32_t getFilePermission(const char* path);
  bool getFileTimeAttributes(uint64_t* creation, uint64_t* access, uint64_t* write, uint32_t* attributes);
  bool getFileTime(uint64_t* creation, uint64_t* access, uint64_t* write);
  // Times in 100-nanosecond units since 1601; 0 (or any time before 1970)
  // keeps the current one. Creation has no counterpart.
  bool setFileTime(const uint64_t* creation, const uint64_t* access, const uint64_t* write);
  void setFileName(const std::string& path);

  bool customizeFileSetting(const KVXFS_CUSTOM_FILE_SETTING& setting);
  bool customizeFileSetting(bool normal);
  bool queryCustomizeFileSetting(KVXFS_CUSTOM_FILE_SETTING& setting);
  bool addFileAllocation(const UsbBlockArea& area);
  bool addFileAllocationAll(const std::vector<UsbBlockArea>& areas);
  bool addFileAllocation(uint32_t blockOffset, uint32_t numberOfBlocks);
  bool addFileAllocationDummyArea(uint64_t bytes);
  bool getFileAllocation(UsbBlockArea& area);
  bool getFileAllocationAll(std::vector<UsbBlockArea>& areas);
  bool getFileAllocation(uint32_t& blockOffset, uint32_t& numberOfBlocks);
  bool deleteFileAllocation(uint32_t blockOffset);
  bool replaceFileAllocation(const UsbBlockArea& area);
  bool reallocateFileRange(uint32_t firstBlock, const UsbBlockArea& area);
  bool setupParity(const std::wstring& parityName);
  bool getUniqueId(uint64_t& id);
  int64_t getFileIndex();

  const std::string& getPath() const { return m_path; }
  bool isLocalCache() const { return m_localCache; }
  const std::wstring& getPathW() const { return m_widePath; }
  const std::string& getFileName() const { return m_fileName; }
  // The descriptor, or the in-process handle of a volume file.
  int getDescriptor() const { return m_fd; }
  bool isOpen() const { return m_fd >= 0; }
  int getLastError() const { return m_lastError; }
  int getRefCount() const;
  FS_TYPE getType() const { return m_type; }
  int getAppendStatus() const { return m_appendStatus; }
  void setAppendStatus(int status) { m_appendStatus = status; }
  bool isFirstBufferShortening() const { return m_firstBufferShortening; }
  void setFirstBufferShortening(bool on) { m_firstBufferShortening = on; }
  bool isParityUsable() const { return m_parityUsable; }
  void setParityUsable(bool on) { m_parityUsable = on; }
  bool isDiscSpanInhibit() const { return m_discSpanInhibit; }
  void setDiscSpanInhibit(bool on) { m_discSpanInhibit = on; }

  // True when `path` lies in the head-cache folder (TqfsCtrlVolume::
  // m_cacheFolderPath), compared by whole path components, and not on the
  // mounted volume; an empty folder setting holds nothing. Decided when the
  // path is set.
  static bool isLocalCachePath(const std::wstring& path);
  // UDF permission bits of a POSIX mode.
  static uint32_t permissionFromMode(mode_t mode);

 private:
  bool closeDescriptor();
  // truncate(2) of the file's path: 0, or -1 with errno.
  int cutAt(int64_t size);
  // Opens a head-cache file safely (see createFile).
  int openCacheFile(int flags, mode_t mode);
  bool sendAllocation(const KVXFS_SPACE_ENTRY* entries, uint32_t count);
  bool readAllocation(std::vector<KVXFS_SPACE_ENTRY>& entries);
  void record(int error);

  int m_fd = -1;
  std::string m_path;
  int64_t m_filePointer = -1;
  int m_lastError = 0;
  mutable std::mutex m_refLock;
  int m_refCount = 0;
  bool m_discSpanInhibit = false;
  bool m_parityUsable = false;
  bool m_unused = false;
  std::string m_fileName;
  bool m_mappedOpen = false;
  std::wstring m_widePath;
  FS_TYPE m_type = NRT;
  int m_appendStatus = FILE_APPEND_NONE;
  bool m_firstBufferShortening = true;
  bool m_localCache = false;
  // The path is on the mounted volume: opened, closed and cut in process,
  // never through the kernel (see fuse_open).
  bool m_onVolume = false;
  // m_fd is a handle of fuse_open, not a descriptor.
  bool m_handleInProcess = false;
};

}  // namespace BrelunFileIO
