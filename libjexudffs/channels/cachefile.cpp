// The core's requests to the cache agent: one request, one answer, each
// answer checked for the size of the record it must carry before a field of
// it is read.
#include "cachefile_internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "channel_internal.h"
#include "drive_calls.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/trace.h"
#include "log.h"
#include "wqd_attribute_data.h"

namespace kvxudfsr::cachefile {
namespace {

// READ ATTRIBUTE of 1500h: the value begins 9 bytes into the returned data.
constexpr uint16_t kVuviAllocation = 140;
constexpr uint32_t kVuviValueAt = 9;

// The serial name of the mounted volume's FS-management cache file; one
// mount holds the cache channel at a time.
pthread_mutex_t g_name_mtx = PTHREAD_MUTEX_INITIALIZER;
// Serves only as a key to compare with and is not dereferenced, so a name kept for one mount is
// not handed to another.
kvxudfsr_mount* g_name_mount = nullptr;
char g_name[KVX_CACHE_SERIAL_SIZE + 1] = {};

// A later mount replaces the name and owner of the earlier one together, under the mutex, so a
// reader cannot pair one mount with the other's name. strncpy may leave the end open, hence the
// explicit terminator.
void keep_name(kvxudfsr_mount* mp, const char* name) {
  pthread_mutex_lock(&g_name_mtx);
  g_name_mount = mp;
  std::strncpy(g_name, name, KVX_CACHE_SERIAL_SIZE);
  g_name[KVX_CACHE_SERIAL_SIZE] = '\0';
  pthread_mutex_unlock(&g_name_mtx);
}

// The whole array is copied, so out needs KVX_CACHE_SERIAL_SIZE + 1 bytes. When nothing is kept
// for this mount, out stays untouched and the result is false.
bool kept_name(kvxudfsr_mount* mp, char* out) {
  pthread_mutex_lock(&g_name_mtx);
  const bool have = g_name_mount == mp && g_name[0] != '\0';
  if (have) std::memcpy(out, g_name, sizeof g_name);
  pthread_mutex_unlock(&g_name_mtx);
  return have;
}

// Asks the drive for the medium's serial number and turns it into the name of the cache file. A
// serial that yields an empty name is EINVAL, since there would be no file to name.
int read_serial(kvxudfsr_mount* mp, vfs_context* ctx, char name[KVX_CACHE_SERIAL_SIZE + 1]) {
  if (!driver_present()) return kNoDriver;
  wqd_medium_serial serial{};
  const int err = VNOP_IOCTL(mp->devvp, WQDIOGETMEDIUMSERIALNUM, &serial, 0, ctx);
  if (err != 0) return err;
  if (kvxudfsr_cache_serial_name(reinterpret_cast<const uint8_t*>(serial.serial), sizeof serial.serial, name,
                                 KVX_CACHE_SERIAL_SIZE + 1) == 0)
    return EINVAL;
  return 0;
}

// identity is written only on success, so a caller that zeroed it beforehand still has zeros after
// an error.
int read_identity(kvxudfsr_mount* mp, vfs_context* ctx, uint8_t identity[KVX_CACHE_IDENTITY_SIZE]) {
  if (!driver_present()) return kNoDriver;
  uint8_t data[kVuviAllocation] = {};
  wqd_attribute_request rq{};
  rq.attribute_id = WQD_CM_ATTR_VUVI;
  rq.allocation_length = kVuviAllocation;
  rq.buffer = data;
  const int err = VNOP_IOCTL(mp->devvp, WQDIOREADATTRIBUTE, &rq, 0, ctx);
  if (err != 0) return err;
  std::memcpy(identity, data + kVuviValueAt, KVX_CACHE_IDENTITY_SIZE);
  return 0;
}

// Lets a reader tell whether data it copied may have changed: it notes the value before reading
// and compares afterwards. A request other than a read counts once before sending and once when
// done, so a single truncate takes 1 to 3; a gathered write adds one when it is accepted.
std::atomic<uint64_t> g_write_generation{1};

// Writes gathered by write_gathered: blocks of one mount's FS-management
// cache file, by offset ("one mount holds the cache channel at a time").
constexpr size_t kGatherMax = 1024 * 1024;
// blocks, bytes and run are touched only with mtx held, while mp and handle are atomic so that
// they can be checked without it. The blocks are not empty, do not overlap and belong to one
// handle of one mount; bytes is the sum of their sizes.
struct Gathered {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<kvxudfsr_mount*> mp{nullptr};  // whose blocks wait; null: none
  std::atomic<int32_t> handle{KVX_CACHE_HANDLE_NONE};
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  size_t bytes = 0;
  std::vector<uint8_t> run;  // kept from send to send
};
Gathered g_gathered;
// Set while this thread sends gathered blocks: its own requests do not wait
// for the blocks they carry.
thread_local bool t_sending_run = false;

// Read without the mutex, because transact also runs on the thread that holds it while sending
// gathered blocks.
int32_t gathered_handle() { return g_gathered.handle.load(std::memory_order_acquire); }

// Level of the request and answer trace lines.
constexpr int32_t kTraceLevel = 4;

const char* volume_name(const kvxudfsr_mount* mp) { return mp->product_serial[0] ? mp->product_serial : "UNKNOWN"; }

// Sends one request of `size` payload bytes (`head` then `data`) and waits
// for its answer.
int transact(kvxudfsr_mount* mp, uint32_t req_id, const void* head, uint32_t head_size, const void* data,
             uint32_t data_size, kvxudfsr_chan_ans** ans) {
  *ans = nullptr;
  // Gathered writes go first, so that this request meets what they wrote;
  // a request about another open file does not meet them and need not wait.
  bool other_file = false;
  // With nothing gathered the handle is KVX_CACHE_HANDLE_NONE, so requests on a real handle skip
  // the drain. Opens and deletes carry no handle and therefore do drain first.
  if ((req_id == KVX_METACACHE_READ || req_id == KVX_METACACHE_WRITE || req_id == KVX_METACACHE_TRUNCATE ||
       req_id == KVX_METACACHE_CLOSE) &&
      head_size >= sizeof(int32_t)) {
    int32_t handle;
    std::memcpy(&handle, head, sizeof handle);  // every one of them begins with its handle
    other_file = handle != gathered_handle();
  }
  // While sending, this thread already holds the gather mutex, and draining here would lock it a
  // second time. The result is dropped because the drain deals with a failed write itself, by
  // closing and deleting the cache file.
  if (!other_file && !t_sending_run) drain(mp, nullptr);
  kvxudfsr_channel* chan = channel::metacache_of(mp);
  if (chan == nullptr) return ENXIO;
  kvxudfsr_chan_req* req = kvxudfsr_metacache_alloc_req(chan, head_size + data_size);
  if (req == nullptr) return ENOMEM;
  req->hdr.req_id = req_id;
  auto* payload = static_cast<uint8_t*>(kvxudfsr_chan_req_payload(req));
  if (head_size) std::memcpy(payload, head, head_size);
  if (data_size) std::memcpy(payload + head_size, data, data_size);
  // Noted before sending: the request is freed here only when the send fails, so it is not touched
  // again after a successful one. The number is what matches the answer to this request.
  const uint32_t seq_id = req->hdr.seq_id;
  // Counted before the send, so that a copy taken earlier is already stale while the agent works
  // on the change.
  if (req_id != KVX_METACACHE_READ) g_write_generation.fetch_add(1, std::memory_order_acq_rel);
  const bool traced = kvxudfsr_trace_me(KVXUDFSR_TRACE_CONTROLFLOW, kTraceLevel, KVXUDFSR_TRC_METACACHE) != 0;
  if (traced)
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d ZORMTXRX req id=%d seqid=%d\n", volume_name(mp),
            get_current_thread(), __func__, __LINE__, static_cast<int>(req_id), static_cast<int>(seq_id));
  int err = kvxudfsr_metacache_send_req(chan, req, nullptr);
  if (err != 0) {
    kvxudfsr_metacache_free_req(req);
  } else {
    // On success the answer passes to the caller, who must free it with
    // kvxudfsr_metacache_free_ans.
    err = kvxudfsr_metacache_wait_ans(chan, seq_id, ans);
    if (traced && err == 0)
      KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d ZORMTXRX ans id=%d seqid=%d\n", volume_name(mp),
              get_current_thread(), __func__, __LINE__, static_cast<int>((*ans)->hdr.req_id),
              static_cast<int>((*ans)->hdr.seq_id));
  }
  // Counted again once done: a copy read while the change was under way is
  // stale too.
  if (req_id != KVX_METACACHE_READ) g_write_generation.fetch_add(1, std::memory_order_acq_rel);
  if (traced)
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d ZORMTXRX err=%d\n", volume_name(mp), get_current_thread(), __func__,
            __LINE__, err);
  return err;
}

