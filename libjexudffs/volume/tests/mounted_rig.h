// A volume mounted whole through the operation tables (the real driver on
// the virtual drive, the real cache agent, a stand-in user agent), with files
// made through the vnode operations: the set-up the control, allocation and
// volume-control tests share.
#pragma once

#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>
#include <jexkern/name_tree.h>

#include <memory>
#include <string>

#include "kvxudfsr/node_cache.h"
#include "standin_user_agent.h"
#include "volume_rig.h"

namespace volume_mount_test {

struct MountedOptions {
  // remount() makes the timed flush before it unmounts.
  bool sync_before_remount = true;
  // remount() starts from an empty host mount record.
  bool fresh_host_on_remount = false;
  // Where the user agent of a remount keeps its files, under JEX_ROOT.
  const char* remount_agent_dir = "agent";
};

class MountedRig : public VolumeRig {
 protected:
  explicit MountedRig(MountedOptions o = {}) : opts_(o) {}
  void TearDown() override;

  // A fresh cartridge, mounted, with the stand-in user agent.
  void mount_volume(const Cartridge& c = {});
  // Unmounts and mounts the same cartridge again.
  void remount();
  // The timed flush, as if the clean-volume interval had passed.
  int sync();

  vnode_t root();
  // Each component looked up, and a failed look-up reported.
  vnode_t at(const std::string& path);
  // The same, quietly: nullptr when a component is missing.
  vnode_t find(const std::string& path);
  kvxudfsr_cache_node* node_of(const std::string& path);
  // A file or folder made in its parent (ENOENT when the parent is missing).
  int make(const std::string& path, bool dir);

  std::shared_ptr<::Entry> devroot;
  std::unique_ptr<jex::testing::StandinUserAgent> user_agent;

 private:
  void new_devroot();
  void start_user_agent(const char* dir);
  vnode_t walk(const std::string& path, bool report);

  MountedOptions opts_;
};

}  // namespace volume_mount_test
