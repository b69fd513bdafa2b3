// Socket serving and the device tree of one virtual drive.
#include "jex/sim/drive_server.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "jex/platform/paths.h"
#include "jex/platform/sg_wire.h"
#include "jex/sim/drive_model.h"

namespace jex::sim {
namespace fs = std::filesystem;
using jex::platform::host_path;
using jex::platform::wire_recv_all;
using jex::platform::wire_send_all;

namespace {



// Returns a listening descriptor, or -1 with errno telling why; an overlong path throws instead. A
// node already at the path makes bind fail, so callers remove a stale one first.
int listen_at(const std::string& path, mode_t mode) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + path);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // close and unlink may change errno, and claim_sg puts it into its message, so it is saved
    // around them.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  ::chmod(path.c_str(), mode);
  if (::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = e;
    return -1;
  }
  return fd;
}

// A socket file whose server is gone.
bool stale_socket(const std::string& path) {
  // Anything but a socket is never called stale, so an ordinary file at the path is not unlinked
  // by the callers.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A refused connection means that the node exists but nobody listens on it. Other failures, such
  // as missing permission, leave the node counted as in use.
  bool stale = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return stale;
}

// Only the owner of the drive (or root) may talk to it.
bool peer_allowed(int fd) {
  // The kernel supplies the peer's identity for a Unix socket, so the other side cannot choose
  // what is compared here.
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return false;
  return cr.uid == 0 || cr.uid == ::geteuid();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::trunc);
  f << text;
}

// Exactly n characters, cut or filled with blanks: padded("AB", 4) gives "AB" and two blanks.
std::string padded(const std::string& s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

// Removes empty directories from `leaf` up to (not including) the root.
void prune(fs::path leaf, const fs::path& stop) {
  std::error_code ec;
  // Climbs until a directory is missing or still in use, by another drive for instance. The
  // comparison of lengths ends the climb even if the path does not pass through `stop`.
  while (!leaf.empty() && leaf != stop && leaf.string().size() > stop.string().size()) {
    if (!fs::is_directory(leaf, ec) || !fs::is_empty(leaf, ec)) break;
    fs::remove(leaf, ec);
    if (ec) break;
    leaf = leaf.parent_path();
  }
}

}  // namespace

// Two threads accept, one for SCSI commands and one for control, and each connection gets a
// detached thread of its own. start() builds sockets and tree before the threads run; shutdown()
// ends the threads before it takes the rest down. `lock` guards the model, `conn_mu` the
// connection bookkeeping.
struct DriveServer::Impl {
  ServeOptions opt;
  DriveModel model;
  std::mutex lock;     // the drive: one command at a time
  std::mutex bus;      // the modelled transfer time
  // When the commands taken so far are done: one arriving earlier waits its
  // turn, as in a drive's queue, instead of sharing another's time.
  std::chrono::steady_clock::time_point bus_free{};
  int sg_listen = -1, ctl_listen = -1;
  // One byte written here is never read out again, so the pipe stays readable and both threads see
  // it, whichever polls first.
  int wake[2] = {-1, -1};     // stops both accepting threads
  int sg_wake[2] = {-1, -1};  // stops the sg one alone: the drive vanished
  std::atomic<bool> stopping{false};
  bool stopped = false;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop_requested = false;
  std::thread sg_thread, ctl_thread;
  std::mutex conn_mu;
  std::set<int> conns;
  // Connections of "stop" callers: answered at once and closed only once the
  // drive is torn down, so that a caller waits for that and not for a guess.
  std::vector<int> stop_waiters;
  int active = 0;  // connection threads still running
  std::condition_variable idle;
  // device tree
  int sg = -1;
  std::string sg_node, block_name, block_dev, note;
  // Set once the tree is complete and cleared at teardown, so that a second teardown does nothing.
  bool tree_up = false;
  bool real_block = false;
  // Held open as long as the block node is to work: the loop device detaches itself at the last
  // close.
  int loop_fd = -1;
  fs::path sg_path, ctl_path;

  // Loading the state comes first; if it throws, no socket or directory has been made yet.
  explicit Impl(const ServeOptions& o) : opt(o), model(DriveModel::load(o.dir)) {}

  std::string root() const { return jex::platform::jex_root(); }