// The answer's record, or null (and 71 logged) when the answer is shorter.
template <class T>
const T* record_of(const kvxudfsr_chan_ans* ans) {
  // The size is a minimum: a longer answer passes, as the answer to a read carries its data behind
  // the record. The result points into the answer and must not be used after that is freed.
  if (ans->hdr.payload_size < sizeof(T)) {
    KVX_LOG(kErr, kModFs, "short answer: req_id=%u payload=%u expected=%zu\n", ans->hdr.req_id,
            ans->hdr.payload_size, sizeof(T));
    return nullptr;
  }
  return static_cast<const T*>(kvxudfsr_chan_ans_payload(ans));
}

// A request of one fixed record whose answer is only a status word.
int status_request(kvxudfsr_mount* mp, uint32_t req_id, const void* head, uint32_t head_size, int* cache_err) {
  // Failures come at three levels: the exchange itself, the error in the answer's header, and the
  // agent's status word. The first two are returned; the last goes to cache_err with a result of
  // 0. With a null cache_err the record is not looked at, so an answer without one is accepted.
  kvxudfsr_chan_ans* ans = nullptr;
  int err = transact(mp, req_id, head, head_size, nullptr, 0, &ans);
  if (err != 0) return err;
  err = static_cast<int>(ans->hdr.err);
  if (err == 0 && cache_err != nullptr) {
    if (const auto* a = record_of<kvx_cache_status_ans>(ans))
      *cache_err = static_cast<int>(a->status);
    else
      err = EPROTO;
  }
  kvxudfsr_metacache_free_ans(ans);
  return err;
}

