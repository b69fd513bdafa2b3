// mount.jexudf over volumes that were damaged or copied in: a small volume is
// written through a real mount, then one of its structures is changed on
// the disc (or in the metadata cache file) and mounted again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "jex/testing/udf_tag.h"
#include "real_mount.h"

namespace {

namespace fs = std::filesystem;

using Sector = std::vector<std::uint8_t>;
using jex::testing::ProgramRun;
using jex::testing::mounted_at;

std::uint32_t le16(const Sector& s, size_t at) { return s[at] | s[at + 1] << 8; }
std::uint32_t le32(const Sector& s, size_t at) {
  return s[at] | s[at + 1] << 8 | s[at + 2] << 16 | std::uint32_t{s[at + 3]} << 24;
}
std::uint64_t le64(const Sector& s, size_t at) { return le32(s, at) | std::uint64_t{le32(s, at + 4)} << 32; }
void put32(Sector& s, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Sector& s, size_t at, std::uint64_t v) {
  put32(s, at, static_cast<std::uint32_t>(v));
  put32(s, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Seals the descriptor at `at` again: CRC over its recorded length, checksum.
void reseal(Sector& s, size_t at = 0) { jex::testing::seal_udf_tag(s.data(), s.size(), at); }

// Where the blocks of the metadata partition lie: the volume's own layout
// read from slot 0 (anchor, descriptor sequence, the metadata file's entry
// and its short allocation descriptors).
struct MetadataMap {
  std::uint32_t partition_start = 0;
  std::uint32_t fsd = 0;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> files;  // main, mirror: (first block, blocks)

  // The disc sectors of metadata block `b` (one per copy).
  std::vector<std::uint32_t> sectors(std::uint32_t b) const {
    std::vector<std::uint32_t> out;
    for (const auto& f : files) {
      std::uint32_t at = 0;
      for (const auto& [pos, n] : f) {
        if (b < at + n) {
          out.push_back(partition_start + pos + (b - at));
          break;
        }
        at += n;
      }
    }
    return out;
  }
};

// A directory entry as found: its folder's data block and offset in it.
struct Fid {
  std::string name;
  std::uint32_t icb = 0;  // metadata block of its entry
  std::uint8_t characteristics = 0;
  std::uint32_t block = 0;  // metadata block holding the FID
  std::uint32_t offset = 0;
};

class Disc {
 public:
  explicit Disc(jex::sim::VirtualDrive& d) : d_(d) { read_map(); }

  Sector sector(std::uint32_t lba) const { return d_.read_image(0, lba, 1); }
  Sector block(std::uint32_t b) const { return sector(map_.sectors(b).at(0)); }
  // Changes metadata block `b` in every copy of the metadata file.
  void edit_block(std::uint32_t b, const std::function<void(Sector&)>& edit) const {
    for (std::uint32_t lba : map_.sectors(b)) {
      Sector s = sector(lba);
      edit(s);
      d_.write_image(0, lba, s);
    }
  }

  std::uint32_t root() const { return le32(block(map_.fsd), 404); }
  const MetadataMap& map() const { return map_; }

  // The same on a copy of the block that holds the FID: the FID is sealed
  // again, and so is the folder's entry when the FID lies inside it.
  static void repoint(Sector& s, const Fid& f, std::uint32_t efe) {
    put32(s, f.offset + 24, efe);
    reseal(s, f.offset);
    if (f.offset != 0 && le16(s, 0) == 266) reseal(s, 0);
  }

  // The entries of the folder whose entry is at metadata block `efe` (its
  // data inside the entry, or in short extents).
  std::vector<Fid> entries(std::uint32_t efe) const {
    const Sector e = block(efe);
    const std::uint64_t len = le64(e, 56);
    const std::uint32_t l_ea = le32(e, 208), l_ad = le32(e, 212);
    // (metadata block, first byte, bytes) of the folder's data
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> pieces;
    if ((le16(e, 34) & 7) == 3) {
      pieces.emplace_back(efe, 216 + l_ea, l_ad);
    } else {
      for (std::uint32_t a = 0; a + 8 <= l_ad; a += 8) {
        const std::uint32_t bytes = le32(e, 216 + l_ea + a) & 0x3FFFFFFF;
        const std::uint32_t first = le32(e, 216 + l_ea + a + 4);
        for (std::uint32_t off = 0; off < bytes; off += 2048)
          pieces.emplace_back(first + off / 2048, 0, std::min<std::uint32_t>(2048, bytes - off));
      }
    }
    // The folder's data as one run of bytes, so that an entry split over two
    // blocks reads whole; each entry keeps the block and offset it starts at.
    Sector data;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> where;  // per byte: block, offset
    for (const auto& [b, start, bytes] : pieces) {
      const Sector s = block(b);
      for (std::uint32_t i = start; i < start + bytes && i < s.size() && data.size() < len; ++i) {
        data.push_back(s[i]);
        where.emplace_back(b, i);
      }
    }
    std::vector<Fid> out;
    for (std::size_t in = 0; in + 38 <= data.size();) {
      const std::uint32_t l_fi = data[in + 19], l_iu = le16(data, in + 36);
      if (in + 38 + l_iu + l_fi > data.size()) break;
      Fid f;
      f.characteristics = data[in + 18];
      f.icb = le32(data, in + 24);
      f.block = where[in].first;
      f.offset = where[in].second;
      if (l_fi > 1) f.name.assign(reinterpret_cast<const char*>(&data[in + 38 + l_iu + 1]), l_fi - 1);
      out.push_back(f);
      in += (38 + l_iu + l_fi + 3) & ~3u;
    }
    return out;
  }
  Fid entry(std::uint32_t folder, const std::string& name) const {
    for (const Fid& f : entries(folder))
      if (f.name == name) return f;
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  // Points the FID of `f` at another entry, sealed again.
  void repoint(const Fid& f, std::uint32_t efe) const {
    edit_block(f.block, [&](Sector& s) { repoint(s, f, efe); });
  }

 private:
  void read_map() {
    const Sector anchor = sector(256);
    ASSERT_EQ(le16(anchor, 0), 2u);
    const std::uint32_t main = le32(anchor, 20);
    std::uint32_t file_loc = 0, mirror_loc = 0;
    for (std::uint32_t i = 0; i < 32; ++i) {
      const Sector s = sector(main + i);
      const std::uint32_t tag = le16(s, 0);
      if (tag == 5) map_.partition_start = le32(s, 188);
      if (tag == 6) {
        map_.fsd = le32(s, 252);
        const std::uint32_t maps = le32(s, 268);
        for (std::uint32_t p = 440, k = 0; k < maps && p + 2 <= 2048; ++k) {
          if (s[p] == 2) {
            file_loc = le32(s, p + 40);
            mirror_loc = le32(s, p + 44);
          }
          p += s[p + 1] ? s[p + 1] : 2048;
        }
      }
      if (tag == 8) break;
    }
    for (std::uint32_t loc : {file_loc, mirror_loc}) {
      const Sector e = sector(map_.partition_start + loc);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> f;
      const std::uint32_t l_ea = le32(e, 208), l_ad = le32(e, 212);
      for (std::uint32_t a = 0; a + 8 <= l_ad; a += 8) {
        const std::uint32_t len = le32(e, 216 + l_ea + a);
        if ((len >> 30) == 3 || (len & 0x3FFFFFFF) == 0) break;
        f.emplace_back(le32(e, 216 + l_ea + a + 4), ((len & 0x3FFFFFFF) + 2047) / 2048);
      }
      map_.files.push_back(f);
    }
  }

  jex::sim::VirtualDrive& d_;
  MetadataMap map_;
};

class DamagedVolume : public jex::testing::RealMountTest {
 protected:
  // A volume of `files` small files beside one folder "sub" holding "inner".
  void make_volume(int files, const jex::sim::DriveSpec& spec = {}) {
    start_drive(spec);
    mount_volume();
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(at("sub/inner").c_str(), 0755), 0) << std::strerror(errno);
    for (int i = 0; i < files; ++i)
      ASSERT_TRUE(jex::testing::write_file(at("f" + std::to_string(i)), jex::testing::pattern(1000 + i, i)));
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
  }

  fs::path cache_folder() const { return root_.path() / "opt/qorv/jexudf/FsCacheFile"; }
  // The metadata cache files the agent keeps (it holds the volume's metadata
  // image from 1 MiB on).
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(cache_folder())) return out;
    for (const auto& e : fs::recursive_directory_iterator(cache_folder()))
      if (e.is_regular_file() && e.file_size() > (1u << 20)) out.push_back(e.path());
    return out;
  }
  // The disc is read again at the next mount.
  void forget_cache() const {
    for (const fs::path& f : cache_files()) fs::remove(f);
  }

  // A mount that must come up; true when the volume refuses changes (a
  // volume read-only by its own verdict keeps the mount options).
  bool mount_read_only() {
    mount_volume();
    if (!mounted_at(mnt_)) ADD_FAILURE() << log();
    if (::mkdir(at("probe").c_str(), 0755) == 0) return false;
    EXPECT_EQ(errno, EROFS);
    return true;
  }

  // What a damaged start replaced: the recognition sequence and the first
  // anchor as they were.
  struct DamagedStart {
    Sector start, anchor;
  };
  // A volume of `files` files on a disc of `medium` whose start is damaged
  // (recognition sequence zeroed, one byte of the first anchor changed); the
  // anchor at its end and both descriptor sequences are intact. The
  // write-once one is recorded in more tracks than this system's two, as a
  // disc written elsewhere can be. The drive is started again over it, with
  // an empty command log.
  void damage_start(std::uint8_t medium, int files, DamagedStart& kept) {
    jex::sim::DriveSpec spec;
    spec.medium_type = medium;
    ASSERT_NO_FATAL_FAILURE(make_volume(files, spec));
    kept.start = drive_->read_image(0, 16, 3);
    kept.anchor = drive_->read_image(0, 256, 1);
    ASSERT_EQ(le16(kept.anchor, 0), 2u);
    const auto format_record = drive_->attribute(0x1500);
    ASSERT_TRUE(format_record.has_value());
    const fs::path image = root_.path() / "damaged.img";
    drive_->export_slot(0, image);
    const auto tracks = drive_->tracks(0);
    const std::uint32_t last = tracks.empty() ? 0 : tracks.back().start;
    drive_.reset();
    forget_cache();
    {
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      const auto put = [&](std::uint32_t lba, const Sector& s) {
        f.seekp(static_cast<std::streamoff>(lba) * 2048);
        f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
      };
      put(16, Sector(3 * 2048, 0));
      Sector changed = kept.anchor;
      changed[12] ^= 0x01;  // its own location
      put(256, changed);
      // A unit in the free space: a third recorded range.
      if (medium == 0xE1) put(last / 2, Sector(32 * 2048, 0x5A));
    }
    spec.images[0] = image;
    start_drive(spec);
    drive_->set_attribute(0x1500, *format_record);
    if (medium == 0xE1) {
      ASSERT_GT(drive_->tracks(0).size(), 2u);
    }
    drive_->clear_command_log();
  }

  // The first FORMAT UNIT or write that reached the drive since its command
  // log was last cleared; empty when none did.
  std::string format_or_write_sent() const {
    for (const auto& cdb : drive_->command_log()) {
      if (cdb[0] == 0x04) return "FORMAT UNIT";
      if (cdb[0] == 0x2A || cdb[0] == 0xAA)
        return "a write at " + std::to_string(std::uint32_t{cdb[2]} << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5]);
    }
    return "";
  }

