#include "mount_rig.h"

#include <fcntl.h>
#include <jexkern/kern_utf8.h>
#include <jexlogger.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client_fixture.h"
#include "fuse_ops.h"
#include "inprocess.h"
#include "mount_options.h"
#include "settings.h"
#include "win_shims.h"
#include "volume.h"
#include "wqd_client.h"

namespace jexua::testing {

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

// As main() sets the process up once: name conversions open, every log
// level written so tests can read the core's messages.
void process_setup() {
  static bool done = false;
  if (done) return;
  done = true;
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

// The engine's path calls (DeleteFileW, MoveFileW, CreateDirectoryW, ...)
// reach a mounted volume through the kernel. Without a kernel mount, paths
// under the mount point go to the mount program's path operations instead;
// other paths to the system.
int result_of(int r) {
  if (r >= 0) return 0;
  errno = -r;
  return -1;
}

int rig_remove(const char* p) {
  const std::string v = get_volume_path(p);
  if (v.empty()) return ::remove(p);
  struct stat st;
  const int r = g_fuse_ops.getattr(v.c_str(), &st, own_caller());
  if (r != 0) return result_of(r);
  return result_of(S_ISDIR(st.st_mode) ? g_fuse_ops.rmdir(v.c_str(), own_caller())
                                       : g_fuse_ops.unlink(v.c_str(), own_caller()));
}
int rig_rename(const char* f, const char* t) {
  const std::string vf = get_volume_path(f), vt = get_volume_path(t);
  if (vf.empty() && vt.empty()) return ::rename(f, t);
  if (vf.empty() || vt.empty()) {
    errno = EXDEV;
    return -1;
  }
  return result_of(g_fuse_ops.rename(vf.c_str(), vt.c_str(), own_caller()));
}
int rig_rename_noreplace(const char* f, const char* t) {
  const std::string vt = get_volume_path(t);
  if (vt.empty() && get_volume_path(f).empty()) return ::renameat2(AT_FDCWD, f, AT_FDCWD, t, RENAME_NOREPLACE);
  struct stat st;
  if (!vt.empty() && g_fuse_ops.getattr(vt.c_str(), &st, own_caller()) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rig_rename(f, t);
}
int rig_mkdir(const char* p, mode_t m) {
  const std::string v = get_volume_path(p);
  return v.empty() ? ::mkdir(p, m) : result_of(g_fuse_ops.mkdir(v.c_str(), m, own_caller()));
}
int rig_rmdir(const char* p) {
  const std::string v = get_volume_path(p);
  return v.empty() ? ::rmdir(p) : result_of(g_fuse_ops.rmdir(v.c_str(), own_caller()));
}
int rig_chmod(const char* p, mode_t m) {
  const std::string v = get_volume_path(p);
  return v.empty() ? ::chmod(p, m) : result_of(g_fuse_ops.chmod(v.c_str(), m, own_caller()));
}
int rig_stat(const char* p, struct stat* st) {
  const std::string v = get_volume_path(p);
  return v.empty() ? ::stat(p, st) : result_of(g_fuse_ops.getattr(v.c_str(), st, own_caller()));
}

const ShimPathOps kRigPathOps = {rig_remove, rig_rename, rig_rename_noreplace, rig_mkdir, rig_rmdir, rig_chmod,
                                 rig_stat};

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
  setShimPathOps(&kRigPathOps);
  return 0;
}

void MountRig::unmount() {
  setShimPathOps(nullptr);
  if (mounted_) fuse_ops_destroy(nullptr);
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