// A name must leave room for its terminator: a field of 8 bytes takes 7 characters and refuses 8.
// The field is zeroed first because all of it is sent to the agent, which would otherwise receive
// leftover stack bytes. On refusal the field is left as it was.
bool copy_name(char* field, size_t field_size, const char* name) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, field_size);
  if (n == field_size) return false;
  std::memset(field, 0, field_size);
  std::memcpy(field, name, n);
  return true;
}

int open_by_name(kvxudfsr_mount* mp, uint32_t req_id, const char* name, uint32_t access_mode, int32_t* handle,
                 int* cache_err) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  kvx_cache_open_req rq{};
  if (!copy_name(rq.name, sizeof rq.name, name)) {
    KVX_LOG(kErr, kModFs, "cache file name does not fit its field\n");
    return ENAMETOOLONG;
  }
  rq.open_flags = kvxudfsr_meta_get_io_flags(access_mode);
  kvxudfsr_chan_ans* ans = nullptr;
  int err = transact(mp, req_id, &rq, sizeof rq, nullptr, 0, &ans);
  if (err != 0) return err;
  err = static_cast<int>(ans->hdr.err);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "localcache_open_Error\n");
  } else if (const auto* a = record_of<kvx_cache_open_ans>(ans)) {
    // Only the low 32 bits are kept, so 0x100000005 becomes 5. The handle is stored whatever the
    // status says; a caller has to look at cache_err before using it.
    if (handle) *handle = static_cast<int32_t>(static_cast<uint64_t>(a->handle) & 0xFFFFFFFFu);
    if (cache_err) *cache_err = static_cast<int>(a->status);
  } else {
    err = EPROTO;
  }
  kvxudfsr_metacache_free_ans(ans);
  return err;
}

}  // namespace

// For callers that keep copies of cache data: an unchanged value means no change was counted in
// between.
uint64_t write_generation() { return g_write_generation.load(std::memory_order_acquire); }

// The buffer belongs to the calling thread and is overwritten by its next call. The result is an
// empty string, not null, when no name is kept for this mount.
const char* fsmanage_name(kvxudfsr_mount* mp) {
  static thread_local char name[KVX_CACHE_SERIAL_SIZE + 1];
  if (!kept_name(mp, name)) name[0] = '\0';
  return name;
}

