#include "disc_fixture.h"

#include <cstring>
#include <filesystem>

#include "jex/testing/udf_tag.h"
#include "jex/platform/paths.h"
#include "jexfscacheagent.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/channel.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/trace.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"
#include "wqd_records.h"

namespace disc_mount_test {

namespace {

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

int ioctl(unsigned long code, void* data) { return VNOP_IOCTL(device_vnode(), code, data, 0, nullptr); }

}  // namespace

void fix_descriptor_tag(Bytes& d, std::size_t at) { jex::testing::seal_udf_tag(d.data(), d.size(), at); }

DiscMount::Layout DiscMount::layout() {
  Layout l;
  const Bytes anchor = sector(256);
  const std::uint32_t main_vds = le32(anchor, 20);
  for (std::uint32_t i = 0; i < 16; ++i) {
    const Bytes d = sector(main_vds + i);
    const std::uint16_t id = le16(d, 0);
    if (id == 5) {
      l.partition_start = le32(d, 188);
      l.partition_blocks = le32(d, 192);
    } else if (id == 6) {
      l.fsd_block = le32(d, 252);
      const std::uint32_t maps = le32(d, 268);
      std::size_t at = 440;
      for (std::uint32_t m = 0; m < maps && at + 2 <= d.size(); ++m) {
        if (d[at] == 2 && std::memcmp(d.data() + at + 5, "*UDF Metadata Partition", 23) == 0) {
          l.file_loc = le32(d, at + 40);
          l.mirror_loc = le32(d, at + 44);
        }
        if (d[at + 1] == 0) break;
        at += d[at + 1];
      }
    } else if (id == 8) {
      break;
    }
  }
  return l;
}

void DiscMount::start(const MountOptions& o) {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile"), ec);
  kvxudfsr_trace_init();
  auto spec = jex::driver::testing::spec_of("QRS-K740U", o.medium, false);
  spec.capacity = kCapacity;
  rig = std::make_unique<jex::driver::testing::ClientRig>(spec);
  drive().set("load-time-ms", "0");
  // The driver formats the blank disc when it first loads it.
  wqd_mount_last_slot verify{0};
  ASSERT_EQ(ioctl(WQDIOMOUNTLASTSLOT, &verify), 0);
  if (o.finalized) drive().control({"disc", "0", "finalized"});
  if (o.tab) drive().control({"protect", "on"});
  if (o.cm_protect) drive().control({"attr", "set", "0x0D03", "01"});
  if (o.finalized || o.tab || o.cm_protect) {
    // The driver sees the cartridge as it is now: a new client, as at the
    // next start of the mount program.
    rig->attach();
    int finalized = 0, protect = 0, unsupported = 0;
    ASSERT_EQ(premount_operation(rig->sg_name().c_str(), drive().block_device().c_str(), &finalized, &protect,
                                 &unsupported),
              0);
    ASSERT_EQ(ioctl(WQDIOMOUNTLASTSLOT, &verify), 0);
  }

  mp = kvxudfsr_mount_alloc();
  ASSERT_NE(mp, nullptr);
  host = {};
  mp->host_mount = &host;
  mp->devvp = device_vnode();
  mp->ext_flags = o.ext_flags | KVXUDFSR_EXT_CACHE_AGENT;
  pthread_mutex_init(&mp->disc_mutex, nullptr);
  pthread_mutex_init(&mp->lvid_mutex, nullptr);
  pthread_mutex_init(&mp->cm_mutex, nullptr);
  ASSERT_EQ(kvxudfsr_cache_setup(mp), 0);
  std::strcpy(mp->product_id, "QRS-K740U");
  ASSERT_EQ(kvxudfsr_disc_change_guard_init(mp), 0);

  wqd_raw12 mech{};
  ASSERT_EQ(ioctl(WQDIOCMECHANISMSTATUS, &mech), 0);
  mp->num_slots = mech.bytes[5];
  std::uint32_t medium = 0;
  ASSERT_EQ(ioctl(WQDIOGETMEDIUMTYPE, &medium), 0);
  mp->medium_type = medium & 0xFF;
  mp->rewritable_media = kvxfs_medium_type_is_rewritable(mp->medium_type);
  std::uint32_t block = 0;
  std::uint64_t count = 0;
  ASSERT_EQ(ioctl(DKIOCBLOCKSIZE, &block), 0);
  ASSERT_EQ(ioctl(DKIOCBLOCKCOUNT, &count), 0);
  mp->logical_sector_size = mp->logical_block_size = block;
  mp->num_logical_sectors = static_cast<std::uint32_t>(count);
  ASSERT_EQ(kvxudfsr_init_clusters(mp), 0);

  // The mount information as the volume mount takes it from the driver.
  kvxudfsr_init_mntinfo(mp);
  mp->mount_info.MediumType = static_cast<std::uint8_t>(mp->medium_type);
  KVXFS_MOUNT_INFORMATION stored{};
  if (ioctl(WQDIOGETMOUNTINFO, &stored) == 0) {
    const std::uint32_t kept = stored.WriteProtectReasonFlags &
                               ~(KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME | KVXFS_WRITE_PROTECT_TEMPORAL_LOCK);
    kvxudfsr_set_mntinfo_wrprot_reason(mp, kept, 1, nullptr);
  }
  wqd_slot_info slots{};
  ASSERT_EQ(ioctl(WQDIOCGETSLOTINFO, &slots), 0);
  mp->current_slot = slots.current_slot;
  mp->last_written_slot = slots.last_written_slot;
  mp->state_last_written_slot = slots.last_written_slot2;
  mp->cm_last_written_slot = slots.attribute_slot;

  // The write-enable exchange.
  std::uint8_t challenge[4] = {};
  ASSERT_EQ(ioctl(WQDIOCREPORTPROTECTKEY, challenge), 0);
  wqd_protect_key_request key{};
  kvxudfsr_calc_host_protect_key(challenge, key.key);
  key.reuse_challenge = 1;
  if (ioctl(WQDIOCDISABLEWRPROTECT, &key) != 0) mp->write_enable_failed = 1;

  start_agent();
  if ((mp->ext_flags & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_NOEDIT | KVXUDFSR_EXT_EXEC_BT)) == 0) {
    if (kvxudfsr_metacache_fsmanage_open(mp, nullptr, &use_cache, &cache_created) != 0) use_cache = cache_created = 0;
    mp->cache_file_state = use_cache ? 0 : 1;
  } else {
    mp->cache_file_state = 1;
  }
}

