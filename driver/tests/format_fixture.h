// A blank or formatted cartridge in a virtual drive with a started driver
// object and a medium service, and a reader that checks every descriptor of
// a disc image as an independent UDF reader would (tag, checksum, CRC,
// location).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drive_fixture.h"
#include "jex/platform/crc16.h"
#include "scsi_service.h"
#include "udf_ondisc.h"

namespace jex::driver::testing {

// Adds the medium service to DriveRig. The service works on dev through a raw pointer; as a member
// of the derived class it is destroyed before dev.
class FormatRig : public DriveRig {
 public:
  // The base class has already built the drive and the driver object when start() runs.
  FormatRig(std::uint8_t medium_type, bool formatted, std::uint32_t capacity = 65536,
            const std::string& product = "QRS-K740U")
      : DriveRig(make_spec(medium_type, formatted, capacity, product)) {
    start();
  }

  // Driver start-up as the mount preparation does it.
  void start() {
    // ASSERT_EQ returns from the enclosing function, which is why this is a void method and not
    // part of the constructor. If init fails, service stays null. After attach() has replaced dev,
    // start() has to run again, or service would keep pointing at the old object.
    ASSERT_EQ(dev->init(), 0);
    dev->reset_medium_properties();
    service = std::make_unique<scsi_service>();
    service->set_storage_scsi_pointer(dev.get());
  }

  // The unread flag is passed by address and lives in the rig, so its value carries over from one
  // mount to the next.
  int mount_last_slot(bool drive_verify = false) {
    return mount_for_last_slot(dev.get(), service.get(), &fmt_attr_unread, drive_verify);
  }

  std::vector<std::uint8_t> sectors(int slot, std::uint32_t lba, std::uint32_t count) {
    return drive().read_image(slot, lba, count);
  }
  std::vector<std::uint8_t> sector(int slot, std::uint32_t lba) { return sectors(slot, lba, 1); }

  std::unique_ptr<scsi_service> service;
  bool fmt_attr_unread = false;

 private:
  // Static because it runs while the base class is still being constructed. The capacity replaces
  // the fixed 65536 of spec_of.
  static jex::sim::DriveSpec make_spec(std::uint8_t type, bool formatted, std::uint32_t capacity,
                                       const std::string& product) {
    jex::sim::DriveSpec s = spec_of(product, type, formatted);
    s.capacity = capacity;
    return s;
  }
};

// Checks one descriptor and stops at the first mismatch, naming it. The location is whatever the
// tag must carry: an absolute sector for volume descriptors, a block relative to the partition or
// to the metadata file for the others. A total_length of 0 skips the length check.
inline ::testing::AssertionResult good_tag(const std::uint8_t* d, std::uint16_t id, std::uint32_t location,
                                           std::uint32_t total_length = 0) {
  desc_tag tag;
  std::memcpy(&tag, d, sizeof tag);
  if (tag.id != id) return ::testing::AssertionFailure() << "tag id " << tag.id << ", expected " << id;
  if (tag.descriptor_ver != 3) return ::testing::AssertionFailure() << "descriptor version " << tag.descriptor_ver;
  // The checksum is the byte sum modulo 256 of the 16 tag bytes, leaving out byte 4, which holds
  // the checksum itself.
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + d[i]);
  if (sum != tag.cksum) return ::testing::AssertionFailure() << "tag checksum of id " << id;
  // Has to come before the CRC is computed: the length is read from the disc and decides how many
  // bytes the CRC runs over. A 2048-byte sector leaves at most 2032 behind the tag.
  if (tag.desc_crc_len + 16u > 2048u) return ::testing::AssertionFailure() << "CRC length " << tag.desc_crc_len;
  if (jex::platform::crc16_itu(d + 16, tag.desc_crc_len) != tag.desc_crc)
    return ::testing::AssertionFailure() << "CRC of id " << id;
  // The CRC covers what follows the 16-byte tag, so a 512-byte descriptor must state 496.
  if (total_length != 0 && tag.desc_crc_len + 16u != total_length)
    return ::testing::AssertionFailure() << "length " << tag.desc_crc_len + 16u << ", expected " << total_length;
  if (tag.tag_loc != location)
    return ::testing::AssertionFailure() << "tag location " << tag.tag_loc << ", expected " << location;
  return ::testing::AssertionSuccess();
}