// Returns 0 once the agent has answered with a full record; usable and created are set only then.
// Both may be null.
int fsmanage_open(kvxudfsr_mount* mp, const uint8_t serial[KVX_CACHE_SERIAL_SIZE],
                  const uint8_t identity[KVX_CACHE_IDENTITY_SIZE], bool identity_missing, int* usable, int* created) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  kvx_fsmanage_open_req rq{};
  char name[KVX_CACHE_SERIAL_SIZE + 1];
  if (kvxudfsr_cache_serial_name(serial, KVX_CACHE_SERIAL_SIZE, name, sizeof name) == 0) {
    KVX_LOG(kErr, kModFs, "medium serial number is empty\n");
    return EINVAL;
  }
  // Kept before the request is sent, so that a later delete knows the name without asking the
  // drive, even if this open fails.
  keep_name(mp, name);
  std::memcpy(rq.name, name, std::strlen(name));
  rq.open_flags = kvxudfsr_meta_get_io_flags(3);
  std::memcpy(rq.identity, identity, sizeof rq.identity);
  // Tells the agent that the identity sent along was not read from the medium.
  rq.recreate = identity_missing ? 1 : 0;

  kvxudfsr_chan_ans* ans = nullptr;
  int err = transact(mp, KVX_METACACHE_OPEN_FSMANAGE, &rq, sizeof rq, nullptr, 0, &ans);
  if (err != 0) return err;
  err = static_cast<int>(ans->hdr.err);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "fsmanageopen_Error\n");
  } else if (const auto* a = record_of<kvx_fsmanage_open_ans>(ans)) {
    // write_gathered accepts blocks only for the handle stored here.
    mp->fsmanage_cache_handle = static_cast<int32_t>(static_cast<uint64_t>(a->handle) & 0xFFFFFFFFu);
    if (usable) *usable = a->valid != 0;
    if (created) *created = a->created != 0;
  } else {
    err = EPROTO;
  }
  kvxudfsr_metacache_free_ans(ans);
  return err;
}

