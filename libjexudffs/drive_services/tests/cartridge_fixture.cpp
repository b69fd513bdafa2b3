/*
 * Builds a simulated drive and a hand-filled mount record, so that the drive services can be
 * tested without a real mount. start() clears away any earlier state, loads slot 0 and sets the
 * mount fields by hand, then arms the disc-change guard with a clock the tests move themselves.
 * Tests then call the services and look at the drive's command log or its cartridge memory to see
 * what was sent. describe_written_volume() fills in the mount that start() made, so it must come
 * after it.
 */
#include "cartridge_fixture.h"

#include <cstring>

#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/trace.h"
#include "wqd_ioctl.h"

namespace drive_services_test {

// Test time in seconds; raising it makes disc changes look further apart without waiting. start()
// sets it back to 1000.
uint64_t g_clock_s = 1000;

namespace {
uint64_t test_clock_ns() { return g_clock_s * 1000000000ull; }
}  // namespace

void CartridgeTest::start(uint8_t medium_type, const char* product) {
  stop();
  kvxudfsr_trace_init();
  auto spec = jex::driver::testing::spec_of(product, medium_type, true);
  // Large enough for a track with the least write resources (0x40001 sectors).
  spec.capacity = kCapacity;
  rig = std::make_unique<jex::driver::testing::ClientRig>(spec);
  drive().set("load-time-ms", "0");
  // The same slot as current_slot below, so drive and mount agree from the start.
  uint8_t slot = 0;
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIONEXTSLOTLOAD, &slot, 0, nullptr), 0);

  mp = kvxudfsr_mount_alloc();
  ASSERT_NE(mp, nullptr);
  mp->mounting = 0;
  mp->devvp = device_vnode();
  mp->medium_type = medium_type;
  mp->rewritable_media = kvxfs_medium_type_is_rewritable(medium_type);
  mp->mount_info.MediumType = medium_type;
  mp->mount_info.WriteProtectReasonFlags = 0;
  mp->logical_sector_size = mp->logical_block_size = 2048;
  mp->num_logical_sectors = spec.capacity;
  mp->num_slots = 12;
  mp->current_slot = 0;
  mp->last_written_slot = 0;
  mp->vds.pd.start_loc = 4096;
  mp->vds.pd.part_len = spec.capacity - 4096;
  std::strcpy(mp->product_id, product);
  // Must be set before kvxudfsr_disc_change_guard_init, which copies it.
  mp->dsc_chng_wtch_ival_sec = KVXUDFSR_DEFAULT_WTCH_IVAL_SEC;
  pthread_mutex_init(&mp->disc_mutex, nullptr);
  pthread_mutex_init(&mp->cm_mutex, nullptr);
  ASSERT_EQ(kvxudfsr_disc_change_guard_init(mp), 0);
  g_clock_s = 1000;
  kvxudfsr_set_disc_change_clock(test_clock_ns);
  // Drops the commands of the setup, so a test counts just its own.
  drive().clear_command_log();
}

// Can be called repeatedly or before any start(). The mount goes before the rig, as its devvp
// comes from the rig's device.
void CartridgeTest::stop() {
  if (mp) {
    kvxudfsr_disc_change_guard_term(mp);
    pthread_mutex_destroy(&mp->disc_mutex);
    pthread_mutex_destroy(&mp->cm_mutex);
    kvxudfsr_mount_free(mp);
    mp = nullptr;
  }
  kvxudfsr_set_disc_change_clock(nullptr);
  rig.reset();
}

size_t CartridgeTest::commands(uint8_t opcode) { return command_list(opcode).size(); }

std::vector<std::vector<uint8_t>> CartridgeTest::command_list(uint8_t opcode) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& c : drive().command_log())
    if (!c.empty() && c[0] == opcode) out.push_back(c);
  return out;
}

// An attribute that is absent on the drive gives an empty vector.
std::vector<uint8_t> CartridgeTest::vuvi_on_drive() { return drive().attribute(0x1500).value_or(std::vector<uint8_t>{}); }

void CartridgeTest::describe_written_volume() {
  // The volume this system wrote: its identifiers and its integrity
  // descriptor's implementation identifier.
  const char label[] = "ARCHIVE1";
  mp->vds.lvd.logvol_id[0] = 8;
  std::memcpy(mp->vds.lvd.logvol_id + 1, label, sizeof label - 1);
  // The last byte holds the used length including the leading 8: one byte plus eight characters is
  // 9, which equals sizeof label because of its terminating zero.
  mp->vds.lvd.logvol_id[127] = sizeof label;
  const char volset[] = "0123ABCDvolumeset";
  mp->vds.pvd.volset_id[0] = 8;
  std::memcpy(mp->vds.pvd.volset_id + 1, volset, sizeof volset - 1);
  // With no partitions, no per-partition tables follow the fixed descriptor, so the implementation
  // identifier starts right behind it; the + 1 below skips its flags byte.
  mp->lvid.num_partitions = 0;
  std::memcpy(mp->lvid_buf + sizeof(logvol_integrity_desc) + 1, "*Qorv JEXFS", 11);
  mp->partition[KVXUDFSR_PART_METADATA].efe_loc = 100;
  mp->volume_type_code = KVXUDFSR_VOLUME_TYPE_0;
}

}  // namespace drive_services_test
