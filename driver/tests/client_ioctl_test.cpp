// The drive ioctl set: the code table, the dispatcher's argument rules and
// that every code stays inside the record it really has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <set>
#include <vector>

#include "client_fixture.h"
#include "wqd_ioctl.h"

using namespace jex::driver::testing;

namespace {

TEST(IoctlTable, HoldsEveryCodeOnceByGroup) {
  const wqd_ioctl_record_info* t = wqd_ioctl_record_table();
  std::set<unsigned long> seen;
  int groups[256] = {};
  for (int i = 0; i < WQD_IOCTL_CODE_COUNT; ++i) {
    EXPECT_TRUE(seen.insert(t[i].code).second) << t[i].name;
    ++groups[WQD_IOC_GROUP(t[i].code)];
    wqd_ioctl_record_info e{};
    ASSERT_EQ(wqd_ioctl_record_lookup(t[i].code, &e), 0);
    EXPECT_STREQ(e.name, t[i].name);
    // Unless marked, the code's own bits describe the record.
    if (!(t[i].flags & WQD_IOCTL_F_CODE_MISLABELLED)) {
      EXPECT_EQ(WQD_IOC_SIZE(t[i].code), t[i].size) << t[i].name;
      EXPECT_EQ(WQD_IOC_DIR(t[i].code), t[i].direction) << t[i].name;
    }
  }
  EXPECT_EQ(groups['U'], 66);
  EXPECT_EQ(groups['d'], 3);
  EXPECT_EQ(groups['Q'], 2);
  wqd_ioctl_record_info e{};
  EXPECT_EQ(wqd_ioctl_record_lookup(0x55FA, &e), 56);
  EXPECT_EQ(wqd_ioctl_record_lookup(WQDIOGETMOUNTINFO, nullptr), 22);
}

TEST(IoctlTable, MarksMislabelledCodesWithTheirRealRecord) {
  struct Case {
    unsigned long code;
    std::uint32_t size, direction;
  } cases[] = {
      {WQDIOREFORMAT, 8, WQD_IOC_INOUT},          {WQDIOMOUNTLASTSLOT, 4, WQD_IOC_IN},
      {WQDIONEXTSLOTLOAD, 1, WQD_IOC_IN},         {WQDIOGETMEDIUMSERIALNUM, 32, WQD_IOC_OUT},
      {WQDIOREADATTRIBUTE, 13, WQD_IOC_IN},       {WQDIOGETMEDIUMUNIQUEID, 20, WQD_IOC_INOUT},
  };
  for (const auto& c : cases) {
    wqd_ioctl_record_info e{};
    ASSERT_EQ(wqd_ioctl_record_lookup(c.code, &e), 0);
    EXPECT_TRUE(e.flags & WQD_IOCTL_F_CODE_MISLABELLED) << e.name;
    EXPECT_EQ(e.size, c.size) << e.name;
    EXPECT_EQ(e.direction, c.direction) << e.name;
  }
}

TEST(IoctlTable, MarksEveryRecordThatCarriesAnAddress) {
  const std::set<unsigned long> with_pointers = {
      WQDIOSCSIPASSTHROUGH, WQDIOGETDEFECTBITMAP, WQDIOSETDEFECTBITMAP,  WQDIOGETDFL,
      WQDIOREADATTRIBUTE,   WQDIOAUTOFORMATREQUEST, WQDIOSETVOLUMENAME, WQDIOSETDEVICENAMEFORFSCACHEAGENT};
  const wqd_ioctl_record_info* t = wqd_ioctl_record_table();
  for (int i = 0; i < WQD_IOCTL_CODE_COUNT; ++i)
    EXPECT_EQ((t[i].flags & WQD_IOCTL_F_POINTERS) != 0, with_pointers.count(t[i].code) == 1) << t[i].name;
}

TEST(IoctlDispatch, WithoutClientAnswers22) {
  jex::testing::TempRoot root;
  KVXFS_MOUNT_INFORMATION info{};
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOGETMOUNTINFO, &info, 0, nullptr), 22);
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() : rig(spec_of("QRS-K740U", 0xE1, true)) {}
  ClientRig rig;
};

