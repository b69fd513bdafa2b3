// The user agent's request server: the agent thread, the request loop on the
// user-agent channel, the decoding of each request into a virtual operation
// and the encoding of its answer, the mount symbolic link through which the
// agent reaches the volume, and the cache-operation thread that paces the
// core's metadata flush.
//
// The wire records of every request and answer are the core's
// (kvxudfsr/zorm_client.h); this header only adds the in-memory forms the
// operations take.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kvxudfsr/zorm_client.h"

typedef int errno_t;

#ifndef ZORM_BOOLEAN_T_DEFINED
#define ZORM_BOOLEAN_T_DEFINED
typedef uint32_t boolean_t;
#endif

extern "C" {
// Starts the agent thread; its pthread_t, 0 when the thread could not be made.
pthread_t UserAgent_main_func(int argc, char** argv);
// The argument count handed to UserAgent_main_func.
extern int g_argc;
}

class CZORMObject {
 public:
  // Opaque handle the agent hands out at open; the core stores it only.
  typedef uint64_t handle_t;

  struct timespec64 {
    int64_t tv_sec;
    int64_t tv_nsec;
  };

  // The attribute record the operations take (the wire form is kvx_stat).
  struct file_attr_t {
    uint32_t ActiveAttributes;  // KVX_STAT_* of the valid fields
    uint8_t Type;               // KVX_STAT_TYPE_DIR / KVX_STAT_TYPE_REG
    uint32_t Uid;               // 0xFFFFFFFF: not given
    uint32_t Gid;               // 0xFFFFFFFF: not given
    uint32_t Mode;
    uint32_t Flags;
    uint32_t ObjectId;
    timespec64 CreationTime;
    timespec64 ModificationTime;
    timespec64 AccessTime;
    timespec64 AttributeModificationTime;
    int64_t Size;
  };

  // One directory entry of a listing (no request of this agent lists).
  struct dir_entry_t {
    std::wstring name;
    file_attr_t attr;
  };
  struct volume_attr_t {
    std::wstring VolumeLabel;
  };
  struct nrt_fileinfo_t {
    uint8_t data[64];
  };

  // One queued invalidation for the cache-operation thread.
  struct CACHE_OPERATION {
    std::string path;  // relative to the root of the volume, UTF-8
    uint32_t argument;
    pthread_cond_t* waiter;
  };

  // Packs the listing of a directory as the skeleton's readdir would.
  class CDirHandleWrapper {
   public:
    std::vector<dir_entry_t> entries;
    // Entries packed from `index` on; stops at the first that does not fit.
    int Pack(int index, uint8_t* buffer, uint32_t size) const;
  };

  CZORMObject();
  virtual ~CZORMObject();
  CZORMObject(const CZORMObject&) = delete;
  CZORMObject& operator=(const CZORMObject&) = delete;

  // ---- the virtual operations (0 = success, else an errno) -------------------
  virtual errno_t OnMount() = 0;
  virtual errno_t OnUnmount() = 0;
  virtual errno_t OnCreate(const wchar_t* path, file_attr_t* attr) = 0;
  virtual errno_t OnMkDir(const wchar_t* path, file_attr_t* attr) = 0;
  virtual errno_t OnOpen(const wchar_t* path, uint32_t flags, handle_t* handle) = 0;
  virtual errno_t OnClose(handle_t handle, uint32_t flags) = 0;
  virtual errno_t OnOpenDir(const wchar_t* path, uint32_t flags, handle_t* handle) = 0;
  virtual errno_t OnCloseDir(handle_t handle, uint32_t flags) = 0;
  virtual errno_t OnReadDir(handle_t handle, dir_entry_t* entry) = 0;
  virtual errno_t OnRead(handle_t handle, uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t* count) = 0;
  virtual errno_t OnWrite(handle_t handle, uint64_t offset, uint32_t length, const uint8_t* data,
                          uint32_t* count) = 0;
  virtual errno_t OnRename(const wchar_t* oldPath, const wchar_t* newPath) = 0;
  virtual errno_t OnRemove(const wchar_t* path) = 0;
  virtual errno_t OnRmDir(const wchar_t* path) = 0;
  virtual errno_t OnSetFileAttr(const wchar_t* path, file_attr_t* attr) = 0;
  virtual errno_t OnGetFileAttr(const wchar_t* path, file_attr_t* attr) = 0;
  virtual errno_t OnIoctl(const wchar_t* path, uint32_t code, uint8_t* data) = 0;
  virtual errno_t OnSetVolumeAttr(const volume_attr_t& attr) = 0;
  virtual errno_t OnGetVolumeAttr(volume_attr_t* attr) = 0;
  virtual errno_t OnGetNRTData(uint64_t a, uint32_t b, uint32_t* c, uint8_t* d, uint8_t* e) = 0;
  virtual errno_t OnGetNRTFileinfo(uint32_t a, uint32_t b, uint32_t* c, uint8_t* d, nrt_fileinfo_t* e) = 0;
  virtual errno_t OnReadCache(uint64_t uniqueId, uint64_t offset, uint32_t length, uint32_t* status,
                              uint32_t* count, uint8_t* buffer) = 0;
  virtual errno_t OnWriteCache(uint64_t uniqueId, uint64_t offset, uint32_t length, const uint8_t* data,
                               uint32_t* status, uint32_t* count) = 0;
  virtual errno_t OnDeleteCache(uint64_t uniqueId, uint32_t* status) = 0;
  virtual errno_t OnGetWritePolicyInfo(uint32_t* modeFlags, uint32_t* writeClusterBlocks,
                                       uint32_t* parityInClusterBlocks, uint32_t* discFullMarginBlocks) = 0;
  virtual errno_t OnFlushBuffers(uint32_t flags) = 0;
  virtual errno_t OnGetVolumeSizeInfo(uint64_t* totalSize, uint64_t* remainingSize, uint64_t* bufferedSize) = 0;

