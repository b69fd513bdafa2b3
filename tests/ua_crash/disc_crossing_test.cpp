// Writing goes on to the next disc of the cartridge on both kinds of media:
// a file whose data lie on two discs, and the files after it, read back
// whole after a remount; a next disc that cannot take the volume ends
// writing.
#include <fcntl.h>
#include <sys/ioctl.h>

#include "crash_mount.h"
#include "kvxfs_ctl.h"

namespace ua_crash {
namespace {

using jex::testing::Fd;

struct Medium {
  const char* name;
  uint8_t type;
  uint32_t capacity;  // sectors per disc
};

// Small discs: a file that fills one up to the room it keeps free makes the
// flush after it find the disc short and move writing on.
const Medium kMedia[] = {
    {"WriteOnce", 0xE1, 0x6000},
    {"Rewritable", 0xE2, 0x8000},
};

class DiscCrossing : public CrashMount, public ::testing::WithParamInterface<Medium> {
 protected:
  void start_small_discs() {
    jex::sim::DriveSpec spec;
    spec.medium_type = GetParam().type;
    spec.capacity = GetParam().capacity;
    start_drive(spec);
  }

  // Appends `data` to a closed file and waits until the agent logged the
  // close of the file at its new size.
  void append_closed(const std::string& name, const std::string& data, size_t new_size) {
    const size_t before = close_records(new_size);
    Fd fd(open(at(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << name << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size())) << std::strerror(errno);
    ASSERT_EQ(fd.close_now(), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return close_records(new_size) > before; }, seconds(60)))
        << name << ": the agent never logged the close";
  }
};

// The flush after the first file moves writing to the next disc; the part
// appended to that file then lies there, and so does the file after it. A
// remount reads the grown file extent by extent across the two discs, and
// the later file whole: the metadata written after the crossing (the last
// file's size among it) is on the new disc.
TEST_P(DiscCrossing, AFileGrownOnTheNextDiscAndTheFilesAfterItReadBack) {
  start_small_discs();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string head = filling_data(41);
  const std::string tail = pattern((5u << 20) + 3, 42);
  const std::string next = pattern((3u << 20) + 1, 43);
  ASSERT_NO_FATAL_FAILURE(write_closed("grown", head));
  ASSERT_NO_FATAL_FAILURE(wait_for_next_disc());
  ASSERT_NE(drive_->disc_state(1), "blank") << "writing never went on to the next disc";
  ASSERT_NO_FATAL_FAILURE(append_closed("grown", tail, head.size() + tail.size()));
  ASSERT_NO_FATAL_FAILURE(write_closed("next", next));
  ASSERT_NO_FATAL_FAILURE(remount());

  const std::string whole = head + tail;
  const std::string grown = read_file(at("grown"));
  EXPECT_EQ(grown.size(), whole.size());
  EXPECT_TRUE(grown == whole) << "grown differs from what was written";
  const std::string back = read_file(at("next"));
  EXPECT_EQ(back.size(), next.size());
  EXPECT_TRUE(back == next) << "next differs from what was written";
  // Reads that start before the old end of the file and end past it.
  for (size_t from : {head.size() - 4096, head.size() - 1}) {
    Fd fd(open(at("grown").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    std::string buf(256u << 10, '\0');
    ASSERT_EQ(pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(from)), static_cast<ssize_t>(buf.size()));
    EXPECT_TRUE(buf == whole.substr(from, buf.size())) << "from " << from;
  }
}

// On rewritable media the volume writes its metadata at its own writable
// address. A write the drive refuses moves that address on past what the
// attempt used, and the flush tries again there: in the flush that starts
// the next disc, whose first unit (block 4352) refuses every write here,
// and in a later flush on that disc, which meets one refused write.
class RewritableFlush : public CrashMount {};

TEST_F(RewritableFlush, RefusedMetadataWritesAreTriedAgainFurtherOn) {
  jex::sim::DriveSpec spec;
  spec.medium_type = 0xE2;
  spec.capacity = 0x8000;  // see kMedia
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  constexpr const char* kRetried = "failed to metadata extent with status ";
  const std::string first = filling_data(51);
  drive_->inject_write_error(4352, 32, -1);
  ASSERT_NO_FATAL_FAILURE(write_closed("first", first));
  ASSERT_NO_FATAL_FAILURE(wait_for_next_disc());
  drive_->clear_faults();
  ASSERT_NE(drive_->disc_state(1), "blank") << "writing never went on to the next disc";
  const size_t retried_on_new_disc = count(log(), kRetried);
  EXPECT_GE(retried_on_new_disc, 1u) << "the new disc's first unit was never written";

  drive_->inject_write_error(4352, 0x20000, 1);
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(fsync_file("first"));
  EXPECT_GT(count(log(), kRetried), retried_on_new_disc) << "the flush met no refused write";
  drive_->clear_faults();

  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("first")) == first);
  EXPECT_TRUE(fs::is_directory(at("d")));
  // Still writable, on the new disc.
  const std::string after = pattern(100000, 52);
  ASSERT_NO_FATAL_FAILURE(write_closed("after", after));
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("after")) == after);
  EXPECT_TRUE(read_file(at("first")) == first);
}

