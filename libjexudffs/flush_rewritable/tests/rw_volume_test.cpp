// Rewritable volumes on the virtual drive (0xE2, formatted by the driver at
// the first mount), mounted as the mount program mounts them: the defect
// search at the filesystem's own next writable address, a flush that meets
// a defect there, the space bitmaps as they read back from the disc, and the
// flush after an all-erase.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>
#include <jexkern/name_tree.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush_rw.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/volume.h"
#include "standin_user_agent.h"
#include "volume_rig.h"
#include "wqd_format_records.h"
#include "wqd_ioctl.h"


namespace volume_mount_test {
namespace {

constexpr uint8_t kRewritable = 0xE2;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kSector = 2048;
constexpr uint16_t kTagSpaceBitmap = 264;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

componentname component(std::string& name, uint32_t op) {
  componentname cn{};
  cn.cn_nameiop = op;
  cn.cn_flags = ISLASTCN;
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  return cn;
}

// A space bitmap as read from the disc: bit set = block free.
struct SpaceBitmap {
  uint32_t bits = 0;
  std::vector<uint8_t> map;
  bool free(uint32_t block) const { return block < bits && (map[block / 8] >> (block % 8) & 1); }
};

class RwVolume : public VolumeRig {
 protected:
  void TearDown() override {
    stop_user_agent();
    VolumeRig::TearDown();
    fuse_set_devroot(nullptr);
  }
  void new_devroot() {
    init_vnode_ops();
    auto dev = std::make_shared<vnode>();
    devroot = std::make_shared<::Entry>("devvp", nullptr, dev);
    dev->v_entry = devroot.get();
    fuse_set_devroot(devroot);
  }
  void mount_with_agent() {
    new_devroot();
    ASSERT_EQ(mount(), 0) << log_text();
    user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent");
    user_agent->start(record());
  }
  void stop_user_agent() {
    if (user_agent) user_agent->stop();
    user_agent.reset();
  }
  // Unmounted and mounted again, as a new mount process would.
  void remount() {
    stop_user_agent();
    ASSERT_EQ(unmount(), 0) << log_text();
    restart_agent();
    ASSERT_EQ(prepare_again(), 0);
    mount_with_agent();
  }
  vnode_t root() {
    vnode_t vp = nullptr;
    EXPECT_EQ(kvxudfsr_vfsops.vfs_root(&host, &vp, &ctx), 0);
    return vp;
  }
  int lookup(vnode_t dvp, const std::string& name, vnode_t* out) {
    std::string n = name;
    componentname cn = component(n, LOOKUP);
    vnop_lookup_args a{nullptr, dvp, out, &cn, &ctx};
    return kvxudfsr_vnop_lookup(&a);
  }
  // The vnode of "/a/b" (null when a step is missing).
  vnode_t at(const std::string& path) {
    vnode_t vp = root();
    size_t from = 1;
    while (vp && from <= path.size()) {
      const size_t to = path.find('/', from);
      vnode_t next = nullptr;
      if (lookup(vp, path.substr(from, to == std::string::npos ? std::string::npos : to - from), &next) != 0)
        return nullptr;
      vp = next;
      if (to == std::string::npos) break;
      from = to + 1;
    }
    return vp;
  }
  int make(const std::string& path, bool dir) {
    const size_t cut = path.rfind('/');
    std::string n = path.substr(cut + 1);
    componentname cn = component(n, CREATE);
    vnode_attr va{};
    va.va_active = VNODE_ATTR_va_mode;
    va.va_mode = dir ? 0755 : 0644;
    vnode_t vp = nullptr;
    vnode_t dvp = at(path.substr(0, cut));
    if (dir) {
      vnop_mkdir_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
      return kvxudfsr_vnop_mkdir(&a);
    }
    vnop_create_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
    return kvxudfsr_vnop_create(&a);
  }
  // The timed flush once the clean-volume interval has passed.
  int sync() {
    record()->vol_last_partial_flush_time -= 60 * kSecond;
    return kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx);
  }
  void make_tree(const std::vector<std::string>& dirs, const std::vector<std::string>& files) {
    for (const auto& d : dirs) ASSERT_EQ(make(d, true), 0) << d;
    for (const auto& f : files) ASSERT_EQ(make(f, false), 0) << f;
  }

