/*
 * Runs the agent's side of the channel: it takes one request at a time, passes it to a virtual
 * On... method and writes the answer back. Start checks the arguments, opens the channel, mounts,
 * and stays in MainLoop until a stop request, the end of the channel or a failure of the exchange
 * itself. ServeOne reads each request and picks its OnRequest member from m_HandlerTbl; that
 * member checks the payload size, allocates the answer and fills in the result. An error of a
 * single request goes into its answer and does not end the loop.
 */
#include "zorm_object22.h"

#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "agent_log.h"

namespace jexfsc {

namespace {

// Ends at the first zero byte or at `size`, so a field filled to its last byte needs no
// terminator.
std::string name_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The agent's thread takes a cancel only while it waits: for its channel
// before a mount, and for a request. Anywhere else a cancel would cut a
// request off unanswered, or reach a destructor that closes a file and end
// the process.
template <class Wait>
auto cancellable(Wait wait) {
  // Holds the earlier state, which is put back after the wait. When a cancel is taken inside
  // wait(), the thread unwinds from there and the lines after it do not run.
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  const auto result = wait();
  pthread_setcancelstate(state, nullptr);
  return result;
}

// A request too short for its record is answered, not read past.
errno_t refuse_short(const kvx_req_header_t& hdr, size_t need, uint64_t answer_size, AnswerPtr& ans) {
  FSC_LOG(kError, L"request too short: reqid=%u payload=%u expected=%u\n", hdr.req_id, hdr.payload_size,
          static_cast<unsigned>(need));
  // Has the size of the normal answer, so the core can read its usual record. Writing just the
  // status works for each kind because it comes first in all of them; the rest stays zero. Without
  // memory `ans` is null and ServeOne tries a bare header.
  ans = AnswerRecord::make(answer_size);
  if (ans) ans->record<kvx_cache_status_ans>()->status = KVX_CACHE_FILE_ERROR;
  return EINVAL;
}

// Answers that carry only a status.
template <class Work>
errno_t answer_status(AnswerPtr& ans, Work work) {
  // Allocated before the work, so a close, delete or truncate is not carried out when its result
  // could not be told.
  ans = AnswerRecord::make(sizeof(kvx_cache_status_ans));
  if (!ans) return ENOMEM;
  uint32_t status = KVX_CACHE_FILE_ERROR;
  const errno_t err = work(&status);
  ans->record<kvx_cache_status_ans>()->status = status;
  return err;
}

}  // namespace

AnswerPtr AnswerRecord::build(uint64_t payload_size, bool cleared) {
  // The total has to fit in 32 bits, because ServeOne passes it to the channel as uint32_t. A
  // payload of 0xFFFFFFFF gives null, as the header would push it over.
  if (payload_size > std::numeric_limits<uint32_t>::max() - sizeof(kvx_ans_header_t)) return {};
  try {
    AnswerPtr a(new AnswerRecord);
    a->m_size = sizeof(kvx_ans_header_t) + payload_size;
    // The parentheses zero the array. Without them the bytes are undefined, so a user of
    // make_unfilled must write the whole payload before it is sent.
    a->m_bytes.reset(cleared ? new uint8_t[a->m_size]() : new uint8_t[a->m_size]);
    *a->header() = kvx_ans_header_t{};
    a->header()->payload_size = static_cast<uint32_t>(payload_size);
    return a;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

AnswerPtr AnswerRecord::make(uint64_t payload_size) { return build(payload_size, true); }
AnswerPtr AnswerRecord::make_unfilled(uint64_t payload_size) { return build(payload_size, false); }

// ServeOne searches from the top and stops at the null member, not at the last id, so a request
// with id 0xFFFFFFFF is treated as unknown.
const CZORMObject22::HandlerRow CZORMObject22::m_HandlerTbl[] = {
    {KVX_METACACHE_OPEN_FSMANAGE, &CZORMObject22::OnRequestOpenFsManageCache},
    {KVX_METACACHE_OPEN_LOCAL, &CZORMObject22::OnRequestOpenLocalMetaCache},
    {KVX_METACACHE_OPEN_EFE, &CZORMObject22::OnRequestOpenEfeCache},
    {KVX_METACACHE_CLOSE, &CZORMObject22::OnRequestCloseMetaCache},
    {KVX_METACACHE_READ, &CZORMObject22::OnRequestReadMetaCache},
    {KVX_METACACHE_WRITE, &CZORMObject22::OnRequestWriteMetaCache},
    {KVX_METACACHE_DELETE, &CZORMObject22::OnRequestDeleteMetaCache},
    {KVX_METACACHE_DELETE_FSMANAGE, &CZORMObject22::OnRequestDeleteFsManageCache},
    {KVX_METACACHE_TRUNCATE, &CZORMObject22::OnRequestTruncateMetaCache},
    {0xFFFFFFFFu, nullptr},
};

CZORMObject22::CZORMObject22() : m_RequestPid(0) {}
CZORMObject22::~CZORMObject22() {}

// Failures in here are thrown as int and become the return value. In glibc a cancel also unwinds
// like an exception, but not as an int, so it passes the catch and still runs the destructor of
// close_channel.
errno_t CZORMObject22::Start(int argc, char** argv) {
  // The channel is closed however the agent ends.
  struct CloseChannel {
    ~CloseChannel() { kvxudfsr_metacache_close(); }
  } close_channel;
  try {
    // The agent parses its own vector from its start, whatever the process
    // parsed before.
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "L:S")) != -1;) {
      if (c == 'L') (void)std::strtol(optarg, nullptr, 10);
    }
    // Two arguments must follow the options, though only the first is used here. With {agent, -S,
    // /mnt, x} optind is 2 and 3 < 4 holds; without x, argc is 3 and the result is EINVAL.
    if (!(optind + 1 < argc)) {
      FSC_LOG(kError, L"invalid arg , optind=%d, argc=%d\n", optind, argc);
      throw static_cast<int>(EINVAL);
    }
    m_MountPath = argv[optind];
    if (m_MountPath.empty()) {
      FSC_LOG(kError, L"%s\n", "!m_MountPath.empty()");
      throw static_cast<int>(errno ? errno : EINVAL);
    }
    errno_t err = cancellable([] { return kvxudfsr_metacache_open(); });
    if (err != 0) {
      FSC_LOG(kError, L"err=%d\n", err);
      throw err;
    }
    if ((err = OnMount()) != 0) {
      FSC_LOG(kError, L"err=%d\n", err);
      throw err;
    }
    MainLoop();
    if ((err = OnUnmount()) != 0) {
      FSC_LOG(kError, L"err=%d\n", err);
      throw err;
    }
  } catch (int err) {
    FSC_LOG(kError, L"exception catch err = %d\n", err);
    return err;
  }
  return 0;
}