// When the flush that starts a rewritable disc fails as a whole, the disc is
// formatted once more and the flush runs a last time. Here the new disc's
// recognition sequence at block 0 (not written again on the first disc
// after the mount) refuses every try of the first run.
TEST_F(RewritableFlush, ANewDiscWhoseFirstFlushFailsIsFormattedAgainAndWritten) {
  jex::sim::DriveSpec spec;
  spec.medium_type = 0xE2;
  // As in kMedia, with room on the new disc for the units the first run
  // used up, so that a small file after the crossing stays there.
  spec.capacity = 0x8000 + 0x400;
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const uint64_t formats = drive_->command_count(0x04);
  const std::string first = filling_data(53);
  // As many refusals as the flush tries a step (the retry tunable, 9, + 1).
  drive_->inject_write_error(0, 1, 10);
  ASSERT_NO_FATAL_FAILURE(write_closed("first", first));
  ASSERT_NO_FATAL_FAILURE(wait_for_next_disc());
  drive_->clear_faults();
  ASSERT_NE(drive_->disc_state(1), "blank") << "writing never went on to the next disc";
  const std::string l = log();
  EXPECT_NE(l.find("failed VRS flush. do auto format retry"), std::string::npos) << "the first run did not fail";
  EXPECT_EQ(l.find("re_for_newtrack Failed"), std::string::npos) << "the last run failed";
  EXPECT_EQ(drive_->command_count(0x04), formats + 2) << "the new disc was not formatted twice";

  const std::string after = pattern(100000, 54);
  ASSERT_NO_FATAL_FAILURE(write_closed("after", after));
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("first")) == first);
  EXPECT_TRUE(read_file(at("after")) == after);
  std::string opts;
  ASSERT_TRUE(mounted_at(mnt_, &opts));
  EXPECT_EQ(("," + opts + ",").find(",ro,"), std::string::npos) << opts;
}

