// A cartridge volume mounted whole on the virtual drive (the real driver,
// the real cache agent, the stand-in user agent), on which the volume
// controls are called as the dispatcher calls them.
#pragma once

#include <jexkern/kern_vnode.h>
#include <jexkern/name_tree.h>

#include <memory>
#include <string>
#include <vector>

#include "ctl_handlers.h"
#include "standin_user_agent.h"
#include "volume_rig.h"

namespace volctl_test {

using volume_mount_test::Cartridge;

class VolctlRig : public volume_mount_test::VolumeRig {
 protected:
  void TearDown() override;

  // A formatted cartridge mounted writable, the user agent serving it.
  void mount_volume(const Cartridge& c = Cartridge{});
  // Unmounts and mounts the same cartridge again.
  void remount();

  kvxudfsr_mount* mp() { return record(); }
  kvxudfsr_cache_node* root_node();
  int pid() const { return ctx.pid; }

  int make(const std::string& path, bool dir = false);
  bool exists(const std::string& path);
  // The timed flush, as if the clean-volume interval had passed.
  int sync();

  // The 1500h value (128 bytes) as the drive holds it.
  std::vector<uint8_t> vuvi_value();

  std::unique_ptr<jex::testing::StandinUserAgent> user_agent;

 private:
  vnode_t root();
  void new_devroot();
  std::shared_ptr<::Entry> devroot;
};

// UTF-16 units of an ASCII text.
std::vector<uint16_t> units_of(const std::string& text);

}  // namespace volctl_test
