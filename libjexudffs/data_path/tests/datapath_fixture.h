// A mount record over a virtual cartridge drive (the real driver) whose FS
// local cache file is kept by the real cache agent, with the write clusters
// set up: the smallest mount the data path needs.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cartridge_fixture.h"
#include "kvxudfsr/channel.h"
#include "kvxudfsr/datapath.h"

namespace datapath_test {

using Bytes = std::vector<uint8_t>;
using drive_services_test::device_vnode;

// Sectors before the metadata area on a fresh write-once disc: written once
// by the fixture so the track's NWA is not 0.
constexpr uint32_t kLeadIn = 64;

class DatapathTest : public drive_services_test::CartridgeTest {
 protected:
  void SetUp() override { begin(0xE1); }
  void TearDown() override {
    end_agent();
    CartridgeTest::TearDown();
  }

  // A new drive, mount record, cache agent and FS local cache file.
  void begin(uint8_t medium_type, const char* product = "QRS-K740U");
  void end_agent();

  // Writes `count` sectors of filler at the track's NWA.
  void advance_nwa(uint32_t count);
  uint32_t track_nwa();
  // Every WRITE(10) since the last clear: {first sector, sectors}.
  std::vector<std::pair<uint32_t, uint32_t>> writes();
  // True when no sector was written by two of `writes()`.
  static bool no_sector_twice(const std::vector<std::pair<uint32_t, uint32_t>>& w);
  // Sectors read back from the disc through the driver.
  Bytes read_disc(uint32_t lsn, uint32_t sectors);
  // The staged image of an entry, from the cache agent's file, once the
  // held entry's slot is brought up to date (`save`) or as it is.
  Bytes slot_image(const kvxudfsr_cluster_entry* e, bool save = true);
  // The sequence number the cache channel gives its next request; the call
  // takes one itself.
  uint32_t next_request();

  static Bytes pattern(size_t n, uint8_t seed);

  kvxudfsr_channel* chan_ = nullptr;
  pthread_t agent_ = 0;
};

}  // namespace datapath_test