// A next disc that cannot take the volume is refused before anything is
// written to it: a write-once disc that already carries two tracks, a
// rewritable disc that already carries a volume. Writing ends there: the
// volume becomes read-only for the drive's condition, and its information
// holds the medium the drive reports and no valid volume. What was closed
// on the full disc before stays, and the next mount is read-only.
TEST_P(DiscCrossing, ANextDiscThatIsAlreadyTakenIsRefusedAndTheVolumeIsReadOnly) {
  const Medium m = GetParam();
  const bool write_once = m.type == 0xE1;
  // Small discs: the mount stays on the first one, and a file that fills it
  // moves it on.
  const uint32_t kCapacity = m.capacity;
  // Slot 1 as a disc written elsewhere. Write-once: two recorded ranges,
  // so two tracks. Rewritable: data at its start, at its first anchor and
  // at its end, where the drive's format check looks.
  const fs::path image = root_.path() / "taken.img";
  {
    Fd fd(open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    const std::string unit(64u << 10, '\x5A');
    const std::vector<uint32_t> sectors =
        write_once ? std::vector<uint32_t>{0, 4352} : std::vector<uint32_t>{0, 256, kCapacity - 33};
    for (uint32_t sector : sectors)
      ASSERT_EQ(pwrite(fd.get(), unit.data(), unit.size(), off_t{sector} * 2048), static_cast<ssize_t>(unit.size()));
    ASSERT_EQ(ftruncate(fd.get(), off_t{kCapacity} * 2048), 0);
  }
  jex::sim::DriveSpec spec;
  spec.medium_type = m.type;
  spec.capacity = kCapacity;
  spec.images[1] = image;
  start_drive(spec);
  if (write_once) {
    ASSERT_EQ(drive_->tracks(1).size(), 2u);
  }
  const std::vector<uint8_t> taken = drive_->read_image(1, 0, 32);
  ASSERT_NO_FATAL_FAILURE(mount_volume());

  const std::string kept = pattern(100000, 61);
  ASSERT_NO_FATAL_FAILURE(write_closed("kept", kept));
  // A flush after it finds the disc short of room and moves on. The full
  // disc keeps room for the metadata: this file, closed before the next
  // disc was refused, stays there.
  const std::string big = filling_data(62);
  ASSERT_NO_FATAL_FAILURE(write_closed("big", big));
  ASSERT_TRUE(log_has("WRITE NEXT TRACK failed. set readonly. status = 22", seconds(60))) << log();
  const std::string l = log();
  EXPECT_NE(l.find("Disc Change for WRITE_NEXT_TRACK Slot(0)=>(1)"), std::string::npos);
  EXPECT_NE(l.find("part2 formatted."), std::string::npos);
  EXPECT_EQ(l.find("Auto format failed"), std::string::npos);
  EXPECT_TRUE(drive_->read_image(1, 0, 32) == taken) << "the refused disc was written";
  {
    Fd ctl(open(at("$$").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ctl.ok()) << std::strerror(errno);
    KVXFS_MOUNT_INFORMATION info{};
    ASSERT_EQ(ioctl(ctl.get(), KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info), 0) << std::strerror(errno);
    EXPECT_TRUE(info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS) << info.WriteProtectReasonFlags;
    EXPECT_EQ(info.MediumType, m.type);
    EXPECT_EQ(info.VolumeStatus, 0) << "the volume status still names a valid volume";
  }
  EXPECT_NE(mkdir(at("later").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);
  // Every change is on the full disc: a full fsync answers 0, and neither it
  // nor the unmount reports changes that cannot be written.
  ASSERT_NO_FATAL_FAILURE(fsync_file("kept"));

  // The next mount stays on the full disc, read-only.
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_EQ(log().find("changed nodes cannot be written"), std::string::npos);
  EXPECT_EQ(log().find("Unmounting the volume failed"), std::string::npos);
  std::string opts;
  ASSERT_TRUE(mounted_at(mnt_, &opts));
  EXPECT_NE(("," + opts + ",").find(",ro,"), std::string::npos) << opts;
  EXPECT_TRUE(read_file(at("kept")) == kept);
  const std::string back = read_file(at("big"));
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big) << "big differs from what was written";
  EXPECT_TRUE(drive_->read_image(1, 0, 32) == taken) << "the refused disc was written";
}

// The next disc is a write-once disc holding another volume recorded in
// more tracks than this system's two. It is refused like a disc of this
// system: no format reaches the drive, nothing recorded on it changes, and
// the other volume mounts from it with every file afterwards.
TEST_F(CrashMount, ANextDiscHoldingAVolumeInSeveralTracksIsNotFormatted) {
  // Small discs: each volume stays on its first disc until a file that
  // fills it moves it on.
  constexpr uint32_t kCapacity = 0x6000;
  constexpr int kFiles = 6;
  jex::sim::DriveSpec spec;
  spec.medium_type = 0xE1;
  spec.capacity = kCapacity;
  // The other volume, made on a drive of its own; a unit of data in its
  // free space is a third recorded range, so a third track.
  const fs::path other = root_.path() / "other.img";
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  for (int i = 0; i < kFiles; ++i) ASSERT_NO_FATAL_FAILURE(write_closed("o" + std::to_string(i), pattern(70000 + i, i)));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  ASSERT_EQ(drive_->disc_state(1), "blank") << "the other volume went on to a second disc";
  // The volume's format record lives in the cartridge memory.
  const auto format_record = drive_->attribute(0x1500);
  ASSERT_TRUE(format_record.has_value());
  drive_->export_slot(0, other);
  cleanup();
  fs::remove_all(root_.path() / "var/log");
  fs::remove_all(root_.path() / "opt/qorv/jexudf/FsCacheFile");
  // A unit in the free space of an image, recorded or taken away again.
  const auto free_unit = [](const fs::path& img, bool recorded) {
    Fd fd(open(img.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    const off_t at = off_t{kCapacity / 2} * 2048;
    const std::string unit(64u << 10, '\x5A');
    if (recorded)
      ASSERT_EQ(pwrite(fd.get(), unit.data(), unit.size(), at), static_cast<ssize_t>(unit.size()));
    else
      ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, off_t(unit.size())), 0)
          << std::strerror(errno);
  };
  ASSERT_NO_FATAL_FAILURE(free_unit(other, true));

  spec.images[1] = other;
  start_drive(spec);
  const auto tracks = drive_->tracks(1);
  ASSERT_GT(tracks.size(), 2u);
  std::vector<std::vector<uint8_t>> recorded;
  for (const auto& t : tracks) recorded.push_back(drive_->read_image(1, t.start, t.nwa - t.start));
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string kept = pattern(100000, 71);
  ASSERT_NO_FATAL_FAILURE(write_closed("kept", kept));
  const uint64_t formats = drive_->command_count(0x04);
  const std::string big = filling_data(72);
  ASSERT_NO_FATAL_FAILURE(write_closed("big", big));
  ASSERT_TRUE(log_has("WRITE NEXT TRACK failed. set readonly. status = 22", seconds(60))) << log();
  const std::string l = log();
  EXPECT_NE(l.find("Disc Change for WRITE_NEXT_TRACK Slot(0)=>(1)"), std::string::npos);
  EXPECT_NE(l.find("holds recorded data"), std::string::npos);
  EXPECT_EQ(drive_->command_count(0x04), formats) << "a format reached the drive";
  const auto after = drive_->tracks(1);
  ASSERT_EQ(after.size(), tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_EQ(after[i].nwa, tracks[i].nwa) << "track " << i + 1 << " was written";
    EXPECT_TRUE(drive_->read_image(1, tracks[i].start, tracks[i].nwa - tracks[i].start) == recorded[i])
        << "track " << i + 1 << " changed";
  }
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("kept")) == kept);
  EXPECT_TRUE(read_file(at("big")) == big) << "big differs from what was written";
  ASSERT_NO_FATAL_FAILURE(unmount_volume());

  // The other volume, alone in a drive, with every file (the unit that made
  // the third track taken away again: this system reads its own volumes in
  // two).
  const fs::path back = root_.path() / "other-after.img";
  drive_->export_slot(1, back);
  ASSERT_NO_FATAL_FAILURE(free_unit(back, false));
  cleanup();
  fs::remove_all(root_.path() / "opt/qorv/jexudf/FsCacheFile");
  jex::sim::DriveSpec alone;
  alone.medium_type = 0xE1;
  alone.capacity = kCapacity;
  alone.images[0] = back;
  start_drive(alone);
  drive_->set_attribute(0x1500, *format_record);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(read_file(at("o" + std::to_string(i))) == pattern(70000 + i, i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Media, DiscCrossing, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<Medium>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ua_crash