int DiscMount::kvxudfsr_do_mount_fs_for_test() { return kvxudfsr_do_mount_fs(mp, nullptr, use_cache, cache_created); }

void DiscMount::start_agent() {
  kvxudfsr_channel_set_clock(nullptr);
  kvxudfsr_metacache_init();
  static char a0[] = "UserAgent", a1[] = "/mnt/test", a2[] = "dummy_opt";
  char* argv[] = {a0, a1, a2, nullptr};
  agent_ = FsCacheAgent_main_func(3, argv);
  ASSERT_NE(agent_, 0u);
  mp->metacachedev = kvxudfsr_metacache_alloc(mp);
  ASSERT_NE(mp->metacachedev, nullptr);
  ASSERT_EQ(kvxudfsr_metacache_wait_opened(mp->metacachedev, 30000), 0);
}

void DiscMount::stop_agent() {
  if (agent_ != 0) {
    if (mp->fsmanage_cache_handle != -1) kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
    mp->fsmanage_cache_handle = -1;
    if (kvxudfsr_metacache_is_opened(mp->metacachedev)) {
      kvxudfsr_metacache_mark_will_free(mp->metacachedev);
      kvxudfsr_metacache_unmount(mp);
      EXPECT_EQ(kvxudfsr_metacache_wait_close(mp->metacachedev, 5000), 0);
    }
    pthread_join(agent_, nullptr);
    agent_ = 0;
  }
  if (mp->metacachedev) kvxudfsr_metacache_free(mp->metacachedev);
  mp->metacachedev = nullptr;
}

void DiscMount::stop() {
  if (mp) {
    stop_agent();
    kvxudfsr_clear_all_clusters(mp);
    kvxudfsr_cache_term(mp);
    for (auto& part : mp->partition)
      if (part.extent_list.entries.tqh_last != nullptr) kvxudfsr_extent_list_destory(&part.extent_list);
    kvxudfsr_disc_change_guard_term(mp);
    pthread_mutex_destroy(&mp->disc_mutex);
    pthread_mutex_destroy(&mp->lvid_mutex);
    pthread_mutex_destroy(&mp->cm_mutex);
    // The record's staged images go with it.
    kvxudfsr_mount_free(mp);
    mp = nullptr;
  }
  rig.reset();
  use_cache = cache_created = 0;
}

}  // namespace disc_mount_test