TEST_F(Dispatch, UnknownCodeAnswers56AndMissingRecord22) {
  EXPECT_EQ(VNOP_IOCTL(nullptr, 0x55FA, nullptr, 0, nullptr), 56);
  EXPECT_EQ(VNOP_IOCTL(nullptr, 0x12345678, nullptr, 0, nullptr), 56);
  // A code with a direction and no record.
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOGETMOUNTINFO, nullptr, 0, nullptr), 22);
  // A code without direction runs without a record.
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOSCSICACHECLEAR, nullptr, 0, nullptr), 0);
  // Codes whose own bits say "no data" but whose operation reads a record:
  // a missing record is refused instead of read.
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOMOUNTLASTSLOT, nullptr, 0, nullptr), 22);
}

TEST_F(Dispatch, EveryCodeWithARecordRefusesANullOne) {
  const wqd_ioctl_record_info* t = wqd_ioctl_record_table();
  for (int i = 0; i < WQD_IOCTL_CODE_COUNT; ++i) {
    if (t[i].direction == WQD_IOC_NONE) continue;
    EXPECT_EQ(VNOP_IOCTL(nullptr, t[i].code, nullptr, 0, nullptr), 22) << t[i].name;
  }
}

// Every code answers with its record, and nothing past the record's real
// size is touched (the caller's memory behind it is a guard pattern).
TEST_F(Dispatch, EveryCodeStaysInsideItsRecord) {
  std::vector<std::uint8_t> bitmap(WQD_DEFECT_BITMAP_SIZE);
  std::vector<std::uint8_t> dfl(0x8000);
  std::vector<std::uint8_t> attr(472);
  std::vector<std::uint8_t> passthrough_data(8);
  static const char kName[] = "jexfsc0";
  const wqd_ioctl_record_info* t = wqd_ioctl_record_table();
  for (int i = 0; i < WQD_IOCTL_CODE_COUNT; ++i) {
    const auto& e = t[i];
    // Codes that would start long medium work or change the slot are run by
    // their own tests.
    if (e.code == WQDIOMOUNTLASTSLOT || e.code == WQDIOREFORMAT || e.code == WQDIOAUTOFORMATREQUEST ||
        e.code == WQDIOBACKTRACKSTART || e.code == WQDIOCSTARTSTOPUNIT || e.code == WQDIONEXTSLOTLOAD ||
        e.code == WQDIOLASTWRITTENSLOT)
      continue;
    std::array<std::uint8_t, 1024> mem;
    mem.fill(0xA5);
    std::fill(mem.begin(), mem.begin() + e.size, 0);
    switch (e.code) {
      case WQDIOSCSIPASSTHROUGH: {
        auto* p = reinterpret_cast<wqd_scsi_passthrough*>(mem.data());
        p->cdb_length = 6;  // TEST UNIT READY
        p->data = passthrough_data.data();
        p->data_length = 0;
        break;
      }
      case WQDIOGETDEFECTBITMAP:
      case WQDIOSETDEFECTBITMAP: {
        auto* p = reinterpret_cast<wqd_defect_bitmap*>(mem.data());
        p->bitmap = bitmap.data();
        p->length = WQD_DEFECT_BITMAP_SIZE;
        break;
      }
      case WQDIOGETDFL: {
        auto* p = reinterpret_cast<wqd_dfl_request*>(mem.data());
        p->buffer = dfl.data();
        p->length = 0x8000;
        break;
      }
      case WQDIOREADATTRIBUTE: {
        auto* p = reinterpret_cast<wqd_attribute_request*>(mem.data());
        p->attribute_id = 0x0401;
        p->allocation_length = 44;
        p->buffer = attr.data();
        break;
      }
      case WQDIOSETVOLUMENAME: {
        auto* p = reinterpret_cast<wqd_volume_name*>(mem.data());
        p->name = "VOLUME";
        break;
      }
      case WQDIOSETDEVICENAMEFORFSCACHEAGENT: {
        auto* p = reinterpret_cast<wqd_name_record*>(mem.data());
        p->length = sizeof kName;
        p->name = kName;
        break;
      }
      case WQDIOGETMEDIUMUNIQUEID:
        reinterpret_cast<wqd_medium_unique_id*>(mem.data())->length = 14;
        break;
      case WQDIOCSETSLOTINFO:
        reinterpret_cast<wqd_slot_info*>(mem.data())->current_slot = 0xFF;
        break;
      default:
        break;
    }
    const int r = VNOP_IOCTL(nullptr, e.code, mem.data(), 0, nullptr);
    EXPECT_NE(r, 56) << e.name;
    for (std::size_t k = e.size; k < mem.size(); ++k)
      if (mem[k] != 0xA5) {
        ADD_FAILURE() << e.name << " wrote byte " << k << " past its " << e.size << "-byte record";
        break;
      }
  }
}

