// The scan of one piece of a file's data: every RUB of the piece is read
// through the drive, and the reads that needed retries or failed are counted.
#include <algorithm>
#include <cstring>

#include "DriveControlLog.h"
#include "DriveCtrl.h"
#include "SptiCtrlDevice.h"

namespace WqdUtilityLib {

namespace {

// Covers a disc that could not be loaded, has no partition or could not be put back; kUnreadable
// below means the scan itself ran to its end.
constexpr UTIL_RESULT kScanFailed = 0x00121E00;
constexpr UTIL_RESULT kUnreadable = 0x00121E01;
// Reads of one RUB before it counts as unreadable.
constexpr int kReadAttempts = 4;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, since 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

// Loads the disc of the piece if another one is in the drive, finds its partition start, reads the
// RUBs and puts the first disc back. From the partition lookup on, errors are kept in r instead of
// returned, so the way back to the first disc is always tried.
UTIL_RESULT DriveCtrl::scanRange(const KVXFS_SPACE_ENTRY& piece, Result_KVXFSCTL_SCAN_RANGE& result) {
  result = {};
  openCheck();
  uint8_t slot = 0, slots = 0, state = 0;
  if (getMechanismStatus(slot, slots, state) != 0) return kScanFailed;
  const bool elsewhere = piece.ZoneId != slot;
  if (elsewhere) {
    uint8_t count = 0;
    // The range is tested before the cast, which would turn zone 256 into slot 0.
    if (piece.ZoneId > 0xFF || loadSlotAndCheck(static_cast<uint8_t>(piece.ZoneId), count) != 0) {
      DC_LOG(LEVEL_I, L"scanRange load slot %u error", piece.ZoneId);
      return kScanFailed;
    }
    m_readCacheFilled = false;
  }
  // Block offsets count from the start of the disc's partition.
  UTIL_RESULT r = kScanFailed;
  uint32_t start = 0;
  DataArray anchor(0), vds(0);
  // UDF keeps an anchor descriptor (tag 2) at sector 256; it gives the length and place of the
  // volume descriptor sequence. There, tag 5 is the partition descriptor and tag 8 ends the
  // sequence.
  if (readSector(256, 1, anchor) == 0 && le16(anchor.getArray(0, 2)) == 2) {
    const uint32_t length = le32(anchor.getArray(16, 4));
    const uint32_t location = le32(anchor.getArray(20, 4));
    const uint32_t sectors = std::min<uint32_t>(length / 2048, 32);
    if (sectors != 0 && readSector(location, sectors, vds) == 0) {
      for (uint32_t k = 0; k < sectors; ++k) {
        const uint16_t id = le16(vds.getArray(k * 2048, 2));
        if (id == 8) break;
        if (id == 5) {
          start = le32(vds.getArray(k * 2048 + 188, 4));
          r = 0;
          break;
        }
      }
    }
  }
  if (r != 0) DC_LOG(LEVEL_I, L"scanRange no partition on slot %u", piece.ZoneId);

  uint32_t retried = 0, failed = 0;
  uint16_t peak = 0;
  const uint32_t rub = getRUBSectorNum();
  // Summed in 64 bits so that a large offset cannot wrap round.
  const uint64_t first = uint64_t{start} + piece.BlockOffset;
  const uint64_t end = first + piece.NumberOfBlocks;
  std::vector<uint8_t> buffer(size_t{rub} * 2048);
  // Reading starts at the RUB boundary at or below the piece. With a RUB of 32 sectors, a piece
  // from 70 up to 100 reads the RUBs at 64 and 96.
  for (uint64_t lsn = first / rub * rub; r == 0 && lsn < end; lsn += rub) {
    if (lsn + rub > 0xFFFFFFFFull) {
      r = kScanFailed;
      break;
    }
    int attempt = 0;
    bool read = false;
    for (; attempt < kReadAttempts && !read; ++attempt) {
      read = true;
      for (uint32_t done = 0; done < rub && read; done += 32)
        read = m_pSptiCtrl->read(static_cast<uint32_t>(lsn) + done, 32, buffer.data() + size_t{done} * 2048,
                                 32 * 2048) == 0;
    }
    // A RUB read on the third try leaves attempt at 3, so 2 retries. One that never reads has 3
    // and counts in both retried and failed.
    const int retries = attempt - 1;
    if (retries > 0) ++retried;
    if (!read) {
      ++failed;
      DC_LOG(LEVEL_I, L"scanRange LSN=%llu unreadable", static_cast<unsigned long long>(lsn));
    }
    peak = std::max<uint16_t>(peak, static_cast<uint16_t>(retries));
  }
  m_readCacheFilled = false;
  if (elsewhere) {
    uint8_t count = 0;
    if (loadSlotAndCheck(slot, count) != 0) {
      DC_LOG(LEVEL_I, L"scanRange load slot %u back error", unsigned{slot});
      // An earlier error code is kept; a good scan turns into a failure when the first disc does
      // not come back.
      if (r == 0) r = kScanFailed;
    }
  }
  if (r != 0) return r;
  result.firstValid = result.secondValid = result.peakValid = true;
  result.first = retried;
  result.second = failed;
  result.peak = peak;
  DC_LOG(LEVEL_I, L"scanRange zone=%u offset=%u blocks=%u retried=%u failed=%u peak=%u", piece.ZoneId,
         piece.BlockOffset, piece.NumberOfBlocks, retried, failed, unsigned{peak});
  // The counts are filled in here even when RUBs were unreadable.
  return failed != 0 ? kUnreadable : 0;
}

}  // namespace WqdUtilityLib
