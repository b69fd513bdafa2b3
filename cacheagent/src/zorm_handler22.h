// The cache agent's concrete server: the cache files on the host disk under
// the configured cache path.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cache_folder.h"
#include "zorm_object22.h"

namespace jexfsc {

// The settings the agent runs with.
struct PListParam22 {
  std::string local_cache_folder;
  std::string fsmanage_cache_folder;
  std::string efe_cache_folder;
  uint32_t size_limit_blocks = 0;  // in 64 KiB units
};

// Reads "Fs Cache File Path" and "LmtFsCchTtlBlks" from the global settings
// and derives the three folders (host paths). The file name is not read.
extern "C" int GetPListParam22(const char* file_name, PListParam22* param);

// CRC-16/XMODEM.
uint16_t CalculateCRC(const uint8_t* buffer, size_t length);

class CZORMHandler22 : public CZORMObject22 {
 public:
  CZORMHandler22();
  ~CZORMHandler22() override;

  errno_t OnMount() override;
  errno_t OnUnmount() override;
  errno_t OnOpenFsManageCache(const std::string& name, const uint8_t* identity, uint32_t flags, bool recreate,
                              uint32_t* status, int64_t* handle, bool* valid, bool* created) override;
  errno_t OnOpenLocalMetaCache(const std::string& name, uint32_t flags, uint32_t* status, int64_t* handle) override;
  errno_t OnOpenEfeCache(const std::string& name, uint32_t flags, uint32_t* status, int64_t* handle) override;
  errno_t OnCloseMetaCache(int32_t handle, uint32_t* status) override;
  errno_t OnReadMetaCache(int32_t handle, uint64_t offset, uint32_t length, uint32_t* status, uint32_t* read_length,
                          uint8_t* data) override;
  errno_t OnWriteMetaCache(int32_t handle, uint64_t offset, uint32_t length, const uint8_t* data, uint32_t* status,
                           uint32_t* write_length) override;
  errno_t GetDevName(char* buffer, uint32_t size, const char* text) override;
  errno_t OnDeleteMetaCache(const std::string& name, uint32_t* status) override;
  errno_t OnDeleteFsManageCache(const std::string& name, uint32_t* status) override;
  errno_t OnTruncateMetaCache(int32_t handle, uint32_t size, uint32_t* status) override;

  // Brings the FS-management cache folder under its size and count limits
  // before `name` is opened; 0, 22 or 28.
  errno_t FsManageCacheAjust(const std::string& name);
  // 0 when the open file matches `identity`; else it is started afresh
  // (created set when that worked) and the cause is returned.
  errno_t FsManageCacheCoherentCheck(const std::string& name, int* fd, const uint8_t* identity, bool* created,
                                     bool recreate);
  static errno_t FsManageCacheVUVICrcCheck(const uint8_t* buffer, size_t length);

 private:
  // Handles the agent gave out and the core has not closed; nothing else is
  // read, written, truncated or closed for the core.
  bool owns(int32_t handle) const { return m_handles.count(handle) != 0; }
  void give(int fd) { m_handles.insert(fd); }
  boost::shared_ptr<CacheFolder> FsManageFolder(bool create, int* err);

  int m_FsManageFd;
  uint32_t m_SizeLimit;
  std::string m_CachePath;
  boost::shared_ptr<CacheFolder> m_Caches;
  boost::shared_ptr<CacheFolder> m_LocalFolder;
  boost::shared_ptr<CacheFolder> m_EfeFolder;
  boost::shared_ptr<CacheFolder> m_FsManageFolder;
  std::set<int> m_handles;
};

}  // namespace jexfsc