// The DFL request's length is its buffer's size: the reply stays inside it.
TEST(IoctlDfl, ReplyStaysInsideTheCallersBuffer) {
  ClientRig rig(spec_of("QRS-K740U", 0xE2, true));
  constexpr std::uint32_t kLength = 256;
  std::vector<std::uint8_t> mem(kLength + 16, 0xA5);
  mem[0] = 0xE2;
  wqd_dfl_request req{};
  req.buffer = mem.data();
  req.length = kLength;
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOGETDFL, &req, 0, nullptr), 0);
  for (std::size_t k = kLength; k < mem.size(); ++k) EXPECT_EQ(mem[k], 0xA5) << "byte " << k;
  // Exactly the buffer, heap-allocated: a sanitizer sees any byte past it.
  std::vector<std::uint8_t> exact(kLength);
  exact[0] = 0xE2;
  req.buffer = exact.data();
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOGETDFL, &req, 0, nullptr), 0);
  req.length = 3;  // not even the reply header fits
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOGETDFL, &req, 0, nullptr), EINVAL);
}

TEST_F(Dispatch, MountInformationRoundTrips) {
  KVXFS_MOUNT_INFORMATION in{};
  in.MountStatus = KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME;
  in.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;
  in.AccessMode = 2;
  in.MediumType = 0xE1;
  in.VolumeStatus = 0x81;
  in.InformationVersion = 2;
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOSETMOUNTINFO, &in, 0, nullptr), 0);
  KVXFS_MOUNT_INFORMATION out{};
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOGETMOUNTINFO, &out, 0, nullptr), 0);
  EXPECT_EQ(out.MountStatus, in.MountStatus);
  EXPECT_EQ(out.AccessMode, 2u);
  EXPECT_EQ(out.MediumType, 0xE1);
}

TEST_F(Dispatch, BlockSizeCountAndMediumType) {
  std::uint32_t size = 0;
  std::uint64_t count = 0;
  std::uint8_t type = 0;
  ASSERT_EQ(VNOP_IOCTL(nullptr, DKIOCBLOCKSIZE, &size, 0, nullptr), 0);
  ASSERT_EQ(VNOP_IOCTL(nullptr, DKIOCBLOCKCOUNT, &count, 0, nullptr), 0);
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOGETMEDIUMTYPE, &type, 0, nullptr), 0);
  EXPECT_EQ(size, 2048u);
  EXPECT_GT(count, 0u);
  EXPECT_EQ(type, 0xE1);
}

TEST_F(Dispatch, ReformatNotPendingLeavesTheFlagWord) {
  wqd_reformat r{0xDEADBEEF, 1};
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOREFORMAT, &r, 0, nullptr), 0);
  EXPECT_EQ(r.formatted, 0xDEADBEEFu);
  EXPECT_EQ(r.drive_verify, 1u);
}

// A LOAD/UNLOAD pass-through announces its slot to the medium service,
// whatever the command's result.
TEST_F(Dispatch, PassThroughLoadAnnouncesTheSlot) {
  for (const std::uint8_t slot : {1, 40}) {
    wqd_scsi_passthrough p{};
    std::uint8_t none[4] = {};
    p.cdb[0] = 0xA6;
    p.cdb[4] = 0x03;  // load
    p.cdb[8] = slot;
    p.cdb_length = 12;
    p.data = none;
    p.data_length = 0;
    VNOP_IOCTL(nullptr, WQDIOSCSIPASSTHROUGH, &p, 0, nullptr);
    EXPECT_EQ(pclient_if->m_scsi_service.slot_number(), slot);
  }
}