  // ---- the server -------------------------------------------------------------
  errno_t Start(int argc, char** argv);
  errno_t MainLoop();
  std::string CreateMountSymLink(const char* mountPoint);
  errno_t UpdateMountSymLink();
  // The mount symbolic link, empty when it cannot be kept.
  std::string GetMountPoint();
  std::wstring GetMountPointW();
  errno_t InvalidateCache(const wchar_t* path, boolean_t argument);

  // Attribute record <-> wire form, field by field.
  static void GetZORMStat(const file_attr_t& attr, kvx_stat_t* out);
  static void GetFileAttr(const kvx_stat_t& in, file_attr_t* attr);

  // The answer of one request: the 24-byte header and its payload in one
  // block; empty when there is none.
  typedef std::vector<uint8_t> Answer;
  typedef errno_t (CZORMObject::*RequestDecoder)(const kvx_req_header_t* request, Answer& answer);
  struct HandlerRow {
    uint32_t id;
    RequestDecoder decoder;
  };
  static const HandlerRow m_HandlerTbl[];

  // Serves one whole request (header and payload): the answer, or an empty
  // one for an id without a row. For the loop and for tests.
  errno_t Dispatch(const kvx_req_header_t* request, Answer& answer);

  // The cache-operation thread's idle period (5 s); tests shorten it.
  static void SetCacheOpIdleSeconds(int seconds);

 protected:
  std::string m_MountedPath;
  int m_ObjReady = 1;
  std::string m_MountSymLink;
  std::string m_MountPath;
  uint32_t m_RequesterPid = 0;

  // The cache-operation thread: started by Start, stopped and joined by
  // Start and, at the latest, by the destructor.
  bool StartCacheOpThread();
  void StopCacheOpThread();
  // Invalidations still queued.
  size_t PendingCacheOps();
  // Set once the file system has taken this agent's mount verdict. Until
  // then the idle sync stays off: the agent is the volume's privileged
  // process, so its syncs would count as progress and keep the file system
  // waiting for a verdict that is not coming.
  std::atomic<bool> m_MountAcknowledged{false};

 private:
  errno_t OnRequestCreate(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestOpen(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestClose(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestRead(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestWrite(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestRename(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestRemove(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestSetFileAttr(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestGetFileAttr(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestIoctl(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestReadCache(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestWriteCache(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestDeleteCache(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestFlushBuffers(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestGetVolumeSizeInfo(const kvx_req_header_t* request, Answer& answer);
  errno_t OnRequestGetWritePolicyInfo(const kvx_req_header_t* request, Answer& answer);

  static void* ThreadProxy(void* object);
  errno_t CacheOpThread();

  // Guards the link's strings: the request thread and the cache thread
  // both ask for the mount point.
  std::mutex m_LinkMutex;
  pthread_t m_CacheOpThread = 0;
  bool m_CacheOpRunning = false;
  bool m_CacheOpStop = false;
  pthread_cond_t CacheOpCond;
  pthread_mutex_t CacheOpMutex;
  std::deque<CACHE_OPERATION> CacheOpQueue;
};
