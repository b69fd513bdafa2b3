// A driver object attached to a running virtual drive under a private
// JEX_ROOT, with a clock whose sleeps only move its own time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drv_clock.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"
#include "log_env.h"
#include "storage_scsi.h"

namespace jex::driver::testing {

class FakeClock final : public DriverClock {
 public:
  std::uint64_t boot_us() override { return now_us.load(); }
  int wall_time(timeval* tv) override {
    *tv = wall;
    return 0;
  }
  void sleep_us(std::uint64_t us) override {
    now_us += us;
    slept_us += us;
  }
  void advance_s(double s) { now_us += static_cast<std::uint64_t>(s * 1e6); }

  std::atomic<std::uint64_t> now_us{1000000000ull};
  std::atomic<std::uint64_t> slept_us{0};
  timeval wall{1765000000, 0};  // December 2025
};

inline jex::sim::DriveSpec spec_of(const std::string& product, std::uint8_t medium_type, bool formatted = true) {
  jex::sim::DriveSpec s;
  s.product = product;
  s.medium_type = medium_type;
  s.capacity = 65536;
  s.formatted = formatted;
  return s;
}

// Root, drive, and a driver object bound to the drive's nodes.
class DriveRig {
 public:
  explicit DriveRig(const jex::sim::DriveSpec& spec) : drive_(options(spec)) {
    clock = std::make_shared<FakeClock>();
    attach();
  }

  void attach() {
    dev = std::make_unique<storage_scsi>();
    dev->set_clock(clock);
    dev->set_device_number(("sg" + std::to_string(drive_.sg_number())).c_str());
    dev->set_device_name(drive_.block_device().c_str());
  }

  jex::sim::VirtualDrive& drive() { return drive_; }
  const jex::testing::TempRoot& root() const { return root_; }

  std::filesystem::path state_file() const {
    return root_ / ("/etc/qorv/jexudf/jexudf_sg" + std::to_string(drive_.sg_number()) + ".conf");
  }

  std::string state_text() const {
    std::ifstream in(state_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The value text of `key` in the state file, or "<missing>".
  std::string state_value(const std::string& key) const {
    std::istringstream in(state_text());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<missing>";
  }

  // Everything logged since this rig was made.
  std::string log_text() const { return log_mark_.text_since(); }

  // Commands the drive saw with the given opcode, in order.
  std::vector<std::vector<std::uint8_t>> commands(std::uint8_t opcode) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& c : drive_.command_log())
      if (!c.empty() && c[0] == opcode) out.push_back(c);
    return out;
  }

  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<storage_scsi> dev;

 private:
  static jex::sim::VirtualDrive::Options options(const jex::sim::DriveSpec& spec) {
    jex::sim::VirtualDrive::Options o;
    o.spec = spec;
    return o;
  }

  LogMark log_mark_;
  jex::testing::TempRoot root_;  // before the drive: it builds its nodes under the root
  jex::sim::VirtualDrive drive_;
};

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace jex::driver::testing
