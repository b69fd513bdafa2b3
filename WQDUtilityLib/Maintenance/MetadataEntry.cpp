/*
 * Recognises the metadata file entries that hold a volume's states, and finds the newest one from
 * the anchor. A caller reads an anchor, hands one of its two extents to the descriptor scan to get
 * an entry's sector, and parses that sector with the anchor's serial number as a cross-check. The
 * parsed entry then supplies the file set location, the link to the previous entry and the
 * recording time. Bytes from the disc pass the tag's checksum and CRC before their fields are
 * used, and failure comes back as false or an empty optional.
 */
#include "MetadataEntry.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>

#include "DriveCtrl.h"
#include "MaintenanceLog.h"
#include "jex/platform/crc16.h"

namespace WqdUtilityLib {

namespace {

constexpr uint16_t kTagFE = 261, kTagEFE = 266, kTagEAHD = 262;
constexpr uint16_t kTagAnchor = 2, kTagPVD = 1, kTagPD = 5, kTagLVD = 6;
constexpr uint8_t kFileTypeMetadata = 250;
constexpr size_t kSector = 2048;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned first, because shifting a byte of 0x80 or more left by 24 as
// a signed int would run into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

bool leapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The fields both kinds of entry share, from a file entry or an extended
// one; false when it is not the metadata file's entry.
template <class Entry>
bool takeEntryFields(const uint8_t* s, MetadataEntry& e, size_t& fixed) {
  // The sector is copied into a local structure, so its address needs no particular alignment.
  // Both areas are only sized here; the parser fills them once it has checked that they fit the
  // sector.
  Entry fe;
  std::memcpy(&fe, s, sizeof fe);
  if (fe.icbtag.file_type != kFileTypeMetadata) return false;
  e.tagSerial = fe.tag.serial_num;
  e.icbFlags = fe.icbtag.flags;
  e.infoLength = fe.inf_len;
  e.mtime = fe.mtime;
  std::memcpy(e.implId, &fe.imp_id, 32);
  e.ea.resize(fe.l_ea);
  e.ad.resize(fe.l_ad);
  fixed = sizeof fe;
  return true;
}

}  // namespace

uint16_t tagId(const uint8_t* d) { return le16(d); }

bool checkDescriptorTag(const uint8_t* d, size_t avail) {
  // The tag takes 16 bytes, so a shorter buffer is refused before it is touched. Byte 4 holds the
  // checksum and is left out of the sum, which wraps at 256.
  if (avail < 16) return false;
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
  if (sum != d[4]) return false;
  const uint16_t crcLen = le16(d + 10);
  // The CRC length comes from the disc, so it is bounded before use: with a 2048-byte sector it
  // may be at most 2032.
  if (size_t{16} + crcLen > avail) return false;
  return jex::platform::crc16_itu(d + 16, crcLen) == le16(d + 8);
}

std::optional<MetadataEntry> parseMetadataEntry(const uint8_t* s, std::optional<uint16_t> anchorSerial, uint32_t lsn) {
  // The tests run from cheap and silent to specific and logged: a wrong tag, a bad CRC or another
  // file type returns without a message, while a metadata entry that breaks a later rule leaves
  // its reason in the log. An empty anchorSerial skips the serial comparison.
  const uint16_t id = tagId(s);
  if ((id != kTagFE && id != kTagEFE) || !checkDescriptorTag(s, kSector)) return std::nullopt;
  MetadataEntry e;
  e.extended = id == kTagEFE;
  size_t fixed = 0;
  if (!e.extended) MT_LOG(1, L"Parse sector is FE");
  const bool metadata = e.extended ? takeEntryFields<extended_file_entry>(s, e, fixed)
                                   : takeEntryFields<file_entry>(s, e, fixed);
  if (!metadata) return std::nullopt;
  if (anchorSerial && e.tagSerial != *anchorSerial) {
    MT_LOG(2, L"Tag Serial Number %hu not equal AVDP's %hu", e.tagSerial, *anchorSerial);
    return std::nullopt;
  }
  // This has to precede the copies below, which would otherwise read past the sector. The sum is
  // made in 64 bits, so large lengths cannot wrap to a small total.
  if (uint64_t{fixed} + e.ea.size() + e.ad.size() > kSector) {
    MT_LOG(2, L"LSN=0x%X AD size error", lsn);
    return std::nullopt;
  }
  // Either area may be empty, and an empty vector has no storage to copy to.
  std::copy_n(s + fixed, e.ea.size(), e.ea.begin());
  std::copy_n(s + fixed + e.ea.size(), e.ad.size(), e.ad.begin());
  // The low three bits choose the form of the first allocation descriptor: 8 bytes for 0, 16 bytes
  // for 1. The location sits at offset 4 in both, but the short form gets 4096 added, so a stored
  // 32 becomes 4128, while the long form's value is taken as it stands.
  switch (e.icbFlags & 7) {
    case 0:
      if (e.ad.size() <= 7) {
        MT_LOG(2, L"LSN=0x%X Num of AD == 0", lsn);
        return std::nullopt;
      }
      e.fsdLsn = le32(e.ad.data() + 4) + 4096;
      break;
    case 1:
      if (e.ad.size() <= 15) {
        MT_LOG(2, L"LSN=0x%X Num of AD == 0", lsn);
        return std::nullopt;
      }
      e.fsdLsn = le32(e.ad.data() + 4);
      break;
    default:
      MT_LOG(2, L"LSN=0x%X Flags(0x%X) invalid", lsn, e.icbFlags);
      return std::nullopt;
  }
  static const char kImpl[] = "*Qorv JEXFS";
  // Accepted is a zero byte, the 11 characters, zeros up to byte 19, a byte 20 of 0 or 1, then
  // three zeros. The remaining 8 bytes are not compared.
  bool known = e.implId[0] == 0 && std::memcmp(e.implId + 1, kImpl, sizeof kImpl - 1) == 0;
  for (size_t i = 1 + sizeof kImpl - 1; known && i < 20; ++i) known = e.implId[i] == 0;
  known = known && e.implId[20] <= 1 && e.implId[21] == 0 && e.implId[22] == 0 && e.implId[23] == 0;
  if (!known) {
    wchar_t bytes[24 * 3 + 1] = {};
    for (int i = 0; i < 24; ++i) swprintf(bytes + 3 * i, 4, L" %02X", e.implId[i]);
    MT_LOG(2, L"LSN=0x%X unknown Implementation Id%ls", lsn, bytes);
    return std::nullopt;
  }
  return e;
}

bool previousLocation(const MetadataEntry& entry, uint32_t& location) {
  // The location is read from bytes 76 to 79, hence the minimum of 80. On false, `location` keeps
  // its former value.
  if (entry.ea.size() < 80) return false;
  if (tagId(entry.ea.data()) != kTagEAHD || !checkDescriptorTag(entry.ea.data(), entry.ea.size())) return false;
  location = le32(entry.ea.data() + 76);
  return true;
}

std::string pointTimeText(const MetadataEntry& entry, const char* kind, uint8_t slot, uint32_t mfeLsn) {
  const timestamp& t = entry.mtime;
  int offset = 0;
  // The upper four bits are the type; with type 1 the lower twelve are a signed offset in minutes.
  // 0x21C gives 540, nine hours ahead of UTC; 0xED4 is 3796, less 4096 gives -300, five hours
  // behind. With other types the time counts as UTC.
  if ((t.type_tz >> 12) == 1) {
    offset = t.type_tz & 0x0FFF;
    if (offset & 0x800) offset -= 0x1000;
  }
  const int absOffset = offset < 0 ? -offset : offset;
  MT_LOG(1,
         L"+++ %hsPoint Timestamp=%4u/%02u/%02u %02u:%02u:%02u.%02u%02u%02u TZ=%d:%02u, Slot ID=%u, FSD LSN=0x%X(%u), "
         L"Metadata FE LSN=0x%X(%u)",
         kind, t.year, t.month, t.day, t.hour, t.minute, t.second, t.centisec, t.hund_usec, t.usec, offset / 60,
         absOffset % 60, slot, entry.fsdLsn, entry.fsdLsn, mfeLsn, mfeLsn);
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table, so the order of these conditions matters.
  const bool valid = t.year >= 1400 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                     t.day <= days[t.month - 1] + (t.month == 2 && leapYear(t.year) ? 1 : 0);
  char text[32];
  if (!valid) {
    MT_LOG(3, L"MFE LSN=0x%X ModificationTime TimeZone Type=0x%x %u %04u/%02u/%02u %02u:%02u:%02u.%03u%03u", mfeLsn,
           t.type_tz & 0xF, t.type_tz & 0xFFF, t.year, t.month, t.day, t.hour, t.minute, t.second,
           t.centisec * 10u + t.hund_usec / 10u, (t.hund_usec % 10u) * 100u + t.usec);
    std::snprintf(text, sizeof text, "%04lu/%02lu/%02lu %02lu:%02lu:%02lu", 0ul, 0ul, 0ul, 0ul, 0ul, 0ul);
    return text;
  }
  struct tm rec {};
  rec.tm_year = t.year - 1900;
  rec.tm_mon = t.month - 1;
  rec.tm_mday = t.day;
  rec.tm_hour = t.hour;
  rec.tm_min = t.minute;
  rec.tm_sec = t.second;
  // timegm reads the fields as UTC, so the offset must be taken off: 09:00 at +540 minutes becomes
  // 00:00 UTC, which localtime_r then turns into the zone of this machine.
  const time_t utc = timegm(&rec) - static_cast<time_t>(offset) * 60;
  struct tm local {};
  localtime_r(&utc, &local);
  std::snprintf(text, sizeof text, "%04lu/%02lu/%02lu %02lu:%02lu:%02lu", static_cast<unsigned long>(local.tm_year + 1900),
                static_cast<unsigned long>(local.tm_mon + 1), static_cast<unsigned long>(local.tm_mday),
                static_cast<unsigned long>(local.tm_hour), static_cast<unsigned long>(local.tm_min),
                static_cast<unsigned long>(local.tm_sec));
  return text;
}

std::vector<uint32_t> rankNumbers(const std::vector<std::pair<uint8_t, uint32_t>>& points) {
  std::vector<uint32_t> order(points.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indexes, not points, then inverts the order so that ranks line up with the input.
  // (1,500), (2,100), (1,900) sort as indexes 1, 2, 0 and yield ranks 3, 1, 2. Equal points keep
  // list order and still get different numbers.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return points[a].first != points[b].first ? points[a].first > points[b].first : points[a].second > points[b].second;
  });
  std::vector<uint32_t> ranks(points.size());
  for (uint32_t i = 0; i < order.size(); ++i) ranks[order[i]] = i + 1;
  return ranks;
}

