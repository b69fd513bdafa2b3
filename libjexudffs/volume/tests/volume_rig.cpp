/*
 * Runs the library's mount core inside the test process against a virtual drive and reads the
 * results back through the driver, the log and an outside UDF reader. start() brings up drive,
 * preparation, core and agent in that order, and stop() takes them down in reverse, beginning with
 * a forced unmount if a mount record is left. The host mount, context and arguments live in the
 * rig, so unmount() and record() work on what mount() left there. Since an unmount ends the cache
 * agent, a further mount needs restart_agent() and prepare_again() first, as in format_volume().
 */
#include "volume_rig.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jexkern/kern_utf8.h>
#include <jexkern/kern_vnops.h>
#include <jexlogger.h>

#include <filesystem>
#include <vector>

#include "jex/platform/paths.h"
#include "jexfscacheagent.h"
#include "kvxfs_ctl.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

extern char** environ;

namespace volume_mount_test {

namespace {

// As the mount program sets the process up: the name conversions open.
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EXPECT_EQ(stub_iconv_open(), 0); }
};
// googletest takes ownership of the registered environment and deletes it, so nothing here frees
// it.
[[maybe_unused]] ::testing::Environment* const kProcess = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

void start_agent(pthread_t* agent) {
  static char a0[] = "UserAgent", a1[] = "/mnt/test", a2[] = "dummy_opt";
  char* argv[] = {a0, a1, a2, nullptr};
  *agent = FsCacheAgent_main_func(3, argv);
}

}  // namespace

void log_every_level() {
  // After the logger has read its settings, which the first record does.
  WriteLogA(6, 1, 3, "log_every_level", __LINE__, 0, "volume mount tests\n");
  SetLogLevel(0x00050107);
}

int VolumeRig::start(const Cartridge& c) {
  // Tears down what an earlier start() left, so one test can go through several cartridges.
  stop();
  log_every_level();
  auto spec = jex::driver::testing::spec_of(c.product, c.medium_type, !c.blank);
  spec.capacity = c.capacity;
  rig = std::make_unique<jex::driver::testing::ClientRig>(spec, false);
  drive().set("load-time-ms", "0");
  if (c.tab) drive().set_write_protect_tab(true);
  if (c.cm_protect) drive().set_attribute(0x0D03, {1});
  // Each test starts from an empty cache folder.
  std::error_code ec;
  // This overload reports through the error code instead of throwing, and the code is not looked
  // at.
  std::filesystem::remove_all(jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile"), ec);
  // The result is returned, not asserted, so a test can expect a refused cartridge; the core and
  // the agent are started either way.
  const int prepared = prepare_again();
  EXPECT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), KVXUDFSR_MODULE_SUCCESS);
  started = true;
  start_agent(&agent);
  EXPECT_NE(agent, 0u);
  return prepared;
}

int VolumeRig::mount(uint32_t ext_flags) {
  kvxudfsr_mount_args_defaults(&args);
  args.ext_flags = ext_flags;
  return kvxudfsr_vfsops.vfs_mount(&host, device_vnode(), &args, &ctx);
}

int VolumeRig::unmount(int flags) { return kvxudfsr_vfsops.vfs_unmount(&host, flags, &ctx); }

void VolumeRig::restart_agent() {
  if (agent != 0) {
    // A thread that has already ended still has to be joined before its handle is overwritten.
    pthread_cancel(agent);
    pthread_join(agent, nullptr);
  }
  start_agent(&agent);
  ASSERT_NE(agent, 0u);
}

int VolumeRig::prepare_again() {
  int finalized = 0, wp = 0, wu = 0;
  return premount_operation(rig->sg_name().c_str(), drive().block_device().c_str(), &finalized, &wp, &wu);
}

void VolumeRig::format_volume(const Cartridge& c) {
  ASSERT_EQ(start(c), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  ASSERT_EQ(unmount(), 0);
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
}

void VolumeRig::stop() {
  if (record() != nullptr) unmount(1);
  if (agent != 0) {
    // The unmount stops the agent; one that no unmount stopped is cancelled,
    // which it takes only while it waits for a request.
    pthread_cancel(agent);
    pthread_join(agent, nullptr);
    agent = 0;
  }
  if (started) com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr);
  started = false;
  // Clears the private pointer as well, so record() gives null until the next mount.
  host = {};
  rig.reset();
}

int VolumeRig::lookup(vnode_t dvp, const std::string& name, vnode_t* out) {
  std::string n = name;
  componentname cn{};
  cn.cn_nameiop = LOOKUP;
  cn.cn_flags = ISLASTCN;
  cn.cn_nameptr = n.data();
  cn.cn_namelen = static_cast<int32_t>(n.size());
  vnop_lookup_args a{nullptr, dvp, out, &cn, &ctx};
  return kvxudfsr_vnop_lookup(&a);
}

int VolumeRig::ioctl(vnode_t vp, uint32_t code, void* data, pid_t pid) {
  vfs_context caller{static_cast<int32_t>(pid)};
  vnop_ioctl_args a{};
  a.a_vp = vp;
  // The mount program clears the size field.
  a.a_command = code & KVXFSCTL_CODE_MASK;
  a.a_data = data;
  a.a_context = &caller;
  return kvxudfsr_vnop_ioctl(&a);
}

KVXFS_MOUNT_INFORMATION VolumeRig::driver_mount_info() {
  KVXFS_MOUNT_INFORMATION info{};
  EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOGETMOUNTINFO, &info, 0, nullptr), 0);
  return info;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character, so overlapping hits count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

namespace {

// Output of a program run with an argument vector, or empty.
std::string program_output(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its standard
  // output does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the read loop, which would otherwise never see the end
  // of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; err == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (err == 0) waitpid(pid, nullptr, 0);
  return out;
}

long udfinfo_field(const std::string& text, const std::string& key) {
  // The newline keeps a key from matching the tail of a longer one. For "\nnumfiles=12" the number
  // starts 8 + 2 = 10 characters after the hit.
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + key.size() + 2));
}

}  // namespace

std::pair<long, long> VolumeRig::udfinfo_counts(int slot) {
  // The process id in the name keeps test programs that run at the same time off each other's
  // image.
  const std::filesystem::path image =
      std::filesystem::temp_directory_path() / ("volume_rig_" + std::to_string(getpid()) + ".img");
  drive().export_slot(slot, image);
  const std::string out = program_output({"/usr/bin/udfinfo", image.string()});
  std::filesystem::remove(image);
  EXPECT_NE(out.find("numdirs="), std::string::npos) << out;
  return {udfinfo_field(out, "numdirs"), udfinfo_field(out, "numfiles")};
}

}  // namespace volume_mount_test
