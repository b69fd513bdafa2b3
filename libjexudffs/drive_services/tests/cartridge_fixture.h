// A mount record over a virtual cartridge drive: the real driver's client on
// a virtual drive with a cartridge of several write-once discs, slot 0
// loaded, and a guard clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "client_fixture.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount.h"

namespace drive_services_test {

// The device vnode the mount record carries; the driver takes any non-null
// one for its single client.
inline vnode* device_vnode() { return reinterpret_cast<vnode*>(0x5000); }

// Sectors of each disc (sparse images).
constexpr uint32_t kCapacity = 0x80000;

// Seconds the disc-change guard's clock shows; tests move it.
extern uint64_t g_clock_s;

class CartridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(0xE1); }
  void TearDown() override { stop(); }

  // A new drive and mount record for a cartridge of `medium_type` discs.
  void start(uint8_t medium_type, const char* product = "QRS-K740U");
  void stop();

  jex::sim::VirtualDrive& drive() { return rig->drive(); }
  // Drive commands seen with `opcode` since the last clear.
  size_t commands(uint8_t opcode);
  std::vector<std::vector<uint8_t>> command_list(uint8_t opcode);
  // The 1500h value as the drive holds it (128 bytes, or empty).
  std::vector<uint8_t> vuvi_on_drive();
  // Gives the mount record the identifiers and integrity descriptor of a
  // volume this system wrote (label "ARCHIVE1").
  void describe_written_volume();

  std::unique_ptr<jex::driver::testing::ClientRig> rig;
  kvxudfsr_mount* mp = nullptr;
};

}  // namespace drive_services_test