  std::vector<uint8_t> sectors(uint32_t lsn, uint32_t count) { return drive().read_image(0, lsn, count); }
  uint32_t lsn_of_block(uint32_t lbn) { return record()->first_physical_lsn + lbn; }
  // The space bitmap descriptor at physical block `lbn`.
  SpaceBitmap bitmap_at(uint32_t lbn) {
    SpaceBitmap b;
    const std::vector<uint8_t> head = sectors(lsn_of_block(lbn), 1);
    EXPECT_EQ(le16(head.data()), kTagSpaceBitmap) << "block " << lbn;
    if (le16(head.data()) != kTagSpaceBitmap) return b;
    b.bits = le32(&head[16]);
    const uint32_t bytes = le32(&head[20]);
    const std::vector<uint8_t> all = sectors(lsn_of_block(lbn), (24 + bytes + kSector - 1) / kSector);
    b.map.assign(all.begin() + 24, all.begin() + 24 + bytes);
    return b;
  }
  // The metadata bitmap: through its file entry, named by the partition map.
  SpaceBitmap metadata_bitmap() {
    const uint32_t loc = record()->vds.pmap.type2_metadata.bitmap_file_loc;
    const std::vector<uint8_t> efe = sectors(lsn_of_block(loc), 1);
    EXPECT_EQ(le16(efe.data()), 266u);
    EXPECT_EQ(efe[16 + 11], 252u) << "file type of the metadata bitmap";
    const uint32_t l_ea = le32(&efe[208]);
    const uint8_t* ad = &efe[216 + l_ea];
    return bitmap_at(le32(ad + 4));
  }
  // Files and folders the integrity descriptor counts.
  std::pair<uint32_t, uint32_t> lvid_counts() {
    kvxudfsr_mount* mp = record();
    const auto* iu = reinterpret_cast<const imp_use_logvol_integrity_desc*>(
        mp->lvid_buf + UDF_LVID_FIXED_LEN + 8 * mp->lvid.num_partitions);
    return {iu->num_files, iu->num_dirs};
  }
  // What the privileged exit does after the all-erase flush: the cartridge
  // memory names the new metadata file.
  void record_new_metadata_location() {
    kvxudfsr_mount* mp = record();
    std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
    ASSERT_EQ(kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 0, &ctx, 0), 0);
    auto* rec = reinterpret_cast<wqd_attribute_data*>(raw.data());
    const uint32_t word = kvxudfsr_make_vuvi(mp->current_slot, mp->vds.pmap.type2_metadata.file_loc);
    std::memcpy(&rec->vuvi.vuvi_word, &word, sizeof word);
    mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
    ASSERT_EQ(kvxudfsr_write_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, &ctx, 0), 0);
  }

  std::shared_ptr<::Entry> devroot;
  std::unique_ptr<jex::testing::StandinUserAgent> user_agent;
};

Cartridge rewritable() {
  Cartridge c;
  c.medium_type = kRewritable;
  return c;
}

