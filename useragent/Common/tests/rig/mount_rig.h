// In-process mount rig for the user agent's engine tests.
//
// A virtual cartridge drive, prepared by the real driver as mount.jexudf
// prepares it, and the mount program's own FUSE initialisation callback,
// which starts the real core and cache agent and mounts the volume (a
// blank write-once cartridge is formatted by that first mount). No kernel
// mount is made: the mount point is a plain folder under the test's root,
// and the exported in-process calls (fuse_read, fuse_write, fuse_stat,
// fuse_ioctl_inner, fuse_sync, fuse_get_mount_path, fuse_get_device_name)
// reach the volume through the mount program's code, as the user agent
// does inside mount.jexudf. While mounted, the program's own system calls on
// paths under the mount point (open, close, read, write, pread, pwrite,
// lseek, ftruncate, fsync, fdatasync, fstat, stat, truncate, unlink, remove,
// rmdir, mkdir, chmod, chown, rename, renameat2, utimensat) go to the mount
// program's path operations, as the kernel would send them
// (rig/host_calls.cpp).
//
// Use, with jexua_add_engine_test() of Common/tests/tests.cmake:
//
//   class MyTest : public jexua::testing::MountRigTest {};   // mounts in SetUp
//   TEST_F(MyTest, Writes) {
//     ASSERT_EQ(rig().create_file("/a"), 0);   // the core asks the agent
//     int fd = -1;
//     const std::string proxy = rig().open_for_writing("/a", &fd);  // "/$/@WQD00000"
//     ASSERT_EQ(rig().enter_privileged(), 0);
//     // ... the engine reserves and allocates blocks (control codes), then
//     // fuse_write(rig().path(proxy).c_str(), ...) writes the data ...
//     ::close(fd);
//   }
//
// or, for other options (small discs, rewritable media, an existing volume):
//
//   jexua::testing::MountRig rig;
//   jexua::testing::RigOptions o; o.capacity = 0x60000;
//   ASSERT_EQ(rig.start(o), 0) << rig.log_text();
//
// One rig per process at a time (the mount program's state is global).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jex/sim/virtual_drive.h"
#include "jexmount/fuse_calls.h"

namespace jex::driver::testing {
class ClientRig;
}
namespace jex::testing {
class StandinUserAgent;
}

namespace jexua::testing {

struct RigOptions {
  // Write-once single-layer discs by default; false gives rewritable ones.
  bool write_once = true;
  // The medium-type byte; 0 takes the one write_once names.
  uint8_t medium_type = 0;
  const char* product = "QRS-K740U";
  // Sectors (2048 bytes) per disc; sparse images, so large is cheap.
  uint32_t capacity = 0x400000;
  // A blank cartridge is formatted by the first mount.
  bool blank = true;
  // Mount options of mount.jexudf ("nozorm" is always in effect while the
  // program starts no user agent of its own).
  bool autoVerify = false;
  // A stand-in for the user agent's request server (which is not built
  // yet) answers the core's requests on the user-agent channel, so that
  // regular files can be created (the core asks the agent first). The data
  // the engine writes goes to the file's node in the hidden "$" folder.
  bool user_agent = true;
};

class MountRig {
 public:
  MountRig();
  ~MountRig();
  MountRig(const MountRig&) = delete;
  MountRig& operator=(const MountRig&) = delete;

  // A new drive and cartridge, prepared and mounted. 0, or the preparation's
  // result, or -1 when the mount failed (mount_failure() says why).
  int start(const RigOptions& options = RigOptions());
  // Unmounts (the destroy callback) and drops the drive.
  void stop();
  // The destroy callback alone / the preparation and the initialisation
  // callback again: a remount of the same cartridge.
  void unmount();
  int mount();
  bool mounted() const { return mounted_; }
  const std::string& mount_failure() const { return failure_; }

  // The mount point (a plain folder) and absolute paths under it, as the
  // in-process calls take them; rel starts with "/".
  const std::string& mount_path() const { return mount_path_; }
  std::string path(const std::string& rel) const { return mount_path_ + rel; }
  std::string device_name() const;  // "sg" + number

  // Privileged mode for this process, as the engine's volume control takes
  // it (register, then enter, on the volume root); the proxies ("$/@@...")
  // may then be made. 0 or a positive errno.
  int enter_privileged();
  int exit_privileged();

  // Opens a regular file for writing as an application would (through the
  // mount program; the core then gives it a proxy in "$" and tells the user
  // agent). Returns the proxy's path ("/$/@WQD00001"), where the engine
  // writes the file's data, or "" on failure; `fd` is the open descriptor
  // (close it as the application would).
  std::string open_for_writing(const std::string& rel, int* fd);

  // The volume through the mount program's path operations, as a program
  // of the mount process would reach it: 0 or a negative errno.
  int create_file(const std::string& rel, mode_t mode = 0644);
  int make_dir(const std::string& rel, mode_t mode = 0755);
  int remove_file(const std::string& rel);
  int rename(const std::string& from, const std::string& to);
  int truncate(const std::string& rel, off_t size);
  int chmod(const std::string& rel, mode_t mode);
  // Names in a folder ("." and ".." left out), or a negative errno in err.
  std::vector<std::string> list(const std::string& rel, int* err = nullptr);
  // The whole file through fuse_read; false when a read fails.
  bool read_all(const std::string& rel, std::vector<uint8_t>& out);
  // fuse_write of the whole buffer at offset; the bytes written or -errno.
  long write_all(const std::string& rel, const void* data, size_t size, off_t offset);

  jex::sim::VirtualDrive& drive();
  // The stand-in user agent (null without one).
  jex::testing::StandinUserAgent* user_agent() { return agent_.get(); }
  // The test's private JEX_ROOT (host paths of system paths).
  std::string host_path(const std::string& abs) const;
  // Everything logged since the rig started.
  std::string log_text() const;

 private:
  std::unique_ptr<jex::driver::testing::ClientRig> client_;
  std::unique_ptr<jex::testing::StandinUserAgent> agent_;
  RigOptions options_;
  std::string mount_path_;
  std::string failure_;
  bool mounted_ = false;
};

// System calls of this program that named a volume path or file so far
// (rig/host_calls.cpp): the engine itself makes none, since inside
// mount.jexudf each would come back into the process through the kernel.
size_t kernel_route_calls();

// A test case with a rig mounted in SetUp with options(); a case that wants
// other options overrides options().
class MountRigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual RigOptions options() const { return RigOptions(); }
  MountRig& rig() { return *rig_; }

 private:
  std::unique_ptr<MountRig> rig_;
};

}  // namespace jexua::testing