  std::set<std::string> listing(const std::string& dir = "") const {
    std::set<std::string> seen;
    for (const auto& e : fs::directory_iterator(dir.empty() ? mnt_ : at(dir))) seen.insert(e.path().filename());
    return seen;
  }
};

// A write-once disc holding a volume whose last track was never reserved
// (one track, as a copied-in image is): the mount reads it read-only and the
// automatic format leaves it alone.
TEST_F(DamagedVolume, VolumeOnAnUnreservedDiscIsMountedReadOnlyNotFormatted) {
  constexpr int kFiles = 47;
  ASSERT_NO_FATAL_FAILURE(make_volume(kFiles));
  const fs::path image = root_.path() / "copied.img";
  drive_->export_slot(0, image);
  // Only the first track's data: the disc as it was before the last track
  // was reserved.
  const std::uint32_t nwa = drive_->tracks(0).at(0).nwa;
  fs::resize_file(image, std::uint64_t{nwa} * 2048);
  drive_.reset();
  forget_cache();

  jex::sim::DriveSpec spec;
  spec.images[0] = image;
  start_drive(spec);
  ASSERT_EQ(drive_->tracks(0).size(), 1u);
  EXPECT_TRUE(mount_read_only()) << log();
  const std::set<std::string> seen = listing();
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(seen.count("f" + std::to_string(i))) << i;
  std::string got;
  EXPECT_EQ(got = jex::testing::read_file(at("f46")), jex::testing::pattern(1046, 46));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  for (const auto& cdb : drive_->command_log()) {
    EXPECT_NE(cdb[0], 0x2A) << "a write";
    EXPECT_NE(cdb[0], 0x04) << "a format";
  }
  EXPECT_NE(log().find("holds a volume"), std::string::npos);
}