  // The bound socket is itself the claim on the number: bind fails while another drive's node
  // exists. A number given in the options is the only one tried, otherwise the first free one from
  // 0 to 255 is taken.
  void claim_sg() {
    fs::create_directories(host_path("/dev"));
    for (int n = opt.sg_number >= 0 ? opt.sg_number : 0; n < 256; ++n) {
      const std::string node = "/dev/sg" + std::to_string(n);
      const std::string p = host_path(node);
      if (stale_socket(p)) ::unlink(p.c_str());
      int fd = listen_at(p, 0660);
      if (fd >= 0) {
        sg = n;
        sg_node = node;
        sg_path = p;
        sg_listen = fd;
        return;
      }
      if (opt.sg_number >= 0) throw std::runtime_error("cannot serve " + p + ": " + std::strerror(errno));
    }
    throw std::runtime_error("no free sg number");
  }

  // mkdir either makes the directory or fails because it exists, in one step, so two drives
  // starting together cannot get the same name. Without a given name, sda to sdz are tried in
  // turn.
  void claim_block() {
    const fs::path sysblock = host_path("/sys/block");
    fs::create_directories(sysblock);
    auto try_name = [&](const std::string& name) {
      return ::mkdir((sysblock / name).c_str(), 0755) == 0;
    };
    if (!opt.block_name.empty()) {
      if (opt.block_name.find('/') != std::string::npos || !try_name(opt.block_name))
        throw std::runtime_error("block name " + opt.block_name + " is taken or invalid");
      block_name = opt.block_name;
    } else {
      for (char c = 'a'; c <= 'z' && block_name.empty(); ++c)
        if (try_name(std::string("sd") + c)) block_name = std::string("sd") + c;
      if (block_name.empty()) throw std::runtime_error("no free block device name");
    }
    block_dev = "/dev/" + block_name;
  }

  // Sets or clears this drive's line in a table shared by all drives under the root; the line
  // index is the sg number. The lock covers reading, changing and replacing, else two drives at
  // once would lose one of the changes.
  void device_strs(bool add) {
    const fs::path dir = host_path("/proc/scsi/sg");
    fs::create_directories(dir);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock is on the directory because the file itself is replaced by a rename: a lock on the
    // old file would not stop someone opening the new one.
    if (dfd >= 0) ::flock(dfd, LOCK_EX);
    const fs::path file = dir / "device_strs";
    std::vector<std::string> lines;
    {
      std::ifstream in(file);
      std::string l;
      while (std::getline(in, l)) lines.push_back(l);
    }
    const std::string empty = "<no active device>";
    // Lines for numbers below sg are filled in to keep the positions right: drive 2 alone gives
    // two empty lines and then its own. Empty lines at the end are dropped again.
    if (lines.size() <= static_cast<size_t>(sg)) lines.resize(sg + 1, empty);
    lines[sg] = add ? padded(model.vendor(), 8) + "\t" + padded(model.product(), 16) + "\t" + padded(model.revision(), 4)
                    : empty;
    while (!lines.empty() && lines.back() == empty) lines.pop_back();
    std::error_code ec;
    if (lines.empty()) {
      fs::remove(file, ec);
    } else {
      std::string text;
      for (auto& l : lines) text += l + "\n";
      // Readers see either the old table or the new one, as the rename swaps them in one step.
      // Process and sg number keep temporary names apart.
      const fs::path tmp = dir / ("device_strs." + std::to_string(::getpid()) + "." + std::to_string(sg));
      write_text(tmp, text);
      fs::rename(tmp, file, ec);
    }
    if (dfd >= 0) {
      ::flock(dfd, LOCK_UN);
      ::close(dfd);
    }
  }

