// A virtual cartridge under a private root, with the real mount program
// placed where drive control starts it, and a guard that leaves no mount and
// no mount process behind whatever the test did.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DriveCtrl.h"
#include "ProcScan.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace volumecontrol_testing {

namespace fs = std::filesystem;

inline bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// The file that releases the kernel's connection of the FUSE mount at
// `mountPoint` (a thread of a killed mount program may wait on its own
// mount); empty when the mount point cannot be read.
inline std::string fuseAbortPath(const std::string& mountPoint) {
  struct stat st {};
  if (::stat(mountPoint.c_str(), &st) != 0) return {};
  return "/sys/fs/fuse/connections/" + std::to_string((uint64_t{major(st.st_dev)} << 20) | minor(st.st_dev)) +
         "/abort";
}

// Mount points of the mount table below `prefix`.
inline std::vector<std::string> mountsBelow(const std::string& prefix) {
  std::vector<std::string> out;
  std::ifstream in("/proc/mounts");
  std::string src, dir, type, rest;
  while (in >> src >> dir >> type) {
    std::getline(in, rest);
    if (dir.compare(0, prefix.size() + 1, prefix + "/") == 0) out.push_back(dir);
  }
  return out;
}

// Mount programs whose arguments name something below `prefix`.
inline std::vector<pid_t> mountProgramsBelow(const std::string& prefix) {
  std::vector<pid_t> out;
  for (const auto& p : WqdUtilityLib::volume::listProcesses()) {
    if (p.comm != "mount.jexudf" || p.zombie) continue;
    for (const auto& a : p.args)
      if (a.compare(0, prefix.size(), prefix) == 0) {
        out.push_back(p.pid);
        break;
      }
  }
  return out;
}

class VolumeRig {
 public:
  explicit VolumeRig(jex::sim::DriveSpec spec = {}) {
    jex::sim::VirtualDrive::Options o;
    o.spec = spec;
    o.block_node = true;
    drive = std::make_unique<jex::sim::VirtualDrive>(o);
    fs::create_directories(root.path() / "sbin");
    fs::create_directories(root.path() / "tmp");
    fs::create_symlink(JEX_MOUNT_PROGRAM, root.path() / "sbin/mount.jexudf");
  }
  ~VolumeRig() { cleanUp(); }
  VolumeRig(const VolumeRig&) = delete;
  VolumeRig& operator=(const VolumeRig&) = delete;

  void cleanUp() {
    const std::string prefix = root.path().string();
    // The kernel's connection of each mount, to release it should its
    // program have to be killed: a thread of it may wait on its own mount.
    std::vector<std::string> aborts;
    for (const auto& m : mountsBelow(prefix)) {
      if (std::string a = fuseAbortPath(m); !a.empty()) aborts.push_back(std::move(a));
      if (::umount2(m.c_str(), 0) != 0) ::umount2(m.c_str(), MNT_DETACH);
    }
    waitUntil([&] { return mountProgramsBelow(prefix).empty(); }, std::chrono::seconds(30));
    const auto left = mountProgramsBelow(prefix);
    for (pid_t p : left) ::kill(p, SIGKILL);
    if (!left.empty())
      for (const auto& a : aborts) std::ofstream(a) << "1";
    drive.reset();
  }

  // The device as drive control is given it.
  std::string device() const { return drive->block_device(); }
  std::string tmpDir(const std::string& suffix = "") const {
    return (root.path() / "tmp").string() + "/jexudfsg" + std::to_string(drive->sg_number()) + suffix;
  }
  std::string hostDevice() const { return root.path().string() + drive->block_device(); }

  jex::testing::TempRoot root;  // first: the drive's nodes live below it
  std::unique_ptr<jex::sim::VirtualDrive> drive;
};

// Needs root and /dev/fuse; says why otherwise.
#define VOLUME_E2E_OR_SKIP()                                                          \
  do {                                                                                \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount through /dev/fuse";      \
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";     \
  } while (0)

}  // namespace volumecontrol_testing
