// A cartridge whose slot 0 the driver formatted on its first mount in the
// virtual drive, with the process's driver client, and a mount record for it
// as the core's mount fills it before the readers run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "client_fixture.h"
#include "drive_services.h"
#include "jex/testing/udf_tag.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/volume.h"
#include "wqd_ioctl.h"

namespace readers_test {

using namespace jex::driver::testing;

using udffs_test::device_vnode;

constexpr std::uint32_t kBlocks = 65536;

class Volume {
 public:
  explicit Volume(std::uint8_t medium_type) : rig(spec(medium_type)) {
    std::uint32_t verify = 0;
    EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOMOUNTLASTSLOT, &verify, 0, nullptr), 0);
    setup();
  }
  // A cartridge whose slot 0 holds the given disc image, loaded as it is.
  Volume(std::uint8_t medium_type, const std::filesystem::path& image) : rig(spec(medium_type, image)) {
    std::uint8_t slot = 0;
    EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIONEXTSLOTLOAD, &slot, 0, nullptr), 0);
    setup();
  }

  void setup() {
    std::uint64_t count = 0;
    std::uint8_t type = 0;
    VNOP_IOCTL(nullptr, DKIOCBLOCKCOUNT, &count, 0, nullptr);
    VNOP_IOCTL(nullptr, WQDIOGETMEDIUMTYPE, &type, 0, nullptr);
    m = new kvxudfsr_mount{};
    m->devvp = device_vnode();
    m->logical_sector_size = m->logical_block_size = 2048;
    m->num_logical_sectors = static_cast<std::uint32_t>(count);
    m->medium_type = type;
    const bool wo = type == 0xE1 || type == 0xE3 || type == 0xE5 || type == 0xE7 || type == 0xF1 || type == 0xF2;
    m->rewritable_media = wo ? 0 : 1;
    m->current_slot = 0;
    m->last_written_slot = 0;
    m->num_slots = 12;
    m->fsmanage_cache_handle = -1;
    m->local_fscache_handle = -1;
    pthread_mutex_init(&m->disc_mutex, nullptr);
    pthread_mutex_init(&m->lvid_mutex, nullptr);
  }
  ~Volume() {
    pthread_mutex_destroy(&m->disc_mutex);
    pthread_mutex_destroy(&m->lvid_mutex);
    std::free(m->lvid_copy);
    std::free(m->lvid_on_disc);
    delete m;
  }

  static jex::sim::DriveSpec spec(std::uint8_t type, const std::filesystem::path& image = {}) {
    auto s = spec_of("QRS-K740U", type, !image.empty());
    s.capacity = kBlocks;
    if (!image.empty()) s.images[0] = image;
    return s;
  }

  std::vector<std::uint8_t> sector(std::uint32_t lba) { return rig.drive().read_image(0, lba, 1); }
  void put(std::uint32_t lba, std::vector<std::uint8_t> data) { rig.drive().write_image(0, lba, data); }
  // Spoils the CRC of the descriptor at `lba` (one byte past its tag).
  void spoil(std::uint32_t lba) {
    auto s = sector(lba);
    s[20] ^= 0xFF;
    put(lba, s);
  }
  // Closes a changed descriptor image again: CRC over its recorded length, checksum.
  static void fix_tag(std::vector<std::uint8_t>& d, std::size_t at = 0) {
    jex::testing::seal_udf_tag(d.data(), d.size(), at);
  }
  std::uint16_t tag_id(std::uint32_t lba) {
    auto s = sector(lba);
    return static_cast<std::uint16_t>(s[0] | (s[1] << 8));
  }

  int read_write_once() {
    int cache_valid = 0;
    return read_write_once_with(0, &cache_valid);
  }
  int read_write_once_with(int use_cache, int* cache_valid) {
    int r = kvxudfsr_check_zerofillarea(m, nullptr);
    if (r == 0) r = kvxudfsr_check_vrs(m, nullptr);
    if (r == 0) r = kvxudfsr_read_avdp(m, nullptr, 1, use_cache, cache_valid);
    if (r == 0) r = kvxudfsr_read_vds(m, nullptr, 0, 1, use_cache, cache_valid);
    return r;
  }

  // Every reader of a mount, in the mount's order; 0 or the first failure.
  int read_all() {
    int cache_valid = 0, r;
    if (m->rewritable_media) {
      r = kvxudfsr_check_zerofillarea(m, nullptr);
      if (r == 0) r = kvxudfsr_check_vrs_RE(m, nullptr);
      if (r == 0) r = kvxudfsr_read_avdp_RE(m, nullptr, 1, 0, &cache_valid);
    } else {
      r = read_write_once();
    }
    int soft_wp = 0, unlinked = 0;
    if (r == 0) r = kvxudfsr_check_vds_structure_for_mount(m, &soft_wp, &unlinked, nullptr);
    if (r == 0) r = kvxudfsr_read_lvid(m, nullptr, 0, 1, 0, 0);
    return r;
  }

  ClientRig rig;
  kvxudfsr_mount* m = nullptr;
};

}  // namespace readers_test