namespace {

// Nothing waits any more (g_gathered.mtx held).
void forget_locked() {
  // The buffer in run is left alone, so its memory serves the next send.
  Gathered& g = g_gathered;
  g.blocks.clear();
  g.bytes = 0;
  g.handle.store(KVX_CACHE_HANDLE_NONE, std::memory_order_release);
  g.mp.store(nullptr, std::memory_order_release);
}

// Sends the waiting blocks (g_gathered.mtx held), those that follow one
// another as one write. A write the agent did not take costs the mount its
// FS-management cache, as a failed write of one block did before writes
// were gathered: closed and deleted, so that nothing reads it or marks it
// coherent without the blocks it lost.
int send_gathered_locked(int* cache_err) {
  Gathered& g = g_gathered;
  kvxudfsr_mount* mp = g.mp.load(std::memory_order_acquire);
  if (cache_err) *cache_err = 0;
  if (mp == nullptr) return 0;
  const int32_t handle = g.handle.load(std::memory_order_relaxed);
  // Stays set through the close and delete below as well, since the mutex is held until the caller
  // releases it.
  t_sending_run = true;
  int err = 0, cerr = 0;
  for (auto it = g.blocks.begin(); it != g.blocks.end() && err == 0 && cerr == 0;) {
    const uint64_t start = it->first;
    g.run.clear();
    // The map is sorted by offset, so a run grows while the next block starts exactly where it
    // ends. Blocks of 2048 bytes at 0, 2048 and 8192 go out as two writes: 4096 bytes at 0 and
    // 2048 at 8192.
    for (; it != g.blocks.end() && it->first == start + g.run.size(); ++it)
      g.run.insert(g.run.end(), it->second.begin(), it->second.end());
    uint64_t written = 0;
    err = kvxudfsr_metacache_file_write(mp, handle, start, g.run.size(), g.run.data(), &written, &cerr);
    // A count that falls short without any reported error is treated as a failure too, since part
    // of the run would be missing from the file.
    if (err == 0 && cerr == 0 && written != g.run.size()) err = EIO;
  }
  // Done whether or not the writes succeeded: blocks that failed are not tried again.
  forget_locked();
  if (err != 0 || cerr != 0) {
    KVX_LOG(kErr, kModFs, " Failed to write fs manage cache. err = %d cache_err = %d\n", err, cerr);
    // Only when the mount still uses this handle; if it has opened another cache file since, that
    // one must not be closed or deleted.
    if (mp->fsmanage_cache_handle == handle) {
      kvxudfsr_metacache_file_close(mp, handle);
      mp->fsmanage_cache_handle = KVX_CACHE_HANDLE_NONE;
      kvxudfsr_metacache_fsmanage_delete(mp, nullptr);
    }
    // An error of the cache alone also becomes a nonzero result here, unlike in
    // kvxudfsr_metacache_file_write, which returns 0 and leaves it in cache_err.
    if (err == 0) err = EIO;
  }
  t_sending_run = false;
  if (cache_err) *cache_err = cerr;
  return err;
}

// The data is copied, so the caller may reuse its buffer at once. A result of 0 means the block is
// waiting, not that the agent has it; a failed write shows up in a later drain or gathered write.
int write_gathered(kvxudfsr_mount* mp, int32_t handle, uint64_t offset, uint32_t length, const void* data,
                   int* cache_err) {
  if (cache_err) *cache_err = 0;
  if (mp == nullptr || (length != 0 && data == nullptr)) return EINVAL;
  if (length == 0) return 0;
  // A copy read before now is stale, as after a write sent at once.
  g_write_generation.fetch_add(1, std::memory_order_acq_rel);
  Gathered& g = g_gathered;
  const auto* p = static_cast<const uint8_t*>(data);
  pthread_mutex_lock(&g.mtx);
  int err = 0;
  // Both must match, because the waiting blocks can belong to only one file.
  const bool ours = g.mp.load(std::memory_order_relaxed) == mp && g.handle.load(std::memory_order_relaxed) == handle;
  // The first block at or after offset. Together with the one before it, this is enough to find an
  // overlap, because waiting blocks do not overlap one another.
  auto at = g.blocks.lower_bound(offset);
  const bool same_place = ours && at != g.blocks.end() && at->first == offset && at->second.size() == length;
  // What overlaps other than a block at the same place goes first, as does
  // anything of another file, and what would pass the bound (a block larger
  // than the bound then waits alone).
  bool overlaps = at != g.blocks.end() && at->first < offset + length && !same_place;
  // A block of 2048 bytes at 4096 ends at 6144: a write at 5120 overlaps it, a write at 6144 only
  // follows it and can join its run.
  if (at != g.blocks.begin() && !same_place) {
    auto before = std::prev(at);
    overlaps = overlaps || before->first + before->second.size() > offset;
  }
  // Sending first keeps the order of overlapping writes. The bound is inclusive: with 1046528
  // bytes waiting, another 2048 make exactly 1 MiB and still fit, while 4096 send the waiting
  // blocks first. Storing the same place again adds nothing and is not held to the bound.
  if (g.mp.load(std::memory_order_relaxed) != nullptr &&
      (!ours || overlaps || (!same_place && g.bytes + length > kGatherMax)))
    err = send_gathered_locked(cache_err);
  // A write that failed took the handle with it: this one has nowhere to go.
  if (err == 0 && handle != mp->fsmanage_cache_handle) err = EBADF;
  if (err == 0) {
    // New, or stored again at the same place with the same length.
    auto& block = g.blocks[offset];
    // An empty entry was just created by the lookup, because stored blocks are never of length 0.
    // A block stored again has the same length, so the total stays right.
    if (block.empty()) g.bytes += length;
    block.assign(p, p + length);
    g.handle.store(handle, std::memory_order_release);
    g.mp.store(mp, std::memory_order_release);
  }
  pthread_mutex_unlock(&g.mtx);
  return err;
}

}  // namespace

// Drops the waiting blocks without sending them and leaves the cache file as it is. Blocks of
// another mount stay.
void discard_gathered(kvxudfsr_mount* mp) {
  Gathered& g = g_gathered;
  pthread_mutex_lock(&g.mtx);
  if (mp != nullptr && g.mp.load(std::memory_order_relaxed) == mp) forget_locked();
  pthread_mutex_unlock(&g.mtx);
}

int drain(kvxudfsr_mount* mp, int* cache_err) {
  if (cache_err) *cache_err = 0;
  // A check without the lock, so that requests with nothing waiting do not touch the mutex. It is
  // repeated under the lock, because another thread may have sent the blocks in between.
  if (mp == nullptr || g_gathered.mp.load(std::memory_order_acquire) != mp) return 0;
  pthread_mutex_lock(&g_gathered.mtx);
  const int err = g_gathered.mp.load(std::memory_order_relaxed) == mp ? send_gathered_locked(cache_err) : 0;
  pthread_mutex_unlock(&g_gathered.mtx);
  return err;
}

}  // namespace kvxudfsr::cachefile

using namespace kvxudfsr;
using namespace kvxudfsr::cachefile;