// A pending reformat of a rewritable cartridge: the medium is formatted and
// mounted again, the formatted flag answered in the first word.
TEST(IoctlReformat, PendingReformatFormatsAndAnswersTheFlag) {
  auto spec = spec_of("QRS-K740U", 0xE2, false);
  ClientRig rig(spec);
  ASSERT_EQ(rig.dev().set_reformat_flg(1), 0);
  wqd_reformat r{0xDEADBEEF, 0};
  EXPECT_EQ(VNOP_IOCTL(nullptr, WQDIOREFORMAT, &r, 0, nullptr), 0);
  EXPECT_EQ(r.formatted, 1u);
  EXPECT_EQ(rig.drive().disc_state(0), "formatted");
  EXPECT_EQ(rig.dev().get_reformat_flg(), 0u);
}

// The codes left out above, each on a drive of its own, with the records
// their callers send.
TEST(IoctlMediumCodes, AnswerWithinTheirRecords) {
  struct Case {
    unsigned long code;
    std::vector<std::uint8_t> record;
  } cases[] = {
      {WQDIOCSTARTSTOPUNIT, {0x01}},                     // start
      {WQDIOLASTWRITTENSLOT, {}},                        // no data
      {WQDIONEXTSLOTLOAD, {0}},                          // slot 0
      {WQDIOMOUNTLASTSLOT, {0, 0, 0, 0}},                // drive verify off
      {WQDIOBACKTRACKSTART, std::vector<std::uint8_t>(13, 0)},  // no policy: refused
  };
  for (const auto& c : cases) {
    ClientRig rig(spec_of("QRS-K740U", 0xE1, true));
    std::array<std::uint8_t, 64> mem;
    mem.fill(0xA5);
    std::copy(c.record.begin(), c.record.end(), mem.begin());
    const int r = VNOP_IOCTL(nullptr, c.code, c.record.empty() ? nullptr : mem.data(), 0, nullptr);
    EXPECT_NE(r, 56) << std::hex << c.code;
    EXPECT_TRUE(std::all_of(mem.begin() + c.record.size(), mem.end(), [](std::uint8_t b) { return b == 0xA5; }))
        << std::hex << c.code;
  }
}

}  // namespace

// One slot-information request asks the changer and the cartridge memory
// once each: the medium service and its defect-bitmap rebuild take the
// answer just read instead of asking the drive again.
TEST_F(Dispatch, SlotInformationAsksTheChangerAndTheCartridgeMemoryOnce) {
  const std::uint8_t slot = 0;
  ASSERT_EQ(rig.dev().next_slot_load(&slot), 0);
  auto& d = rig.drive();
  const std::uint64_t ms = d.command_count(0xBD), attr = d.command_count(0x8C), dfl = d.command_count(0xAD);
  wqd_slot_info si{};
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOCGETSLOTINFO, &si, 0, nullptr), 0);
  EXPECT_EQ(d.command_count(0xBD) - ms, 1u);
  EXPECT_EQ(d.command_count(0x8C) - attr, 1u);
  // The loaded disc is the last written one: its defect bitmap was rebuilt.
  EXPECT_EQ(d.command_count(0xAD) - dfl, 1u);
  EXPECT_EQ(pclient_if->m_scsi_service.slot_number(), 0);
  wqd_slot_info direct{};
  ASSERT_EQ(rig.dev().get_slot_info(&direct), 0);
  EXPECT_EQ(std::memcmp(&si, &direct, sizeof si), 0);
  EXPECT_EQ(si.current_slot, 0u);
  std::uint32_t len = WQD_DEFECT_BITMAP_SIZE;
  std::vector<std::uint8_t> bitmap(len);
  EXPECT_EQ(rig.dev().getDefectBitmap(bitmap.data(), &len), 0);
}
