/*
 * Gives the control tests the mounted volume's root node, its 1500h attribute (empty when absent)
 * and text widened to 16-bit units.
 */
#include "volctl_rig.h"

namespace volctl_test {

std::vector<uint16_t> units_of(const std::string& text) { return std::vector<uint16_t>(text.begin(), text.end()); }

kvxudfsr_cache_node* VolctlRig::root_node() { return record()->root_node; }

std::vector<uint8_t> VolctlRig::vuvi_value() {
  auto v = drive().attribute(0x1500);
  return v ? *v : std::vector<uint8_t>{};
}

}  // namespace volctl_test
