// Block reads and writes in transfer units, and the block buffers of the
// core, against the virtual drive.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "client_if.h"
#include "drive_fixture.h"

using namespace jex::driver::testing;

namespace {

// Bytes i * 7 alone repeat every 256 bytes, so all 2048-byte sectors would look alike. The i /
// 2048 term shifts each sector by one: sector 0 starts with seed, sector 1 with seed + 1. A sector
// read from or written to the wrong place therefore fails the comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i / 2048 + i * 7);
  return v;
}

// The buffer borrows the vector's memory, so the vector must outlive it and must not be resized
// while it is in use. Here size and count both start as the full byte length; blkno counts
// 2048-byte sectors, not bytes.
wqd_buf buffer_for(std::vector<std::uint8_t>& data, std::int64_t blkno) {
  wqd_buf bp{};
  bp.blkno = blkno;
  bp.size = bp.count = static_cast<std::uint32_t>(data.size());
  bp.data = data.data();
  return bp;
}

struct Piece {
  std::uint32_t lba, sectors;
};

// Decodes each logged command with this opcode, in the order sent: the 10-byte READ (0x28) and
// WRITE (0x2A) commands hold the start sector in bytes 2 to 5 and the sector count in bytes 7 and
// 8. The log has to be cleared just before the call under test, or earlier commands show up as
// pieces.
std::vector<Piece> pieces(DriveRig& rig, std::uint8_t op) {
  std::vector<Piece> out;
  for (auto& c : rig.commands(op)) out.push_back({be32(&c[2]), be16(&c[7])});
  return out;
}

// EXPECT_EQ on two vectors of Piece needs this comparison.
bool operator==(const Piece& a, const Piece& b) { return a.lba == b.lba && a.sectors == b.sectors; }

TEST(BlockIoUnits, ClusterWritesGoInTransferUnits) {
  DriveRig rig(spec_of("QRS-K850F", 0xE2));  // unit 8: 512 KiB
  ASSERT_EQ(rig.dev->init(), 0);
  ASSERT_EQ(rig.dev->state().write_block_units, 8u);
  // 17 pieces of 64 KiB are 544 sectors. With a unit of 8 pieces (256 sectors) they go out as 256
  // + 256 + 32, starting at 1024, 1280 and 1536.
  auto data = pattern(17 * 65536, 3);
  wqd_buf bp = buffer_for(data, 1024);
  rig.drive().clear_command_log();
  ASSERT_EQ(rig.dev->wqd_write10_for_cluster(&bp, 0), 0);
  EXPECT_EQ(pieces(rig, 0x2A), (std::vector<Piece>{{1024, 256}, {1280, 256}, {1536, 32}}));
  // Byte 9 is the last byte of the command and carries the flags argument, 0 here; the metadata
  // write further down passes 0x40 and finds it in the same place.
  for (auto& c : rig.commands(0x2A)) EXPECT_EQ(c[9], 0);
  EXPECT_EQ(rig.drive().read_image(0, 1024, 17 * 32), data);

  // Reads come back in the same units, straight into the caller's memory.
  std::vector<std::uint8_t> back(data.size());
  wqd_buf rb = buffer_for(back, 1024);
  rig.drive().clear_command_log();
  ASSERT_EQ(rig.dev->wqd_read10(&rb), 0);
  EXPECT_EQ(pieces(rig, 0x28), (std::vector<Piece>{{1024, 256}, {1280, 256}, {1536, 32}}));
  EXPECT_EQ(back, data);
}