// A disc whose start is damaged (recognition sequence zeroed, one byte of
// the first anchor changed) still holds its volume: the anchor at its end
// and both descriptor sequences. The write-once one is recorded in more
// tracks than this system's two, as a disc written elsewhere can be, so
// neither shows the format the drive's checks look for. The mount formats
// nothing and writes nothing, says why the volume cannot be recorded, and
// once the start is mended every file reads back.
TEST_F(DamagedVolume, DiscWithADamagedStartIsNeitherFormattedNorWritten) {
  constexpr int kFiles = 10;
  for (const std::uint8_t medium : {std::uint8_t{0xE2}, std::uint8_t{0xE1}}) {
    SCOPED_TRACE(static_cast<int>(medium));
    DamagedStart kept;
    ASSERT_NO_FATAL_FAILURE(damage_start(medium, kFiles, kept));

    // The person mounting hears why, not an error number's words.
    const ProgramRun run = run_mount({device(), mnt_});
    if (mounted_at(mnt_)) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(::mkdir(at("probe").c_str(), 0755), 0);
      EXPECT_EQ(errno, EROFS);
      EXPECT_NE(run.err.find("read-only"), std::string::npos) << run.err;
      ASSERT_NO_FATAL_FAILURE(unmount_volume());
    } else {
      EXPECT_NE(run.status, 0);
    }
    EXPECT_NE(run.err.find("the disc holds recorded data but not a volume this system can record; it is never "
                           "formatted automatically"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Bad file descriptor"), std::string::npos) << run.err;
    EXPECT_EQ(format_or_write_sent(), "");
    EXPECT_NE(log().find("holds recorded data"), std::string::npos);

    drive_->write_image(0, 16, kept.start);
    drive_->write_image(0, 256, kept.anchor);
    forget_cache();
    mount_volume();
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(jex::testing::read_file(at("f" + std::to_string(i))), jex::testing::pattern(1000 + i, i)) << i;
    EXPECT_EQ(listing("sub"), std::set<std::string>{"inner"});
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    cleanup();
    fs::remove_all(root_.path() / "var/log");
  }
}

// The damaged disc of the last case is still the administrator's to erase:
// the format program formats it into a fresh empty volume (which another
// reader reads), whether a plain mount, which formatted nothing, told the
// drive's state file about the disc before or the format is the first
// command on it.
TEST_F(DamagedVolume, TheFormatProgramFormatsADiscWithADamagedStart) {
  for (const bool mounted_before : {true, false}) {
    SCOPED_TRACE(mounted_before ? "after a plain mount" : "first command");
    DamagedStart kept;
    ASSERT_NO_FATAL_FAILURE(damage_start(0xE2, 3, kept));
    if (mounted_before) {
      run_mount({device(), mnt_});
      if (mounted_at(mnt_)) {
        ASSERT_NO_FATAL_FAILURE(unmount_volume());
      }
      EXPECT_EQ(format_or_write_sent(), "");
    } else {
      fs::remove_all(root_.path() / "etc");
    }

    // Where the tools start the mount program.
    fs::create_directories(root_.path() / "sbin");
    fs::create_directories(root_.path() / "tmp");
    if (!fs::exists(root_.path() / "sbin/mount.jexudf"))
      fs::create_symlink(JEX_MOUNT_PROGRAM, root_.path() / "sbin/mount.jexudf");
    const ProgramRun mkfs = jex::testing::run_program(
        JEX_MKFS_PATH, {"mkfs.jexudf", "-f", drive_->block_device()}, std::chrono::seconds(600), {"LC_ALL=C"});
    EXPECT_EQ(mkfs.status, 0) << mkfs.out << mkfs.err;
    EXPECT_NE(mkfs.out.find("Medium formatted successfully."), std::string::npos) << mkfs.out;
    EXPECT_EQ(format_or_write_sent(), "FORMAT UNIT");

    mount_volume();
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(::mkdir(at("fresh").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    const fs::path image = root_.path() / "formatted.img";
    drive_->export_slot(0, image);
    const ProgramRun info = jex::testing::run_program("/usr/bin/udfinfo", {"udfinfo", image.string()});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("numdirs=2"), std::string::npos) << info.out;
    cleanup();
    fs::remove_all(root_.path() / "var/log");
  }
}

// An image copied out of a formatted disc comes back as the same disc: its
// tracks, its appending point, and a volume that mounts writable.
TEST_F(DamagedVolume, CopiedImageLoadsAsTheDiscItWas) {
  ASSERT_NO_FATAL_FAILURE(make_volume(3));
  const auto tracks = drive_->tracks(0);
  const fs::path image = root_.path() / "copied.img";
  drive_->export_slot(0, image);
  // The format record lives in the cartridge memory, not on the disc.
  const auto format_record = drive_->attribute(0x1500);
  ASSERT_TRUE(format_record.has_value());
  drive_.reset();
  forget_cache();
  jex::sim::DriveSpec spec;
  spec.images[0] = image;
  start_drive(spec);
  drive_->set_attribute(0x1500, *format_record);
  const auto loaded = drive_->tracks(0);
  ASSERT_EQ(loaded.size(), tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_EQ(loaded[i].start, tracks[i].start) << i;
    EXPECT_EQ(loaded[i].size, tracks[i].size) << i;
    EXPECT_EQ(loaded[i].nwa, tracks[i].nwa) << i;
  }
  struct stat st {};
  ASSERT_EQ(::stat((drive_->state_dir() / "slot00.img").c_str(), &st), 0);
  EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t{64} << 20) << "written out in full";
  EXPECT_FALSE(mount_read_only()) << log();
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
}

// An information length past any extent list, whatever its size, marks the
// volume inconsistent and gives the file size 0; it never cuts the extents.
TEST_F(DamagedVolume, FileLengthBeyondItsExtentsMarksTheVolumeInconsistent) {
  for (const std::uint64_t length : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    SCOPED_TRACE(length);
    ASSERT_NO_FATAL_FAILURE(make_volume(2));
    {
      Disc disc(*drive_);
      const Fid f = disc.entry(disc.root(), "f1");
      disc.edit_block(f.icb, [&](Sector& s) {
        put64(s, 56, length);
        reseal(s);
      });
    }
    forget_cache();
    mount_volume();
    const std::string l = log();
    EXPECT_NE(l.find("f1:Total ADs Size are Different"), std::string::npos) << l;
    EXPECT_NE(l.find("make READ_ONLY"), std::string::npos);
    EXPECT_EQ(l.find("WQD-5539 workaround"), std::string::npos);
    EXPECT_NE(l.find("Mount Status: Some inconsiste"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(at("f1").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(jex::testing::read_file(at("f0")), jex::testing::pattern(1000, 0));
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    cleanup();
    fs::remove_all(root_.path() / "var/log");
  }
}

// A file whose one extent lies outside the partition (the longest extent,
// a block short of 1 GiB, from block 0xFFFFF000, its length saying the
// same) is a damaged entry like one whose extents disagree with its length:
// the volume mounts read-only with the reason, and the other files read.
TEST_F(DamagedVolume, FileExtentOutsideThePartitionMarksTheVolumeReadOnly) {
  ASSERT_NO_FATAL_FAILURE(make_volume(2));
  {
    Disc disc(*drive_);
    const Fid f = disc.entry(disc.root(), "f1");
    disc.edit_block(f.icb, [&](Sector& s) {
      const std::uint32_t form = le16(s, 34) & 7;
      ASSERT_TRUE(form == 0 || form == 1) << form;
      const std::uint32_t ad = 216 + le32(s, 208);
      constexpr std::uint32_t kLength = (1u << 30) - 2048;
      put64(s, 56, kLength);
      put32(s, 212, form == 0 ? 8 : 16);
      put32(s, ad, kLength);
      put32(s, ad + 4, 0xFFFFF000u);
      reseal(s);
    });
  }
  forget_cache();
  const ProgramRun run = run_mount({device(), mnt_});
  ASSERT_TRUE(mounted_at(mnt_)) << run.err;
  EXPECT_NE(run.err.find("is mounted read-only: some inconsistency was found in the volume"), std::string::npos)
      << run.err;
  EXPECT_NE(::mkdir(at("probe").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(log().find("extent is outside the partition"), std::string::npos);
  EXPECT_EQ(jex::testing::read_file(at("f0")), jex::testing::pattern(1000, 0));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
}

// A folder entry naming the folder itself or one above it: the loop is
// refused and the volume mounts read-only, with everything else in place.
TEST_F(DamagedVolume, DirectoryLoopOnTheDiscIsRefused) {
  for (const bool to_root : {false, true}) {
    SCOPED_TRACE(to_root ? "an ancestor" : "itself");
    ASSERT_NO_FATAL_FAILURE(make_volume(2));
    {
      Disc disc(*drive_);
      const Fid sub = disc.entry(disc.root(), "sub");
      disc.repoint(disc.entry(sub.icb, "inner"), to_root ? disc.root() : sub.icb);
    }
    forget_cache();
    EXPECT_TRUE(mount_read_only());
    EXPECT_EQ(listing("sub"), std::set<std::string>{});
    EXPECT_TRUE(listing().count("f1"));
    EXPECT_NE(log().find("Directory loop"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    cleanup();
  }
}

// The metadata cache file is only a copy of the disc. One that cannot be
// read whole or that disagrees with an intact disc (cut short in a folder's
// last block, cut short before the entries of a folder's last children,
// whose failed reads leave no other mark, junk over a file's entry, a folder
// loop) is not a verdict on the volume: the same mount reads the disc,
// comes up writable with every entry, and makes the cache anew, which the
// next mount uses.
TEST_F(DamagedVolume, CacheFileThatDisagreesWithAnIntactDiscIsNotTrusted) {
  constexpr int kMany = 60;  // entries enough for three blocks of the folder
  const auto name = [](int i) { return "folder_with_a_rather_long_name_" + std::to_string(i); };
  enum class Damage { kCutInLastBlock, kCutBeforeEntries, kJunkOverAnEntry, kLoop };
  for (const Damage damage :
       {Damage::kCutInLastBlock, Damage::kCutBeforeEntries, Damage::kJunkOverAnEntry, Damage::kLoop}) {
    SCOPED_TRACE(static_cast<int>(damage));
    ASSERT_NO_FATAL_FAILURE(make_volume(2));
    mount_volume();
    ASSERT_EQ(::mkdir(at("many").c_str(), 0755), 0) << std::strerror(errno);
    for (int i = 0; i < kMany; ++i) ASSERT_EQ(::mkdir(at("many/" + name(i)).c_str(), 0755), 0) << i;
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    const std::vector<fs::path> caches = cache_files();
    ASSERT_EQ(caches.size(), 1u);
    {
      Disc disc(*drive_);
      // The folder's entry list: one short extent of the metadata file.
      const Sector many = disc.block(disc.entry(disc.root(), "many").icb);
      ASSERT_EQ(le16(many, 34) & 7, 0u);
      const std::uint32_t ad = 216 + le32(many, 208);
      const std::uint32_t bytes = le32(many, ad) & 0x3FFFFFFF, first = le32(many, ad + 4);
      ASSERT_GT(bytes, 2048u) << "the folder fits one block";
      const auto at_block = [](std::uint32_t b) { return (std::uint64_t{1} << 20) + std::uint64_t{b} * 2048; };
      std::fstream f(caches[0], std::ios::in | std::ios::out | std::ios::binary);
      if (damage == Damage::kCutInLastBlock) {
        f.close();
        fs::resize_file(caches[0], at_block(first + (bytes - 1) / 2048) + 1024);
      } else if (damage == Damage::kCutBeforeEntries) {
        // The folder's list stays whole; the entries of its last children
        // lie past the file's end.
        std::uint32_t last = 0;
        for (const Fid& e : disc.entries(disc.entry(disc.root(), "many").icb))
          if (e.name.rfind("folder_with_", 0) == 0) last = std::max(last, e.icb);
        ASSERT_GT(last, first + (bytes - 1) / 2048);
        f.close();
        fs::resize_file(caches[0], at_block(last));
      } else if (damage == Damage::kJunkOverAnEntry) {
        const Sector junk(2048, 0xA5);
        f.seekp(static_cast<std::streamoff>(at_block(disc.entry(disc.root(), "f1").icb)));
        f.write(reinterpret_cast<const char*>(junk.data()), 2048);
      } else {
        const Fid sub = disc.entry(disc.root(), "sub");
        const Fid inner = disc.entry(sub.icb, "inner");
        Sector s(2048);
        f.seekg(static_cast<std::streamoff>(at_block(inner.block)));
        f.read(reinterpret_cast<char*>(s.data()), 2048);
        ASSERT_EQ(s, disc.block(inner.block));
        Disc::repoint(s, inner, sub.icb);
        f.seekp(static_cast<std::streamoff>(at_block(inner.block)));
        f.write(reinterpret_cast<const char*>(s.data()), 2048);
      }
    }
    fs::remove_all(root_.path() / "var/log");
    EXPECT_FALSE(mount_read_only()) << log();
    EXPECT_NE(log().find("FS cache data is unusable"), std::string::npos) << log();
    EXPECT_EQ(listing("many").size(), size_t{kMany});
    EXPECT_EQ(listing("sub"), std::set<std::string>{"inner"});
    EXPECT_EQ(jex::testing::read_file(at("f1")), jex::testing::pattern(1001, 1));
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    fs::remove_all(root_.path() / "var/log");
    mount_volume();
    EXPECT_NE(log().find("Mount Use FS cache data"), std::string::npos);
    EXPECT_EQ(log().find("FS cache data is unusable"), std::string::npos) << log();
    EXPECT_EQ(listing("many").size(), size_t{kMany});
    EXPECT_TRUE(listing().count("probe"));
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    cleanup();
    fs::remove_all(root_.path() / "var/log");
    fs::remove_all(cache_folder());
  }
}

// A metadata flush that fails after an earlier one in the same mount made
// the cache file coherent: the cache file may hold what the disc never got,
// so the next mount does not take it; it reads the disc and comes up at the
// first attempt with what the last good flush wrote.
TEST_F(DamagedVolume, FirstMountAfterAFailedFlushReadsTheDisc) {
  start_drive();
  mount_volume();
  ASSERT_EQ(::mkdir(at("kept").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(jex::testing::write_file(at("f"), jex::testing::pattern(3000, 7)));
  ASSERT_TRUE(log_has("Closing the file finished."));
  const auto full_fsync = [&] {
    jex::testing::Fd fd(::open(at("f").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
  };
  ASSERT_EQ(full_fsync(), 0);
  // The volume is opened again by this change, then its flush cannot write.
  ASSERT_EQ(::mkdir(at("lost").c_str(), 0755), 0) << std::strerror(errno);
  drive_->inject_write_error(drive_->nwa(drive_->loaded_slot()), 1u << 20, -1);
  EXPECT_NE(full_fsync(), 0);
  ASSERT_TRUE(log_has("Metadata flush failed. set readonly."));
  drive_->clear_faults();
  ASSERT_NO_FATAL_FAILURE(unmount_volume());

  fs::remove_all(root_.path() / "var/log");
  mount_volume();
  const std::string l = log();
  EXPECT_EQ(l.find("Mount Use FS cache data"), std::string::npos) << l;
  EXPECT_EQ(l.find("FE location over metadata buff range"), std::string::npos) << l;
  EXPECT_TRUE(listing().count("kept"));
  EXPECT_EQ(jex::testing::read_file(at("f")), jex::testing::pattern(3000, 7));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
}

// A clean mount reads the salvage status from the metadata file's entry
// where it lies, on the disc and in the cache file alike.
TEST_F(DamagedVolume, CleanMountReadsTheSalvageStatusFromTheEntry) {
  ASSERT_NO_FATAL_FAILURE(make_volume(1));
  for (const bool from_disc : {true, false}) {
    SCOPED_TRACE(from_disc ? "disc" : "cache file");
    if (from_disc) forget_cache();
    drive_->clear_command_log();
    mount_volume();
    EXPECT_EQ(log().find("set_salvage_status"), std::string::npos) << log();
    for (const auto& cdb : drive_->command_log())
      if (cdb[0] == 0x28) EXPECT_LT(cdb[2], 0xFF) << "a read far beyond the disc";
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
  }
}

// Settings that no mount could work with are refused when they are read,
// with the key named, and the default serves.
TEST_F(DamagedVolume, UnusableSettingsAreRefusedAndTheDefaultServes) {
  struct Case {
    const char* line;
    const char* key;
  };
  for (const Case& c : {Case{"Fs Cache File Path=relative/cache", "Fs Cache File Path"},
                        Case{"Disc Change Watch Steps G2Later=0xFFFFFFFF", "Disc Change Watch Steps G2Later"}}) {
    SCOPED_TRACE(c.line);
    const fs::path conf = root_.path() / "etc/qorv/jexudf/jexudf.conf";
    fs::create_directories(conf.parent_path());
    std::ofstream(conf) << "[jex_property]\n" << c.line << "\n";
    start_drive();
    mount_volume();
    EXPECT_EQ(::mkdir(at("made").c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_NE(log().find(std::string("setting refused: ") + c.key + "="), std::string::npos)
        << jex::testing::read_file(conf);
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    cleanup();
    fs::remove_all(root_.path() / "etc");
    fs::remove_all(at("made"));  // made beside a mount that failed
  }
}

// A metadata cache file that no longer holds a file set descriptor: the
// mount reads the disc instead and makes the cache anew, which the next
// mount uses.
TEST_F(DamagedVolume, CorruptCacheFileFallsBackToTheDisc) {
  ASSERT_NO_FATAL_FAILURE(make_volume(3));
  std::vector<fs::path> caches = cache_files();
  ASSERT_EQ(caches.size(), 1u);
  std::uint32_t fsd = 0;
  Sector on_disc;
  {
    Disc disc(*drive_);
    fsd = disc.map().fsd;
    on_disc = disc.block(fsd);
  }
  const auto cached_fsd = [&] {
    Sector s(2048);
    std::ifstream f(caches[0], std::ios::binary);
    f.seekg(static_cast<std::streamoff>((1u << 20) + std::uint64_t{fsd} * 2048));
    f.read(reinterpret_cast<char*>(s.data()), 2048);
    return s;
  };
  ASSERT_EQ(cached_fsd(), on_disc);
  {
    std::fstream f(caches[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((1u << 20) + std::uint64_t{fsd} * 2048));
    const Sector junk(2048, 0xA5);
    f.write(reinterpret_cast<const char*>(junk.data()), 2048);
  }
  EXPECT_FALSE(mount_read_only()) << log();
  EXPECT_NE(log().find("FS cache data is unusable"), std::string::npos);
  EXPECT_TRUE(listing().count("f2"));
  EXPECT_EQ(jex::testing::read_file(at("f2")), jex::testing::pattern(1002, 2));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  ASSERT_EQ(cache_files().size(), 1u);
  caches.assign(1, cache_files()[0]);
  EXPECT_EQ(cached_fsd(), Disc(*drive_).block(fsd));
  fs::remove_all(root_.path() / "var/log");
  mount_volume();
  EXPECT_NE(log().find("Mount Use FS cache data"), std::string::npos);
  EXPECT_TRUE(listing().count("probe"));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
}

}  // namespace
