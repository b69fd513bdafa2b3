// File handle wrappers: what the agent holds per file it opened for the
// core. A wrapper's address is the handle the core keeps and sends back with
// every read, write and close. Used only from the agent's request thread.
#pragma once

#include <cstdint>
#include <string>

#include "kvxapi.h"
#include "server/zorm_handler.h"

class CFileHandleWrapper {
 public:
  CFileHandleWrapper();
  virtual ~CFileHandleWrapper();
  CFileHandleWrapper(const CFileHandleWrapper&) = delete;
  CFileHandleWrapper& operator=(const CFileHandleWrapper&) = delete;

  // Each answers an errno (0 = success).
  virtual int CloseHandle() = 0;
  virtual int Read(uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t* count) = 0;
  virtual int Write(uint64_t offset, uint32_t length, const uint8_t* data, uint32_t* count) = 0;
  virtual std::wstring GetPath() const = 0;
  virtual uint32_t IsPartial() const = 0;
  virtual ZORM_HANDLE GetHandle() const = 0;
  // Answers the previous handle.
  virtual ZORM_HANDLE SetHandle(ZORM_HANDLE handle) = 0;
  virtual uint32_t GetMode() const = 0;
  virtual void SetPartialMode(uint32_t partial) = 0;
  virtual void SetPath(const std::wstring& path) = 0;

  // Number for log lines, taken at construction.
  uint32_t id() const { return m_id; }
  // The process-wide counter: its value, then one more.
  static uint32_t incrementId();
  // Whether `handle` is the address of a wrapper alive now: a handle the
  // core sends back is looked up before it is used as a wrapper.
  static bool isLive(uint64_t handle);

 private:
  uint32_t m_id;
};

// A file opened through the file API.
class CZORMHandler::CNormalFileHandleWrapper : public CFileHandleWrapper {
 public:
  CNormalFileHandleWrapper(const std::wstring& path, ZORM_HANDLE handle, uint32_t openFlags);
  // Forgets the file-API handle without closing it; the owner closes first.
  ~CNormalFileHandleWrapper() override;

  int CloseHandle() override;
  int Read(uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t* count) override;
  int Write(uint64_t offset, uint32_t length, const uint8_t* data, uint32_t* count) override;
  std::wstring GetPath() const override { return m_path; }
  uint32_t IsPartial() const override { return m_partial; }
  ZORM_HANDLE GetHandle() const override { return m_handle; }
  ZORM_HANDLE SetHandle(ZORM_HANDLE handle) override;
  // The access mode (open flags & O_ACCMODE).
  uint32_t GetMode() const override { return m_accessMode; }
  void SetPartialMode(uint32_t partial) override { m_partial = partial; }
  void SetPath(const std::wstring& path) override { m_path = path; }

  virtual uint32_t IsWriteCalled() const { return m_writeCalled; }
  virtual uint32_t GetAccessMode() const { return m_accessMode; }
  virtual uint32_t GetOpenMode() const { return m_openFlags; }

 private:
  std::wstring m_path;
  uint32_t m_accessMode;
  uint32_t m_openFlags;
  ZORM_HANDLE m_handle;
  uint32_t m_partial = 0;
  uint32_t m_writeCalled = 0;
};

// A file of the local redirect area, opened with the system's file calls
// (the redirect area is switched off in this system).
class CRedirectFileHandleWrapper : public CFileHandleWrapper {
 public:
  CRedirectFileHandleWrapper(const std::string& path, int fd, uint32_t flags);
  // Closes a descriptor still open.
  ~CRedirectFileHandleWrapper() override;

  int CloseHandle() override;
  int Read(uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t* count) override;
  int Write(uint64_t offset, uint32_t length, const uint8_t* data, uint32_t* count) override;
  std::wstring GetPath() const override;
  uint32_t IsPartial() const override { return 0; }
  // The descriptor, widened.
  ZORM_HANDLE GetHandle() const override;
  ZORM_HANDLE SetHandle(ZORM_HANDLE handle) override;
  // The whole flags word.
  uint32_t GetMode() const override { return m_flags; }
  void SetPartialMode(uint32_t) override {}
  void SetPath(const std::wstring& path) override;

 private:
  // 0, or errno after a seek that failed or landed elsewhere.
  int seekTo(uint64_t offset);

  std::string m_path;
  int m_fd;
  uint32_t m_flags;
};