errno_t CZORMObject22::MainLoop() {
  // Outcome of the last request served, returned when the channel ends or an exception other than
  // an int breaks the loop.
  errno_t last = 0;
  for (;;) {
    // The wait stays outside the handlers below: a cancel unwinds from here
    // and no catch-all may stop it.
    kvx_req_header_t hdr{};
    const uint32_t got = cancellable([&hdr] { return kvxudfsr_metacache_read(&hdr, sizeof hdr); });
    errno_t result = 0;
    try {
      if (!ServeOne(hdr, got, &result, last)) return result;
      last = result;
    } catch (int code) {
      FSC_LOG(kError, L"Exception (errno=%d)\n", code);
      return code;
    } catch (...) {
      FSC_LOG(kError, L"Exception!!\n");
      return last;
    }
  }
}

bool CZORMObject22::ServeOne(const kvx_req_header_t& hdr, uint32_t got, errno_t* result, errno_t last) {
  // Nothing read ends the loop with the last outcome, while a stop request ends it with 0. Neither
  // is answered.
  if (got == 0) {
    *result = last;
    return false;
  }
  FSC_LOG(kDebug, L"Requested reqid=%d seqid=%d payload=%d\n", static_cast<int>(hdr.req_id),
          static_cast<int>(hdr.seq_id), static_cast<int>(hdr.payload_size));
  if (hdr.req_id == KVX_REQ_ID_STOP) {
    *result = 0;
    return false;
  }
  if (got != sizeof hdr) {
    FSC_LOG(kError, L"%s\n", "ReadSize == sizeof( kvx_req_header_t )");
    throw static_cast<int>(errno ? errno : EIO);
  }
  // Not cleared first: the read fills it (a write's request carries a
  // megabyte, and clearing it was a pass over every byte written).
  std::unique_ptr<uint8_t[]> request;
  // The first read brought only the header. This one brings the whole request with the header in
  // front again, so the payload starts at sizeof hdr. Without a payload there is no second read
  // and `payload` is null.
  if (hdr.payload_size != 0) {
    const uint64_t size = sizeof hdr + uint64_t{hdr.payload_size};
    request.reset(new (std::nothrow) uint8_t[size]);
    if (!request) {
      FSC_LOG(kError, L"%s\n", "pRequest");
      throw static_cast<int>(ENOMEM);
    }
    const uint32_t read = kvxudfsr_metacache_read(request.get(), static_cast<uint32_t>(size));
    if (read == 0) {
      FSC_LOG(kError, L"%s\n", "ReadSize != ( uint32_t )0");
      throw static_cast<int>(errno ? errno : EIO);
    }
    // Clears the tail a short read left unfilled, since the members go by payload_size and would
    // use undefined bytes.
    if (read < size) std::memset(request.get() + read, 0, size - read);
  }
  m_RequestPid = static_cast<pid_t>(hdr.pid);
  const uint8_t* payload = request ? request.get() + sizeof hdr : nullptr;

  const HandlerRow* row = m_HandlerTbl;
  while (row->member != nullptr && row->id != hdr.req_id) ++row;
  AnswerPtr ans;
  errno_t err = 0;
  // An unknown id gets no answer: `ans` stays null, err is 0 and the loop goes on.
  if (row->member != nullptr) {
    err = (this->*(row->member))(hdr, payload, ans);
    // An answer that cannot be had still tells the core the request failed,
    // so no thread of the core waits for it.
    if (!ans) {
      FSC_LOG(kError, L"answer could not be allocated: reqid=%u\n", hdr.req_id);
      ans = AnswerRecord::make(0);
      err = ENOMEM;
    }
  }
  if (ans) {
    // seq_id and req_id are copied back so the core can match the answer to its request. The err
    // field holds the errno value; the KVX status is inside the payload.
    kvx_ans_header_t* h = ans->header();
    h->seq_id = hdr.seq_id;
    h->req_id = hdr.req_id;
    h->err = static_cast<uint32_t>(err);
    FSC_LOG(kDebug, L"Answered reqid=%d seqid=%d payload=%d err=%d\n", static_cast<int>(hdr.req_id),
            static_cast<int>(hdr.seq_id), static_cast<int>(h->payload_size), err);
    kvxudfsr_metacache_write(ans->data(), static_cast<uint32_t>(ans->size()));
  } else {
    FSC_LOG(kDebug, L"NULL Answer\n");
  }
  *result = err;
  return true;
}

