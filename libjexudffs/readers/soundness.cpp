// Soundness of the structures an automatic repair copies from, and of the
// places it writes to.
#include "soundness.h"

#include <algorithm>

#include "drive_calls.h"
#include "log.h"

namespace kvxudfsr {

namespace {

constexpr uint32_t kAnchorLsn = 256;
constexpr uint32_t kUnitBytes = 65536;
// A sequence takes at least 16 sectors.
constexpr uint32_t kMinSequenceSectors = 16;

// Falls back to 2048 bytes when the mount has no sector size recorded yet, so the divisions by
// this value in disc_layout and the checks cannot divide by zero.
uint32_t sector_size(const kvxudfsr_mount* mp) { return mp->logical_sector_size ? mp->logical_sector_size : 2048; }

// Ranges are half-open and an empty one overlaps nothing. A unit at 288 only touches an anchor
// cluster covering 256 to 287, since 288 < 256 + 32 is false. The 64-bit sums keep a 32-bit
// location near the top from wrapping.
bool overlaps(uint64_t a, uint64_t a_count, uint64_t b, uint64_t b_count) {
  return a_count != 0 && b_count != 0 && a < b + b_count && b < a + a_count;
}

// Why sectors [lsn, lsn + count) may not be written by a repair, or null.
const char* range_fault(const DiscLayout& l, uint64_t lsn, uint64_t count) {
  if (count == 0 || lsn + count > l.sectors) return "beyond the disc";
  // Testing the start is enough, because the range only runs upward from it.
  if (lsn < l.first_cluster) return "over the recognition sequence";
  if (overlaps(lsn, count, kAnchorLsn, l.anchor_cluster)) return "over the first anchor";
  // The size test comes first because the subtraction is unsigned and would wrap on a disc smaller
  // than one anchor cluster.
  if (l.sectors < l.anchor_cluster || overlaps(lsn, count, l.sectors - l.anchor_cluster, l.anchor_cluster))
    return "over the last anchor";
  return nullptr;
}

bool length_fits(uint32_t len, uint32_t ss, uint32_t room) { return len >= kMinSequenceSectors * ss && len <= room; }

}  // namespace

// With 2048-byte sectors the large medium gets clusters of 128 sectors, a unit of 256 and the
// reserve sequence at +128. Other media get 32, 32 and +16.
DiscLayout disc_layout(const kvxudfsr_mount* mp) {
  const bool big = mp->medium_type == kMediumType242;
  const uint32_t ss = sector_size(mp);
  DiscLayout l{};
  l.sectors = mp->num_logical_sectors;
  l.first_cluster = (big ? 4 * kUnitBytes : kUnitBytes) / ss;
  l.anchor_cluster = (big ? 4 * kUnitBytes : kUnitBytes) / ss;
  l.sequence_unit = (big ? 8 * kUnitBytes : kUnitBytes) / ss;
  l.reserve_offset = big ? 128 : 16;
  return l;
}

bool anchor_sound(const kvxudfsr_mount* mp, const anchor_vdp& a, int number) {
  const DiscLayout l = disc_layout(mp);
  const uint32_t ss = sector_size(mp);
  const uint64_t main = a.main_vds_ex.loc, reserve = a.reserve_vds_ex.loc;
  const char* fault = nullptr;
  if (mp->rewritable_media) {
    // The sequences are read from their anchor blocks, and written back there.
    const uint32_t room = kMinSequenceSectors * ss;
    // Here the room equals the minimum, so both lengths must be exactly 16 sectors, 32768 bytes at
    // 2048 per sector. The size test that follows also guards the subtraction for the reserve
    // location.
    if (!length_fits(a.main_vds_ex.len, ss, room) || !length_fits(a.reserve_vds_ex.len, ss, room))
      fault = "lengths";
    else if (l.sectors < kAnchorLsn + 2 * kUnitBytes / ss || main != kAnchorLsn + 16 ||
             reserve != l.sectors - kUnitBytes / ss)
      fault = "not in their anchor blocks";
  } else {
    // The main sequence must end before the reserve one starts: 16 * 2048 gives 32768 bytes of
    // room, while an offset of 128 is capped at 65536.
    const uint32_t room = std::min(kUnitBytes, l.reserve_offset * ss);
    if (!length_fits(a.main_vds_ex.len, ss, room) || !length_fits(a.reserve_vds_ex.len, ss, room))
      fault = "lengths";
    else if (reserve != main + l.reserve_offset)
      fault = "reserve sequence not after the main one";
    else
      fault = range_fault(l, main, l.sequence_unit);
  }
  if (fault == nullptr) return true;
  KVX_LOG(kErr, kModFs, "AVDP_%d sequence extents are unsound (main=0x%x:%u reserve=0x%x:%u): %s\n", number,
          a.main_vds_ex.loc, a.main_vds_ex.len, a.reserve_vds_ex.loc, a.reserve_vds_ex.len, fault);
  return false;
}

// Needs mp->vds filled from the sequence that was read, because the integrity extent and the
// partition come from there. The first fault found is the one logged.
bool sequence_unit_sound(const kvxudfsr_mount* mp, const anchor_vdp& a) {
  const DiscLayout l = disc_layout(mp);
  const uint32_t ss = sector_size(mp);
  const uint64_t at = a.main_vds_ex.loc;
  const char* fault = nullptr;
  if (uint64_t{a.reserve_vds_ex.loc} != at + l.reserve_offset) fault = "reserve sequence not after the main one";
  if (fault == nullptr) fault = range_fault(l, at, l.sequence_unit);
  const extent_ad& integrity = mp->vds.lvd.integrity_seq_id;
  // The integrity length is in bytes and is rounded up to whole sectors, so 2049 bytes count as 2.
  // With a unit of 288 to 319, an integrity sequence at 310 refuses the rebuild.
  if (fault == nullptr && overlaps(at, l.sequence_unit, integrity.loc, (uint64_t{integrity.len} + ss - 1) / ss))
    fault = "over the integrity sequence";
  if (fault == nullptr && overlaps(at, l.sequence_unit, mp->vds.pd.start_loc, mp->vds.pd.part_len))
    fault = "over the partition";
  if (fault == nullptr) return true;
  KVX_LOG(kErr, kModFs, "sequence rebuild at 0x%x refused: %s\n", a.main_vds_ex.loc, fault);
  return false;
}

}  // namespace kvxudfsr
