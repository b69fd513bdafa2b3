// The process's driver client attached to a virtual drive under a private
// JEX_ROOT, for the exported functions (premount, cluster I/O, ioctls).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client_if.h"
#include "drive_fixture.h"
#include "wqd_client.h"

namespace jex::driver::testing {

class ClientRig {
 public:
  explicit ClientRig(const jex::sim::DriveSpec& spec, bool start_client = true) : drive_(options(spec)) {
    clock = std::make_shared<FakeClock>();
    if (start_client) attach();
  }
  ~ClientRig() { clientif_delete(); }

  // A client bound to the drive, started as the mount preparation starts it.
  void attach() {
    clientif_delete();
    pclient_if = new client_if();
    dev().set_clock(clock);
    dev().set_device_number(sg_name().c_str());
    dev().set_device_name(drive_.block_device().c_str());
    ASSERT_EQ(dev().init(), 0);
  }

  storage_scsi& dev() { return *pclient_if->m_storage_scsi; }
  std::string sg_name() const { return "sg" + std::to_string(drive_.sg_number()); }
  jex::sim::VirtualDrive& drive() { return drive_; }
  const jex::testing::TempRoot& root() const { return root_; }

  std::string state_value(const std::string& key) const {
    std::ifstream in(root_ / ("/etc/qorv/jexudf/jexudf_" + sg_name() + ".conf"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<missing>";
  }

  // Everything logged since this rig was made.
  std::string log_text() const { return log_mark_.text_since(); }

  // Writes the tools' settings file under the root.
  void utility_setting(const std::string& text) {
    const auto dir = root_ / "/etc/qorv/jexudf";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "jexudf-utility.conf") << text;
  }

  std::shared_ptr<FakeClock> clock;

 private:
  static jex::sim::VirtualDrive::Options options(const jex::sim::DriveSpec& spec) {
    jex::sim::VirtualDrive::Options o;
    o.spec = spec;
    return o;
  }

  LogMark log_mark_;
  jex::testing::TempRoot root_;
  jex::sim::VirtualDrive drive_;
};

}  // namespace jex::driver::testing
