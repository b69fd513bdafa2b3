/*
 * Sets up a simulated drive, the cache agent thread and the filesystem module for a volume test
 * and takes them down again. start() clears any earlier run, loads a cartridge, runs the pre-mount
 * step, then starts the module and the agent; mount() and unmount() go through the vfs operations
 * table and share host, args and ctx. An unmount ends the agent, so a second mount needs
 * restart_agent() and prepare_again() first, as format_volume() shows.
 */
#include "volume_rig.h"

#include <jexkern/kern_utf8.h>
#include <jexlogger.h>

#include <filesystem>

#include "jex/platform/paths.h"
#include "jexfscacheagent.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

namespace volume_mount_test {

namespace {

// As the mount program sets the process up: the name conversions open.
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EXPECT_EQ(stub_iconv_open(), 0); }
};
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
  // With an error code the call does not throw, and a folder that is not there yet is no error.
  std::filesystem::remove_all(jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile"), ec);
  // The result is kept and returned rather than checked, so a test can expect a failing pre-mount;
  // the module and the agent start either way.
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
  // ASSERT_ leaves only this function on failure, so the calling test runs on unless it checks for
  // a fatal failure itself.
  ASSERT_EQ(start(c), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  ASSERT_EQ(unmount(), 0);
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
}

void VolumeRig::stop() {
  if (record() != nullptr) unmount(1);
  if (agent != 0) {
    // The unmount stops the agent; one that never got a channel is cancelled
    // as the mount program cancels it.
    pthread_cancel(agent);
    pthread_join(agent, nullptr);
    agent = 0;
  }
  if (started) com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr);
  started = false;
  host = {};
  rig.reset();
}

KVXFS_MOUNT_INFORMATION VolumeRig::driver_mount_info() {
  KVXFS_MOUNT_INFORMATION info{};
  EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOGETMOUNTINFO, &info, 0, nullptr), 0);
  return info;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Searching on from at + 1 counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace volume_mount_test
