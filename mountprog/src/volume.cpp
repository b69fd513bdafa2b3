// Start and stop of the volume: the FUSE initialisation and destroy
// callbacks, the mount argument record and the order in which the core and
// the agents come and go.
#include "volume.h"

#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fuse_ops.h"
#include "handshake.h"
#include "inprocess.h"
#include "ioctl_guard.h"
#include "jexfscacheagent.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/zorm_client.h"
#include "mount_log.h"
#include "mount_options.h"
#include "settings.h"
#include "wqd_client.h"
#include "zorm_object.h"

using namespace jexmount;

pthread_t g_cache_agent_thread = 0;
pthread_t g_user_agent_thread = 0;
char* g_device_name = nullptr;
// The device name has a lock of its own: the agent asks for it while it
// serves a request that a volume sync (holding g_vfs_mutex) may be waiting for.
pthread_mutex_t g_device_name_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_vfs_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_unmounting = false;

namespace {

bool g_mount_failed = false;
std::string g_mount_failure;
bool g_handshake_done = false;
bool g_eject_disabled = false;
bool g_core_started = false;
bool g_agents_left_running = false;

// Joins an agent thread within `wait_s` seconds; false when it is still
// running (it is then left alone).
bool stop_agent_thread(pthread_t& thread, const char* name, int wait_s) {
  if (thread == 0) return true;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += wait_s;
  if (pthread_timedjoin_np(thread, nullptr, &deadline) == 0) {
    thread = 0;
    return true;
  }
  MLOG(kErr, "%s thread did not end; it ends with the process", name);
  thread = 0;
  return false;
}

struct ExtFlag {
  const int32_t FuseMountOptions::*field;
  uint32_t flag;
  const char* text;
};

const ExtFlag kExtFlags[] = {
    {&FuseMountOptions::execRB, 0x20, "init: mount ext flag : execRB\n"},
    {&FuseMountOptions::checkEFE, 0x40000, "init: mount ext flag : checkEFE\n"},
    {&FuseMountOptions::mergeEFE, 0x80000, "init: mount ext flag : mergeEFE\n"},
    {&FuseMountOptions::execBT, 0x80, "init: mount ext flag : execBT\n"},
    {&FuseMountOptions::noedit, 0x40, "init: mount ext flag : noedit\n"},
    {&FuseMountOptions::recover, 0x10, "init: mount ext flag : recover\n"},
    {&FuseMountOptions::ignoreLVID, 0x10000, "init: mount ext flag : ignore LVID\n"},
    {&FuseMountOptions::ignoreIsolation, 0x20000, "init: mount ext flag : ignore Isolation\n"},
    {&FuseMountOptions::autoVerify, 0x200, "init: mount ext flag : autoVerify\n"},
};

// A tuning word: the option record's value when it is not zero.
void take(uint32_t& word, int64_t value, const char* text) {
  if (value == 0) return;
  word = static_cast<uint32_t>(value);
  MLOG(kInfo, text, static_cast<int>(word));
}

}  // namespace

void build_mount_args(const FuseMountOptions& o, kvxudfsr_mount_args& args) {
  std::memset(&args, 0, sizeof args);
  kvxudfsr_mount_args_defaults(&args);
  args.magic = KVXUDFSR_MOUNT_ARGS_MAGIC;
  if (o.zorm == 0) {
    args.ext_flags |= 0x2;
    MLOG(kInfo, "init: mount ext flag : nozorm\n");
  }
  for (const ExtFlag& f : kExtFlags) {
    if (o.*(f.field) != 0) {
      args.ext_flags |= f.flag;
      MLOG(kInfo, "%s", f.text);
    }
  }
  take(args.max_fs_meta_flg, o.max_fs_meta_flg, "init: max_fs_meta_flg %d \n");
  take(args.dsc_chng_wtch_smpls, o.dsc_chng_wtch_smpls, "init: dsc_chng_wtch_smpls %d \n");
  take(args.dsc_chng_wtch_smpls_G2later, o.dsc_chng_wtch_smpls_G2later, "init: dsc_chng_wtch_smpls %d \n");
  take(args.dsc_chng_wtch_steps, o.dsc_chng_wtch_steps, "init: dsc_chng_wtch_steps %d \n");
  take(args.dsc_chng_wtch_steps_G2later, o.dsc_chng_wtch_steps_G2later, "init: dsc_chng_wtch_steps %d \n");
  take(args.dsc_chng_wtch_ival_sec, o.dsc_chng_wtch_ival_sec, "init: dsc_chng_wtch_ival_sec %d \n");
  take(args.clean_vol_inval_sec, o.clean_vol_inval_sec, "init: clean_vol_inval_sec %d \n");
  take(args.kvxport_to_sec, o.kvxport_to_sec, "init: kvxport_to_sec %d \n");
}

