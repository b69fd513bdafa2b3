// A virtual drive under a private root, a facade bound to it and a callback
// that records what the operation reported.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "WQDUtility.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace facade_testing {

class Recorder : public WqdUtilityLib::ProcessCallback {
 public:
  void nortifyProgress(uint8_t percent, FunctionKind kind) override {
    std::lock_guard<std::mutex> g(m);
    percents.push_back(percent);
    kinds.push_back(kind);
  }
  bool nortifyUserModeCommand(const WqdUtilityLib::STRING& command) override {
    std::lock_guard<std::mutex> g(m);
    commands.push_back(command);
    return answer;
  }
  std::vector<int> progress() {
    std::lock_guard<std::mutex> g(m);
    return percents;
  }
  std::mutex m;
  std::vector<int> percents;
  std::vector<FunctionKind> kinds;
  std::vector<std::string> commands;
  bool answer = false;
};

inline jex::sim::VirtualDrive::Options rigOptions(const std::string& product, const std::string& revision,
                                                   bool cartridge, uint8_t mediumType = 0xE1) {
  jex::sim::VirtualDrive::Options o;
  o.spec.product = product;
  o.spec.revision = revision;
  o.spec.cartridge = cartridge;
  o.spec.medium_type = mediumType;
  o.spec.capacity = 65536;
  o.spec.formatted = true;
  o.spec.serial = "VD0000SERIAL0001";
  return o;
}

struct Rig {
  explicit Rig(const std::string& product = "QRS-K740U", const std::string& revision = "1800", bool cartridge = true,
               uint8_t mediumType = 0xE1)
      : drive(rigOptions(product, revision, cartridge, mediumType)), utility(drive.sg_node(), &recorder) {}

  // Commands of one opcode that the drive saw.
  std::vector<std::vector<uint8_t>> commands(uint8_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : drive.command_log())
      if (!c.empty() && c[0] == opcode) out.push_back(c);
    return out;
  }

  // A file of the system under the private root.
  std::string host(const std::string& abs) const { return (root / abs).string(); }
  void writeSystemFile(const std::string& abs, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(host(abs)).parent_path());
    std::ofstream(host(abs), std::ios::binary) << text;
  }

  jex::testing::TempRoot root;  // first: the drive's nodes live below it
  jex::sim::VirtualDrive drive;
  Recorder recorder;
  WqdUtilityLib::WQDUtility utility;
};

}  // namespace facade_testing