extern "C" {

// The low two bits are lowered by one, from read and write bits to the numbering of the open
// flags: 1 becomes 0 (read only), 2 becomes 1 (write only), 3 becomes 2 (both). 0 stays 0 instead
// of wrapping around, and the higher bits pass unchanged.
uint32_t kvxudfsr_meta_get_io_flags(uint32_t access_mode) {
  const uint32_t m = access_mode & 3u;
  return (m != 0 ? m - 1 : 0) | (access_mode & ~3u);
}

// Without a serial number there is no file name and the open fails. A missing identity is only
// logged, and the open goes on with the agent told so.
int kvxudfsr_metacache_fsmanage_open(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int* usable, int* created) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  char name[KVX_CACHE_SERIAL_SIZE + 1];
  int err = read_serial(mp, ctx, name);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "failed to read attribute[ID:0401H]. err=%d\n", err);
    return err;
  }
  // Zero-filled to the fixed size; the name's terminator is not copied, so a name of full length
  // still fits.
  uint8_t serial[KVX_CACHE_SERIAL_SIZE] = {};
  std::memcpy(serial, name, std::strlen(name));
  uint8_t identity[KVX_CACHE_IDENTITY_SIZE] = {};
  const int ierr = read_identity(mp, ctx, identity);
  if (ierr != 0) KVX_LOG(kErr, kModFs, "failed to read attribute[ID:1500H]. Status:%d\n", ierr);
  return fsmanage_open(mp, serial, identity, ierr != 0, usable, created);
}

// A result of 0 does not yet mean data: when the agent reports a cache error, it is in cache_err,
// and buffer and done are untouched. done may also be less than length.
int kvxudfsr_metacache_file_read(struct kvxudfsr_mount* mp, int32_t handle, uint64_t offset, uint64_t length,
                                 void* buffer, uint64_t* done, int* cache_err) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  // The answer (its header, status, count and `length` bytes) must fit one
  // channel write.
  if (length > UINT32_MAX - sizeof(kvx_ans_header_t) - sizeof(kvx_cache_io_ans) || (length && buffer == nullptr))
    return EINVAL;
  kvx_cache_io_req rq{handle, offset, static_cast<uint32_t>(length)};
  kvxudfsr_chan_ans* ans = nullptr;
  int err = transact(mp, KVX_METACACHE_READ, &rq, sizeof rq, nullptr, 0, &ans);
  if (err != 0) return err;
  err = static_cast<int>(ans->hdr.err);
  if (err == 0) {
    const auto* a = record_of<kvx_cache_io_ans>(ans);
    if (a == nullptr) {
      err = EPROTO;
    } else {
      if (cache_err) *cache_err = static_cast<int>(a->status);
      if (a->status == KVX_CACHE_SUCCESS) {
        // Checked before copying, since the count comes from the agent and a larger one would run
        // past the caller's buffer.
        if (a->count > length) {
          KVX_COND_FAILED("ans_cache_read->read_length <= length");
          err = ENOBUFS;
        } else if (ans->hdr.payload_size - sizeof *a < a->count) {
          KVX_LOG(kErr, kModFs, "short answer: count=%u payload=%u\n", a->count, ans->hdr.payload_size);
          err = EPROTO;
        } else {
          std::memcpy(buffer, a + 1, a->count);
          if (done) *done = a->count;
        }
      }
    }
  }
  kvxudfsr_metacache_free_ans(ans);
  return err;
}

int kvxudfsr_metacache_file_write(struct kvxudfsr_mount* mp, int32_t handle, uint64_t offset, uint64_t length,
                                  const void* data, uint64_t* written, int* cache_err) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  // Nothing is sent for an empty write, and written and cache_err keep their values.
  if (length == 0) return 0;
  if (data == nullptr) return EINVAL;
  uint64_t sent = 0;
  // Each turn is one request and one answer: two full pieces and one byte more take three. An
  // error part way leaves the earlier pieces written.
  while (sent < length) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length - sent, KVX_CACHE_WRITE_PIECE));
    kvx_cache_io_req rq{handle, offset + sent, piece};
    kvxudfsr_chan_ans* ans = nullptr;
    int err = transact(mp, KVX_METACACHE_WRITE, &rq, sizeof rq, static_cast<const uint8_t*>(data) + sent, piece,
                       &ans);
    if (err != 0) return err;
    err = static_cast<int>(ans->hdr.err);
    const auto* a = err == 0 ? record_of<kvx_cache_io_ans>(ans) : nullptr;
    if (err == 0 && a == nullptr) err = EPROTO;
    if (err != 0) {
      kvxudfsr_metacache_free_ans(ans);
      return err;
    }
    // Copied out, because a points into the answer that is freed below.
    const uint32_t status = a->status;
    if (written) *written = sent + a->count;
    if (cache_err) *cache_err = static_cast<int>(status);
    kvxudfsr_metacache_free_ans(ans);
    if (status != KVX_CACHE_SUCCESS) return 0;  // the caller reads the cache error
    sent += piece;
  }
  return 0;
}

