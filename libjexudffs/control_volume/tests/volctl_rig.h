// A cartridge volume mounted whole on the virtual drive (the real driver,
// the real cache agent, the stand-in user agent), on which the volume
// controls are called as the dispatcher calls them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ctl_handlers.h"
#include "mounted_rig.h"

namespace volctl_test {

using volume_mount_test::Cartridge;

// Its remount unmounts without a timed flush first, into a fresh host record,
// and gives the new user agent a folder of its own.
class VolctlRig : public volume_mount_test::MountedRig {
 protected:
  VolctlRig() : MountedRig({false, true, "agent2"}) {}

  kvxudfsr_mount* mp() { return record(); }
  kvxudfsr_cache_node* root_node();
  int pid() const { return ctx.pid; }

  int make(const std::string& path, bool dir = false) { return MountedRig::make(path, dir); }
  bool exists(const std::string& path) { return find(path) != nullptr; }

  // The 1500h value (128 bytes) as the drive holds it.
  std::vector<uint8_t> vuvi_value();
};

// UTF-16 units of an ASCII text.
std::vector<uint16_t> units_of(const std::string& text);

}  // namespace volctl_test