TEST(BlockIoUnits, ReadsOutsideClusterBoundsUseTheBounceBuffer) {
  DriveRig rig(spec_of("QRS-K61U", 0xE2));  // unit 1
  ASSERT_EQ(rig.dev->init(), 0);
  auto disc = pattern(96 * 2048, 9);
  rig.drive().write_image(0, 0, disc);

  std::vector<std::uint8_t> one(2048);
  wqd_buf bp = buffer_for(one, 70);
  rig.drive().clear_command_log();
  ASSERT_EQ(rig.dev->wqd_read10(&bp), 0);
  // Sector 70 lies in the 32-sector cluster that starts at 70 / 32 * 32 = 64, so the whole cluster
  // is read and the caller gets only its seventh sector.
  EXPECT_EQ(pieces(rig, 0x28), (std::vector<Piece>{{64, 32}}));
  EXPECT_TRUE(std::equal(one.begin(), one.end(), disc.begin() + 70 * 2048));

  // 96 KiB is one and a half clusters. The second command still reads all 32 sectors, of which
  // only the first 16 fit in the caller's buffer.
  std::vector<std::uint8_t> part(96 * 1024);
  wqd_buf pb = buffer_for(part, 0);
  rig.drive().clear_command_log();
  ASSERT_EQ(rig.dev->wqd_read10(&pb), 0);
  EXPECT_EQ(pieces(rig, 0x28), (std::vector<Piece>{{0, 32}, {32, 32}}));
  EXPECT_TRUE(std::equal(part.begin(), part.end(), disc.begin()));
}

TEST(BlockIoUnits, BufferWritesAreWholeClustersOfMetadata) {
  DriveRig rig(spec_of("QRS-K850F", 0xE2));
  ASSERT_EQ(rig.dev->init(), 0);
  auto data = pattern(2 * 65536, 1);
  wqd_buf bp = buffer_for(data, 256);
  rig.drive().clear_command_log();
  ASSERT_EQ(rig.dev->wqd_write10_for_buf(&bp, 0x40), 0);
  // This drive's unit is 8, yet the 128 KiB go out as two commands of 32 sectors: buffer writes
  // are not joined into larger transfers as cluster writes are.
  EXPECT_EQ(pieces(rig, 0x2A), (std::vector<Piece>{{256, 32}, {288, 32}}));
  for (auto& c : rig.commands(0x2A)) EXPECT_EQ(c[9], 0x40);
  EXPECT_EQ(rig.drive().read_image(0, 256, 64), data);

}

// A buffer that is not whole 64 KiB pieces would be written short: it is
// refused before anything reaches the drive, never reported as written.
TEST(BlockIoUnits, BufferWithPartPieceIsRefusedUnwritten) {
  DriveRig rig(spec_of("QRS-K850F", 0xE2));
  ASSERT_EQ(rig.dev->init(), 0);
  // One size is below a single 64 KiB piece, the other is one and a half pieces, so neither a
  // missing first piece nor a partial last one gets through. The answer 22 is EINVAL.
  for (std::size_t size : {std::size_t{2048}, std::size_t{96 * 1024}}) {
    std::vector<std::uint8_t> data(size, 0xA5);
    wqd_buf bp = buffer_for(data, 0);
    rig.drive().clear_command_log();
    EXPECT_EQ(rig.dev->wqd_write10_for_buf(&bp, 0x40), 22) << size;
    EXPECT_TRUE(rig.commands(0x2A).empty()) << size;
  }
}

TEST(BlockIoUnits, MediumErrorEndsTheWrite) {
  DriveRig rig(spec_of("QRS-K740U", 0xE2));
  ASSERT_EQ(rig.dev->init(), 0);
  // Sector 40 lies in the second piece (sectors 32 to 63). The first piece succeeds, the second
  // fails with 5 (EIO) and the third is never sent, hence two commands in the log.
  rig.drive().inject_write_error(40, 1, 1);
  auto data = pattern(3 * 65536, 5);
  wqd_buf bp = buffer_for(data, 0);
  rig.drive().clear_command_log();
  EXPECT_EQ(rig.dev->wqd_write10_for_buf(&bp, 0), 5);
  EXPECT_EQ(rig.commands(0x2A).size(), 2u);
}

// --- the core's buffer interface ---

class Buffers : public ::testing::Test {
 protected:
  Buffers() : rig(spec_of("QRS-K740U", 0xE2)) {}
  void SetUp() override {
    ASSERT_EQ(rig.dev->init(), 0);
    client = std::make_unique<client_if>();
    // The client's own device object is freed before the rig's started one takes its place.
    // release() gives up the rig's ownership, so from here on the tests must reach the device
    // through client->m_storage_scsi; rig.dev is empty.
    delete client->m_storage_scsi;
    client->m_storage_scsi = rig.dev.release();
    pclient_if = client.get();
  }
  // The global must not outlive the client it points to, which the fixture's unique_ptr destroys
  // right after this.
  void TearDown() override { pclient_if = nullptr; }

