// The volume information controls over a mounted volume: what they report
// and how they answer a drive that fails them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kvxudfsr/zorm_client.h"
#include "volctl_rig.h"

namespace volctl_test {
namespace {

using VolumeInfo = VolctlRig;

// SCSI INQUIRY, the command made to fail when the device information is to be refused.
constexpr uint8_t kInquiry = 0x12;

TEST_F(VolumeInfo, FsVersionReads0x0B00UntilASetAddsItsByte) {
  mount_volume();
  // Starting from all ones, a call that wrote nothing would fail the comparison below.
  uint32_t word = 0xFFFFFFFF;
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_fs_version(mp(), root_node(), &word, &ctx, pid()), 0);
  EXPECT_EQ(word & 0xFFFF, 0x0B00u);
  uint32_t set = 3;
  ASSERT_EQ(kvxudfsr_kvxfsctrl_set_volume_fs_version(mp(), root_node(), &set, &ctx, pid()), 0);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_fs_version(mp(), root_node(), &word, &ctx, pid()), 0);
  // Only the low half of the word is compared: 0x0B stays in its upper byte and the set value 3
  // becomes the lower one, giving 0x0B03.
  EXPECT_EQ(word & 0xFFFF, 0x0B03u);
}

TEST_F(VolumeInfo, DeviceInformationCarriesTheDrivesIdentityWithoutTerminators) {
  mount_volume();
  KVXFS_DEVICE_INFORMATION info{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_device_information(mp(), root_node(), &info, &ctx, pid()), 0);
  // The fields carry no terminator, so each string is built from an explicit length.
  EXPECT_EQ(std::string(info.VendorId, 4), "QORV");
  EXPECT_EQ(std::string(info.ProductId, 9), "QRS-K740U");
  EXPECT_EQ(std::string(info.SerialNumber, 8), "VD000001");
}

TEST_F(VolumeInfo, DeviceInformationTheDriveRefusesIsAnErrorAndLeavesTheRecord) {
  mount_volume();
  drive().inject_sense(kInquiry, 0x04, 0x44, 0x00, 10);
  KVXFS_DEVICE_INFORMATION info{};
  // A fill the drive would not return makes a write to the caller's record visible after the
  // error.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_NE(kvxudfsr_kvxfsctrl_get_device_information(mp(), root_node(), &info, &ctx, pid()), 0);
  EXPECT_EQ(info.VendorId[0], 0x5A);
  drive().clear_faults();
}

// On a disc of the medium's real size the disc-full margins are the fixed
// ones.
TEST_F(VolumeInfo, WritePolicyOfAVolumeType0Volume) {
  Cartridge real_size;
  // Zero asks for the medium's real size in place of the rig's small default disc.
  real_size.capacity = 0;
  mount_volume(real_size);
  KVXFS_WRITE_POLICY_INFORMATION p{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_write_policy_information(mp(), root_node(), &p, &ctx, pid()), 0);
  EXPECT_EQ(p.ModeFlags & 0x2, 0x2u);
  // 0x10200 is 0x10000 blocks plus the 0x200 reported as parity below.
  EXPECT_EQ(p.WriteClusterBlocks, 0x10200u);
  EXPECT_EQ(p.ParityInClusterBlocks, 0x200u);
  EXPECT_EQ(p.DiscFullMarginBlocks, 0x80000u);
  EXPECT_EQ(p.DiscFullMarginBlocksForLastDisc, 0x80000u);
  // The mount keeps this size in bytes while the control reports blocks, hence the multiplication.
  EXPECT_EQ(mp()->optimal_transfer_size, p.OptimalReadWriteBlocks * mp()->logical_block_size);
}

// A small disc keeps an eighth of what its track holds (less the 128
// clusters held back at its end) instead.
TEST_F(VolumeInfo, WritePolicyOfASmallDiscKeepsAnEighthOfIt) {
  Cartridge small;
  small.capacity = 131072;
  mount_volume(small);
  // The track is smaller than the disc's capacity, so its size is taken from the drive and not
  // from the 131072 above.
  const uint32_t track = drive().tracks(drive().loaded_slot()).at(0).size;
  KVXFS_WRITE_POLICY_INFORMATION p{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_write_policy_information(mp(), root_node(), &p, &ctx, pid()), 0);
  // Worked in whole clusters of 32 sectors: a track of 122880 gives 3840 clusters, less 128 is
  // 3712, an eighth is 464, and times 32 is 14848 blocks. Dividing in another order could round
  // differently.
  EXPECT_EQ(p.DiscFullMarginBlocks, (track / 32 - 128) / 8 * 32) << "track of " << track;
  EXPECT_EQ(p.DiscFullMarginBlocksForLastDisc, p.DiscFullMarginBlocks);
}

TEST_F(VolumeInfo, StatfsFiguresInBlocks) {
  mount_volume();
  KVXFS_STATFS_SIZEINFO s{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_statfs_sizeinfo(mp(), root_node(), &s, &ctx, pid()), 0);
  EXPECT_EQ(s.BlockSize, 2048u);
  // 65536 bytes, which is 32 blocks of 2048.
  EXPECT_EQ(s.TransferSize, 0x10000u);
  EXPECT_GT(s.TotalBlocks, 0u);
  EXPECT_GE(s.TotalBlocks, s.FreeBlocks);
  // No blocks are held back from ordinary users, so free and available agree.
  EXPECT_EQ(s.FreeBlocks, s.AvailableBlocks);
}

