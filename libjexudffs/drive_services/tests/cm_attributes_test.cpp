// The cartridge memory through the real driver on the virtual drive: the
// record written and read back, the mount-time fill, the parameter lists and
// the attribute controls.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "cartridge_fixture.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/vds_flush.h"
#include "wqd_ioctl.h"

namespace drive_services_test {
namespace {

// Runs the cartridge-memory calls against the virtual drive and compares what they leave in the
// mount record, in the driver and on the drive itself. CartridgeMemory describes a written volume
// before each test, and its fill() has the driver check the 1500h value just before the mount-time
// call. A record is fetched, edited in host order, marked in cm_update_flags and then written,
// while mp->cm_record holds the same record in drive order. The attribute-control tests use the
// plain fixture instead, so no volume is described and no fill has run when they start.
constexpr size_t kVuvi = offsetof(wqd_attribute_data, vuvi);

class CartridgeMemory : public CartridgeTest {
 protected:
  // The base SetUp() must come first, because it creates the mount record that
  // describe_written_volume() fills in.
  void SetUp() override {
    CartridgeTest::SetUp();
    describe_written_volume();
  }

  // The mount-time fill; 0 and whether a read-only mount is needed.
  int fill(int* ro) {
    *ro = 0;
    // The driver's own check of the value comes first, as at a mount.
    driver_check_state();
    // The return value is the error code and *ro the separate answer about a read-only mount, so
    // callers check both. *ro was zeroed above, which keeps an answer from an earlier fill out of
    // this one.
    return kvxudfsr_read_write_attribute_for_mount(mp, ro, nullptr);
  }

  // Gets the state in two steps: a read that reaches the drive makes the driver check the CRC,
  // then the ioctl fetches the result. Without the read, the ioctl could answer for an older
  // value, for instance after set_attribute() has changed the drive behind the driver's back.
  uint8_t driver_check_state() {
    // The driver checks the value at every READ ATTRIBUTE of 1500h.
    uint8_t record[KVXUDFSR_CM_RECORD_SIZE];
    // The fifth argument of 1 sends the read to the drive. The last argument of 0 says that no
    // mount is in progress, so a failure here would also turn the volume read-only.
    EXPECT_EQ(kvxudfsr_read_attribute(mp, record, sizeof record, 1, 1, nullptr, 0), 0);
    uint8_t state = 0;
    EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOREPORT1500HCRCRESULT, &state, 0, nullptr), 0);
    return state;
  }
};

