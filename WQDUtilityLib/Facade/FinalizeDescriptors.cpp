/*
 * Reads one disc's volume descriptors into buffers aligned to whole multiples of getRUBSectorNum
 * sectors, and stamps the integrity descriptor for finalizing. readDescriptors finds the main and
 * reserve extents through the anchor, has layoutSequences turn them into aligned reads, checks
 * both sequences and follows them to the LVIS. The descriptor objects are constructed over the
 * buffers in DescriptorData, so callers edit through them and write the same buffers back. A
 * failed check logs and throws.
 */
#include "FinalizeDescriptors.h"

#include <algorithm>
#include <cstring>

#include "DriveCtrl.h"
#include "FacadeLog.h"

namespace WqdUtilityLib {

namespace {
constexpr uint32_t kBlock = 2048;

[[noreturn]] void fail(UTIL_RESULT code, const wchar_t* text) {
  UL_LOG(2, text);
  UL_THROW(code);
}
}  // namespace

// Releases each descriptor before the buffer it was constructed over.
DescriptorData::~DescriptorData() {
  lvid.reset();
  lvisRUB.reset();
  rvdsLVD.reset();
  rvdsPVD.reset();
  mvdsLVD.reset();
  mvdsPVD.reset();
  rvdsRUB.reset();
  mvdsRUB.reset();
}

// Widens both extents to whole groups of r sectors, and merges them when the widened ranges
// overlap, since writing one separately would put stale sectors over the other. With r 32, an
// extent at 40 of 32768 bytes has 16 sectors, top 32, size 32 and offset 8. r must not be 0.
SequenceLayout layoutSequences(uint32_t r, const KWD_EXTENT_ADR& main, const KWD_EXTENT_ADR& reserve) {
  SequenceLayout l;
  // Rounds the end of an extent up to the next multiple of r: 40 + 16 = 56 becomes 64.
  const auto next = [r](uint32_t location, uint32_t count) { return (location + count + r - 1) / r * r; };
  l.mainCount = (main.Length + kBlock - 1) / kBlock;
  l.mainTop = main.Location - main.Location % r;
  l.mainSize = next(main.Location, l.mainCount) - l.mainTop;
  l.mainOffset = main.Location % r;
  l.reserveCount = (reserve.Length + kBlock - 1) / kBlock;
  l.reserveTop = reserve.Location - reserve.Location % r;
  l.reserveSize = next(reserve.Location, l.reserveCount) - l.reserveTop;
  l.reserveOffset = reserve.Location % r;
  if (l.mainTop == l.reserveTop) {
    l.shared = true;
    l.mainSize = std::max(l.mainSize, l.reserveSize);
  } else if (l.mainTop < l.reserveTop) {
    if (l.reserveTop < l.mainTop + l.mainSize) {
      l.shared = true;
      // Main top 32 and size 64 with reserve top 64 and size 64 give d 32: the main buffer grows
      // to 96 sectors and the reserve offset moves up by 32.
      const uint32_t d = l.reserveTop - l.mainTop;
      l.mainSize = std::max(l.mainSize, d + l.reserveSize);
      l.reserveOffset += d;
    }
  } else if (l.mainTop < l.reserveTop + l.reserveSize) {
    l.shared = true;
    // The mirrored case, where the reserve range starts first. The distance has to be taken before
    // mainTop is moved down to it.
    const uint32_t d = l.mainTop - l.reserveTop;
    l.mainOffset += d;
    l.mainSize = std::max(d + l.mainSize, l.reserveSize);
    l.mainTop = l.reserveTop;
  }
  return l;
}

void readDescriptors(DriveCtrl& drive, DescriptorData& data, uint8_t slot) {
  UDFReader reader(drive, true, slot);
  std::unique_ptr<KWD_EXTENT_ADR> main, reserve;
  uint16_t serial = 0;
  // The other anchor is tried only when the first cannot be used, and its result code is the one
  // thrown.
  if (!reader.readAVDP1(main, reserve, serial)) {
    const UTIL_RESULT r = reader.readAVDPN(main, reserve, serial);
    if (r != 0) fail(r, L"AVDP error");
  }
  if (!main || !reserve) fail(0x00230001, L"AVDP error");
  // writeVDS puts both sequences of this medium out in one write, with the reserve behind the main
  // one, so other positions are refused here.
  if (drive.getMediumType() == 0xF2) {
    if (main->Location != 384) fail(0x00230105, L"MVDS not at block 384");
    if (reserve->Location != 512) fail(0x00230106, L"RVDS not at block 512");
  }
  const SequenceLayout l = layoutSequences(drive.getRUBSectorNum(), *main, *reserve);
  data.sharedVDSRUB = l.shared;
  data.ulMVDSRUBTop = l.mainTop;
  data.ulMVDSRUBSize = l.mainSize;
  data.ulRVDSRUBTop = l.reserveTop;
  data.ulRVDSRUBSize = l.reserveSize;
  data.mvdsRUB = std::make_unique<DataArray>(size_t{l.mainSize} * kBlock);
  if (!l.shared) data.rvdsRUB = std::make_unique<DataArray>(size_t{l.reserveSize} * kBlock);
  if (drive.readSector(l.mainTop, l.mainSize, *data.mvdsRUB) != 0) fail(0x00230101, L"MVDS read error");
  if (!reader.checkVDS(*data.mvdsRUB, l.mainOffset, l.mainCount, data.mvdsPVD, data.mvdsLVD))
    fail(0x00230102, L"MVDS error");
  if (!l.shared && drive.readSector(l.reserveTop, l.reserveSize, *data.rvdsRUB) != 0)
    fail(0x00230103, L"RVDS read error");
  // In the shared case the reserve sequence lies in the main buffer, and reserveOffset already
  // counts from that buffer's start.
  DataArray& reserveBuffer = l.shared ? *data.mvdsRUB : *data.rvdsRUB;
  if (!reader.checkVDS(reserveBuffer, l.reserveOffset, l.reserveCount, data.rvdsPVD, data.rvdsLVD))
    fail(0x00230104, L"RVDS error");
  const KWD_EXTENT_ADR mainLvis = *data.mvdsLVD->getLVISExtentAdr();
  const KWD_EXTENT_ADR reserveLvis = *data.rvdsLVD->getLVISExtentAdr();
  UL_LOG(1, L"MVDS's LVIS(%u, %u) RVDS's LVIS(%u, %u)", mainLvis.Location, mainLvis.Length, reserveLvis.Location,
         reserveLvis.Length);
  // Only one LVIS is read and later rewritten, so both sequences must point to the same extent.
  if (mainLvis.Location != reserveLvis.Location || mainLvis.Length != reserveLvis.Length)
    fail(0x00230201, L"MVDS's and LVDS's LVIS extent not equal");
  const uint32_t count = (mainLvis.Length + kBlock - 1) / kBlock;
  // The first sector has to hold the integrity descriptor and the second the terminator, both
  // checked below.
  if (count < 2) fail(0x00230202, L"LVIS length less than 2 sectors");
  const uint32_t r = drive.getRUBSectorNum();
  data.ulLVISRUBTop = mainLvis.Location - mainLvis.Location % r;
  data.ulLVISRUBSize = (mainLvis.Location + count + r - 1) / r * r - data.ulLVISRUBTop;
  const uint32_t offset = mainLvis.Location % r;
  data.lvisRUB = std::make_unique<DataArray>(size_t{data.ulLVISRUBSize} * kBlock);
  if (drive.readSector(data.ulLVISRUBTop, data.ulLVISRUBSize, *data.lvisRUB) != 0) fail(0x00230203, L"LVIS read error");
  data.lvid = std::make_unique<LVIDDescriptor>(*data.lvisRUB, offset * kBlock, kBlock);
  if (!data.lvid->checkTagId()) fail(0x00230204, L"LVIS 1st not LVID");
  if (!data.lvid->checkDescriptorTag()) fail(0x00230205, L"LVIS LVID chaeck error");
  if (!data.lvid->checkLength()) fail(0x00230205, L"LVIS LVID length chaeck error");
  // Needed only for the check; it is not kept in data.
  TDDescriptor td(*data.lvisRUB, (offset + 1) * kBlock, kBlock);
  if (!td.checkTagId()) fail(0x00230206, L"LVIS 2nd not TD");
  if (!td.checkDescriptorTag()) fail(0x00230207, L"LVIS TD chaeck error");
}

// Changes the descriptor in memory only; writeLVIS has to follow to put it on the disc. The tag is
// made last because it covers the fields set before it.
void setLVIDFinalize(LVIDDescriptor& lvid, uint32_t integrityType, uint8_t operationalStatus) {
  lvid.setIntegrityType(integrityType);
  lvid.setOperationalStatus(operationalStatus);
  lvid.setOS(4, 5);
  lvid.setProductIdentifier(0x13);
  const uint16_t version = FormatData::getVersion();
  uint8_t two[2];
  std::memcpy(two, &version, 2);
  lvid.setVersion(two);
  lvid.setRecordingDateandTime(DescriptorBase::getCurrentTimeStamp());
  lvid.makeDescriptorTag();
}

}  // namespace WqdUtilityLib