namespace {

void fail_mount(const std::string& reason) {
  g_mount_failed = true;
  g_mount_failure = reason;
  // End the session: FUSE unmounts the mount point, runs destroy, and main
  // tells the starting process once nothing is mounted any more.
  struct fuse_context* fc = fuse_get_context();
  if (fc != nullptr && fc->fuse != nullptr) fuse_exit(fc->fuse);
}

}  // namespace

namespace jexmount {

bool mount_failed() { return g_mount_failed; }
const std::string& mount_failure_reason() { return g_mount_failure; }
bool handshake_done() { return g_handshake_done; }
bool agents_left_running() { return g_agents_left_running; }
void set_handshake_done() { g_handshake_done = true; }

}  // namespace jexmount

vnode_t FuseOps::node_lookup_root(vfs_context* ctx) {
  if (ctx == nullptr) {
    MLOG(kErr, "Invalid argument");
    return nullptr;
  }
  vnode_t vp = nullptr;
  int err = kvxudfsr_vfsops.vfs_root != nullptr ? kvxudfsr_vfsops.vfs_root(&mnt, &vp, ctx) : ENOTSUP;
  if (err != 0 || vp == nullptr) {
    MLOG(kErr, "failed to lookup root folder");
    return nullptr;
  }
  MLOG(kInfo, "successed to lookup root folder");
  return vp;
}

// 0, or the vfs mount's error.
int FuseOps::init(struct fuse_conn_info* conn) {
  if (conn == nullptr) {
    MLOG(kErr, "Invalid argument");
    return EINVAL;
  }
  pthread_mutex_lock(&g_vfs_mutex);
  g_unmounting = false;
  pthread_mutex_unlock(&g_vfs_mutex);
  const pid_t pid = get_context_pid();
  if (pid == -1) {
    MLOG(kErr, "getpgid err(-1)");
    return ESRCH;
  }
  vfs_context ctx{static_cast<int32_t>(pid)};
  init_vnode_ops();
  disable_eject();
  g_eject_disabled = true;

  kvxudfsr_mount_args args;
  build_mount_args(g_mount_options, args);

  std::memset(&mnt, 0, sizeof mnt);
  auto devvp = std::make_shared<::vnode>();
  devvp->v_mount = &mnt;
  devvp->v_fsnode = nullptr;
  devvp->v_type = VNON;
  root = std::make_shared<Entry>("devvp", nullptr, devvp);
  devvp->v_entry = root.get();
  fuse_set_devroot(root);

  pthread_mutex_lock(&g_vfs_mutex);
  int err = kvxudfsr_vfsops.vfs_mount(&mnt, devvp.get(), &args, &ctx);
  mounted = err == 0;
  pthread_mutex_unlock(&g_vfs_mutex);
  if (err == 0) {
    int serr = kvxudfsr_vfsops.vfs_start(&mnt, 0, &ctx);
    if (serr != 0) MLOG(kErr, "start failed %d\n", serr);
  } else {
    MLOG(kErr, "mount failed %d\n", err);
    MLOG(kErr, "start failed %d\n", err);
  }
  node_lookup_root(&ctx);
  return err;
}

void FuseOps::destroy() {
  {
    std::lock_guard<std::mutex> lock(write_mtx_);
    std::free(m_write_path);
    m_write_path = nullptr;
    m_closing = false;
  }
  const pid_t pid = get_context_pid();
  if (pid == -1) MLOG(kErr, "getpgid err(-1)");
  vfs_context ctx{static_cast<int32_t>(pid)};
  if (mounted) {
    std::shared_ptr<Entry> volroot = resolve("/", &ctx);
    if (volroot) {
      uint32_t word = 1;
      vnop_ioctl_args a{};
      a.a_vp = volroot->vnode.get();
      a.a_command = KVXFSCTL_FLUSH_VOLUME_BUFFERS;
      a.a_data = &word;
      a.a_context = &ctx;
      (void)call_vnode_ops(vnop_ioctl_slot, &a, "ioctl");
    } else {
      MLOG(kErr, "ent.get");
    }
  }
  pthread_mutex_lock(&g_vfs_mutex);
  g_unmounting = true;
  int err = 0;
  if (mounted) err = kvxudfsr_vfsops.vfs_unmount(&mnt, 0, &ctx);
  mounted = false;
  pthread_mutex_unlock(&g_vfs_mutex);
  // The drive allows removal again; the cartridge stays loaded.
  if (g_eject_disabled) enable_eject_and_remove_media();
  g_eject_disabled = false;
  if (err != 0) MLOG(kErr, "error occured at unmount %d\n", err);
}

