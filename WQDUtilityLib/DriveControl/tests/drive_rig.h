// A virtual drive under a private root and a command sender opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CDevice.h"
#include "SptiCtrlDevice.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace drivecontrol_testing {

inline jex::sim::VirtualDrive::Options driveOptions(const std::string& product, uint8_t mediumType = 0xE1) {
  jex::sim::VirtualDrive::Options o;
  o.spec.product = product;
  o.spec.medium_type = mediumType;
  o.spec.capacity = 65536;
  o.spec.formatted = true;
  o.spec.serial = "VD0000SERIAL0001";
  return o;
}

class DriveRig {
 public:
  explicit DriveRig(const std::string& product, uint8_t mediumType = 0xE1)
      : drive(driveOptions(product, mediumType)), spti(&device, drive.sg_node()) {}

  bool open(bool readOnly = false) {
    if (!spti.open("VD0000SERIAL0001", readOnly)) return false;
    std::string id;
    return spti.getProductIDFromINQUIRY(id) == 0;
  }

  // The CDBs the drive saw with this operation code.
  std::vector<std::vector<uint8_t>> commands(uint8_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : drive.command_log())
      if (!c.empty() && c[0] == opcode) out.push_back(c);
    return out;
  }

  jex::testing::TempRoot root;  // before the drive: its nodes live under the root
  jex::sim::VirtualDrive drive;
  WqdUtilityLib::CDevice device;
  WqdUtilityLib::SptiCtrlDevice spti;
};

inline uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2]; }
inline uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

}  // namespace drivecontrol_testing
