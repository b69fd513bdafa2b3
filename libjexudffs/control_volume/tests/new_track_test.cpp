// Moving on to the next disc: the refusals of the controls, and a volume on
// a cartridge of small discs that goes on writing disc after disc and reads
// every disc's files back after a new mount.
#include <string>
#include <vector>

#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/new_track.h"
#include "kvxudfsr/volume_ops.h"
#include "volctl_rig.h"

namespace volctl_test {
namespace {

using NewTrack = VolctlRig;

constexpr uint32_t kShortOfRoom = 0x40001;

uint32_t remaining_sectors(kvxudfsr_mount* mp, vfs_context* ctx) {
  uint32_t remaining = 0;
  EXPECT_EQ(kvxudfsr_read_track_information(mp, 1, nullptr, &remaining, nullptr, ctx, 0), 0);
  return remaining;
}

TEST_F(NewTrack, CreateIsRefusedBeforeAnythingChanges) {
  mount_volume();
  kvxudfsr_mount* m = mp();
  EXPECT_EQ(kvxudfsr_kvxfsctrl_create_new_track(m, root_node(), nullptr, &ctx, pid()), EINVAL);  // none registered
  m->privileged_pid = pid() + 1;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_create_new_track(m, root_node(), nullptr, &ctx, pid()), EPERM);
  m->privileged_pid = pid();
  const uint32_t slot = m->last_written_slot;
  m->last_written_slot = m->num_slots - 1;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_create_new_track(m, root_node(), nullptr, &ctx, pid()), EINVAL);
  EXPECT_NE(log_text().find("LastWrittenSlot is Over slot:[" + std::to_string(m->num_slots - 1) + "]"),
            std::string::npos);
  m->last_written_slot = slot;
  EXPECT_EQ(m->current_slot, slot);
  EXPECT_EQ(kvxudfsr_mntinfo_is_readonly(m), 0);
}

TEST_F(NewTrack, CommitIsTheProcesssOwnWhilePrivilegedModeIsOn) {
  mount_volume();
  mp()->privileged_mode = 1;
  mp()->privileged_pid = pid() + 1;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_commit_new_track(mp(), root_node(), nullptr, &ctx, pid()), EINVAL);
  mp()->privileged_mode = 0;
  mp()->privileged_pid = 0;
  EXPECT_EQ(mp()->last_written_slot, 0u);
}

TEST_F(NewTrack, ThePrivilegedProcessMovesTheVolumeToTheNextDisc) {
  mount_volume();
  ASSERT_EQ(make("/first", true), 0);
  ASSERT_EQ(sync(), 0);
  mp()->privileged_pid = pid();
  mp()->privileged_mode = 1;
  ASSERT_EQ(kvxudfsr_kvxfsctrl_create_new_track(mp(), root_node(), nullptr, &ctx, pid()), 0)
      << log_text().substr(log_text().size() - 6000);
  EXPECT_EQ(mp()->last_written_slot, 1u);
  EXPECT_EQ(mp()->track_change_state, KVXUDFSR_TRACK_CHANGE_WRITTEN);
  EXPECT_EQ(kvxudfsr_mntinfo_is_readonly(mp()), 0);
  ASSERT_EQ(make("/second", true), 0);
  mp()->privileged_mode = 0;
  ASSERT_EQ(sync(), 0);
  remount();
  EXPECT_EQ(mp()->last_written_slot, 1u);
  EXPECT_TRUE(exists("/first"));
  EXPECT_TRUE(exists("/second"));
}

