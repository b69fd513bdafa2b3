#define FUSE_USE_VERSION 29
#include "mount_rig.h"

#include <fcntl.h>
#include <fuse/fuse_lowlevel.h>
#include <jexkern/kern_utf8.h>
#include <jexlogger.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "client_fixture.h"
#include "fuse_ops.h"
#include "kvxfs_ctl.h"
#include "inprocess.h"
#include "mount_options.h"
#include "settings.h"
#include "standin_user_agent.h"
#include "kvxudfsr/mount.h"
#include "volume.h"
#include "wqd_client.h"

// The tests drive the engine themselves and the stand-in answers the core's
// channel: the user-agent thread the mount program starts does nothing here,
// so no second reader takes the core's requests.
extern "C" pthread_t UserAgent_main_func(int, char**) {
  pthread_t thread = 0;
  if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return 0;
  return thread;
}

namespace jexua::testing {

// host_calls.cpp: volume paths of the program's system calls go to the
// mount program while a volume is mounted (empty: none).
void route_host_calls(const std::string& mount_path);

namespace {

// The calls the user agent binds to by name: referenced here so that a
// test program takes them from the archive and exports them.
[[maybe_unused]] void* const kExported[] = {
    reinterpret_cast<void*>(&fuse_read),      reinterpret_cast<void*>(&fuse_write),
    reinterpret_cast<void*>(&fuse_stat),      reinterpret_cast<void*>(&fuse_ioctl_inner),
    reinterpret_cast<void*>(&fuse_sync),      reinterpret_cast<void*>(&fuse_get_mount_path),
    reinterpret_cast<void*>(&fuse_get_device_name), reinterpret_cast<void*>(&get_volume_path),
};

jexmount::Caller own_caller() {
  jexmount::Caller c;
  c.pid = getpid();
  c.uid = geteuid();
  c.gid = getegid();
  return c;
}

int idle_receive(struct fuse_chan**, char*, size_t) { return 0; }
int idle_send(struct fuse_chan*, const struct iovec*, size_t) { return 0; }

// The mount program asks FUSE for the caller of every call. Outside a FUSE
// session libfuse's per-thread context key does not exist yet; a session
// object that never serves anything creates it, so those questions get a
// context of their own (no caller) instead of another library's slot.
void create_fuse_context_key() {
  static struct fuse_chan_ops ops = {idle_receive, idle_send, nullptr};
  struct fuse_chan* ch = fuse_chan_new(&ops, -1, 65536, nullptr);
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  struct fuse_operations none;
  std::memset(&none, 0, sizeof none);
  static struct fuse* session = ch != nullptr ? fuse_new(ch, &args, &none, sizeof none, nullptr) : nullptr;
  EXPECT_NE(session, nullptr);
}

// As main() sets the process up once: name conversions open, every log
// level written so tests can read the core's messages.
void process_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  create_fuse_context_key();
  EXPECT_EQ(stub_iconv_open(), 0);
  WriteLogA(6, 1, 3, "process_setup", __LINE__, 0, "user agent engine tests\n");
  SetLogLevel(0x00050107);
}

// The agent's argument vector; fuse_ops_preinit keeps pointers into it.
char g_arg0[] = "UserAgent";
char g_arg2[] = "dummy_opt";
char g_arg1[PATH_MAX];
char* g_agent_args[4] = {g_arg0, g_arg1, g_arg2, nullptr};

int fill_names(void* buf, const char* name, const struct stat*, off_t) {
  auto* names = static_cast<std::vector<std::string>*>(buf);
  if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names->emplace_back(name);
  return 0;
}

}  // namespace

MountRig::MountRig() = default;

MountRig::~MountRig() { stop(); }

int MountRig::start(const RigOptions& options) {
  stop();
  process_setup();
  options_ = options;
  const uint8_t medium = options.medium_type != 0 ? options.medium_type : (options.write_once ? 0xE1 : 0xE2);
  auto spec = jex::driver::testing::spec_of(options.product, medium, !options.blank);
  spec.capacity = options.capacity;
  client_ = std::make_unique<jex::driver::testing::ClientRig>(spec, false);
  drive().set("load-time-ms", "0");
  const auto mnt = client_->root().path() / "mnt";
  std::filesystem::create_directories(mnt);
  char resolved[PATH_MAX];
  if (realpath(mnt.c_str(), resolved) == nullptr) return -1;
  mount_path_ = resolved;
  return mount();
}

int MountRig::mount() {
  if (mounted_) return 0;
  failure_.clear();
  std::memset(&g_mount_options, 0, sizeof g_mount_options);
  g_mount_options.zorm = 1;
  g_mount_options.device = strdup(drive().block_device().c_str());
  g_mount_options.sg_name = strdup(device_name().c_str());
  g_mount_options.mount_point = strdup(mount_path_.c_str());
  g_mount_options.autoVerify = options_.autoVerify ? 1 : 0;

  int finalized = 0, write_protected = 0, write_unsupported = 0;
  const int prepared = premount_operation(g_mount_options.sg_name, g_mount_options.device, &finalized,
                                          &write_protected, &write_unsupported);
  if (prepared != 0) {
    failure_ = "The driver's preparation failed: " + std::to_string(prepared);
    clientif_delete();
    return prepared;
  }
  int rec_inhibit = 0;
  read_settings(g_mount_options, rec_inhibit);
  std::snprintf(g_arg1, sizeof g_arg1, "%s", mount_path_.c_str());
  g_agent_args[1] = g_arg1;
  fuse_ops_preinit(3, g_agent_args);
  // The mount daemon leads its own process group; its threads' requests
  // count as its own.
  if (getpgid(0) != getpid()) (void)setpgid(0, 0);

  struct fuse_conn_info conn;
  std::memset(&conn, 0, sizeof conn);
  (void)fuse_ops_init(&conn);
  if (!g_fuse_ops.mounted) {
    failure_ = jexmount::mount_failure_reason();
    if (failure_.empty()) failure_ = "The volume was not mounted.";
    fuse_ops_destroy(nullptr);
    clientif_delete();
    return -1;
  }
  mounted_ = true;
  if (options_.user_agent) {
    agent_ = std::make_unique<jex::testing::StandinUserAgent>(client_->root().path().string() + "/standin_agent");
    agent_->start(static_cast<kvxudfsr_mount*>(g_fuse_ops.mnt.mnt_fsprivate));
  }
  route_host_calls(mount_path_);
  return 0;
}