namespace {

// Tells the starting process that the volume is mounted, and lets it go.
void release_starter(const std::string& notice) {
  report_mounted(notice);
  struct sembuf op = {0, -1, 0};
  if (semop(g_semid, &op, 1) != 0) MLOG(kErr, "semop_failed...status=%d\n", errno);
}

// At most this long the starting process is held for the user agent's
// attach: the file operations' own wait gives up after as long.
constexpr auto kAgentAttachWait = std::chrono::seconds(30);

// What the finishing thread needs, copied before it starts: main frees the
// mount options at exit without waiting for this detached thread.
struct FinishJob {
  std::string notice;
  std::string mount_point;
  bool remount = false;
  bool wait_agent = false;
};

// True once the agent attached or none is coming; the mount may end meanwhile.
bool agent_attach_settled() {
  pthread_mutex_lock(&g_vfs_mutex);
  bool settled = true;
  if (!g_unmounting && g_fuse_ops.mounted)
    settled = kvxudfsr_zorm_attach_settled(static_cast<kvxudfsr_mount*>(vfs_fsprivate(&g_fuse_ops.mnt))) != 0;
  pthread_mutex_unlock(&g_vfs_mutex);
  return settled;
}

// A volume that turns read-only while mounted (a flush that failed, a full
// cartridge, a drive that restricts it) refuses every change from then on;
// the kernel's mount is made read-only too, so that /proc/mounts and statvfs
// say what the volume is. The kernel refuses that while a file of the mount
// is open for writing (EBUSY): it is tried again until it is done.
class ReadOnlyFollower {
 public:
  ~ReadOnlyFollower() { stop(); }

  void start(const std::string& mount_point) {
    stop();
    state_ = std::make_shared<State>();
    state_->mount_point = mount_point;
    thread_ = std::thread([s = state_] { run(*s); });
  }

  // A remount stuck in the kernel must not hold up the unmount: the thread
  // is then left to end by itself (it owns what it uses).
  void stop() {
    if (!state_) return;
    std::unique_lock<std::mutex> lock(state_->mtx);
    state_->stop = true;
    state_->cv.notify_all();
    const bool done = state_->cv.wait_for(lock, std::chrono::seconds(3), [this] { return state_->done; });
    lock.unlock();
    if (thread_.joinable()) {
      if (done) thread_.join();
      else thread_.detach();
    }
    state_.reset();
  }

 private:
  struct State {
    std::mutex mtx;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    std::string mount_point;
  };

  // The core marks a volume read-only once and for good.
  static bool volume_read_only() {
    pthread_mutex_lock(&g_vfs_mutex);
    bool read_only = false;
    if (!g_unmounting && g_fuse_ops.mounted) {
      // The host mount's flag or the core's mark, as the core itself asks.
      const auto* mp = static_cast<const kvxudfsr_mount*>(vfs_fsprivate(&g_fuse_ops.mnt));
      // The core marks it from a request's thread, not under this lock.
      read_only = (vfs_flags(&g_fuse_ops.mnt) & MNT_RDONLY) != 0 ||
                  (mp != nullptr && __atomic_load_n(&mp->read_only, __ATOMIC_ACQUIRE) != 0);
    }
    pthread_mutex_unlock(&g_vfs_mutex);
    return read_only;
  }