  // Tries to give the drive a real block device. On failure it leaves a note and real_block false,
  // and build_tree then makes a plain file in its place.
  void attach_loop(const std::string& node) {
    if (::geteuid() != 0) {
      note = "not root: dev/" + block_name + " is a placeholder file";
      return;
    }
    const fs::path backing = opt.dir / "block.img";
    int bfd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (bfd < 0 || ::ftruncate(bfd, 1 << 20) != 0) {
      if (bfd >= 0) ::close(bfd);
      note = "cannot create the loop backing file";
      return;
    }
    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // The free number may be taken by another process before LOOP_SET_FD gets to it, so a fresh
    // one is asked for, up to 16 times.
    for (int attempt = 0; ctl >= 0 && attempt < 16 && loop_fd < 0; ++attempt) {
      int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
      if (n < 0) break;
      const std::string lp = "/dev/loop" + std::to_string(n);
      int lfd = ::open(lp.c_str(), O_RDWR | O_CLOEXEC);
      if (lfd < 0) break;
      if (::ioctl(lfd, LOOP_SET_FD, bfd) == 0) {
        // Detached by the kernel at the last close, so a drive killed
        // without its stop leaves no loop device behind.
        loop_info64 info{};
        if (::ioctl(lfd, LOOP_GET_STATUS64, &info) == 0) {
          info.lo_flags |= LO_FLAGS_AUTOCLEAR;
          ::ioctl(lfd, LOOP_SET_STATUS64, &info);
        }
        struct stat st {};
        // The node under the root gets the device number of the attached loop device, so opening
        // it reaches the same device. If mknod fails, the loop is detached below and the next
        // attempt begins.
        if (::fstat(lfd, &st) == 0 && ::mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) == 0) {
          loop_fd = lfd;
          real_block = true;
          break;
        }
        ::ioctl(lfd, LOOP_CLR_FD, 0);
      }
      ::close(lfd);
    }
    // The backing file can be closed even after success: the attached loop device holds its own
    // reference to it.
    if (ctl >= 0) ::close(ctl);
    ::close(bfd);
    if (!real_block) note = "no loop device could be attached: dev/" + block_name + " is a placeholder file";
  }

  // Needs sg from claim_sg, since the number goes into directory names and into the device_strs
  // line.
  void build_tree() {
    claim_block();
    const fs::path dev = host_path("/sys/block") + "/" + block_name + "/device";
    fs::create_directories(dev / "scsi_generic" / ("sg" + std::to_string(sg)));
    fs::create_directories(host_path("/sys/block") + "/" + block_name + "/queue");
    write_text(dev / "vendor", padded(model.vendor(), 8) + "\n");
    write_text(dev / "model", padded(model.product(), 16) + "\n");
    write_text(dev / "rev", padded(model.revision(), 4) + "\n");
    write_text(host_path("/sys/block") + "/" + block_name + "/queue/max_sectors_kb",
               std::to_string(model.max_sectors_kb()) + "\n");
    const fs::path cls = host_path("/sys/class/scsi_generic") + "/sg" + std::to_string(sg);
    fs::create_directories(cls);
    // Relative, so that it resolves under any root: from sys/class/scsi_generic/sg0 three steps up
    // lead to sys, and from there to block/sda/device.
    fs::create_symlink("../../../block/" + block_name + "/device", cls / "device");
    device_strs(true);
    const std::string node = host_path(block_dev);
    if (opt.block_node) attach_loop(node);
    if (!real_block) {
      // O_EXCL makes the placeholder only where nothing exists yet; a node already there is not
      // opened or changed.
      int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) ::close(fd);
    }
    tree_up = true;
  }

  // The listening socket is closed only once its accepting thread has ended
  // (shutdown); here its node goes, so that nobody connects any more.
  void teardown_tree() {
    // The sg node has a test of its own, because start() may fail after claim_sg but before the
    // tree is up. A cleared path keeps a later call from unlinking a node another drive has made
    // since.
    if (!sg_path.empty()) {
      ::unlink(sg_path.c_str());
      prune(fs::path(sg_path).parent_path(), root());
      sg_path.clear();
    }
    if (!tree_up) return;
    tree_up = false;
    std::error_code ec;
    const std::string node = host_path(block_dev);
    ::unlink(node.c_str());
    if (loop_fd >= 0) {
      ::ioctl(loop_fd, LOOP_CLR_FD, 0);
      ::close(loop_fd);
      loop_fd = -1;
      fs::remove(opt.dir / "block.img", ec);
    }
    prune(fs::path(node).parent_path(), root());
    const fs::path cls = host_path("/sys/class/scsi_generic") + "/sg" + std::to_string(sg);
    fs::remove_all(cls, ec);
    prune(cls.parent_path(), root());
    const fs::path blk = host_path("/sys/block") + "/" + block_name;
    // Removing this directory also gives up the block name, which claim_block took by creating it.
    fs::remove_all(blk, ec);
    prune(blk.parent_path(), root());
    device_strs(false);
    prune(host_path("/proc/scsi/sg"), root());
  }

  void close_sg_listener() {
    if (sg_listen >= 0) ::close(sg_listen);
    sg_listen = -1;
  }

  void drop_connections() {
    std::lock_guard<std::mutex> g(conn_mu);
    // Shut down but not closed: a thread blocked in a receive wakes up with an error and closes
    // its own descriptor. Closing here could let the number be reused under that thread.
    for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
  }

  // Answers requests on one connection in order until the peer goes, a request breaks the limits
  // or the drive vanishes. The model runs under `lock`; the modelled transfer time is worked out
  // apart from it, under `bus`.
  void serve_sg(int fd) {
    using namespace jex::platform;
    std::vector<std::uint8_t> out;
    for (;;) {
      SgWireRequest rq{};
      if (!wire_recv_all(fd, &rq, sizeof rq)) break;
      // The lengths are tested before they are used: cmd_len bounds the copy out of rq.cdb and
      // dxfer_len the buffer allocated for incoming data.
      if (rq.magic != kSgWireRequestMagic || rq.version != kSgWireVersion || rq.cmd_len > kSgWireMaxCdb ||
          rq.dxfer_len > kSgWireMaxData)
        break;
      // The command's time runs from its issue by the host: the data coming
      // in is part of the transfer the model times, and so is the time this
      // thread took to wake up for it. A stamp from the future or from long
      // ago is not believed.
      const auto now = std::chrono::steady_clock::now();
      const std::chrono::steady_clock::time_point issued{std::chrono::nanoseconds(rq.issued_ns)};
      // Falls back to the time of arrival when there is no stamp. A stamp 3 ms old is taken and
      // the command counts from there; one of two seconds ago is not.
      const auto t0 = rq.issued_ns != 0 && issued <= now && now - issued < std::chrono::seconds(1) ? issued : now;
      ScsiRequest req;
      req.cdb.assign(rq.cdb, rq.cdb + rq.cmd_len);
      req.direction = rq.dxfer_direction;
      req.dxfer_len = rq.dxfer_len;
      req.timeout_ms = rq.timeout_ms;
      const bool out = rq.dxfer_direction == -2 || rq.dxfer_direction == -4;  // TO_DEV, TO_FROM_DEV
      if (out && rq.dxfer_len > 0) {
        req.data_out.resize(rq.dxfer_len);
        if (!wire_recv_all(fd, req.data_out.data(), req.data_out.size())) break;
      }
      ScsiReply rp;
      {
        std::lock_guard<std::mutex> g(lock);
        // Another connection's command may have made the drive vanish while this one was still
        // receiving; such a request ends without an answer.
        if (model.vanished()) break;
        rp = model.execute(std::move(req));
      }
      if (rp.vanish) {
        // Called after the guard above has been released: vanish() takes `lock` itself, and a
        // std::mutex cannot be taken twice by one thread.
        vanish();
        break;
      }
      // The answer goes at once, with the time the command completes: the
      // host hands it on then. Waiting here instead would add this thread's
      // late wake-up and the answer's way back to the modelled time.
      std::chrono::steady_clock::time_point done = t0;
      if (rp.delay_us > 0) {
        std::lock_guard<std::mutex> g(bus);
        // Commands queue for the transfer. With 5000 us each, one issued at 0 is done at 5000 and
        // one issued at 1000 is done at 10000, not 6000. If the bus has been free for a while, the
        // time counts from t0.
        done = std::max(bus_free, t0) + std::chrono::microseconds(rp.delay_us);
        bus_free = done;
      }
      SgWireReply w{};
      w.magic = kSgWireReplyMagic;
      w.sys_errno = rp.sys_errno;
      w.status = rp.status;
      w.host_status = rp.host_status;
      w.driver_status = rp.driver_status;
      // Cut to what the reply's fixed sense field holds, which also keeps the copy below in
      // bounds.
      w.sense_len = static_cast<std::uint8_t>(std::min<size_t>(rp.sense.size(), kSgWireMaxSense));
      // A good reply has no sense: its data() may be null.
      if (w.sense_len > 0) std::memcpy(w.sense, rp.sense.data(), w.sense_len);
      const bool in = rq.dxfer_direction == -3 || rq.dxfer_direction == -4;
      // The peer gets at most the length it asked for, even if the model returns more; for other
      // directions no data follows the reply.
      const size_t din = in ? std::min<size_t>(rp.data.size(), rq.dxfer_len) : 0;
      w.din_len = static_cast<std::uint32_t>(din);
      // Either the modelled end or the present, whichever is later, so the time really spent
      // counts when the work took longer than the model says.
      const auto end = std::max(done, std::chrono::steady_clock::now());
      w.duration_ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - t0).count());
      // Without a modelled delay done_ns stays 0 from the initialisation of the reply.
      if (rp.delay_us > 0)
        w.done_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(done.time_since_epoch()).count());
      if (!wire_send_all(fd, &w, sizeof w, rp.data.data(), din)) break;
    }
  }

  // Takes the device away as if unplugged: nodes and tree go, connections are shut and the sg
  // thread ends. The control thread keeps running, but the shutdown also reaches control
  // connections open at this moment.
  void vanish() {
    std::lock_guard<std::mutex> g(lock);
    teardown_tree();
    drop_connections();
    if (sg_wake[1] >= 0) (void)!::write(sg_wake[1], "x", 1);
  }

  // True when the connection was kept open (a "stop" caller's).
  bool serve_control(int fd) {
    std::uint32_t count = 0;
    std::vector<std::string> args;
    // A request is a count, then a length and the bytes of each argument. At most 64 arguments of
    // 1 MiB are taken, tested before any memory is reserved.
    if (!wire_recv_all(fd, &count, sizeof count) || count > 64) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t len = 0;
      if (!wire_recv_all(fd, &len, sizeof len) || len > (1u << 20)) return false;
      std::string s(len, '\0');
      if (len > 0 && !wire_recv_all(fd, s.data(), len)) return false;
      args.push_back(std::move(s));
    }
    std::string text;
    std::int32_t rc;
    if (!args.empty() && args[0] == "stop") {
      // The answer goes before the stop begins: the stop shuts the other
      // connections down, and this one is kept out of them.
      {
        // Registered before request_stop(), so that shutdown() finds this descriptor among the
        // waiters to be closed at the end.
        std::lock_guard<std::mutex> g(conn_mu);
        conns.erase(fd);
        stop_waiters.push_back(fd);
      }
      const std::int32_t accepted = 0;
      const std::uint32_t none = 0;
      (void)(wire_send_all(fd, &accepted, sizeof accepted) && wire_send_all(fd, &none, sizeof none));
      // Sets the flag and nothing more. Running shutdown() from here would never end, as it waits
      // until active is 0 and this thread is one of those counted.
      request_stop();
      return true;
    } else if (!args.empty() && args[0] == "where") {
      // Answered without `lock`, even while a command runs: both names are set before the threads
      // start and do not change afterwards.
      rc = 0;
      text = sg_node + " " + block_dev + "\n";
    } else {
      // The same lock as for SCSI commands, so a control command sees the model between two of
      // them.
      std::lock_guard<std::mutex> g(lock);
      rc = model.control(args, text);
    }
    std::uint32_t len = static_cast<std::uint32_t>(text.size());
    wire_send_all(fd, &rc, sizeof rc) && wire_send_all(fd, &len, sizeof len) && wire_send_all(fd, text.data(), len);
    return false;
  }

  void accept_loop(int listen_fd, bool control) {
    for (;;) {
      // poll ignores an entry with descriptor -1, so the control thread does not notice when the
      // sg side alone is stopped.
      pollfd p[3] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}, {control ? -1 : sg_wake[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop is looked at before the listener, so no further connection is accepted once it is
      // asked for.
      if (stopping || (p[1].revents & POLLIN) || (p[2].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) {
        // A listener in error would make poll return at once for ever; ending the thread avoids a
        // busy loop.
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        continue;
      }
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!peer_allowed(fd)) {
        ::close(fd);
        continue;
      }
      // Room for a whole answer's data at once (see the transport).
      if (!control) {
        const int bytes = 2 << 20;
        // The first form may exceed the system's limit but needs the privilege for it; without
        // that the ordinary one is used, which the limit may cut down.
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
          (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
      }
      {
        std::lock_guard<std::mutex> g(conn_mu);
        conns.insert(fd);
        // Counted here and not in the new thread: shutdown() could otherwise see 0 while a thread
        // is about to begin.
        ++active;
      }
      std::thread([this, fd, control] {
        bool kept = false;
        if (control) kept = serve_control(fd); else serve_sg(fd);
        // Erasing and closing happen under one lock, so a shutdown over conns cannot hit a number
        // already reused. The notice is given under it too: shutdown() cannot go on, and the Impl
        // cannot be destroyed, in the middle of notify_all.
        std::lock_guard<std::mutex> g(conn_mu);
        conns.erase(fd);
        if (!kept) ::close(fd);
        if (--active == 0) idle.notify_all();
      }).detach();
    }
  }

  // The flag is kept, so a stop asked for before anyone waits is not lost.
  void request_stop() {
    std::lock_guard<std::mutex> g(stop_mu);
    stop_requested = true;
    stop_cv.notify_all();
  }

  void start() {
    // The device tree goes under JEX_ROOT, never onto the host's own /dev and /sys.
    if (root().empty()) throw std::runtime_error("JEX_ROOT is not set");
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(sg_wake, O_CLOEXEC) != 0) {
      ::close(wake[0]);
      ::close(wake[1]);
      throw std::runtime_error("pipe failed");
    }
    // The control socket also keeps two servers off one state directory: bind fails while the
    // first one's node is there, and only a node nobody listens on is removed.
    ctl_path = opt.dir / "control.sock";
    if (stale_socket(ctl_path.string())) ::unlink(ctl_path.c_str());
    ctl_listen = listen_at(ctl_path.string(), 0600);
    if (ctl_listen < 0) throw std::runtime_error("the drive in " + opt.dir.string() + " is already served");
    try {
      claim_sg();
      build_tree();
    } catch (...) {
      // No thread runs yet at this point, so sockets and pipes can be closed directly, without the
      // order shutdown() has to keep.
      teardown_tree();
      close_sg_listener();
      for (int fd : {wake[0], wake[1], sg_wake[0], sg_wake[1]}) ::close(fd);
      ::close(ctl_listen);
      ::unlink(ctl_path.c_str());
      throw;
    }
    sg_thread = std::thread([this] { accept_loop(sg_listen, false); });
    ctl_thread = std::thread([this] { accept_loop(ctl_listen, true); });
  }

  // Ends things in a fixed order: accepting threads, connections, device tree, state, control
  // socket, and last the callers waiting for the stop. A second call returns at once.
  void shutdown() {
    if (stopped) return;
    stopped = true;
    stopping = true;
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    // Joined before the connections are counted, so that no new one can appear after active has
    // reached 0.
    if (sg_thread.joinable()) sg_thread.join();
    if (ctl_thread.joinable()) ctl_thread.join();
    {
      std::unique_lock<std::mutex> g(conn_mu);
      // Wakes the threads blocked in a receive; the wait releases conn_mu, which they need in
      // order to sign off.
      for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
      idle.wait(g, [&] { return active == 0; });
    }
    {
      std::lock_guard<std::mutex> g(lock);
      teardown_tree();
      close_sg_listener();
      // An exception let out here would skip the closing steps below and, when stop() comes from
      // the destructor, end the process.
      try {
        model.save();
      } catch (...) {
      }
    }
    // The socket's node goes before the waiters are closed: stop_drive takes a node still there
    // after the hang-up as a sign that the drive ended too early.
    if (ctl_listen >= 0) ::close(ctl_listen);
    ::unlink(ctl_path.c_str());
    for (int fd : {wake[0], wake[1], sg_wake[0], sg_wake[1]}) ::close(fd);
    // Releases wait() also when stop() was called directly and no "stop" command came.
    request_stop();
    // Every connection thread has ended (idle above): no waiter comes later.
    std::vector<int> waiters;
    {
      std::lock_guard<std::mutex> g(conn_mu);
      waiters.swap(stop_waiters);
    }
    for (int fd : waiters) ::close(fd);
  }
};

