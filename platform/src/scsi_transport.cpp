#include "jex/platform/scsi_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jex/platform/paths.h"
#include "jex/platform/sg_wire.h"

// A node that is a Unix-domain socket is a virtual drive. The exchange on it
// follows what the kernel's sg driver does for SG_IO:
//  - the header is checked first (interface id, CDB length, iovecs): EINVAL,
//    ENOSYS or EMSGSIZE as the kernel would answer;
//  - a drive that is gone (nobody listens, the connection broke before the
//    reply) fails the ioctl with ENODEV, as for a detached device;
//  - a drive that does not answer within the time-out (plus as much again, at
//    most 10 s) gives host status DID_TIME_OUT; the descriptor stays usable,
//    and the late answer is passed over when it comes;
//  - the answer carries the time at which the command completes (the drive
//    answers as soon as it has carried it out): it is handed on at that time,
//    or, when that is past the deadline, the command times out at the deadline;
//  - otherwise status, masked_status, host_status, driver_status (DRIVER_SENSE
//    with CHECK CONDITION and sense), sb_len_wr, resid, duration and info are
//    filled, and the data in is copied.
// Several threads may share one descriptor, as with the kernel, which queues
// their commands to the drive: the exchanges on the stream run one at a
// time, but the wait for a command's completion does not hold the
// descriptor, so the next command reaches the drive while one is still there.