// ---- Request members -------------------------------------------------------------

errno_t CZORMObject22::OnRequestOpenFsManageCache(const kvx_req_header_t& hdr, const uint8_t* payload,
                                                  AnswerPtr& ans) {
  // With payload_size 0 `payload` is null, and this test keeps the memcpy away from it.
  if (hdr.payload_size < sizeof(kvx_fsmanage_open_req))
    return refuse_short(hdr, sizeof(kvx_fsmanage_open_req), sizeof(kvx_fsmanage_open_ans), ans);
  kvx_fsmanage_open_req rq;
  std::memcpy(&rq, payload, sizeof rq);
  // Allocated before the file is opened: the other way round, a failed allocation would leave an
  // open handle that the core is not told of and cannot close.
  ans = AnswerRecord::make(sizeof(kvx_fsmanage_open_ans));
  if (!ans) return ENOMEM;
  uint32_t status = KVX_CACHE_FILE_ERROR;
  int64_t handle = -1;
  bool valid = false, created = false;
  const errno_t err = OnOpenFsManageCache(name_of(rq.name, sizeof rq.name), rq.identity, rq.open_flags,
                                          rq.recreate != 0, &status, &handle, &valid, &created);
  kvx_fsmanage_open_ans a{status, handle, valid ? 1u : 0u, created ? 1u : 0u};
  std::memcpy(ans->payload(), &a, sizeof a);
  return err;
}

errno_t CZORMObject22::OnRequestOpenLocalMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload,
                                                   AnswerPtr& ans) {
  if (hdr.payload_size < sizeof(kvx_cache_open_req))
    return refuse_short(hdr, sizeof(kvx_cache_open_req), sizeof(kvx_cache_open_ans), ans);
  kvx_cache_open_req rq;
  std::memcpy(&rq, payload, sizeof rq);
  ans = AnswerRecord::make(sizeof(kvx_cache_open_ans));
  if (!ans) return ENOMEM;
  uint32_t status = KVX_CACHE_FILE_ERROR;
  int64_t handle = -1;
  const errno_t err = OnOpenLocalMetaCache(name_of(rq.name, sizeof rq.name), rq.open_flags, &status, &handle);
  kvx_cache_open_ans a{status, handle};
  std::memcpy(ans->payload(), &a, sizeof a);
  return err;
}

errno_t CZORMObject22::OnRequestOpenEfeCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans) {
  if (hdr.payload_size < sizeof(kvx_cache_open_req))
    return refuse_short(hdr, sizeof(kvx_cache_open_req), sizeof(kvx_cache_open_ans), ans);
  kvx_cache_open_req rq;
  std::memcpy(&rq, payload, sizeof rq);
  ans = AnswerRecord::make(sizeof(kvx_cache_open_ans));
  if (!ans) return ENOMEM;
  uint32_t status = KVX_CACHE_FILE_ERROR;
  int64_t handle = -1;
  const errno_t err = OnOpenEfeCache(name_of(rq.name, sizeof rq.name), rq.open_flags, &status, &handle);
  kvx_cache_open_ans a{status, handle};
  std::memcpy(ans->payload(), &a, sizeof a);
  return err;
}