// If start() throws, the destructor of DriveServer does not run and shutdown() is not called, so
// start() cleans up on its own.
DriveServer::DriveServer(const ServeOptions& options) : impl_(std::make_unique<Impl>(options)) { impl_->start(); }

DriveServer::~DriveServer() { stop(); }

// The references returned here and below point into the server and are valid only while it exists.
const std::string& DriveServer::sg_node() const { return impl_->sg_node; }
const std::string& DriveServer::block_device() const { return impl_->block_dev; }
const std::string& DriveServer::block_name() const { return impl_->block_name; }
int DriveServer::sg_number() const { return impl_->sg; }
bool DriveServer::has_block_node() const { return impl_->real_block; }
std::string DriveServer::block_note() const { return impl_->note; }

// Reaches the model directly, without the socket, but under the same lock as the connection
// threads.
int DriveServer::control(const std::vector<std::string>& args, std::string& out) {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->model.control(args, out);
}

// Returns when a stop has been requested, at once if that happened before. It takes nothing down:
// the caller goes on to stop() or destroys the server.
void DriveServer::wait() {
  std::unique_lock<std::mutex> g(impl_->stop_mu);
  impl_->stop_cv.wait(g, [&] { return impl_->stop_requested; });
}

void DriveServer::stop() {
  if (impl_) impl_->shutdown();
}

