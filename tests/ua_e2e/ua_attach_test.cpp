// A user agent that starts but never acknowledges its mount: the mount
// command still returns, the first caller waits for the agent for a while
// and then goes on, the volume turns read-only, and umount still ends the
// mount process. The agent is held back by a preload library given to the
// mount program only (see agent_no_ack_preload.cpp).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "kvxfs_ctl.h"
#include "real_mount.h"

namespace ua_e2e {
namespace {

namespace fs = std::filesystem;
using namespace jex::testing;

constexpr const char* kGaveUp =
    "Can't get acknowledgement from UserAgent. This volume is mounted by read-only.";

class UaE2EAttach : public RealMountTest {
 protected:
  // The preload is in the mount process's memory, so the agent runs held back.
  bool preload_loaded() const {
    const std::string lib = fs::path(JEX_NO_ACK_PRELOAD).filename().string();
    for (pid_t p : serving_processes(mnt_))
      if (read_file("/proc/" + std::to_string(p) + "/maps").find(lib) != std::string::npos) return true;
    return false;
  }

  // The mount program's environment: the preload, and in a sanitizer build
  // leave for it to come before the sanitizer's runtime, which that runtime
  // refuses by default. Other sanitizer options stay as they were.
  static std::vector<std::string> preload_env(const char* library = JEX_NO_ACK_PRELOAD) {
    std::vector<std::string> env{std::string("LD_PRELOAD=") + library};
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                  (asan != nullptr && *asan != '\0' ? std::string(":") + asan : std::string()));
    return env;
  }

  // The error a call left in errno, or 0 when it succeeded.
  static int failure_of(int rc) { return rc < 0 ? errno : 0; }
};

// A tool registers for privileged mode as soon as the mount command returned,
// then enters it. The agent registers itself too when it attaches, here 3 s
// late: that must happen before the mount command returns, not between the
// tool's register and enter.
TEST_F(UaE2EAttach, ALateAgentDoesNotTakeTheRegistrationOfAToolThatMounted) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume({}, preload_env(JEX_HOLD_REGISTER_PRELOAD)));
  Fd ctl(open(at("$$").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ctl.ok()) << std::strerror(errno);
  const auto send = [&](uint32_t code) { return failure_of(ioctl(ctl.get(), code, nullptr)); };
  ASSERT_EQ(send(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the agent's held registration
  EXPECT_EQ(send(KVXFSCTL_ENTER_PRIVILEGED_MODE), 0) << log();
  EXPECT_EQ(send(KVXFSCTL_EXIT_PRIVILEGED_MODE), 0);
  ctl.reset();
  // The agent attached: the volume still takes a file.
  EXPECT_TRUE(write_file(at("after"), "kept\n"));
  EXPECT_EQ(log().find(kGaveUp), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
}

TEST_F(UaE2EAttach, AgentThatNeverAcknowledgesLeavesTheVolumeReadOnly) {
  start_drive();
  // What a user sees first: the mount command returns and the volume is there.
  ASSERT_NO_FATAL_FAILURE(mount_volume({}, preload_env()));
  ASSERT_TRUE(wait_until([&] { return preload_loaded(); }, std::chrono::seconds(30)));

  // A listing waits for the agent, gives up (the core's own count of
  // one-second waits) and then answers: ls returns, the volume is empty.
  const ProgramRun ls = run_program("/bin/ls", {"ls", "-A", mnt_}, std::chrono::seconds(180));
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "");
  ASSERT_TRUE(log_has(kGaveUp, std::chrono::seconds(90))) << log();
  EXPECT_NE(log().find("msleep is time out."), std::string::npos);

  // From now on nothing waits and nothing changes the volume.
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"mkdir", [&] { return failure_of(mkdir(at("dir").c_str(), 0755)); }},
      {"create", [&] {
         Fd fd(open(at("file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
         return fd.ok() ? 0 : errno;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), EROFS) << c.what;
  EXPECT_FALSE(fs::exists(at("dir")));
  EXPECT_FALSE(fs::exists(at("file")));
  EXPECT_TRUE(mounted_at(mnt_));

  // umount is not refused for the missing agent and ends the mount process.
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  EXPECT_FALSE(mounted_at(mnt_));
}

// An agent whose thread hangs while its channel stays open: no caller waits
// for it longer than the answer-wait setting (3 s here). The volume turns
// read-only with the reason in the log, umount ends the mount process, and
// the next mount of the cartridge comes up with what was written and synced
// before: files and folders.
TEST_F(UaE2EAttach, AgentThatStopsAnsweringIsNotWaitedForWithoutEnd) {
  struct Case {
    const char* freeze;  // the file the preload looks for
    const char* agent;   // as the log names it
  };
  for (const Case& c : {Case{"freeze-ua", "User Agent"}, Case{"freeze-cache", "FsCache Agent"}}) {
    SCOPED_TRACE(c.agent);
    const fs::path conf = root_.path() / "etc/qorv/jexudf/jexudf.conf";
    fs::create_directories(conf.parent_path());
    std::ofstream(conf) << "[jex_property]\nKvxport TO Sec=3\n";
    start_drive();
    ASSERT_NO_FATAL_FAILURE(mount_volume({}, preload_env(JEX_FREEZE_PRELOAD)));
    ASSERT_TRUE(write_file(at("a"), "kept\n"));
    ASSERT_TRUE(log_has("Closing the file finished."));
    // A larger file and two folders, made durable before the agent stops.
    const std::string big = pattern(300007, 33);
    ASSERT_TRUE(write_file(at("big"), big));
    ASSERT_EQ(mkdir(at("d1").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir(at("d2").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(run_program("/bin/sync", {"sync", at("a")}).status, 0);

    std::ofstream(root_.path() / c.freeze) << "";
    // A change, a full fsync that needs both agents, a new file, a listing.
    const std::string m = mnt_;
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun work = run_program(
        "/bin/sh", {"sh", "-c", "mkdir " + m + "/d; sync " + m + "/a; echo b > " + m + "/b; ls " + m + " >/dev/null"},
        std::chrono::seconds(150));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(60)) << work.err;
    EXPECT_NE(work.status, -1) << work.err;
    const std::string reason = std::string(c.agent) + " did not answer within 3 s. set readonly.";
    EXPECT_TRUE(log_has(reason, std::chrono::seconds(30))) << log();
    EXPECT_EQ(failure_of(mkdir(at("later").c_str(), 0755)), EROFS);

    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    fs::remove(root_.path() / c.freeze);
    ASSERT_NO_FATAL_FAILURE(mount_volume());
    EXPECT_EQ(read_file(at("a")), "kept\n");
    EXPECT_TRUE(read_file(at("big")) == big) << "big reads " << read_file(at("big")).size() << " bytes";
    EXPECT_TRUE(fs::is_directory(at("d1")));
    EXPECT_TRUE(fs::is_directory(at("d2")));
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    cleanup();
    fs::remove_all(root_.path() / "var/log");
    fs::remove_all(root_.path() / "opt");
  }
}

}  // namespace
}  // namespace ua_e2e