int kvxudfsr_metacache_file_write_gathered(struct kvxudfsr_mount* mp, int32_t handle, uint64_t offset,
                                           uint32_t length, const void* data, int* cache_err) {
  return write_gathered(mp, handle, offset, length, data, cache_err);
}

// Closing the file whose blocks are gathered sends them first, through transact. The agent's
// status word is not looked at, and a failed close of KVX_CACHE_HANDLE_NONE is not logged.
int kvxudfsr_metacache_file_close(struct kvxudfsr_mount* mp, int32_t handle) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  kvx_cache_handle_req rq{handle, 0};
  const int err = status_request(mp, KVX_METACACHE_CLOSE, &rq, sizeof rq, nullptr);
  if (err != 0 && handle != KVX_CACHE_HANDLE_NONE) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

int kvxudfsr_metacache_file_delete(struct kvxudfsr_mount* mp, const char* name, int* cache_err) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  char field[KVX_CACHE_NAME_SIZE];
  // A null name is refused here as well, with ENAMETOOLONG. The request is the bare name field,
  // without a record around it.
  if (!copy_name(field, sizeof field, name)) return ENAMETOOLONG;
  return status_request(mp, KVX_METACACHE_DELETE, field, sizeof field, cache_err);
}

int kvxudfsr_metacache_file_truncate(struct kvxudfsr_mount* mp, int32_t handle, uint32_t size, int* cache_err) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  kvx_cache_handle_req rq{handle, size};
  return status_request(mp, KVX_METACACHE_TRUNCATE, &rq, sizeof rq, cache_err);
}

int kvxudfsr_metacache_fsmanage_delete(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  kvx_fsmanage_delete_req rq{};
  char name[KVX_CACHE_SERIAL_SIZE + 1];
  // The kept name comes first, so the delete after a failed gathered write works although it
  // passes no context. The drive is asked only when this mount has no name kept.
  if (!kept_name(mp, name)) {
    const int err = read_serial(mp, ctx, name);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "failed to read attribute[ID:0401H]. err=%d\n", err);
      return err;
    }
  }
  std::memcpy(rq.name, name, std::strlen(name));
  return status_request(mp, KVX_METACACHE_DELETE_FSMANAGE, &rq, sizeof rq, nullptr);
}

int kvxudfsr_metacache_localfile_open(struct kvxudfsr_mount* mp, const char* name, uint32_t access_mode,
                                      int32_t* handle, int* cache_err) {
  return open_by_name(mp, KVX_METACACHE_OPEN_LOCAL, name, access_mode, handle, cache_err);
}

int kvxudfsr_metacache_efefile_open(struct kvxudfsr_mount* mp, const char* name, uint32_t access_mode,
                                    int32_t* handle, int* cache_err) {
  KVX_LOG(kInfo, kModFs, "create_file_name %s", name ? name : "");
  return open_by_name(mp, KVX_METACACHE_OPEN_EFE, name, access_mode, handle, cache_err);
}

int kvxudfsr_metacache_unmount(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  // Has to come before the stop request, which goes straight to the channel and so does not pass
  // the drain in transact.
  drain(mp, nullptr);
  kvxudfsr_channel* chan = channel::metacache_of(mp);
  if (chan == nullptr) return ENXIO;
  kvxudfsr_chan_req* req = kvxudfsr_metacache_alloc_req(chan, 0);
  if (req == nullptr) return ENOMEM;
  req->hdr.req_id = KVX_REQ_ID_STOP;
  // Returns as soon as the request is sent, without waiting for an answer. The request is freed
  // here only if the send failed.
  const int err = kvxudfsr_metacache_send_req(chan, req, nullptr);
  if (err != 0) kvxudfsr_metacache_free_req(req);
  return err;
}

}  // extern "C"