// The drive is asked about whole 32-sector units: a defect 40 sectors on is
// outside a 20-sector search and inside a 33-sector one, which then moves
// the address past the unit that holds it.
TEST_F(RwVolume, DefectSearchAsksForWholeUnitsAndMovesPastTheDefect) {
  ASSERT_EQ(start(rewritable()), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  kvxudfsr_mount* mp = record();
  ASSERT_EQ(mp->rewritable_media, 1);
  const uint32_t base = (mp->re_nwa + 31) / 32 * 32 + 64;
  drive().add_defect(0, base + 40);
  ASSERT_EQ(kvxudfsr_make_defect_map(mp, &ctx, 0), 0) << log_text();

  struct Case {
    uint32_t length;
    int changed;
    uint32_t nwa;
  } cases[] = {{20, 0, base}, {32, 0, base}, {33, 1, base + 64}, {64, 1, base + 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    mp->re_nwa = base;
    int changed = -1;
    EXPECT_EQ(kvxudfsr_find_defect_and_change_NWA(mp, &ctx, base, c.length, &changed), 0);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(mp->re_nwa, c.nwa);
  }
  char line[64];
  std::snprintf(line, sizeof line, "Update NWA Old:0x%x->New:0x%x", base, base + 64);
  EXPECT_NE(log_text().find(line), std::string::npos);
  mp->re_nwa = base;
}

// Anything but a rewritable medium is refused by the defect functions and
// the all-erase flush, and the volume becomes RAW.
TEST_F(RwVolume, WriteOnceMediumIsRefusedAndMarkedRaw) {
  ASSERT_EQ(start(rewritable()), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  kvxudfsr_mount* mp = record();
  const uint32_t real = mp->medium_type;
  mp->medium_type = 0xE1;
  int changed = 7;
  EXPECT_EQ(kvxudfsr_find_defect_and_change_NWA(mp, &ctx, mp->re_nwa, 32, &changed), EINVAL);
  EXPECT_EQ(changed, 7);
  EXPECT_EQ(kvxudfsr_make_defect_map(mp, &ctx, 0), EINVAL);
  EXPECT_EQ(kvxudfsr_flush_bitmap_and_lvid_for_all_erase(mp, &ctx), EINVAL);
  EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_RAW);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
  EXPECT_NE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 0u);
  EXPECT_NE(log_text().find("Set RawMount"), std::string::npos);
  mp->medium_type = real;
}

// A defect where the next flush would write: the flush moves past it (the
// defective sector is never written), and after a new mount the tree, the
// unallocated-space bitmap and the metadata bitmap read back right.
TEST_F(RwVolume, DefectAtTheWritableAddressIsSkippedAndTheBitmapsReadBack) {
  ASSERT_EQ(start(rewritable()), 0);
  mount_with_agent();
  make_tree({"/a", "/a/b", "/c"}, {"/a/f1", "/a/b/f2", "/f3"});
  kvxudfsr_mount* mp = record();
  const uint32_t defect = mp->re_nwa;
  drive().add_defect(0, defect);
  ASSERT_EQ(kvxudfsr_make_defect_map(mp, &ctx, 0), 0);
  drive().clear_command_log();
  ASSERT_EQ(sync(), 0) << log_text();
  EXPECT_EQ(mp->sync_state, 0);
  EXPECT_EQ(mp->read_only, 0);
  EXPECT_GE(mp->re_nwa, defect / 32 * 32 + 32);
  EXPECT_NE(log_text().find("Hit defect and change NWA for Metadata Extent"), std::string::npos) << log_text();
  for (const auto& cdb : drive().command_log()) {
    if (cdb.size() < 10 || cdb[0] != kWrite10) continue;
    const uint32_t lba = be32(&cdb[2]), count = uint32_t{cdb[7]} << 8 | cdb[8];
    EXPECT_FALSE(lba <= defect && defect < lba + count) << "write of " << count << " at " << lba;
  }

  remount();
  mp = record();
  for (const char* p : {"/a", "/a/b", "/c", "/a/f1", "/a/b/f2", "/f3"}) EXPECT_NE(at(p), nullptr) << p;
  EXPECT_EQ(log_text().find("BitSize not equal"), std::string::npos);

  // Unallocated space: the metadata file's extents, its entries and the
  // bitmaps are in use; the end of the partition is free.
  const short_ad usb = mp->vds.pd.contents_use.phd.unalloc_space_bitmap;
  ASSERT_NE(usb.pos, 0u);
  const SpaceBitmap space = bitmap_at(usb.pos);
  const kvxudfsr_partition& phys = mp->partition[KVXUDFSR_PART_PHYSICAL];
  EXPECT_EQ(space.bits, phys.length / mp->logical_block_size);
  const kvxudfsr_partition& meta = mp->partition[KVXUDFSR_PART_METADATA];
  for (auto* e = TAILQ_FIRST(&meta.extent_list.entries); e; e = TAILQ_NEXT(e, link))
    for (uint32_t b = 0; b < EXTENT_LENGTH(e->extent.len) / mp->logical_block_size; ++b)
      EXPECT_FALSE(space.free(e->extent.loc.lb_num + b)) << "metadata block " << e->extent.loc.lb_num + b;
  EXPECT_FALSE(space.free(meta.efe_loc));
  EXPECT_FALSE(space.free(mp->vds.pmap.type2_metadata.bitmap_file_loc));
  EXPECT_TRUE(space.free(space.bits - 1));

  // Metadata blocks: every entry of the tree is in use, some room is left.
  const SpaceBitmap blocks = metadata_bitmap();
  ASSERT_GT(blocks.bits, 0u);
  int entries = 0;
  for (kvxudfsr_cache_node* n = mp->root_node; n; n = kvxudfsr_cache_get_next_node(mp, n, mp->root_node, 1)) {
    if (!n->udf_data) continue;
    EXPECT_FALSE(blocks.free(n->udf_data->efe_loc)) << n->vfs_name;
    ++entries;
  }
  EXPECT_EQ(entries, 7);
  int free_blocks = 0;
  for (uint32_t b = 0; b < blocks.bits; ++b) free_blocks += blocks.free(b) ? 1 : 0;
  EXPECT_GT(free_blocks, 0);

  if (access("/usr/bin/udfinfo", X_OK) == 0) {
    EXPECT_EQ(udfinfo_counts(), std::make_pair(4L, 3L));
  } else {
    std::printf("udfinfo is missing: the image is not read by it\n");
  }
}

// The new-track flush writes the track's metadata past a defect at its
// writable address, then the new track's descriptors: a volume of one more
// disc, opened for writing.
TEST_F(RwVolume, NewTrackFlushWritesTheTrackPastADefect) {
  ASSERT_EQ(start(rewritable()), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  kvxudfsr_mount* mp = record();
  const uint32_t defect = mp->re_nwa;
  drive().add_defect(0, defect);
  ASSERT_EQ(kvxudfsr_make_defect_map(mp, &ctx, 0), 0);
  drive().clear_command_log();
  mp->flushPolicy = 2;
  ASSERT_EQ(kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack(mp, 1, &ctx, 0, 0), 0) << log_text();
  EXPECT_EQ(mp->sync_state, 0);
  EXPECT_EQ(mp->read_only, 0);
  EXPECT_GE(mp->re_nwa, defect / 32 * 32 + 64);
  EXPECT_GE(lsn_of_block(mp->partition[KVXUDFSR_PART_METADATA].efe_loc), defect / 32 * 32 + 32);
  for (const auto& cdb : drive().command_log()) {
    if (cdb.size() < 10 || cdb[0] != kWrite10) continue;
    const uint32_t lba = be32(&cdb[2]), count = uint32_t{cdb[7]} << 8 | cdb[8];
    EXPECT_FALSE(lba <= defect && defect < lba + count) << "write of " << count << " at " << lba;
  }
  EXPECT_EQ(std::string(mp->vds.pvd.vol_id + 1, 11), "JEXFS VOL01");
  EXPECT_EQ(mp->lvid.num_partitions, 2u);
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(mp), UDF_LVID_INTEGRITY_OPEN);
  EXPECT_NE(log_text().find("Update NWA Old:"), std::string::npos);
}

// A refused write of the metadata file's entries is tried again a unit
// further on, in the timed flush, in the flush before a track switch and in
// the flush that starts a new track: the entries land past the refused
// unit, and (but for the new track) the file the flush carried is there
// after a new mount.
TEST_F(RwVolume, RefusedMetadataEntriesAreWrittenAUnitFurtherOn) {
  ASSERT_EQ(start(rewritable()), 0);
  mount_with_agent();
  enum class Flush { kTimed, kBeforeSwitch, kNewTrack };
  struct Case {
    const char* name;
    Flush flush;
    const char* retried;  // logged before the next pass
  };
  const Case cases[] = {{"timed flush", Flush::kTimed, "metadata flush failed. retry:0"},
                        {"before a track switch", Flush::kBeforeSwitch, "Metadata EFE flush failed. retry:0"},
                        {"new track", Flush::kNewTrack, "metadata flush failed. retry:0"}};
  auto writes = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& cdb : drive().command_log())
      if (cdb.size() >= 10 && cdb[0] == kWrite10) out.emplace_back(be32(&cdb[2]), uint32_t{cdb[7]} << 8 | cdb[8]);
    return out;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flush = [&] {
      kvxudfsr_mount* mp = record();
      switch (c.flush) {
        case Flush::kTimed:
          return sync();
        case Flush::kBeforeSwitch: {
          mp->flushPolicy = 1;
          int32_t failed = -1;
          const int err = kvxudfsr_flush_metadata_and_descriptor_ex_re(mp, 1, 0, &ctx, 0, 0, 0, &failed);
          return err ? err : failed;
        }
        case Flush::kNewTrack:
          mp->flushPolicy = 2;
          return kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack(mp, 1, &ctx, 0, 1);
      }
      return -1;
    };
    // A new file; the track switch comes after a change that opened the
    // session.
    auto create = [&](const std::string& path) {
      ASSERT_EQ(make(path, false), 0);
      if (c.flush != Flush::kTimed && kvxudfsr_get_lvid_integrity_type(record()) != UDF_LVID_INTEGRITY_OPEN) {
        ASSERT_EQ(kvxudfsr_set_lvid_integrity_type(record(), UDF_LVID_INTEGRITY_OPEN, UDF_LVID_INTEGRITY_CLOSE, &ctx), 0);
      }
    };
    const std::string tag = std::to_string(round++);
    // Which write of a flush of one new file carries the entries.
    ASSERT_NO_FATAL_FAILURE(create("/probe" + tag));
    drive().clear_command_log();
    ASSERT_EQ(flush(), 0) << log_text();
    const uint32_t entries = lsn_of_block(record()->partition[KVXUDFSR_PART_METADATA].efe_loc);
    const auto probe = writes();
    size_t step = 0;
    while (step < probe.size() && probe[step].first != entries) ++step;
    ASSERT_LT(step, probe.size()) << "no write at " << entries;

    // The same flush again, with that write refused once.
    const std::string name = "/kept" + tag;
    ASSERT_NO_FATAL_FAILURE(create(name));
    const size_t retried_before = count(log_text(), c.retried);
    drive().clear_command_log();
    drive().inject_sense(kWrite10, 0x03, 0x0C, 0x00, 1, static_cast<int>(step));
    ASSERT_EQ(flush(), 0) << log_text();
    drive().clear_faults();
    const auto sent = writes();
    ASSERT_GT(sent.size(), step + 1);
    const uint32_t refused = sent[step].first;
    EXPECT_EQ(lsn_of_block(record()->partition[KVXUDFSR_PART_METADATA].efe_loc), refused + 32);
    EXPECT_EQ(count(log_text(), c.retried), retried_before + 1);
    EXPECT_EQ(record()->read_only, 0);
    EXPECT_GE(record()->re_nwa, refused + 64);

    // A new track is whole only once the driver formatted it: not mounted
    // again here.
    if (c.flush == Flush::kNewTrack) continue;
    remount();
    EXPECT_NE(at(name), nullptr) << name;
    EXPECT_NE(at("/probe" + tag), nullptr);
  }
}