// Copies the bytes out, so the offset needs no alignment. T must be trivially copyable, and the
// image must hold sizeof(T) bytes from the offset on.
template <typename T>
T record_at(const std::vector<std::uint8_t>& image, std::size_t offset = 0) {
  T r;
  std::memcpy(&r, image.data() + offset, sizeof r);
  return r;
}

// The text of a dstring field.
inline std::string dstring(const char* field, std::size_t len) {
  // The last byte counts the used bytes including the leading compression ID, so a count of 5
  // means four characters. An ID other than 8 (one byte per character) yields an empty string.
  const auto n = static_cast<std::uint8_t>(field[len - 1]);
  if (n == 0 || field[0] != 8) return std::string();
  return std::string(field + 1, n - 1);
}

inline bool all_zero(const std::vector<std::uint8_t>& v) {
  for (auto b : v)
    if (b != 0) return false;
  return true;
}

// Decodes one disc of a formatted volume: anchors, both sequences, the
// integrity sequence, the metadata file and the file set. Fails the test
// on any bad descriptor and returns what it read.
struct DecodedDisc {
  // first is the anchor at sector 256, last the one in the disc's final sector. Where the disc
  // holds two copies of a structure, the fields below keep the one read second: the reserve
  // sequence and the mirror file entry.
  anchor_vdp first{}, last{};
  pri_vol_desc pvd{};
  part_desc pd{};
  logvol_desc lvd{};
  part_map_metadata map{};
  logvol_integrity_desc lvid{};
  std::vector<std::uint32_t> size_table;
  imp_use_logvol_integrity_desc lvid_iu{};
  extended_file_entry metadata_fe{};
  std::uint32_t metadata_content = 0;  // absolute sector
  fileset_desc fsd{};
  extended_file_entry root{};
  fileid_desc root_fid{};
};

// A disc image exported from the drive, read as a plain file.
class ExportedSlot {
 public:
  // The export happens once, here, so later writes to the drive do not show in this image.
  ExportedSlot(FormatRig& rig, int slot) : path_(rig.root() / ("/slot" + std::to_string(slot) + ".img")) {
    rig.drive().export_slot(slot, path_);
  }
  ~ExportedSlot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::vector<std::uint8_t> sectors(std::uint32_t lba, std::uint32_t count) const {
    // Zero-filled first, so sectors past the end of the file read as zeros and then fail the tag
    // check.
    std::vector<std::uint8_t> v(std::size_t{count} * 2048, 0);
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(lba) * 2048);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
    return v;
  }
  std::vector<std::uint8_t> sector(std::uint32_t lba) const { return sectors(lba, 1); }

 private:
  std::filesystem::path path_;
};