// Follows one record through a full round trip: fill, edit, write, compare with the drive
// attribute by attribute, then read back over a spoiled copy. The comparison uses mp->cm_record
// rather than the local record, because the local one is in host order.
TEST_F(CartridgeMemory, RecordWrittenAndReadBackEqualsTheLayout) {
  int ro = 0;
  ASSERT_EQ(fill(&ro), 0);
  ASSERT_EQ(ro, 0);
  // The barcode too, so that all twelve attributes are on the drive.
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE];
  ASSERT_EQ(kvxudfsr_read_attribute(mp, record, sizeof record, 1, 0, nullptr, 0), 0);
  auto* r = reinterpret_cast<wqd_attribute_data*>(record);
  // The literal is exactly 32 characters, 12 of text and 20 blanks, since the field is
  // blank-padded and has no terminating zero.
  std::memcpy(r->barcode, "BARCODE-0001                    ", 32);
  // The write sends what is marked here, so all bits are needed for the loop below to find twelve
  // attributes. A successful write clears the flags again.
  mp->cm_update_flags = KVXUDFSR_CM_BITS_ALL;
  ASSERT_EQ(kvxudfsr_write_attribute(mp, record, sizeof record, 1, nullptr, 0), 0);
  EXPECT_EQ(mp->cm_update_flags, 0u);
  const std::vector<uint8_t> written(mp->cm_record, mp->cm_record + KVXUDFSR_CM_RECORD_SIZE);

  // Each attribute on the drive is the record's bytes at its place.
  for (int i = 0; i < 12; ++i) {
    // The offset and size tables include the five-byte header: two bytes of id, big-endian, then a
    // format byte and two bytes of length. The value therefore starts at at + 5 and ends at the
    // attribute's full size; for 1500h that is 133 bytes with a 128-byte value.
    const uint8_t* at = written.data() + kWqdCmAttrOffset[i];
    const uint16_t id = static_cast<uint16_t>(at[0] << 8 | at[1]);
    SCOPED_TRACE(id);
    const auto value = drive().attribute(id);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, std::vector<uint8_t>(at + 5, at + kWqdCmAttrBytes[i]));
  }
  // The 1500h value carries its CRC, big-endian; the driver finds it valid.
  const std::vector<uint8_t> v = vuvi_on_drive();
  ASSERT_EQ(v.size(), 128u);
  // The CRC covers bytes 0 to 125 and is stored in the last two, 126 and 127, so it never includes
  // itself.
  const uint32_t crc = kvxudfsr_calc_udf_crc(v.data(), 126);
  EXPECT_EQ(v[126], static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(v[127], static_cast<uint8_t>(crc));
  EXPECT_EQ(driver_check_state(), KVXUDFSR_CM_CHECK_VALID);

  // Read back from the drive: the same record byte for byte.
  std::memset(mp->cm_record, 0xEE, KVXUDFSR_CM_RECORD_SIZE);
  // The copy was overwritten with 0xEE first, so equality below proves that this read refilled it
  // from the drive.
  ASSERT_EQ(kvxudfsr_read_attribute(mp, record, sizeof record, 1, 1, nullptr, 0), 0);
  EXPECT_EQ(std::vector<uint8_t>(mp->cm_record, mp->cm_record + KVXUDFSR_CM_RECORD_SIZE), written);
  // The braces make a copy of the field, as the gtest macros take their arguments by reference.
  EXPECT_EQ(uint32_t{r->param_data_length}, 468u);
  EXPECT_EQ(std::string(r->vendor, 8), "QORV    ");
  EXPECT_EQ(std::string(r->name, 32), "Lumivault Software              ");
  EXPECT_EQ(std::string(r->version, 8), "1.0.0   ");
  EXPECT_EQ(uint16_t{r->label[0]}, 'A');
  EXPECT_EQ(uint16_t{r->label[7]}, '1');
  // The label holds 16-bit units. "ARCHIVE1" takes units 0 to 7 and the rest of the 160-byte
  // field, which has room for 80 units, is zero from unit 8 on.
  EXPECT_EQ(uint16_t{r->label[8]}, 0);
  EXPECT_EQ(r->locale, 0x80);
  EXPECT_EQ(std::string(r->barcode, 12), "BARCODE-0001");
  EXPECT_EQ(std::string(r->vuvi.format_id, 3), "JEX");
  EXPECT_EQ(r->vuvi.format_version, 1);
  // 0x78 is 120, the 128-byte value less its first 8 bytes.
  EXPECT_EQ(r->vuvi.impl_length, 0x78);
  EXPECT_EQ(uint16_t{r->label_hdr.id}, WQD_CM_ATTR_USER_LABEL);
  EXPECT_EQ(uint16_t{r->label_hdr.length}, 160);
  EXPECT_EQ(uint16_t{r->a1504_hdr.id}, WQD_CM_ATTR_1504);
}

// Coherency counter and recovery count on the drive before a mount, and what
// the mount-time fill leaves of them: a 1500h value the driver found damaged
// is built anew from the volume.
struct FillCase {
  const char* name;
  bool damaged;
  uint8_t counter_after;
};

// Takes both the described volume with its fill() and the case parameter, so that one test body
// serves the intact and the damaged value.
class MountFill : public CartridgeMemory, public ::testing::WithParamInterface<FillCase> {};

