/*
 * Answers a mount's requests from a worker thread, with ordinary host files as storage. The thread
 * started by start() loops in run(): it reads a request, records it, lets serve() build the answer
 * body, applies a planned fault and writes the answer back. Recorded requests, faults and open
 * handles are shared with the calling thread under one mutex, while the data helpers go straight
 * to the host files. Each start() needs a stop() before the next one, and the destructor does the
 * last stop().
 */
#include "standin_user_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvxudfsr/channel.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/zorm_client.h"

namespace jex::testing {

namespace {

constexpr uint32_t kOTrunc = 0x200;

// The scan is bounded by the payload's end, so a path without a terminating zero still yields a
// string, and an offset past the end yields an empty one.
std::string path_at(const std::vector<uint8_t>& p, size_t at) {
  if (at >= p.size()) return {};
  const char* s = reinterpret_cast<const char*>(p.data() + at);
  return std::string(s, strnlen(s, p.size() - at));
}

// All or nothing: a payload too short for the whole value gives a zeroed one, not a partial copy.
// The memcpy also allows offsets that are not aligned for T.
template <class T>
T field(const std::vector<uint8_t>& p, size_t at) {
  T v{};
  if (at + sizeof v <= p.size()) std::memcpy(&v, p.data() + at, sizeof v);
  return v;
}

// Does not grow the buffer, so callers size `out` for the value first.
template <class T>
void put(std::vector<uint8_t>& out, size_t at, const T& v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

// A file that cannot be opened reads as empty, so callers cannot tell a missing file from an empty
// one.
std::string read_whole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

StandinUserAgent::StandinUserAgent(std::string folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_ + "/files");
  std::filesystem::create_directories(folder_ + "/cache");
  // Set on the outer folder, which closes both subfolders to other users even if the folder
  // existed before.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
}

StandinUserAgent::~StandinUserAgent() { stop(); }

// Flattens the path so that no subfolders are needed: "/@WQD00001" is kept in files/_@WQD00001.
std::string StandinUserAgent::file_of(const std::string& path) const {
  std::string name = path;
  std::replace(name.begin(), name.end(), '/', '_');
  return folder_ + "/files/" + name;
}

std::string StandinUserAgent::cache_of(uint64_t unique_id) const {
  return folder_ + "/cache/" + std::to_string(unique_id);
}

void StandinUserAgent::start(kvxudfsr_mount* mp, bool attach) {
  mp_ = mp;
  // Reset before the thread exists, so that a second start() waits for its own open and not for
  // the earlier one.
  opened_ = false;
  thread_ = std::thread([this] { run(); });
  // The channel is open once the thread's open returned.
  while (!opened_) std::this_thread::yield();
  if (attach) kvxudfsr_zorm_set_attached(mp);
}

void StandinUserAgent::stop() {
  if (!thread_.joinable()) return;
  // Has to come before the join: the thread may be blocked in a read and leaves its loop on the
  // stop request. If the open failed, the thread ends by itself and there is nothing to stop.
  if (mp_ && mp_->zormdev && kvxudfsr_zormdev_is_opened(mp_->zormdev)) kvxudfsr_zorm_unmount(mp_);
  thread_.join();
}

void StandinUserAgent::run() {
  const int err = kvxudfsr_zormdev_open();
  // Set on failure too, otherwise start() would spin forever.
  opened_ = true;
  if (err != 0) return;
  for (;;) {
    kvx_req_header_t hdr{};
    if (kvxudfsr_zormdev_read(&hdr, sizeof hdr) != sizeof hdr) break;
    std::vector<uint8_t> whole(sizeof hdr + hdr.payload_size);
    // This read asks for header and payload together, so the payload is cut out from behind the
    // second copy of the header. A request without payload is complete after the first read.
    if (hdr.payload_size != 0 &&
        kvxudfsr_zormdev_read(whole.data(), static_cast<uint32_t>(whole.size())) != whole.size())
      break;
    if (hdr.req_id == KVX_REQ_ID_STOP) break;
    std::vector<uint8_t> payload(whole.begin() + sizeof hdr, whole.end());
    {
      // The lock is held for the append alone; serve() takes the same non-recursive mutex and
      // would deadlock if it were still held.
      std::lock_guard<std::mutex> g(mtx_);
      seen_.push_back({hdr.req_id, payload});
    }
    // Requests the agent has no handler for get no answer.
    if (hdr.req_id == KVX_ZORM_REQ_READDIR || hdr.req_id == KVX_ZORM_REQ_WRITE_POLICY) continue;
    uint32_t aerr = 0;
    std::vector<uint8_t> body = serve(hdr.req_id, payload, &aerr);
    {
      std::lock_guard<std::mutex> g(mtx_);
      // Faults are applied after serve(), so the request has already had its effect and its body
      // is still sent; just the error is replaced. With fail(id, EIO, 2) the next two answers
      // carry EIO and the second one erases the entry.
      auto f = faults_.find(hdr.req_id);
      if (f != faults_.end() && f->second.second > 0) {
        aerr = f->second.first;
        if (--f->second.second == 0) faults_.erase(f);
      }
    }
    std::vector<uint8_t> ans(sizeof(kvx_ans_header_t) + body.size());
    kvx_ans_header_t ah{};
    ah.seq_id = hdr.seq_id;
    ah.req_id = hdr.req_id;
    ah.payload_size = static_cast<uint32_t>(body.size());
    ah.err = aerr;
    std::memcpy(ans.data(), &ah, sizeof ah);
    if (!body.empty()) std::memcpy(ans.data() + sizeof ah, body.data(), body.size());
    kvxudfsr_zormdev_write(ans.data(), static_cast<uint32_t>(ans.size()));
  }
  kvxudfsr_zormdev_close();
}

std::vector<uint8_t> StandinUserAgent::serve(uint32_t req_id, const std::vector<uint8_t>& p, uint32_t* err) {
  std::lock_guard<std::mutex> g(mtx_);
  switch (req_id) {
    case KVX_ZORM_REQ_CREATE:
    case KVX_ZORM_REQ_SET_FILE_ATTR: {
      // The record comes back as the handler left it; a size in a set
      // truncates the agent's copy.
      std::vector<uint8_t> out(sizeof(kvx_stat_t));
      std::memcpy(out.data(), p.data(), std::min(p.size(), out.size()));
      const auto st = field<kvx_stat_t>(p, 0);
      if (req_id == KVX_ZORM_REQ_SET_FILE_ATTR && (st.active & KVX_STAT_SIZE))
        if (truncate(file_of(path_at(p, sizeof(kvx_stat_t))).c_str(), st.size) != 0) *err = EBADF;
      return out;
    }
    case KVX_ZORM_REQ_OPEN: {
      const uint32_t flags = field<uint32_t>(p, 0);
      const std::string path = path_at(p, 4);
      const std::string file = file_of(path);
      // Creates the host file if needed, then closes it again: a handle stands for a path, and
      // each read or write reopens the file. The write case opens without O_CREAT and so relies on
      // this.
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | ((flags & kOTrunc) ? O_TRUNC : 0), 0600);
      if (fd < 0) {
        *err = EIO;
        return {};
      }
      ::close(fd);
      const uint64_t h = next_handle_++;
      handles_[h] = path;
      std::vector<uint8_t> out(8);
      put(out, 0, h);
      return out;
    }
    case KVX_ZORM_REQ_CLOSE:
      handles_.erase(field<uint64_t>(p, 0));
      return std::vector<uint8_t>(1);
    case KVX_ZORM_REQ_READ: {
      const auto rq = field<kvx_zorm_read_req_t>(p, 0);
      const uint32_t cap = std::min(rq.length, KVX_ZORM_READ_CAP);
      // The body is a 4-byte count and then room for the full capped length, zero-filled past the
      // data.
      std::vector<uint8_t> out(4 + cap);
      auto h = handles_.find(rq.handle);
      if (h == handles_.end()) {
        *err = EIO;
        return out;
      }
      const std::string data = read_whole(file_of(h->second));
      uint32_t n = rq.offset < data.size() ? static_cast<uint32_t>(std::min<uint64_t>(cap, data.size() - rq.offset)) : 0;
      if (n) std::memcpy(out.data() + 4, data.data() + rq.offset, n);
      // Raised after the copy, so just the count lies. For a 10-byte file read at offset 4 with
      // length 100, n is 6; with an extra of 3 the answer claims 9.
      n += read_extra_;
      put(out, 0, n);
      return out;
    }
    case KVX_ZORM_REQ_WRITE: {
      const auto rq = field<kvx_zorm_read_req_t>(p, 0);
      std::vector<uint8_t> out(4);
      auto h = handles_.find(rq.handle);
      if (h == handles_.end() || p.size() < 20 + rq.length) {
        *err = EIO;
        return out;
      }
      uint32_t n = rq.length;
      // A limit of 0 means no limit. A shortened write is no error: the answer reports the smaller
      // count.
      if (write_limit_ && n > write_limit_) n = write_limit_;
      const int fd = ::open(file_of(h->second).c_str(), O_WRONLY | O_NOFOLLOW);
      if (fd < 0 || pwrite(fd, p.data() + 20, n, static_cast<off_t>(rq.offset)) != static_cast<ssize_t>(n)) *err = EIO;
      if (fd >= 0) ::close(fd);
      put(out, 0, n);
      return out;
    }
    case KVX_ZORM_REQ_RENAME:
    case KVX_ZORM_REQ_REMOVE:
    case KVX_ZORM_REQ_FLUSH_BUFFERS:
      // A plain acknowledgement; the host files keep their names and contents.
      return std::vector<uint8_t>(1);
    case KVX_ZORM_REQ_GET_FILE_ATTR: {
      std::vector<uint8_t> out(sizeof(kvx_stat_t));
      struct stat sb{};
      if (::stat(file_of(path_at(p, 0)).c_str(), &sb) != 0) {
        *err = ENOENT;
        return out;
      }
      kvx_stat_t st{};
      // The owner ids are filled in below but not flagged as active here.
      st.active = KVX_STAT_TYPE | KVX_STAT_MODE | KVX_STAT_SIZE;
      st.type = KVX_STAT_TYPE_REG;
      st.uid = st.gid = 0xFFFFFFFFu;
      st.mode = 0644;
      st.size = sb.st_size;
      std::memcpy(out.data(), &st, sizeof st);
      return out;
    }
    case KVX_ZORM_REQ_IOCTL: {
      std::vector<uint8_t> out(KVX_ZORM_IOCTL_DATA_SIZE);
      if (field<uint32_t>(p, 0) & 0x80000000u) std::memcpy(out.data(), p.data() + 4, out.size());
      return out;
    }
    case KVX_ZORM_REQ_READ_CACHE: {
      const auto rq = field<kvx_zorm_cache_read_req_t>(p, 0);
      const uint32_t cap = std::min(rq.length, KVX_ZORM_READ_CACHE_CAP);
      std::vector<uint8_t> out(8 + cap);
      uint32_t status = 0, n = 0;
      // The request must lie inside the cached head: a length of the full cap passes at offset 0
      // but is invalid at offset 1. Cache failures travel in the body's status word, while the
      // answer's own error stays 0.
      if (rq.offset + cap > KVX_ZORM_READ_CACHE_CAP) {
        status = KVX_ZORM_CACHE_INVALID;
      } else if (!std::filesystem::exists(cache_of(rq.unique_id))) {
        status = KVX_ZORM_CACHE_NOT_CACHED;
      } else {
        const std::string data = read_whole(cache_of(rq.unique_id));
        n = rq.offset < data.size() ? static_cast<uint32_t>(std::min<uint64_t>(cap, data.size() - rq.offset)) : 0;
        if (n) std::memcpy(out.data() + 8, data.data() + rq.offset, n);
      }
      put(out, 0, status);
      put(out, 4, n);
      return out;
    }
    case KVX_ZORM_REQ_WRITE_CACHE: {
      const auto rq = field<kvx_zorm_cache_read_req_t>(p, 0);
      std::vector<uint8_t> out(8);
      uint32_t status = 0;
      // Opened without O_TRUNC, so bytes outside the written range survive.
      const int fd = ::open(cache_of(rq.unique_id).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
      if (fd < 0 || p.size() < 20 + rq.length ||
          pwrite(fd, p.data() + 20, rq.length, static_cast<off_t>(rq.offset)) != static_cast<ssize_t>(rq.length))
        status = KVX_ZORM_CACHE_IO_FAILURE;
      if (fd >= 0) ::close(fd);
      put(out, 0, status);
      put(out, 4, status == 0 ? rq.length : 0u);
      return out;
    }
    case KVX_ZORM_REQ_DELETE_CACHE: {
      std::vector<uint8_t> out(4);
      // Removing an entry that does not exist is not an error.
      std::filesystem::remove(cache_of(field<uint64_t>(p, 0)));
      return out;
    }
    case KVX_ZORM_REQ_VOLUME_SIZE_INFO: {
      std::vector<uint8_t> out(24);
      // Fixed figures, 1 GiB and 512 MiB, unrelated to the host disk.
      put(out, 0, uint64_t{1} << 30);
      put(out, 8, uint64_t{1} << 29);
      put(out, 16, uint64_t{0});
      return out;
    }
    default:
      *err = EINVAL;
      return {};
  }
}

// Returns a copy, so the caller can walk it while the thread goes on recording.
std::vector<StandinUserAgent::Seen> StandinUserAgent::seen() const {
  std::lock_guard<std::mutex> g(mtx_);
  return seen_;
}

// Includes requests that were recorded but left without an answer.
size_t StandinUserAgent::count(uint32_t req_id) const {
  std::lock_guard<std::mutex> g(mtx_);
  return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.req_id == req_id; }));
}

void StandinUserAgent::clear_seen() {
  std::lock_guard<std::mutex> g(mtx_);
  seen_.clear();
}

std::string StandinUserAgent::file_data(const std::string& path) const { return read_whole(file_of(path)); }

void StandinUserAgent::put_file_data(const std::string& path, const std::string& data) {
  std::ofstream(file_of(path), std::ios::binary | std::ios::trunc) << data;
}

std::string StandinUserAgent::cache_data(uint64_t unique_id) const { return read_whole(cache_of(unique_id)); }

void StandinUserAgent::put_cache_data(uint64_t unique_id, const std::string& data) {
  std::ofstream(cache_of(unique_id), std::ios::binary | std::ios::trunc) << data;
}

// Replaces an earlier fault for the same request id; the counts do not add up.
void StandinUserAgent::fail(uint32_t req_id, uint32_t err, int times) {
  std::lock_guard<std::mutex> g(mtx_);
  faults_[req_id] = {err, times};
}

}  // namespace jex::testing