// Uses EXPECT throughout, so one bad descriptor does not hide the next. blocks is the disc size in
// sectors and places the second anchor at blocks - 1.
inline void decode_disc(FormatRig& rig, int slot, std::uint32_t blocks, DecodedDisc* out) {
  const ExportedSlot image(rig, slot);
  auto zeros = image.sectors(0, 16);
  EXPECT_TRUE(all_zero(zeros)) << "sectors 0-15";
  // The volume recognition sequence: sectors 16 to 18 each hold type 0, a five-character
  // identifier and version 1.
  const char* ids[3] = {"BEA01", "NSR03", "TEA01"};
  for (int i = 0; i < 3; ++i) {
    auto vsd = image.sector(16 + i);
    EXPECT_EQ(vsd[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vsd.data() + 1), 5), ids[i]);
    EXPECT_EQ(vsd[6], 1);
  }
  auto a1 = image.sector(256);
  auto a2 = image.sector(blocks - 1);
  EXPECT_TRUE(good_tag(a1.data(), UDF_TAG_ID_AVDP, 256, 512));
  EXPECT_TRUE(good_tag(a2.data(), UDF_TAG_ID_AVDP, blocks - 1, 512));
  out->first = record_at<anchor_vdp>(a1);
  out->last = record_at<anchor_vdp>(a2);
  EXPECT_EQ(out->first.main_vds_ex.loc, out->last.main_vds_ex.loc);
  EXPECT_EQ(out->first.reserve_vds_ex.loc, out->last.reserve_vds_ex.loc);

  std::uint32_t lvid_loc = 0;
  for (std::uint32_t seq : {out->first.main_vds_ex.loc, out->first.reserve_vds_ex.loc}) {
    SCOPED_TRACE("sequence at " + std::to_string(seq));
    // 32768 bytes are 16 sectors; the descriptors checked here take up the first six.
    EXPECT_EQ(out->first.main_vds_ex.len, 32768u);
    auto s = image.sectors(seq, 6);
    const std::uint8_t* b = s.data();
    EXPECT_TRUE(good_tag(b, UDF_TAG_ID_PVD, seq, 512));
    EXPECT_TRUE(good_tag(b + 2048, UDF_TAG_ID_IUVD, seq + 1, 512));
    EXPECT_TRUE(good_tag(b + 4096, UDF_TAG_ID_PD, seq + 2, 512));
    // Read before its tag is checked, because the expected length depends on the number of
    // partition maps in it.
    const auto lvd = record_at<logvol_desc>(s, 3 * 2048);
    EXPECT_TRUE(good_tag(b + 3 * 2048, UDF_TAG_ID_LVD, seq + 3, UDF_LVD_LENGTH(lvd.n_pm)));
    EXPECT_TRUE(good_tag(b + 4 * 2048, UDF_TAG_ID_USD, seq + 4, 24));
    EXPECT_TRUE(good_tag(b + 5 * 2048, UDF_TAG_ID_TD, seq + 5, 512));
    out->pvd = record_at<pri_vol_desc>(s);
    out->pd = record_at<part_desc>(s, 2 * 2048);
    out->lvd = lvd;
    out->map = record_at<part_map_metadata>(s, 3 * 2048 + sizeof(logvol_desc));
    lvid_loc = lvd.integrity_seq_id.loc;
  }
  auto li = image.sectors(lvid_loc, 2);
  out->lvid = record_at<logvol_integrity_desc>(li);
  const std::uint32_t n = out->lvid.num_partitions;
  EXPECT_TRUE(good_tag(li.data(), UDF_TAG_ID_LVID, lvid_loc, UDF_LVID_LENGTH(n, UDF_LVID_IMP_USE_LEN)));
  EXPECT_TRUE(good_tag(li.data() + 2048, UDF_TAG_ID_TD, lvid_loc + 1, 512));
  out->size_table.resize(n);
  // The size table follows the 80 fixed bytes and the free space table of n four-byte entries:
  // with n = 2 it starts at byte 88.
  std::memcpy(out->size_table.data(), li.data() + 80 + 4 * n, 4 * n);
  out->lvid_iu = record_at<imp_use_logvol_integrity_desc>(li, UDF_LVID_IMP_USE_OFFSET(n));

  // Metadata file and its mirror, then the file set through the metadata file.
  const std::uint32_t start = out->pd.start_loc;
  for (std::uint32_t loc : {out->map.file_loc, out->map.mirror_file_loc}) {
    auto fe = image.sector(start + loc);
    // Sectors are found at start + loc, but the tag carries the partition-relative loc. The 224
    // bytes are the 216-byte entry plus one 8-byte short_ad.
    EXPECT_TRUE(good_tag(fe.data(), UDF_TAG_ID_EFE, loc, 224));
    out->metadata_fe = record_at<extended_file_entry>(fe);
    const auto ad = record_at<short_ad>(fe, sizeof(extended_file_entry));
    out->metadata_content = start + ad.pos;
  }
  auto content = image.sectors(out->metadata_content, 3);
  // Tag locations restart at 0 here, as they count blocks within the metadata file. The root
  // entry's 256 bytes are 216 plus the 40-byte file identifier embedded in it, which therefore
  // shares location 2.
  EXPECT_TRUE(good_tag(content.data(), UDF_TAG_ID_FSD, 0, 512));
  EXPECT_TRUE(good_tag(content.data() + 2048, UDF_TAG_ID_TD, 1, 512));
  EXPECT_TRUE(good_tag(content.data() + 4096, UDF_TAG_ID_EFE, 2, 256));
  EXPECT_TRUE(good_tag(content.data() + 4096 + sizeof(extended_file_entry), UDF_TAG_ID_FID, 2, 40));
  out->fsd = record_at<fileset_desc>(content);
  out->root = record_at<extended_file_entry>(content, 4096);
  out->root_fid = record_at<fileid_desc>(content, 4096 + sizeof(extended_file_entry));
}

}  // namespace jex::driver::testing