  static void run(State& s) {
    bool told = false;
    std::unique_lock<std::mutex> lock(s.mtx);
    while (!s.cv.wait_for(lock, std::chrono::milliseconds(500), [&s] { return s.stop; })) {
      lock.unlock();
      int err = -1;
      if (volume_read_only()) err = remount_read_only_errno(s.mount_point.c_str());
      lock.lock();
      if (err == 0) {
        MLOG(kNoti, "the volume turned read-only; %s is mounted read-only", s.mount_point.c_str());
        break;
      }
      if (err > 0 && !told) MLOG(kWarn, "the volume turned read-only; remount read only waits. err=%d", err);
      told = told || err > 0;
    }
    s.done = true;
    s.cv.notify_all();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

ReadOnlyFollower g_read_only_follower;

void* finish_mount(void* arg) {
  std::unique_ptr<FinishJob> job(static_cast<FinishJob*>(arg));
  if (job->wait_agent) {
    // The agent registers itself for privileged mode when it attaches. A tool
    // let go before that would register first and lose its registration to
    // the agent between its register and its enter.
    const auto deadline = std::chrono::steady_clock::now() + kAgentAttachWait;
    bool settled;
    while (!(settled = agent_attach_settled()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!settled) MLOG(kWarn, "the user agent has not attached; the starter goes on without it");
  }
  std::string notice = job->notice;
  if (job->remount) notice += remount_read_only(job->mount_point.empty() ? nullptr : job->mount_point.c_str());
  release_starter(notice);
  return nullptr;
}

}  // namespace

void* fuse_ops_init(struct fuse_conn_info* conn) {
  std::string failure, notice;
  bool remount = false;
  if (conn == nullptr) {
    MLOG(kErr, "Invalid argument");
    failure = "FUSE gave no connection.";
  } else {
    UtfConvert::getInstance();
    // Control commands are sent on folders of the volume too.
    if (conn->capable & FUSE_CAP_IOCTL_DIR) conn->want |= FUSE_CAP_IOCTL_DIR;
    if (com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr) == KVXUDFSR_MODULE_FAILURE) {
      MLOG(kErr, "com_qorv_filesystems_kvxudfsr_start err");
      failure = "The file system could not be started.";
    } else {
      g_core_started = true;
      g_cache_agent_thread = FsCacheAgent_main_func(g_agent_argc, g_agent_argv);
      MLOG(kWarn, "FsCacheAgent_main_func[%08lx]", static_cast<unsigned long>(g_cache_agent_thread));
      if (g_cache_agent_thread == 0) {
        MLOG(kErr, "FsCacheAgent_main_func thread err");
        failure = "The cache agent could not be started.";
      } else {
        const int err = g_fuse_ops.init(conn);
        if (err != 0) {
          failure = mount_refusal_reason(err);
        } else {
          // The mount says what the core decided, and the caller hears why.
          notice = read_only_notice(&g_fuse_ops.mnt, remount);
          // The device name is kept before the agent starts: the agent asks
          // for it as soon as it runs.
          if (g_mount_options.sg_name != nullptr) {
            pthread_mutex_lock(&g_device_name_mutex);
            g_device_name = strdup(g_mount_options.sg_name);
            pthread_mutex_unlock(&g_device_name_mutex);
            MLOG(kDebg, "deivcename %s", g_device_name);
          }
          if (g_mount_options.zorm != 0 && g_mount_options.noedit == 0) {
            g_user_agent_thread = UserAgent_main_func(g_agent_argc, g_agent_argv);
            MLOG(kWarn, "UserAgent_main_func[%08lx]", static_cast<unsigned long>(g_user_agent_thread));
            if (g_user_agent_thread == 0) {
              MLOG(kWarn, "UserAgent_main_func thread failed.");
              pthread_mutex_lock(&g_device_name_mutex);
              std::free(g_device_name);
              g_device_name = nullptr;
              pthread_mutex_unlock(&g_device_name_mutex);
            }
          }
        }
      }
    }
  }
  if (!failure.empty()) {
    fail_mount(failure);
    return nullptr;
  }
  set_handshake_done();
  if (!remount && !g_fuse_read_only && g_mount_options.mount_point != nullptr)
    g_read_only_follower.start(g_mount_options.mount_point);
  // FUSE mounted read-write before the core could tell; the kernel mount is
  // changed once this callback has answered FUSE. The agent attaches through
  // the mount too. The starting process returns only after both.
  const bool wait_agent = g_user_agent_thread != 0;
  if (remount || wait_agent) {
    pthread_t t;
    auto* job = new FinishJob{notice, g_mount_options.mount_point ? g_mount_options.mount_point : "", remount,
                              wait_agent};
    if (pthread_create(&t, nullptr, finish_mount, job) == 0) {
      pthread_detach(t);
      return nullptr;
    }
    delete job;
    MLOG(kErr, "mount finishing thread failed.");
    if (remount) notice += std::string(g_progname) + ": the mount could not be marked read-only.\n";
  }
  release_starter(notice);
  return nullptr;
}

void fuse_ops_destroy(void*) {
  g_read_only_follower.stop();
  const bool was_mounted = g_fuse_ops.mounted;
  g_fuse_ops.destroy();
  // The agents end by themselves once the unmount has sent them the stop
  // request. Cancelling a thread blocked inside the core aborts the whole
  // process (the core's unwinder is private), so a thread that does not end
  // is left to end with the process instead.
  const int wait_s = was_mounted ? 10 : 0;
  const bool ua_left = !stop_agent_thread(g_user_agent_thread, "UserAgent", wait_s);
  const bool ca_left = !stop_agent_thread(g_cache_agent_thread, "FsCacheAgent", wait_s);
  g_agents_left_running = ua_left || ca_left;
  // The core stays up under a thread that still uses it.
  if (g_core_started && !g_agents_left_running &&
      com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr) == KVXUDFSR_MODULE_FAILURE)
    MLOG(kErr, "com_qorv_filesystems_kvxudfsr_stop err");
  if (!g_agents_left_running) g_core_started = false;
  UtfConvert::deleteInstance();
  pthread_mutex_lock(&g_device_name_mutex);
  std::free(g_device_name);
  g_device_name = nullptr;
  pthread_mutex_unlock(&g_device_name_mutex);
  fuse_set_devroot(nullptr);
  g_fuse_ops.root.reset();
}
