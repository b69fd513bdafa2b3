// The cache agent's request server: argument handling, the request loop on
// the cache-agent channel, dispatch through the request table and the
// writing of answers. What each request does is the concrete server's.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "kvxudfsr/cachefile.h"

typedef int errno_t;

namespace jexfsc {

// One answer: the 24-byte header and its payload in one piece.
class AnswerRecord {
 public:
  // Null when the answer cannot be had: no memory, or more than one channel
  // write can carry.
  static boost::shared_ptr<AnswerRecord> make(uint64_t payload_size);
  // The same with the payload left as it comes: for an answer whose caller
  // fills every byte of it (a read clears what it did not fill).
  static boost::shared_ptr<AnswerRecord> make_unfilled(uint64_t payload_size);

  kvx_ans_header_t* header() { return reinterpret_cast<kvx_ans_header_t*>(m_bytes.get()); }
  uint8_t* payload() { return m_bytes.get() + sizeof(kvx_ans_header_t); }
  template <class T>
  T* record() { return reinterpret_cast<T*>(payload()); }
  const uint8_t* data() const { return m_bytes.get(); }
  size_t size() const { return m_size; }

 private:
  static boost::shared_ptr<AnswerRecord> build(uint64_t payload_size, bool cleared);
  std::unique_ptr<uint8_t[]> m_bytes;
  size_t m_size = 0;
};

typedef boost::shared_ptr<AnswerRecord> AnswerPtr;

class CZORMObject22 {
 public:
  CZORMObject22();
  virtual ~CZORMObject22();

  // Opens the channel, mounts, serves until the stop request or the end of
  // the channel, unmounts; closes the channel in every case.
  errno_t Start(int argc, char** argv);
  errno_t MainLoop();

  virtual errno_t OnMount() = 0;
  virtual errno_t OnUnmount() = 0;
  virtual errno_t OnOpenFsManageCache(const std::string& name, const uint8_t* identity, uint32_t flags,
                                      bool recreate, uint32_t* status, int64_t* handle, bool* valid,
                                      bool* created) = 0;
  virtual errno_t OnOpenLocalMetaCache(const std::string& name, uint32_t flags, uint32_t* status,
                                       int64_t* handle) = 0;
  virtual errno_t OnOpenEfeCache(const std::string& name, uint32_t flags, uint32_t* status, int64_t* handle) = 0;
  virtual errno_t OnCloseMetaCache(int32_t handle, uint32_t* status) = 0;
  virtual errno_t OnReadMetaCache(int32_t handle, uint64_t offset, uint32_t length, uint32_t* status,
                                  uint32_t* read_length, uint8_t* data) = 0;
  virtual errno_t OnWriteMetaCache(int32_t handle, uint64_t offset, uint32_t length, const uint8_t* data,
                                   uint32_t* status, uint32_t* write_length) = 0;
  virtual errno_t GetDevName(char* buffer, uint32_t size, const char* text) = 0;
  virtual errno_t OnDeleteMetaCache(const std::string& name, uint32_t* status) = 0;
  virtual errno_t OnDeleteFsManageCache(const std::string& name, uint32_t* status) = 0;
  virtual errno_t OnTruncateMetaCache(int32_t handle, uint32_t size, uint32_t* status) = 0;

 protected:
  std::string m_MountPath;
  pid_t m_RequestPid;

 private:
  typedef errno_t (CZORMObject22::*RequestMember)(const kvx_req_header_t&, const uint8_t*, AnswerPtr&);
  struct HandlerRow {
    uint32_t id;
    RequestMember member;
  };
  static const HandlerRow m_HandlerTbl[];

  errno_t OnRequestOpenFsManageCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestOpenLocalMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestOpenEfeCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestCloseMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestReadMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestWriteMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestDeleteMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestDeleteFsManageCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);
  errno_t OnRequestTruncateMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans);

  // Serves the request whose header (`got` bytes of it) the loop read;
  // false when the loop ends (with `*result`).
  bool ServeOne(const kvx_req_header_t& hdr, uint32_t got, errno_t* result, errno_t last);
};

}  // namespace jexfsc