namespace jex::platform {
namespace {

constexpr int kSgVersion = 30536;  // what current kernels report
constexpr unsigned char kDriverSense = 0x08;
constexpr unsigned short kDidTimeOut = 0x03;
constexpr std::uint64_t kGraceMs = 10000;

std::mutex& fd_lock(int fd) {
  static std::array<std::mutex, 64> locks;
  return locks[static_cast<unsigned>(fd) % locks.size()];
}

// Answers still owed on a descriptor for commands that timed out. They come
// first on the stream and are passed over before the next command's own.
std::mutex g_late_mu;
std::unordered_map<int, unsigned> g_late;

unsigned late_answers(int fd) {
  std::lock_guard<std::mutex> g(g_late_mu);
  auto it = g_late.find(fd);
  return it == g_late.end() ? 0 : it->second;
}

void set_late_answers(int fd, unsigned n) {
  std::lock_guard<std::mutex> g(g_late_mu);
  if (n == 0)
    g_late.erase(fd);
  else
    g_late[fd] = n;
}

// What sg_open() found behind each descriptor it returned, so that a
// command does not stat the descriptor again; sg_close() forgets it. A
// descriptor that did not come from sg_open() is looked at each time.
enum class Kind : unsigned char { unknown, socket, device };
constexpr int kKnownFds = 4096;
std::array<std::atomic<Kind>, kKnownFds> g_kind{};

void set_kind(int fd, Kind k) {
  if (fd >= 0 && fd < kKnownFds) g_kind[static_cast<std::size_t>(fd)].store(k, std::memory_order_release);
}

bool is_socket(int fd) {
  if (fd < kKnownFds) {
    const Kind k = g_kind[static_cast<std::size_t>(fd)].load(std::memory_order_acquire);
    if (k != Kind::unknown) return k == Kind::socket;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}


bool discard(int fd, size_t n) {
  unsigned char junk[4096];
  while (n > 0) {
    size_t k = std::min(n, sizeof junk);
    if (!wire_recv_all(fd, junk, k)) return false;
    n -= k;
  }
  return true;
}

// A blocked SG_IO returns when the drive's completion wakes it. A timer's
// default slack (50 us for an ordinary thread) would add to every command
// and none of it is the drive's, so the wait for the completion is exact.
void sleep_until_completion(std::chrono::steady_clock::time_point done) {
  if (done <= std::chrono::steady_clock::now()) return;
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const bool set = slack > 1 && ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  std::this_thread::sleep_until(done);
  if (set) (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
}

int virtual_sg_io(int fd, sg_io_hdr_t* hdr) {
  if (hdr->interface_id != 'S') {
    errno = ENOSYS;
    return -1;
  }
  if (hdr->iovec_count != 0 || hdr->cmdp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (hdr->cmd_len < 6 || hdr->cmd_len > kSgWireMaxCdb) {
    errno = EMSGSIZE;
    return -1;
  }
  const int dir = hdr->dxfer_direction;
  // TO_FROM_DEV sends the buffer and reads the answer back into it, as the kernel does.
  const bool out = dir == SG_DXFER_TO_DEV || dir == SG_DXFER_TO_FROM_DEV;
  const bool in = dir == SG_DXFER_FROM_DEV || dir == SG_DXFER_TO_FROM_DEV;
  if (dir != SG_DXFER_NONE && !out && !in) {
    errno = EINVAL;
    return -1;
  }
  const std::uint32_t len = dir == SG_DXFER_NONE ? 0 : hdr->dxfer_len;
  if (len > kSgWireMaxData) {
    errno = ENOMEM;
    return -1;
  }
  if (len > 0 && hdr->dxferp == nullptr) {
    errno = EFAULT;
    return -1;
  }

  SgWireRequest rq{};
  rq.magic = kSgWireRequestMagic;
  rq.version = kSgWireVersion;
  rq.cmd_len = hdr->cmd_len;
  rq.mx_sb_len = hdr->mx_sb_len;
  rq.dxfer_direction = dir;
  rq.dxfer_len = len;
  rq.timeout_ms = hdr->timeout;
  rq.flags = hdr->flags;
  std::memcpy(rq.cdb, hdr->cmdp, hdr->cmd_len);

  std::unique_lock<std::mutex> guard(fd_lock(fd));
  rq.issued_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  if (!wire_send_all(fd, &rq, sizeof rq, hdr->dxferp, out ? len : 0)) {
    errno = ENODEV;
    return -1;
  }
  // The drive answers a command that outlasts its time-out itself; one that
  // does not answer long after it is aborted, as the host adapter does.
  const std::uint64_t grace = std::min<std::uint64_t>(rq.timeout_ms, kGraceMs);
  const int wait_ms = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{rq.timeout_ms} + grace, INT32_MAX));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Waits for the next answer on the stream; false when the time is up.
  auto answer_in_time = [&] {
    if (rq.timeout_ms == 0) return true;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return true;  // the read that follows reports it
    }
  };
  unsigned late = late_answers(fd);
  bool in_time = true;
  while (late > 0 && (in_time = answer_in_time())) {
    SgWireReply old{};
    if (!wire_recv_all(fd, &old, sizeof old) || old.magic != kSgWireReplyMagic || !discard(fd, old.din_len)) {
      set_late_answers(fd, 0);
      errno = ENODEV;
      return -1;
    }
    set_late_answers(fd, --late);
  }
  // The host adapter aborts the command: DID_TIME_OUT.
  auto timed_out = [&] {
    hdr->status = 0;
    hdr->masked_status = 0;
    hdr->msg_status = 0;
    hdr->host_status = kDidTimeOut;
    hdr->driver_status = 0;
    hdr->sb_len_wr = 0;
    hdr->resid = static_cast<int>(in ? len : 0);
    hdr->duration = static_cast<unsigned>(wait_ms);
    hdr->info = SG_INFO_CHECK;
    return 0;
  };
  if (in_time) in_time = answer_in_time();
  if (!in_time) {
    set_late_answers(fd, late + 1);
    return timed_out();
  }
  SgWireReply rp{};
  if (!wire_recv_all(fd, &rp, sizeof rp) || rp.magic != kSgWireReplyMagic) {
    errno = ENODEV;
    return -1;
  }
  if (rp.sys_errno != 0) {
    if (rp.din_len > 0) discard(fd, rp.din_len);
    errno = rp.sys_errno;
    return -1;
  }
  const std::uint32_t take = in ? std::min(rp.din_len, len) : 0;
  if (take > 0 && !wire_recv_all(fd, hdr->dxferp, take)) {
    errno = ENODEV;
    return -1;
  }
  if (rp.din_len > take && !discard(fd, rp.din_len - take)) {
    errno = ENODEV;
    return -1;
  }
  // The drive answers once it has carried the command out; the command
  // completes at the time the drive gives, or is aborted at the deadline.
  // The answer is off the stream; the completion is this command's own.
  guard.unlock();
  if (rp.done_ns != 0) {
    const std::chrono::steady_clock::time_point done{std::chrono::nanoseconds(rp.done_ns)};
    if (rq.timeout_ms != 0 && done > deadline) {
      std::this_thread::sleep_until(deadline);
      return timed_out();
    }
    sleep_until_completion(done);
  }

  hdr->status = rp.status;
  hdr->masked_status = static_cast<unsigned char>((rp.status >> 1) & 0x7f);
  hdr->msg_status = 0;
  hdr->host_status = rp.host_status;
  hdr->driver_status = rp.driver_status;
  const unsigned sense_len = std::min<unsigned>(rp.sense_len, kSgWireMaxSense);
  unsigned wr = 0;
  if (rp.status == 0x02 && sense_len > 0) {
    hdr->driver_status |= kDriverSense;
    if (hdr->sbp != nullptr) wr = std::min<unsigned>(sense_len, hdr->mx_sb_len);
    if (wr > 0) std::memcpy(hdr->sbp, rp.sense, wr);
  }
  hdr->sb_len_wr = static_cast<unsigned char>(wr);
  hdr->resid = in ? static_cast<int>(len - take) : 0;
  hdr->duration = rp.duration_ms;
  hdr->info = (hdr->status != 0 || hdr->host_status != 0 || hdr->driver_status != 0) ? SG_INFO_CHECK
                                                                                      : SG_INFO_OK;
  return 0;
}

// Room in the socket for a whole command's data: with less, the data goes
// over in pieces, each waiting for the drive to wake and take the last one.
constexpr int kWireBufferBytes = 2 << 20;

void widen_send_buffer(int fd) {
  const int bytes = kWireBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int connect_socket(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    // A socket nobody serves is a drive that has gone away.
    errno = (e == ECONNREFUSED) ? ENODEV : e;
    return -1;
  }
  widen_send_buffer(fd);
  return fd;
}

}  // namespace

int sg_open(const std::string& node, int flags) {
  const std::string path = host_path(node);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    const int fd = connect_socket(path);
    if (fd >= 0) {
      set_late_answers(fd, 0);  // a number closed without sg_close()
      set_kind(fd, Kind::socket);
    }
    return fd;
  }
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  set_kind(fd, Kind::device);
  return fd;
}

int sg_io(int fd, sg_io_hdr_t* hdr) {
  if (hdr == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (fd >= 0 && is_socket(fd)) return virtual_sg_io(fd, hdr);
  return ::ioctl(fd, SG_IO, hdr);
}

int sg_get_version(int fd, int* version) {
  if (version == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (fd >= 0 && is_socket(fd)) {
    *version = kSgVersion;
    return 0;
  }
  return ::ioctl(fd, SG_GET_VERSION_NUM, version);
}

int sg_close(int fd) {
  set_late_answers(fd, 0);
  set_kind(fd, Kind::unknown);
  return ::close(fd);
}

}  // namespace jex::platform
