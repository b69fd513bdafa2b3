// The user agent's concrete request server. Mounting, unmounting and the
// local cache live in server/; the file operations, the handle wrappers and
// their map, and the static helpers live in handlers/.
#pragma once

#include <kvxfs_ctl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "kvxapi.h"
#include "proxy_file_map.h"
#include "redirection_manager.h"
#include "reference_file.h"
#include "writer_errors.h"
#include "zorm_object.h"

// The file API's handle type (volume 0, files 1 and up, -1 invalid).
typedef ZORM_HANDLE ZORM_HANDLE_T;

// Abstract handle wrapper (handlers/): its address is the core's handle.
class CFileHandleWrapper;

// Case-insensitive ordering of wide paths for the handle map (handlers/).
struct icompstr {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class CZORMHandler : public CZORMObject {
 public:
  // A file opened through the file API (handlers/).
  class CNormalFileHandleWrapper;

  typedef std::map<uint32_t, CFileHandleWrapper*> ModeMap;
  typedef std::map<std::wstring, ModeMap, icompstr> HandleWrapperMap;

  CZORMHandler();
  ~CZORMHandler() override;

  // ---- mount handler and local cache (server/) ------------------------------
  errno_t OnMount() override;
  errno_t OnUnmount() override;
  errno_t OnReadCache(uint64_t uniqueId, uint64_t offset, uint32_t length, uint32_t* status, uint32_t* count,
                      uint8_t* buffer) override;
  errno_t OnWriteCache(uint64_t uniqueId, uint64_t offset, uint32_t length, const uint8_t* data,
                       uint32_t* status, uint32_t* count) override;
  errno_t OnDeleteCache(uint64_t uniqueId, uint32_t* status) override;

  static int CountJEXDrive();
  static bool check_model_name(const char* path);
  static bool check_vendor_name(const char* path);
  std::wstring GetVolumeSetIdentifier();
  // One safe path component made of a volume set identifier: never empty,
  // ".", ".." or holding "/" or NUL.
  static std::string CacheFolderName(const std::string& identifier);
  bool InitializeCache();
  bool CheckCache();
  bool ProvideCacheFolder(bool initial);
  // Makes the cache root (0700) or checks that the one there is a folder of
  // this user and nobody else's; false otherwise.
  bool ProvideCacheRoot();
  errno_t FinalizeCache();
  void GarbageCache();
  void GetCacheDirList(std::vector<std::string>& out);
  std::string GetUniqueIdPath(uint64_t uniqueId);
  static bool TryLock(int& fd, const std::string& folder);
  static void TryUnLock(int& fd);

  // ---- file operations (handlers/) ----------------------------------------------
  errno_t OnCreate(const wchar_t* path, file_attr_t* attr) override;
  errno_t OnMkDir(const wchar_t* path, file_attr_t* attr) override;
  errno_t OnOpen(const wchar_t* path, uint32_t flags, handle_t* handle) override;
  errno_t OnClose(handle_t handle, uint32_t flags) override;
  errno_t OnOpenDir(const wchar_t* path, uint32_t flags, handle_t* handle) override;
  errno_t OnCloseDir(handle_t handle, uint32_t flags) override;
  errno_t OnReadDir(handle_t handle, dir_entry_t* entry) override;
  errno_t OnRead(handle_t handle, uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t* count) override;
  errno_t OnWrite(handle_t handle, uint64_t offset, uint32_t length, const uint8_t* data,
                  uint32_t* count) override;
  errno_t OnRename(const wchar_t* oldPath, const wchar_t* newPath) override;
  errno_t OnRemove(const wchar_t* path) override;
  errno_t OnRmDir(const wchar_t* path) override;
  errno_t OnSetFileAttr(const wchar_t* path, file_attr_t* attr) override;
  errno_t OnGetFileAttr(const wchar_t* path, file_attr_t* attr) override;
  errno_t OnIoctl(const wchar_t* path, uint32_t code, uint8_t* data) override;
  errno_t OnSetVolumeAttr(const volume_attr_t& attr) override;
  errno_t OnGetVolumeAttr(volume_attr_t* attr) override;
  errno_t OnGetNRTData(uint64_t a, uint32_t b, uint32_t* c, uint8_t* d, uint8_t* e) override;
  errno_t OnGetNRTFileinfo(uint32_t a, uint32_t b, uint32_t* c, uint8_t* d, nrt_fileinfo_t* e) override;
  errno_t OnGetWritePolicyInfo(uint32_t* modeFlags, uint32_t* writeClusterBlocks, uint32_t* parityInClusterBlocks,
                               uint32_t* discFullMarginBlocks) override;
  errno_t OnFlushBuffers(uint32_t flags) override;
  errno_t OnGetVolumeSizeInfo(uint64_t* totalSize, uint64_t* remainingSize, uint64_t* bufferedSize) override;

  // Handle map (handlers/).
  errno_t addWrapperToMap(CFileHandleWrapper* wrapper);
  // Removes `wrapper` only when the entry holds that very wrapper.
  errno_t removeWrapperFromMap(CFileHandleWrapper* wrapper);
  CFileHandleWrapper* findWrapper(const std::wstring& path, uint32_t mode);
  int checkWrapper(CFileHandleWrapper* wrapper);
  void* dispWrapper();
  void renameWrapper(const std::wstring& oldPath, const std::wstring& newPath, int isDirectory);

  // Helpers (handlers/).
  errno_t SetFileSize(const std::wstring& path, uint64_t size, ZORM_HANDLE_T handle);
  static std::string MakeRealPath(const std::string& mountPoint, const std::wstring& path);
  static void markVolumeDirty(const std::string& mountPoint, uint8_t flushPolicy);
  static errno_t ChangeOwner(const std::string& mountPoint, const std::wstring& path, int32_t uid, int32_t gid,
                             bool isRmedia);
  static errno_t ChangeMode(const std::string& mountPoint, const std::wstring& path, uint32_t mode, bool isRmedia);
  static errno_t ChangeFlags(const std::string& mountPoint, const std::wstring& path, uint32_t flags,
                             bool isRmedia);
  static errno_t Stat(const std::string& mountPoint, const std::wstring& path, struct stat* st);
  errno_t setFileTimes(const std::string& mountPoint, const std::wstring& path, const timespec* creation,
                       const timespec* access, const timespec* modification, const timespec* change);
  std::wstring GetCurrentDir(const std::wstring& path);
  static bool FilesystemIsReadOnly(const char* path);
  static bool GetMountInformation(ZORM_ERROR volumeError, uint32_t volumeFlags,
                                  KVXFS_FILTER_MOUNT_INFORMATION* out);

 protected:
  // write-once (R) medium: set at mount from the medium type 0xD2
  bool m_isRmedia = false;
  CacheReferenceFile m_referenceFile;
  std::string m_cacheDir;   // per-disc cache folder
  std::string m_cacheRoot;  // <Local Cache Path>/.#WQD_CACHE
  ZORM_HANDLE_T m_volumeHandle = -1;
  HandleWrapperMap m_handleWrapperMap;
  ProxyFileMap m_proxyFileMap;
  CRedirectionManager m_redirectionManager;
};