errno_t CZORMObject22::OnRequestCloseMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans) {
  if (hdr.payload_size < sizeof(int32_t)) return refuse_short(hdr, sizeof(int32_t), sizeof(kvx_cache_status_ans), ans);
  int32_t handle;
  std::memcpy(&handle, payload, sizeof handle);
  return answer_status(ans, [&](uint32_t* status) { return OnCloseMetaCache(handle, status); });
}

errno_t CZORMObject22::OnRequestReadMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans) {
  if (hdr.payload_size < sizeof(kvx_cache_io_req))
    return refuse_short(hdr, sizeof(kvx_cache_io_req), sizeof(kvx_cache_io_ans), ans);
  kvx_cache_io_req rq;
  std::memcpy(&rq, payload, sizeof rq);
  // Room for the whole length, whatever is read; what is not read is
  // cleared (clearing all of it first cost a pass over every byte read).
  ans = AnswerRecord::make_unfilled(sizeof(kvx_cache_io_ans) + uint64_t{rq.length});
  if (!ans) return ENOMEM;
  uint32_t status = KVX_CACHE_FILE_ERROR, count = 0;
  uint8_t* data = ans->payload() + sizeof(kvx_cache_io_ans);
  const errno_t err = OnReadMetaCache(rq.handle, rq.offset, rq.length, &status, &count, data);
  // Keeps the subtraction below from wrapping. With length 4096 and 1000 bytes read, the last 3096
  // are cleared; the answer still carries all 4096, and count tells how many are data.
  if (count > rq.length) count = 0;
  std::memset(data + count, 0, rq.length - count);
  kvx_cache_io_ans a{status, count};
  std::memcpy(ans->payload(), &a, sizeof a);
  return err;
}

errno_t CZORMObject22::OnRequestWriteMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload, AnswerPtr& ans) {
  // Zeroed so that a payload too short for the record gives rq.length 0 in the size passed to
  // refuse_short.
  kvx_cache_io_req rq{};
  if (hdr.payload_size >= sizeof rq) std::memcpy(&rq, payload, sizeof rq);
  // The size is tested before the subtraction, which is unsigned and would wrap. With 100 bytes
  // after the record, a length of 101 is refused and 100 passes; surplus bytes are ignored.
  if (hdr.payload_size < sizeof rq || hdr.payload_size - sizeof rq < rq.length)
    return refuse_short(hdr, sizeof rq + rq.length, sizeof(kvx_cache_io_ans), ans);
  ans = AnswerRecord::make(sizeof(kvx_cache_io_ans));
  if (!ans) return ENOMEM;
  uint32_t status = KVX_CACHE_FILE_ERROR, count = 0;
  const errno_t err = OnWriteMetaCache(rq.handle, rq.offset, rq.length, payload + sizeof rq, &status, &count);
  kvx_cache_io_ans a{status, count};
  std::memcpy(ans->payload(), &a, sizeof a);
  return err;
}

errno_t CZORMObject22::OnRequestDeleteMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload,
                                                AnswerPtr& ans) {
  if (hdr.payload_size == 0) return refuse_short(hdr, 1, sizeof(kvx_cache_status_ans), ans);
  // The payload is the bare name, so it ends at a zero byte, at the payload's end or at
  // KVX_CACHE_NAME_SIZE, whichever comes first.
  const std::string name =
      name_of(reinterpret_cast<const char*>(payload), std::min<size_t>(hdr.payload_size, KVX_CACHE_NAME_SIZE));
  return answer_status(ans, [&](uint32_t* status) { return OnDeleteMetaCache(name, status); });
}

errno_t CZORMObject22::OnRequestDeleteFsManageCache(const kvx_req_header_t& hdr, const uint8_t* payload,
                                                    AnswerPtr& ans) {
  if (hdr.payload_size == 0) return refuse_short(hdr, 1, sizeof(kvx_cache_status_ans), ans);
  // Cut like the name in OnRequestDeleteMetaCache, but with KVX_CACHE_SERIAL_SIZE as the cap.
  const std::string name =
      name_of(reinterpret_cast<const char*>(payload), std::min<size_t>(hdr.payload_size, KVX_CACHE_SERIAL_SIZE));
  return answer_status(ans, [&](uint32_t* status) { return OnDeleteFsManageCache(name, status); });
}

errno_t CZORMObject22::OnRequestTruncateMetaCache(const kvx_req_header_t& hdr, const uint8_t* payload,
                                                  AnswerPtr& ans) {
  if (hdr.payload_size < sizeof(kvx_cache_handle_req))
    return refuse_short(hdr, sizeof(kvx_cache_handle_req), sizeof(kvx_cache_status_ans), ans);
  kvx_cache_handle_req rq;
  std::memcpy(&rq, payload, sizeof rq);
  return answer_status(ans, [&](uint32_t* status) { return OnTruncateMetaCache(rq.handle, rq.value, status); });
}

}  // namespace jexfsc
