// Every descriptor of discs that the real mount program formatted and wrote,
// read through the drive with the views and checked against the core's own
// tag functions and against udfinfo.
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "DriveCtrl.h"
#include "UDFReader.h"
#include "kvxudfsr/descriptors.h"
#include "volume_rig.h"

namespace {

using namespace WqdUtilityLib;
using namespace volumecontrol_testing;

// Every line gets its newline back, the last included, because field() finds a key by the newline
// before it. The exit status is not looked at here; a failed run shows up as missing keys.
std::string programOutput(const std::vector<std::string>& argv) {
  std::vector<std::string> lines;
  runProgram(argv, &lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The newline and the "=" keep a key from matching inside a longer one; a key on the very first
// line is not found. In "a=1", newline, "numdirs=4" the match is at 3, and 3 + 7 + 2 = 12 is the
// index of the 4. A missing key gives -1, and a value without digits makes std::stol throw.
long field(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + key.size() + 2));
}

// Every descriptor of the sequence in `buffer` passes the views' check and the core's.
void expectTagsAgree(DataArray& buffer, uint32_t sectors, int& seen) {
  for (uint32_t k = 0; k < sectors; ++k) {
    UnknownDescriptor any(buffer, k * 2048, 2048);
    const uint8_t* p = buffer.getArray(k * 2048, 2048);
    const bool core = kvxudfsr_check_udf_tag_crc(p, 2048) == 1 &&
                      kvxudfsr_check_udf_tag_checksum(reinterpret_cast<const desc_tag*>(p)) == 1;
    // A sector that both sides reject also counts as agreement, so only a difference in verdict
    // fails.
    EXPECT_EQ(any.checkDescriptorTag(), core) << "sector " << k;
    if (core) ++seen;
    // Tag 8 terminates the sequence, so the sectors after it are not compared.
    if (core && any.getTagId() == 8) break;
  }
}

class UdfDisc : public ::testing::TestWithParam<uint8_t> {};

TEST_P(UdfDisc, EveryDescriptorOfAWrittenDisc) {
  VOLUME_E2E_OR_SKIP();
  jex::sim::DriveSpec spec;
  spec.medium_type = GetParam();
  VolumeRig rig(spec);
  {
    // The writing controller lives in its own block, so the reads below start from a new one
    // without any state left from the mount.
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    const std::string mnt = ctrl.mountPath();
    ASSERT_EQ(::mkdir((mnt + "/d1").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((mnt + "/d1/d2").c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so each file is written out before
    // the unmount. 3000 bytes are more than one 2048-byte sector.
    for (const char* f : {"/a.txt", "/d1/b.txt", "/d1/d2/c.bin"}) std::ofstream(mnt + f) << std::string(3000, 'x');
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  DriveCtrl ctrl(rig.device(), false, nullptr);
  bool present = false;
  ASSERT_EQ(ctrl.checkMediaExist(present), 0u);
  ASSERT_TRUE(present);
  ASSERT_EQ(ctrl.loadSlot(0), 0u);

  UDFReader reader(ctrl, true, 0);
  std::unique_ptr<KWD_EXTENT_ADR> main, reserve;
  uint16_t serial = 0;
  ASSERT_TRUE(reader.readAVDP1(main, reserve, serial));
  ASSERT_TRUE(main && reserve);
  std::unique_ptr<KWD_EXTENT_ADR> main2, reserve2;
  uint16_t serial2 = 0;
  // The other anchor must lead to the same two sequences; only their start sectors are compared.
  ASSERT_EQ(reader.readAVDPN(main2, reserve2, serial2), 0u);
  EXPECT_EQ(main2->Location, main->Location);
  EXPECT_EQ(reserve2->Location, reserve->Location);

  int seen = 0;
  uint32_t partitionStart = 0;
  KWD_EXTENT_ADR integrity{};
  uint32_t metadataFile = 0;
  // The reserve sequence comes last, so partitionStart, integrity and metadataFile hold its values
  // after the loop.
  for (const KWD_EXTENT_ADR* seq : {main.get(), reserve.get()}) {
    // Extent lengths are in bytes.
    const uint32_t sectors = seq->Length / 2048;
    DataArray vds(0);
    ASSERT_EQ(ctrl.readSector(seq->Location, sectors, vds), 0u);
    expectTagsAgree(vds, sectors, seen);
    std::unique_ptr<PVDDescriptor> pvd;
    std::unique_ptr<LVDDescriptor> lvd;
    std::unique_ptr<PDDescriptor> pd;
    ASSERT_TRUE(reader.checkVDS(vds, 0, sectors, pvd, lvd, &pd));
    EXPECT_EQ(pvd->getVSN(), 1);
    EXPECT_EQ(lvd->getNumPM(), 2u);
    partitionStart = pd->getPartitionStartingLocation();
    EXPECT_GT(pd->getPartitionLength(), 0u);
    integrity = *lvd->getLVISExtentAdr();
    ASSERT_TRUE(lvd->getMFLocation(metadataFile));
  }
  EXPECT_GE(seen, 8);  // PVD, IUVD, PD, LVD, USD, TD in each sequence at least

  // The integrity sequence: the last LVID closes the volume.
  DataArray lvis(0);
  const uint32_t lvisSectors = std::min<uint32_t>(integrity.Length / 2048, 64);
  ASSERT_EQ(ctrl.readSector(integrity.Location, lvisSectors, lvis), 0u);
  std::unique_ptr<LVIDDescriptor> last;
  // Stops at the first sector that is not a valid LVID, so last is the end of the unbroken run
  // from the start: LVID, LVID, terminator gives sector 1.
  for (uint32_t k = 0; k < lvisSectors; ++k) {
    auto view = std::make_unique<LVIDDescriptor>(lvis, k * 2048);
    if (!view->checkTagId() || !view->checkDescriptorTag()) break;
    last = std::move(view);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->getIntegrityType(), 1u);
  // The length is checked before the raw reads below, whose offsets depend on the partition count.
  ASSERT_TRUE(last->checkLength());
  // Numbers of files and folders from the implementation-use area.
  const uint8_t* lvidBytes = lvis.getArray(last->offset(), 2048);
  uint32_t parts = 0, files = 0, dirs = 0;
  // Two tables of 4 bytes per partition follow the 80 fixed bytes, then a 32-byte identifier. With
  // 2 partitions the file count is at 80 + 16 + 32 = 128 and the folder count at 132.
  std::memcpy(&parts, lvidBytes + 72, 4);
  std::memcpy(&files, lvidBytes + 80 + 8 * parts + 32, 4);
  std::memcpy(&dirs, lvidBytes + 80 + 8 * parts + 36, 4);

  // The metadata file's entry.
  DataArray mfe(0);
  // The metadata file's location counts from the start of the partition, not of the disc.
  ASSERT_EQ(ctrl.readSector(partitionStart + metadataFile, 1, mfe), 0u);
  EXFEDescriptor efe(mfe);
  EXPECT_TRUE(efe.checkTagId());
  EXPECT_TRUE(efe.checkDescriptorTag());
  EXPECT_TRUE(efe.checkADSize());
  EXPECT_EQ(efe.getFileType(), 250);  // metadata file
  EXPECT_GT(efe.getInfoLen(), 0u);

  // udfinfo reads the same disc to the same counts.
  const fs::path image = rig.root.path() / "slot0.img";
  rig.drive->export_slot(0, image);
  const std::string info = programOutput({"/usr/bin/udfinfo", image.string()});
  // Without this a missing key would appear below only as -1.
  ASSERT_NE(info.find("numfiles="), std::string::npos) << info;
  EXPECT_EQ(field(info, "numfiles"), static_cast<long>(files)) << info;
  EXPECT_EQ(field(info, "numdirs"), static_cast<long>(dirs)) << info;
  EXPECT_GE(files, 3u);
  // The root counts as a folder beside d1 and d2.
  EXPECT_GE(dirs, 3u);
}

INSTANTIATE_TEST_SUITE_P(WriteOnceAndRewritable, UdfDisc, ::testing::Values(0xE1, 0xE2));

}  // namespace