// Fills once to get a well-formed value, plants a counter of 7 with a matching CRC, optionally
// damages it, and fills again. An intact value keeps its counter of 7; a damaged one is rebuilt
// and its counter restarts at 0.
TEST_P(MountFill, DamagedValueIsRebuilt) {
  int ro = 0;
  ASSERT_EQ(fill(&ro), 0);
  std::vector<uint8_t> v = vuvi_on_drive();
  ASSERT_EQ(v.size(), 128u);
  v[64] = 7;  // coherency counter
  const uint32_t crc = kvxudfsr_calc_udf_crc(v.data(), 126);
  v[126] = static_cast<uint8_t>(crc >> 8);
  v[127] = static_cast<uint8_t>(crc);
  // The flip has to follow the CRC calculation, otherwise the CRC would match the changed byte and
  // the value would count as valid. Byte 50 is zero in a filled value, so it becomes 0x5A here and
  // must be zero again after the rebuild.
  if (GetParam().damaged) v[50] ^= 0x5A;
  // This puts the value straight on the drive, past the driver and the mount's copy, so the driver
  // learns of it at the next read.
  drive().set_attribute(0x1500, v);
  EXPECT_EQ(driver_check_state(), GetParam().damaged ? KVXUDFSR_CM_CHECK_CRC_ERROR : KVXUDFSR_CM_CHECK_VALID);

  ASSERT_EQ(fill(&ro), 0);
  EXPECT_EQ(ro, 0);
  v = vuvi_on_drive();
  EXPECT_EQ(v[64], GetParam().counter_after);
  EXPECT_EQ(v[50], 0);
  if (GetParam().damaged) {
    // Built from the volume: its volume-set time and the slot and location word.
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 52, v.begin() + 56), (std::vector<uint8_t>{0x01, 0x23, 0xAB, 0xCD}));
    // The expected word is recomputed with the same arguments, 0 and 100, and compared byte by
    // byte because the drive holds it big-endian.
    const uint32_t word = kvxudfsr_make_vuvi(0, 100);
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 56, v.begin() + 60),
              (std::vector<uint8_t>{uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)}));
  }
  EXPECT_EQ(driver_check_state(), KVXUDFSR_CM_CHECK_VALID);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountFill,
                         ::testing::Values(FillCase{"Valid", false, 7}, FillCase{"CrcError", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Marking the 1500h value alone still sends a second attribute, the date, in the same command. The
// 133 bytes are its header and value, the 17 bytes are a five-byte header and a 12-byte date.
TEST_F(CartridgeMemory, OnlyTheVolumeInformationGoesWithTheDate) {
  int ro = 0;
  ASSERT_EQ(fill(&ro), 0);
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE];
  ASSERT_EQ(kvxudfsr_read_attribute(mp, record, sizeof record, 1, 0, nullptr, 0), 0);
  // The fill has already written attributes, so the log is cleared to leave just the write under
  // test.
  drive().clear_command_log();
  mp->cm_update_flags = KVXUDFSR_CM_BIT_VUVI;
  ASSERT_EQ(kvxudfsr_write_attribute(mp, record, sizeof record, 1, nullptr, 0), 0);
  const auto writes = command_list(0x8D);
  // Bytes 10 to 13 of the WRITE ATTRIBUTE command hold the parameter list length, big-endian. The
  // 154 bytes are rounded up to 156, the next multiple of four.
  ASSERT_EQ(writes.size(), 1u);
  // 4 + 133 + 17 = 154 bytes, in a list of 156.
  EXPECT_EQ(jex::driver::testing::be32(writes[0].data() + 10), 156u);
}

// An empty set of flags is a success and not an error. The test marks nothing itself, so it relies
// on the fixture leaving cm_update_flags at zero.
TEST_F(CartridgeMemory, NothingMarkedWritesNothing) {
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  EXPECT_EQ(kvxudfsr_write_attribute(mp, record, sizeof record, 1, nullptr, 0), 0);
  EXPECT_EQ(commands(0x8D), 0u);
}

TEST_F(CartridgeMemory, FailedWriteOutsideMountMakesTheVolumeReadOnly) {
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  // The mounting case must run first: the failure outside a mount leaves the volume read-only, and
  // that state would spoil the checks of the other case.
  for (int mounting : {1, 0}) {
    SCOPED_TRACE(mounting);
    // The error is injected for one command, so it is armed again in each round, as is the update
    // flag.
    drive().inject_sense(0x8D, 0x03, 0x0C, 0x00, 1);
    mp->cm_update_flags = KVXUDFSR_CM_BIT_VUVI;
    EXPECT_NE(kvxudfsr_write_attribute(mp, record, sizeof record, 1, nullptr, mounting), 0);
    EXPECT_EQ(mp->mount_info.MountStatus, mounting ? 0u : KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
    EXPECT_EQ(kvxudfsr_mntinfo_is_readonly(mp), mounting ? 0 : 1);
  }
  EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_CONDITIONS);
}

// Checks the same rule for reads, again with the failure during a mount first. The last argument
// decides: with 1 the caller just gets the error, with 0 the mount status, the protect reason and
// the read-only state change as well.
TEST_F(CartridgeMemory, FailedReadOutsideMountMakesTheVolumeReadOnly) {
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  drive().inject_attribute_read_error(1);
  EXPECT_NE(kvxudfsr_read_attribute(mp, record, sizeof record, 1, 1, nullptr, 1), 0);
  EXPECT_EQ(kvxudfsr_mntinfo_is_readonly(mp), 0);
  drive().inject_attribute_read_error(1);
  EXPECT_NE(kvxudfsr_read_attribute(mp, record, sizeof record, 1, 1, nullptr, 0), 0);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_CONDITIONS);
  EXPECT_EQ(kvxudfsr_mntinfo_is_readonly(mp), 1);
}

// --- Attribute controls ---------------------------------------------------------

kvxfs_attr_data attr(uint16_t id, uint32_t length, uint8_t fill = 0) {
  kvxfs_attr_data a{};
  a.AttributeId = id;
  a.Length = length;
  // A read request with Value 0 is refused with EINVAL, so the helper sets 1 for the ordinary
  // case.
  a.Value = 1;
  std::memset(a.value, fill, sizeof a.value);
  return a;
}

struct WriteCase {
  const char* name;
  uint16_t id;
  uint32_t length;
  int result;
};

class AttributeWrite : public CartridgeTest, public ::testing::WithParamInterface<WriteCase> {};