  DriveRig rig;
  std::unique_ptr<client_if> client;
  // An address that is only passed along and compared, with no vnode behind it.
  struct vnode* vp = reinterpret_cast<struct vnode*>(0x1000);
};

TEST_F(Buffers, ReadWriteRoundTripThroughTheExports) {
  rig.drive().clear_command_log();
  buf_t bp = buf_getblk(vp, 512, 131072, 0, 0, 2);
  ASSERT_NE(bp, nullptr);
  EXPECT_TRUE(rig.drive().command_log().empty());  // a buffer to fill: nothing read
  for (std::uint32_t i = 0; i < buf_count(bp); ++i) ASSERT_EQ(reinterpret_cast<std::uint8_t*>(buf_dataptr(bp))[i], 0);
  std::iota(bp->data, bp->data + bp->size, 0);
  // Lowers only the valid count; size stays 131072. The write below therefore still sends two 64
  // KiB commands.
  buf_setcount(bp, 4096);
  EXPECT_EQ(buf_count(bp), 4096u);
  rig.drive().clear_command_log();
  ASSERT_EQ(buf_bwrite(bp), 0);  // writes size, not count
  EXPECT_EQ(rig.commands(0x2A).size(), 2u);

  buf_t rd = nullptr;
  ASSERT_EQ(buf_meta_bread(vp, 512, 131072, nullptr, &rd), 0);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(buf_blkno(rd), 512);
  EXPECT_EQ(buf_vnode(rd), vp);
  std::vector<std::uint8_t> want(131072);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), rd->data));
  uintptr_t addr = 0;
  EXPECT_EQ(buf_map(rd, &addr), 0);
  EXPECT_EQ(addr, buf_dataptr(rd));
  buf_brelse(rd);
}

TEST_F(Buffers, FailedReadAndWrite) {
  rig.drive().inject_read_error(1000, 1, 1);
  // Starts non-null so that the check below proves a failed read clears the caller's pointer.
  buf_t rd = reinterpret_cast<buf_t>(0x1);
  // Sectors 992 to 1023 include the bad sector 1000. The read error reaches the caller as 12
  // (ENOMEM), unlike the write error below, which stays 5 (EIO).
  EXPECT_EQ(buf_meta_bread(vp, 992, 65536, nullptr, &rd), 12);
  EXPECT_EQ(rd, nullptr);

  rig.drive().inject_write_error(2048, 1, 1);
  buf_t bp = buf_getblk(vp, 2048, 65536, 0, 0, 2);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(buf_bdwrite(bp), 5);
  std::uint32_t fails = 0;
  ASSERT_EQ(client->m_storage_scsi->get_write_fail_cnt(&fails), 0);
  EXPECT_EQ(fails, 1u);
}

TEST_F(Buffers, ArgumentChecksAndFallbacks) {
  EXPECT_EQ(buf_getblk(vp, 0, 0, 0, 0, 16), nullptr);
  EXPECT_EQ(buf_getblk(vp, 0, -65536, 0, 0, 16), nullptr);
  EXPECT_EQ(buf_getblk(nullptr, 0, 65536, 0, 0, 16), nullptr);
  EXPECT_EQ(buf_meta_bread(vp, 0, 65536, nullptr, nullptr), 22);
  EXPECT_EQ(buf_bwrite(nullptr), 22);
  EXPECT_EQ(buf_map(nullptr, nullptr), 22);
  EXPECT_EQ(buf_strategy(vp, nullptr), 22);
  EXPECT_EQ(buf_invalidateblks(vp, 0, 0, 0), 0);
  // From here on there is no client. Valid arguments are now answered with 22, and the accessors
  // must return their fallback without touching the buffer, since 0x10 is not readable memory.
  pclient_if = nullptr;
  buf_t tmp = nullptr;
  EXPECT_EQ(buf_meta_bread(vp, 0, 65536, nullptr, &tmp), 22);
  EXPECT_EQ(buf_count(reinterpret_cast<buf_t>(0x10)), 0u);
  EXPECT_EQ(buf_vnode(reinterpret_cast<buf_t>(0x10)), nullptr);
}

}  // namespace
