// A cartridge in a virtual drive, prepared by the driver as the mount
// program prepares it, the real cache agent thread, and the core's vfs
// operations of the built library driven as the mount program drives them.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "client_fixture.h"
#include "kvxfs_mount_info.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/vfsops.h"

namespace volume_mount_test {

// The driver takes any non-null device vnode for its single client.
inline vnode* device_vnode() { return reinterpret_cast<vnode*>(0x5000); }

struct Cartridge {
  uint8_t medium_type = 0xE1;
  const char* product = "QRS-K740U";
  bool blank = true;         // the mount's last-slot load formats a blank cartridge
  bool tab = false;          // write-protect tab
  bool cm_protect = false;   // cartridge-memory write protection
  // Room for the reserves the volume size keeps on the long-track media.
  uint32_t capacity = 0x400000;
};

class VolumeRig : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // A new drive with the cartridge, prepared; the core started and the cache
  // agent running. Returns the preparation's result.
  int start(const Cartridge& c);
  // The vfs mount with `ext_flags` (no user agent by default).
  int mount(uint32_t ext_flags = KVXUDFSR_EXT_NOZORM);
  int unmount(int flags = 0);
  // A new cache agent thread after an unmount stopped the last one.
  void restart_agent();
  // The driver's preparation again, as a new mount process starts with it.
  int prepare_again();
  // A finished mount and its unmount: the cartridge carries a volume.
  void format_volume(const Cartridge& c);
  // Unmounts what is left, stops the agent and the core, drops the drive.
  void stop();

  kvxudfsr_mount* record() { return static_cast<kvxudfsr_mount*>(host.mnt_fsprivate); }
  jex::sim::VirtualDrive& drive() { return rig->drive(); }
  std::string log_text() const { return rig->log_text(); }
  // What the driver keeps of the mount (its [mount_info]).
  KVXFS_MOUNT_INFORMATION driver_mount_info();
  // The entry `name` in the folder `dvp`.
  int lookup(vnode_t dvp, const std::string& name, vnode_t* out);
  // The control command as the mount program hands it to the core: on `vp`,
  // from process `pid` (this process by default).
  int ioctl(vnode_t vp, uint32_t code, void* data, pid_t pid = getpid());
  // The folder and file counts an outside UDF reader (udfinfo) gives for the
  // exported image of a slot; -1 each when it gave none.
  std::pair<long, long> udfinfo_counts(int slot = 0);

  std::unique_ptr<jex::driver::testing::ClientRig> rig;
  struct ::mount host{};
  vfs_context ctx{static_cast<int32_t>(getpid())};
  kvxudfsr_mount_args args{};
  pthread_t agent = 0;
  bool started = false;
};

// Every level of the log is written, so tests read the core's messages.
void log_every_level();

// Counts occurrences of `needle` in `text`.
size_t count_of(const std::string& text, const std::string& needle);

}  // namespace volume_mount_test