// An accepted write must put exactly the claimed number of bytes on the drive, and a refused one
// must stop before a WRITE ATTRIBUTE is sent. The log is not cleared here, so the count also
// relies on the fixture's start issuing none.
TEST_P(AttributeWrite, OnlyItsOwnAttributesWithinTheField) {
  const WriteCase& c = GetParam();
  kvxfs_attr_write_data a = attr(c.id, c.length, 'x');
  EXPECT_EQ(kvxudfsr_kvxfsctrl_write_attribute(mp, &a, nullptr), c.result);
  const auto on_drive = drive().attribute(c.id);
  if (c.result == 0) {
    ASSERT_TRUE(on_drive.has_value());
    EXPECT_EQ(*on_drive, std::vector<uint8_t>(c.length, 'x'));
  } else {
    EXPECT_EQ(commands(0x8D), 0u);
  }
}

// Vendor has a fitting length but an id this control does not write. The barcode must be exactly
// 32 bytes, so 31 fails as surely as 1000. For 1505h a short value of 20 is fine and 261 is too
// long.
INSTANTIATE_TEST_SUITE_P(Cases, AttributeWrite,
                         ::testing::Values(WriteCase{"Barcode", 0x0806, 32, 0}, WriteCase{"Id1505", 0x1505, 20, 0},
                                           WriteCase{"Vendor", 0x0800, 8, EINVAL},
                                           WriteCase{"ShortBarcode", 0x0806, 31, EINVAL},
                                           WriteCase{"BarcodeBeyondTheField", 0x0806, 1000, EINVAL},
                                           WriteCase{"Id1505BeyondTheField", 0x1505, 261, EINVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

// Length works both ways: the room offered on entry and the value's size on return. Room for 10
// bytes is too little for the 32-byte barcode, and the call fails rather than cutting the value
// short.
TEST_F(CartridgeTest, AttributeReadStaysInsideTheField) {
  kvxfs_attr_data a = attr(0x0806, 32, 'b');
  ASSERT_EQ(kvxudfsr_kvxfsctrl_write_attribute(mp, &a, nullptr), 0);
  a = attr(0x0806, 32);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_read_attribute(mp, &a, nullptr), 0);
  EXPECT_EQ(uint32_t{a.Length}, 32u);
  EXPECT_EQ(a.value[31], 'b');
  EXPECT_EQ(a.Format, 1);

  a = attr(0x0806, 10);
  EXPECT_EQ(kvxudfsr_kvxfsctrl_read_attribute(mp, &a, nullptr), EINVAL);
  a = attr(0x0806, 32);
  a.Value = 0;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_read_attribute(mp, &a, nullptr), EINVAL);

  // A value longer than the inline field is refused, whatever room the caller claims.
  drive().set_attribute(0x1505, std::vector<uint8_t>(300, 'v'));
  a = attr(0x1505, 1000);
  EXPECT_EQ(kvxudfsr_kvxfsctrl_read_attribute(mp, &a, nullptr), EINVAL);
  EXPECT_EQ(uint64_t{a.Value}, 1u);
  EXPECT_EQ(a.shm_name[0], 0);
}

// For 1580h the value is exchanged through a named shared-memory object and not the inline field,
// which lets 300 bytes pass both ways.
TEST_F(CartridgeTest, VendorAttributesTravelThroughSharedMemory) {
  const std::string name = "/jexudffs-cm-test-" + std::to_string(getpid());
  const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> data(300);
  // The cast wraps at 256, so byte 256 is 0 again and byte 299 is 43.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // A new shared-memory object has length zero, so it needs a size before the mapping can be
  // touched.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  auto* map = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, data.data(), data.size());

  kvxfs_attr_write_data w = attr(0x1580, static_cast<uint32_t>(data.size()));
  w.Format = 0;
  std::strcpy(w.shm_name, name.c_str());
  ASSERT_EQ(kvxudfsr_kvxfsctrl_write_attribute(mp, &w, nullptr), 0);
  EXPECT_EQ(drive().attribute(0x1580).value_or(std::vector<uint8_t>{}), data);

  // Clearing the map ensures that the bytes compared below came from the drive and are not left
  // over from the write.
  std::memset(map, 0, 4096);
  // The read offers 400 bytes of room and gets the true length, 300, back in Length.
  kvxfs_attr_data r = attr(0x1580, 400);
  std::strcpy(r.shm_name, name.c_str());
  ASSERT_EQ(kvxudfsr_kvxfsctrl_read_attribute(mp, &r, nullptr), 0);
  EXPECT_EQ(uint32_t{r.Length}, data.size());
  EXPECT_EQ(std::vector<uint8_t>(map, map + data.size()), data);
  munmap(map, 4096);
  close(fd);
  shm_unlink(name.c_str());
}

}  // namespace
}  // namespace drive_services_test