namespace {

// One control command; the connection is left open in `*kept` when asked for.
int exchange(const fs::path& dir, const std::vector<std::string>& args, std::string& out, int* kept) {
  const std::string path = (dir / "control.sock").string();
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) {
    out = "state directory path too long\n";
    return -1;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    out = "no drive is running in " + dir.string() + "\n";
    return -1;
  }
  std::uint32_t count = static_cast<std::uint32_t>(args.size());
  bool ok = wire_send_all(fd, &count, sizeof count);
  // After a failure `ok` stays false and the remaining sends are skipped, so one test at the end
  // covers the whole exchange.
  for (const auto& a : args) {
    std::uint32_t len = static_cast<std::uint32_t>(a.size());
    ok = ok && wire_send_all(fd, &len, sizeof len) && wire_send_all(fd, a.data(), len);
  }
  std::int32_t rc = -1;
  std::uint32_t len = 0;
  // The length comes from the other side, so it must be below 64 MiB before a buffer of that size
  // is made.
  ok = ok && wire_recv_all(fd, &rc, sizeof rc) && wire_recv_all(fd, &len, sizeof len) && len < (64u << 20);
  if (ok) {
    out.assign(len, '\0');
    ok = len == 0 || wire_recv_all(fd, out.data(), len);
  }
  if (!ok) {
    ::close(fd);
    out = "the drive did not answer\n";
    return -1;
  }
  if (kept != nullptr)
    *kept = fd;
  else
    ::close(fd);
  return rc;
}

}  // namespace