TEST_F(VolumeInfo, VolumeSetIdentifierStringSizeTextAndForeignCallers) {
  mount_volume();
  KVXFS_VOLUME_SET_IDENTIFIER_STRING rec{};
  // With a zero buffer length the call succeeds and only reports the size needed, terminator
  // included.
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_set_identifier_string(mp(), root_node(), &rec, &ctx, pid()), 0);
  const uint32_t size = rec.BufferLength;
  ASSERT_GT(size, 1u);
  std::string text(size, '#');
  rec.VolumeSetIdentifierStrBuffer = reinterpret_cast<uintptr_t>(text.data());
  // Two bytes short of the reported size, which must be refused and not cut off.
  rec.BufferLength = size - 2;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_volume_set_identifier_string(mp(), root_node(), &rec, &ctx, pid()), EINVAL);
  // An address from another process is never written through.
  rec.BufferLength = size;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_volume_set_identifier_string(mp(), root_node(), &rec, &ctx, pid() + 1), EINVAL);
  // The '#' fill is still there, so neither refused call wrote to the start of the buffer.
  EXPECT_EQ(text[0], '#');
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_set_identifier_string(mp(), root_node(), &rec, &ctx, pid()), 0);
  EXPECT_EQ(text.size(), size_t{size});
  EXPECT_EQ(text.back(), '\0');
  // The first NUL is the last byte: the reported size is exact and the text has none inside.
  EXPECT_EQ(std::strlen(text.c_str()), size_t{size - 1});
  // The text begins with the identifier's first characters.
  EXPECT_EQ(text.substr(0, 8), std::string(mp()->vds.pvd.volset_id + 1, 8));
}

TEST_F(VolumeInfo, IdentityNamesTheVolumeSetAndTheRecordedMetadataLocation) {
  mount_volume();
  KVXFS_VOLUME_IDENTITY_INFORMATION id{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_identity_information(mp(), root_node(), &id, &ctx, pid()), 0);
  // Offset 17 skips the compression byte and the first 16 characters; the 32 after them are the
  // medium's serial.
  EXPECT_EQ(std::memcmp(id.MediumSerial, mp()->vds.pvd.volset_id + 17, 32), 0);
  EXPECT_EQ(id.DescriptorSerialNumber, mp()->avdp.tag.serial_num);
  const auto v = vuvi_value();
  ASSERT_EQ(v.size(), 128u);
  // Bytes 56-59 are the big-endian word that a dirty mark also overwrites, so the control is
  // compared with what the cartridge memory holds now.
  const uint32_t word = uint32_t{v[56]} << 24 | uint32_t{v[57]} << 16 | uint32_t{v[58]} << 8 | v[59];
  EXPECT_EQ(id.MetadataLocation, word);
  EXPECT_NE(id.VolumeTime, 0u);
}

TEST_F(VolumeInfo, AttributeListCountsTheCartridgesAttributesIntoSharedMemory) {
  mount_volume();
  const std::string name = "/volctl_attrs_" + std::to_string(getpid());
  // The process id keeps parallel runs apart, and O_EXCL fails on a leftover object instead of
  // reusing its contents.
  const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // A new shared memory object has length zero; touching its mapping before it is sized would
  // raise SIGBUS.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  KVXFS_ENUM_ATTRIBUTE rec{};
  rec.BufferLength = 4096;
  std::snprintf(rec.shm_name, sizeof rec.shm_name, "%s", name.c_str());
  ASSERT_EQ(kvxudfsr_kvxfsctrl_enum_attribute(mp(), root_node(), &rec, &ctx, pid()), 0);
  EXPECT_GT(rec.NumberOfAttributes, 10u);
  auto* ids = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(ids, MAP_FAILED);
  bool has_vuvi = false;
  // Each identifier takes two bytes, high byte first: 0x15 0x00 is 0x1500. The 4096 bytes have
  // room for 2048 of them.
  for (uint32_t i = 0; i < rec.NumberOfAttributes; ++i) has_vuvi |= (ids[2 * i] << 8 | ids[2 * i + 1]) == 0x1500;
  EXPECT_TRUE(has_vuvi);
  munmap(ids, 4096);
  close(fd);
  shm_unlink(name.c_str());
  // A name that does not exist answers 22.
  std::snprintf(rec.shm_name, sizeof rec.shm_name, "/volctl_missing_%d", getpid());
  EXPECT_EQ(kvxudfsr_kvxfsctrl_enum_attribute(mp(), root_node(), &rec, &ctx, pid()), EINVAL);
}

TEST_F(VolumeInfo, ABufferFlushLeftToTheCoreWaitsWhileTheVolumeSettles) {
  mount_volume();
  ASSERT_EQ(make("/d", true), 0);
  // Making the directory leaves a partial flush time behind, and this is what the first flush call
  // below has to wait for.
  ASSERT_NE(mp()->vol_last_partial_flush_time, 0u);
  // The agent has written its buffers and leaves the metadata to the core.
  user_agent->fail(KVX_ZORM_REQ_FLUSH_BUFFERS, ENODATA, 2);
  uint32_t flags = 0;
  // EBUSY tells the caller to come back later; nothing has failed.
  EXPECT_EQ(kvxudfsr_kvxfsctrl_flush_volume_buffers(mp(), root_node(), &flags, &ctx, pid()), EBUSY);
  // Flag bit 0: flush now.
  flags = 1;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_flush_volume_buffers(mp(), root_node(), &flags, &ctx, pid()), 0)
      << log_text().substr(log_text().size() - 4000);
  // A completed flush clears both the pending time and the dirty level.
  EXPECT_EQ(mp()->vol_last_partial_flush_time, 0u);
  EXPECT_EQ(mp()->flushPolicy, 0);
}

}  // namespace
}  // namespace volctl_test