void MountRig::unmount() {
  route_host_calls(std::string());
  if (agent_) agent_->stop();
  if (mounted_) fuse_ops_destroy(nullptr);
  agent_.reset();
  mounted_ = false;
  // As main ends: the driver's client goes last.
  clientif_delete();
  std::free(g_mount_options.sg_name);
  std::free(g_mount_options.device);
  std::free(g_mount_options.mount_point);
  std::memset(&g_mount_options, 0, sizeof g_mount_options);
}

void MountRig::stop() {
  if (!client_) return;
  unmount();
  g_mount_path[0] = '\0';
  client_.reset();
  mount_path_.clear();
}

std::string MountRig::device_name() const { return client_ ? client_->sg_name() : std::string(); }

jex::sim::VirtualDrive& MountRig::drive() { return client_->drive(); }

std::string MountRig::host_path(const std::string& abs) const { return (client_->root() / abs).string(); }

std::string MountRig::log_text() const { return client_ ? client_->log_text() : std::string(); }

int MountRig::enter_privileged() {
  const std::string root = path("/");
  uint32_t word = 0;
  int r = fuse_ioctl_inner(root.c_str(), static_cast<int>(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), &word);
  if (r == 0) r = fuse_ioctl_inner(root.c_str(), static_cast<int>(KVXFSCTL_ENTER_PRIVILEGED_MODE), &word);
  return r;
}

int MountRig::exit_privileged() {
  uint32_t word = 0;
  return fuse_ioctl_inner(path("/").c_str(), static_cast<int>(KVXFSCTL_EXIT_PRIVILEGED_MODE), &word);
}

std::string MountRig::open_for_writing(const std::string& rel, int* fd) {
  const size_t seen_before = agent_ ? agent_->seen().size() : 0;
  const int d = ::open(path(rel).c_str(), O_WRONLY);
  if (fd != nullptr) *fd = d;
  if (d < 0 || !agent_) return std::string();
  // The core tells the agent the proxy by its name ("/@WQD" + five digits).
  const auto seen = agent_->seen();
  for (size_t i = seen.size(); i > seen_before; --i) {
    const std::string text(seen[i - 1].payload.begin(), seen[i - 1].payload.end());
    const size_t at = text.find("@WQD");
    if (at != std::string::npos && at + 9 <= text.size()) return "/$/" + text.substr(at, 9);
  }
  return std::string();
}

int MountRig::create_file(const std::string& rel, mode_t mode) {
  return g_fuse_ops.mknod(rel.c_str(), S_IFREG | (mode & 07777), own_caller());
}

int MountRig::make_dir(const std::string& rel, mode_t mode) {
  return g_fuse_ops.mkdir(rel.c_str(), mode, own_caller());
}

int MountRig::remove_file(const std::string& rel) { return g_fuse_ops.unlink(rel.c_str(), own_caller()); }

int MountRig::rename(const std::string& from, const std::string& to) {
  return g_fuse_ops.rename(from.c_str(), to.c_str(), own_caller());
}

int MountRig::truncate(const std::string& rel, off_t size) {
  return g_fuse_ops.truncate(rel.c_str(), size, own_caller());
}

int MountRig::chmod(const std::string& rel, mode_t mode) {
  return g_fuse_ops.chmod(rel.c_str(), mode, own_caller());
}

std::vector<std::string> MountRig::list(const std::string& rel, int* err) {
  std::vector<std::string> names;
  const int r = g_fuse_ops.readdir(rel.c_str(), &names, fill_names, own_caller());
  if (err != nullptr) *err = r;
  return names;
}

bool MountRig::read_all(const std::string& rel, std::vector<uint8_t>& out) {
  out.clear();
  struct stat st;
  const std::string abs = path(rel);
  if (fuse_stat(abs.c_str(), &st) != 0) return false;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const size_t chunk = std::min<size_t>(out.size() - done, 1u << 20);
    const int n = fuse_read(abs.c_str(), reinterpret_cast<char*>(out.data() + done), chunk,
                            static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long MountRig::write_all(const std::string& rel, const void* data, size_t size, off_t offset) {
  const std::string abs = path(rel);
  size_t done = 0;
  const char* p = static_cast<const char*>(data);
  while (done < size) {
    const size_t chunk = std::min<size_t>(size - done, 1u << 20);
    const int n = fuse_write(abs.c_str(), p + done, chunk, offset + static_cast<off_t>(done));
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

void MountRigTest::SetUp() {
  rig_ = std::make_unique<MountRig>();
  ASSERT_EQ(rig_->start(options()), 0) << rig_->mount_failure() << "\n" << rig_->log_text();
}

void MountRigTest::TearDown() { rig_.reset(); }

}  // namespace jexua::testing