// Returns as soon as the answer is in. For "stop" that is before the teardown; stop_drive is the
// one that waits for it.
int send_control(const fs::path& dir, const std::vector<std::string>& args, std::string& out) {
  return exchange(dir, args, out, nullptr);
}

// Returns 0 only when the drive has hung up and removed its control socket within the limit.
// Otherwise the result is negative and `out` says what went wrong.
int stop_drive(const fs::path& dir, std::chrono::seconds limit, std::string& out) {
  int fd = -1;
  const int rc = exchange(dir, {"stop"}, out, &fd);
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    // Any refusal is made negative: an answer of 3 from the drive comes back as -1.
    return rc < 0 ? rc : -1;
  }
  // The drive closes this connection once its device tree is gone and its
  // state saved; the process ending closes it too.
  const auto end = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  for (;;) {
    // The end was fixed before the loop, so an interrupted poll does not lengthen the wait: with a
    // limit of 10 s and 4 s gone, the next poll gets 6000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the hang-up waited for, and a read error also means the connection is over. Bytes
    // that still arrive are dropped and the wait goes on.
    if (n <= 0) {
      closed = true;
      break;
    }
  }
  ::close(fd);
  if (!closed) {
    out = "the drive in " + dir.string() + " did not finish stopping within " + std::to_string(limit.count()) + " s\n";
    return -1;
  }
  std::error_code ec;
  // The kernel closes the connection of a killed process as well. The socket's node tells the two
  // cases apart, since shutdown() unlinks it before it closes the waiting connections.
  if (fs::exists(dir / "control.sock", ec)) {
    out = "the drive in " + dir.string() + " ended before it had torn down its devices\n";
    return -1;
  }
  return 0;
}

}  // namespace jex::sim