bool readAnchor(DriveCtrl& drive, uint32_t lsn, Anchor& anchor) {
  DataArray buffer(kSector);
  // `anchor` is filled only after the read, the tag and the CRC have all passed, so a failure
  // leaves it unchanged.
  if (drive.readSector(lsn, 1, buffer) != 0) return false;
  const uint8_t* d = buffer.getArray(0, kSector);
  if (tagId(d) != kTagAnchor || !checkDescriptorTag(d, kSector)) return false;
  anchor_vdp a;
  std::memcpy(&a, d, sizeof a);
  anchor.serial = a.tag.serial_num;
  anchor.main = a.main_vds_ex;
  anchor.reserve = a.reserve_vds_ex;
  return true;
}

bool metadataEntryFromVDS(DriveCtrl& drive, const struct extent_ad& extent, uint32_t& mfeLsn, uint32_t& partStart,
                          uint32_t& partLength) {
  if (extent.len == 0) {
    MT_LOG(2, L"pAdr == NULL");
    return false;
  }
  // A sequence is at most a few sectors; a damaged length must not make us
  // read a whole disc.
  const uint32_t sectors = std::min<uint32_t>((extent.len + kSector - 1) / kSector, 256);
  DataArray buffer(size_t{sectors} * kSector);
  DataArray read(0);
  if (drive.readSector(extent.loc, sectors, read) != 0) {
    MT_LOG(2, L"VDS read error LSN=0x%08X length=0x%X(sector)", extent.loc, sectors);
  } else {
    buffer = read;
  }
  bool pvd = false, pd = false, lvd = false;
  std::optional<uint32_t> metadataFile;
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint8_t* d = buffer.getArray(size_t{i} * kSector, kSector);
    // Sectors with a bad tag are skipped, so one damaged sector does not end the search. If a kind
    // occurs twice, the later one wins.
    if (!checkDescriptorTag(d, kSector)) continue;
    switch (tagId(d)) {
      case kTagPVD:
        pvd = true;
        break;
      case kTagPD: {
        part_desc p;
        std::memcpy(&p, d, sizeof p);
        partStart = p.start_loc;
        partLength = p.part_len;
        pd = true;
        break;
      }
      case kTagLVD: {
        logvol_desc l;
        std::memcpy(&l, d, sizeof l);
        lvd = true;
        size_t at = sizeof l;
        // The table length is clipped to the sector. A map starts with its type and length; a zero
        // length would keep the loop on the same spot, so it ends the walk. After a 6-byte map, a
        // 64-byte one starts at sizeof l + 6 and its location is read at sizeof l + 46.
        const size_t end = std::min<size_t>(sizeof l + l.mt_l, kSector);
        for (uint32_t m = 0; m < l.n_pm && at + 2 <= end; ++m) {
          const uint8_t type = d[at], len = d[at + 1];
          if (len == 0 || at + len > end) break;
          if (type == 2 && len == 64) metadataFile = le32(d + at + 40);
          at += len;
        }
        break;
      }
      default:
        break;
    }
  }
  if (!pvd || !pd || !lvd) {
    MT_LOG(2, L"VDS check error LSN=0x%08X length=0x%X(sector)", extent.loc, sectors);
    return false;
  }
  if (!metadataFile) {
    MT_LOG(2, L"VDS check error LSN=0x%08X length=0x%X(sector) LVD has not Metadata Partition Map", extent.loc, sectors);
    return false;
  }
  // Added only after the scan, because the partition descriptor may follow the logical volume
  // descriptor.
  mfeLsn = *metadataFile + partStart;
  return true;
}

}  // namespace WqdUtilityLib