// Leaving a full disc logs its defect-list summary: the medium's serial,
// the slot, its kind and the counts the drive keeps, in the form of the
// medium's family.
TEST_F(NewTrack, LeavingADiscLogsItsDefectSummary) {
  struct Case {
    const char* name;
    uint8_t medium;
    std::vector<uint32_t> defects;  // far from anything written
    const char* tail;               // after the serial and the slot
  };
  // Two-sided media keep a list per side, read one after the other; side B
  // holds the upper half of the sectors.
  const Case cases[] = {
      {"WriteOnce", 0xE1, {}, "Type=BD_SL-R, RAD/CRD=0, NRD=0"},
      {"Rewritable", 0xE2, {0x300000}, "Type=BD_SL-RE, RAD=1, NRD=0, SPR=0, PBA=0"},
      {"TwoSided", 0xF1, {0x100000, 0x300000, 0x380000},
       "Type=AD_TL-R, Side-A: Def/Rep=1, Ext=0 / Side-B: Def/Rep=2, Ext=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cartridge cart;
    cart.medium_type = c.medium;
    mount_volume(cart);
    for (const uint32_t lsn : c.defects) drive().add_defect(0, lsn);
    ASSERT_EQ(make("/first", true), 0);
    ASSERT_EQ(sync(), 0);
    std::string serial;
    if (const auto value = drive().attribute(0x0401)) serial.assign(value->begin(), value->end());
    while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\0')) serial.pop_back();
    ASSERT_FALSE(serial.empty());
    mp()->privileged_pid = pid();
    mp()->privileged_mode = 1;
    ASSERT_EQ(kvxudfsr_kvxfsctrl_create_new_track(mp(), root_node(), nullptr, &ctx, pid()), 0)
        << log_text().substr(log_text().size() - 6000);
    mp()->privileged_mode = 0;
    const std::string line = "DFL Summary: MediumSN=" + serial + ", SlotNo=0, " + c.tail;
    const std::string log = log_text();
    const size_t at = log.find("DFL Summary:");
    EXPECT_NE(log.find(line), std::string::npos)
        << "wanted: " << line << "\ngot: " << (at == std::string::npos ? "none" : log.substr(at, 160));
    // Logged before the next disc is prepared, once.
    EXPECT_LT(at, log.find("Disc Change for CREATE_NEW_TRACK"));
    EXPECT_EQ(log.find("DFL Summary:", at + 1), std::string::npos);
    EXPECT_EQ(mp()->last_written_slot, 1u);
    user_agent->stop();
    user_agent.reset();
    stop();
  }
}

// A cartridge whose discs hold only a little more than they keep free:
// each disc fills after a few flushes. A small disc keeps a share of itself
// (see kvxudfsr_disc_full_margin), so its size is found by a few rounds.
class AcrossDiscs : public NewTrack {
 protected:
  Cartridge small_discs() {
    Cartridge c;
    mount_volume(c);
    uint32_t room = 0, track = 0;
    EXPECT_EQ(kvxudfsr_read_track_information(mp(), 1, nullptr, &room, &track, &ctx, 0), 0);
    user_agent->stop();
    user_agent.reset();
    stop();
    const uint32_t spare = 160;
    const uint32_t used = c.capacity - room, beside_track = c.capacity - track;
    for (int round = 0; round < 20; ++round)
      c.capacity = used + kvxudfsr_disc_full_margin(c.medium_type, c.capacity - beside_track, kShortOfRoom) + spare;
    return c;
  }

  uint32_t needed() {
    return kvxudfsr_disc_full_margin(mp()->medium_type, drive().tracks(drive().loaded_slot()).at(0).size,
                                     kShortOfRoom);
  }
};

TEST_F(AcrossDiscs, WritingGoesOnToTheNextDiscAndARemountShowsEveryDiscsFiles) {
  const Cartridge c = small_discs();
  mount_volume(c);
  ASSERT_GE(remaining_sectors(mp(), &ctx), needed());
  std::vector<std::string> files;
  for (int round = 0; round < 12 && mp()->last_written_slot < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dir = "/r" + std::to_string(round);
    ASSERT_EQ(make(dir, true), 0);
    for (int i = 0; i < 4; ++i) {
      const std::string f = dir + "/f" + std::to_string(i);
      ASSERT_EQ(make(f), 0);
      files.push_back(f);
    }
    ASSERT_EQ(sync(), 0) << log_text().substr(log_text().size() - 6000);
    ASSERT_EQ(kvxudfsr_mntinfo_is_readonly(mp()), 0) << log_text().substr(log_text().size() - 6000);
  }
  EXPECT_GE(mp()->last_written_slot, 2u);
  EXPECT_NE(log_text().find("Disc Change for"), std::string::npos);
  const uint32_t last = mp()->last_written_slot;

  remount();
  EXPECT_EQ(mp()->last_written_slot, last);
  for (const std::string& f : files) EXPECT_TRUE(exists(f)) << f;
  // And the volume goes on taking files there.
  ASSERT_EQ(make("/after_remount", true), 0);
  ASSERT_EQ(sync(), 0);
  remount();
  EXPECT_TRUE(exists("/after_remount"));
  EXPECT_TRUE(exists(files.front()));
}

}  // namespace
}  // namespace volctl_test