// Finishing a track: the metadata written, then the sequence marked
// finished and the integrity descriptor, and the run says the metadata part
// succeeded.
TEST_F(RwVolume, TrackFinishFlushWritesTheMetadataAndTheDescriptors) {
  ASSERT_EQ(start(rewritable()), 0);
  mount_with_agent();
  make_tree({"/a", "/a/b"}, {"/a/f1"});
  kvxudfsr_mount* mp = record();
  const uint32_t nwa = mp->re_nwa;
  const uint32_t metadata_before = mp->partition[KVXUDFSR_PART_METADATA].efe_loc;
  mp->flushPolicy = 1;
  int32_t metadata_failed = -1;
  ASSERT_EQ(kvxudfsr_flush_metadata_and_descriptor_ex_re(mp, 1, 0, &ctx, 1, 0, 0, &metadata_failed), 0) << log_text();
  EXPECT_EQ(metadata_failed, 0);
  EXPECT_EQ(mp->sync_state, 0);
  EXPECT_GT(mp->re_nwa, nwa);
  EXPECT_NE(mp->partition[KVXUDFSR_PART_METADATA].efe_loc, metadata_before);
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(mp), UDF_LVID_INTEGRITY_OPEN);
  // A write-once medium is refused before anything is written.
  const uint32_t real = mp->medium_type;
  mp->medium_type = 0xE1;
  EXPECT_EQ(kvxudfsr_flush_metadata_and_descriptor_ex_re(mp, 1, 1, &ctx, 1, 0, 0, &metadata_failed), EINVAL);
  mp->medium_type = real;
}

// After the drive erased the volume and wrote fresh structures, the flush
// drops the old tree, builds the empty one and finishes the volume: it
// mounts empty, with a fresh integrity descriptor.
TEST_F(RwVolume, AllErasedVolumeMountsEmptyWithAFreshIntegrityDescriptor) {
  ASSERT_EQ(start(rewritable()), 0);
  mount_with_agent();
  make_tree({"/a", "/a/b", "/c"}, {"/a/f1", "/f3"});
  ASSERT_EQ(sync(), 0) << log_text();
  remount();
  kvxudfsr_mount* mp = record();
  ASSERT_EQ(kvxudfsr_cache_nchildren(mp->root_node), 3u);
  EXPECT_EQ(lvid_counts(), std::make_pair(2u, 4u));

  // The drive's all-erase, as the privileged exit sends it.
  wqd_auto_format_request req{};
  req.all_erase = 1;
  req.erase_nwa = mp->re_nwa;
  req.tag_serial = mp->avdp.tag.serial_num;
  req.attribute_data = reinterpret_cast<wqd_attribute_data*>(mp->cm_record);
  ASSERT_EQ(VNOP_IOCTL(mp->devvp, WQDIOAUTOFORMATREQUEST, &req, 0, &ctx), 0);
  ASSERT_EQ(kvxudfsr_flush_bitmap_and_lvid_for_all_erase(mp, &ctx), 0) << log_text();
  EXPECT_EQ(kvxudfsr_cache_nchildren(mp->root_node), 0u);
  EXPECT_EQ(lvid_counts(), std::make_pair(0u, 1u));
  EXPECT_EQ(mp->local_fscache_handle, -1);
  record_new_metadata_location();

  remount();
  mp = record();
  EXPECT_EQ(kvxudfsr_cache_nchildren(mp->root_node), 0u);
  EXPECT_EQ(at("/a"), nullptr);
  EXPECT_EQ(lvid_counts(), std::make_pair(0u, 1u));
  EXPECT_EQ(mp->mount_info.MountStatus, 0u);
  EXPECT_EQ(mp->read_only, 0);
  // Written again after the erase: still an empty volume.
  ASSERT_EQ(make("/new", true), 0);
  ASSERT_EQ(sync(), 0) << log_text();
  remount();
  EXPECT_NE(at("/new"), nullptr);
  if (access("/usr/bin/udfinfo", X_OK) == 0) {
    EXPECT_EQ(udfinfo_counts(), std::make_pair(2L, 0L));
  } else {
    std::printf("udfinfo is missing: the image is not read by it\n");
  }
}

}  // namespace
}  // namespace volume_mount_test
