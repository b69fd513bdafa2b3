// Finding the last written disc of a cartridge and loading it: the formatted
// and finalized checks of the loaded disc, the walk down the slots and the
// search that decides where the walk starts.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "drv_bytes.h"
#include "drv_log.h"
#include "jex/platform/crc16.h"
#include "scsi_service.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// The slot number is eight bits split over two bytes: the low three bits of ms[1] go on top and
// the low five of ms[0] below. With ms[0] = 0x0B and ms[1] = 0x20 the result is (0 << 5) | 11 =
// 11, because 0x20 belongs to the state field that mech_state reads.
std::uint8_t mech_current_slot(const std::uint8_t* ms) {
  return static_cast<std::uint8_t>(((ms[1] & 0x07) << 5) | (ms[0] & 0x1F));
}

// The state is the top three bits of ms[1], so 0x20 gives 1, whatever the slot bits below it hold.
std::uint8_t mech_state(const std::uint8_t* ms) { return ms[1] >> 5; }

}  // namespace

// Invalid arguments give false, the same answer as data with a non-zero byte, so the caller cannot
// tell the two apart. A length of 0 gives true, since the loop then finds nothing to reject.
bool scsi_service::check_data_zero(const std::uint8_t* data, int length) {
  if (data == nullptr || length < 0) {
    DRV_ERR("Invalid parameter. data=0x%p, length=%d\n", static_cast<const void*>(data), length);
    return false;
  }
  for (int i = 0; i < length; ++i)
    if (data[i] != 0) return false;
  return true;
}

int scsi_service::set_slot_info(const wqd_slot_info* info) {
  if (info == nullptr) {
    DRV_ERR("Invalid parameter. slotinfo=0x%p\n", static_cast<const void*>(info));
    return EINVAL;
  }
  // The mask keeps the low byte, so a value of 0x0103 is stored as slot 3.
  m_slot = static_cast<std::uint8_t>(info->current_slot & 0xFF);
  return 0;
}

int scsi_service::getMediumUniqueIdFromINQUIRY(std::uint8_t* buf, std::uint32_t len) {
  if (buf == nullptr) {
    DRV_ERR("mediumUniqueId == NULL");
    return EINVAL;
  }
  if (m_storage_scsi == nullptr) return EINVAL;
  return m_storage_scsi->getMediumUniqueIdFromINQUIRY(buf, len);
}

// This is diagnostic: it returns nothing, so a failed INQUIRY does not stop a slot change. Call it
// after the load, because the ID is read from the drive at that moment. The bytes are printed in
// decimal without separators, at least two digits wide, so 5 shows as 05 and 200 as 200.
void scsi_service::printLogMediumUniqueId(std::uint8_t previous, std::uint8_t slot) {
  std::uint8_t id[14] = {};
  const int res = getMediumUniqueIdFromINQUIRY(id, sizeof id);
  if (res != 0) {
    DRV_ERR("<FS>DISC CHANGE:%d -> %d. But Slot:%d get Medium Unique ID from INQUIRY failed. Result = 0x%x\n",
            previous, slot, slot, res);
    return;
  }
  DRV_TRACE(kLogWarn,
            "<FS>DISC CHANGE:%d -> %d MediumUniqueID:%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d%02d\n",
            previous, slot, id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
            id[12], id[13]);
}

// A false result comes in two forms that the caller tells apart by *status: non-zero when the
// command failed, zero when the drive reports state 1 with a different slot. On a successful
// command, ms holds the raw status, which callers also use for the previous slot in their logs.
bool scsi_service::slot_loaded(std::uint8_t slot, int* status, std::uint8_t* ms) {
  *status = m_storage_scsi->mechanism_status(ms);
  if (*status != 0) return false;
  return mech_state(ms) != 1 || mech_current_slot(ms) == slot;
}

// Check the return value before *formatted: most failures set *formatted to true along with an
// error code, so the flag alone would pass an unreadable disc as formatted. *capacity_error is set
// when READ FORMAT CAPACITIES fails and is not cleared here, so the caller must start it at false.
int scsi_service::isFormatted(bool* formatted, bool* capacity_error) {
  if (formatted == nullptr || capacity_error == nullptr) {
    DRV_ERR("Invalid parameter. mediaFormatted=0x%p, isReadFormatCapacityErr=0x%p\n", static_cast<void*>(formatted),
            static_cast<void*>(capacity_error));
    if (formatted != nullptr) *formatted = true;
    return EINVAL;
  }
  if (m_storage_scsi == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    *formatted = true;
    return EINVAL;
  }
  storage_scsi* const s = m_storage_scsi;
  std::uint8_t type = 0;
  int res = s->get_medium_type(&type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. err(%d)\n", res);
    *formatted = true;
    return res;
  }
  std::uint8_t cap[12] = {};
  res = s->read_format_capacity(cap);
  if (res != 0) {
    *capacity_error = true;
    *formatted = true;
    if (m_write_once) DRV_ERR("failed READ_FORMAT_CAPACITIES. (%d)\n", res);
    return res;
  }
  // The low two bits of byte 8 classify the medium; the value 1 is taken as unformatted for both
  // write-once and rewritable discs.
  const std::uint8_t descriptor = cap[8] & 0x03;
  if (m_write_once) {
    if (descriptor == 1) {
      DRV_INFO("Medium Type is WO, unformat media(READ_FORMAT_CAPACITIES unformatted). return(%d)\n", 0);
      *formatted = false;
      return 0;
    }
    // A write-once disc counts as formatted when its last track is exactly 2. If disc_info itself
    // fails, *formatted is false and the error is returned, unlike the other failures of this
    // method.
    std::uint8_t status = 0;
    std::uint16_t last_track = 0;
    res = disc_info(s, &status, &last_track);
    if (res != 0 || last_track != 2) {
      DRV_INFO("Medium Type is WO, unformat media(Track #2 not exist). return(%d)\n", res);
      *formatted = false;
      return res;
    }
    *formatted = true;
    return 0;
  }
  if (descriptor == 1) {
    DRV_INFO("Medium Type is RE, unformat media(READ_FORMAT_CAPACITIES unformatted). return(%d)\n", 0);
    *formatted = false;
    return 0;
  }
  // For rewritable discs the descriptor is not enough, so the contents of three places are checked
  // as well. The block count comes from bytes 4 to 7, most significant byte first.
  const std::uint32_t blocks = get_be32(cap + 4);
  std::unique_ptr<std::uint8_t[]> area(new (std::nothrow) std::uint8_t[kUnitBytes]);
  if (!area) {
    DRV_ERR("malloc failed.\n");
    *formatted = true;
    return ENOMEM;
  }
  // The third place lies near the end of the disc and depends on the medium type. With 100000
  // blocks it is 100000 - 1 - 32 = 99967, or 100000 - 1 - 128 = 99871 for type 0xF2.
  const std::uint32_t sectors[3] = {0, 256, blocks - 1 - (type == 0xF2 ? 128u : 32u)};
  // These texts are matched to `sectors` by index and used as format strings, so both arrays must
  // keep the same order and each text needs its single %d.
  static const char* const empty_text[3] = {
      "Medium Type is RE, unformat media(VRS all zero). return(%d)\n",
      "Medium Type is RE, unformat media(AVDP1/MVDS all zero). return(%d)\n",
      "Medium Type is RE, unformat media(RVDS/AVDP3 all zero). return(%d)\n"};
  for (int i = 0; i < 3; ++i) {
    res = read_sectors(s, area.get(), sectors[i], kUnitSectors);
    if (res != 0) {
      *formatted = true;
      return res;
    }
    // One all-zero unit is enough to call the disc unformatted; it is formatted when all three
    // units hold some non-zero byte.
    if (check_data_zero(area.get(), static_cast<int>(kUnitBytes))) {
      DRV_INFO(empty_text[i], 0);
      *formatted = false;
      return 0;
    }
  }
  *formatted = true;
  return 0;
}

namespace {

// A descriptor of the volume structure recorded at `sector`: one of the
// identifiers 1-8 (anchor and volume descriptor sequence), its checksum, its
// CRC and its own location.
bool volume_descriptor_at(const std::uint8_t* d, std::uint32_t sector, bool anchor_only) {
  // With anchor_only set, any identifier but the anchor's is refused, even one that would be a
  // valid descriptor elsewhere.
  const std::uint16_t ident = load16(d);
  if (anchor_only ? ident != UDF_TAG_ID_AVDP : (ident < 1 || ident > 8)) return false;
  // The checksum is the sum modulo 256 of the first 16 bytes without byte 4, which stores the
  // checksum itself.
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + d[i]);
  // Comparing the recorded location with `sector` rejects a descriptor that was copied from
  // another place along with its valid checksum.
  if (sum != d[4] || load32(d + 12) != sector) return false;
  const std::uint16_t crc_len = load16(d + 10);
  // The length is tested first because it comes from the disc: a larger value would make the CRC
  // run past the end of the sector.
  return crc_len <= kSectorBytes - 16 && jex::platform::crc16_itu(d + 16, crc_len) == load16(d + 8);
}

}  // namespace

// Evidence is gathered from the cheapest source to the dearest: the track data of a write-once
// disc first, then the sectors where volumes leave their structures. The first hit ends the search
// with true. A false means that nothing was found in what could be read, which includes a missing
// m_storage_scsi or a failed allocation.
bool scsi_service::holds_recorded_data() {
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) return false;
  std::uint8_t type = 0;
  // The type is asked of the disc now, and m_write_once serves as the fallback when that query
  // fails.
  const bool write_once = s->get_medium_type(&type) == 0 ? kvxfs_medium_type_is_write_once(type) : m_write_once;
  if (write_once) {
    // A blank write-once disc is one empty track; anything recorded, by
    // this system or another, shows in the disc's status or its tracks.
    std::uint8_t status = 0;
    std::uint16_t last_track = 0;
    if (disc_info(s, &status, &last_track) == 0 && (status != 0 || last_track > 1)) {
      DRV_ERR("The disc holds recorded data: disc status %d, %d tracks.\n", status, last_track);
      return true;
    }
  }
  std::unique_ptr<std::uint8_t[]> area(new (std::nothrow) std::uint8_t[kUnitBytes]);
  if (!area) return false;
  std::uint64_t count = 0;
  // A failed query or a count beyond 32 bits gives N = 0, which leaves out the places counted from
  // the end of the disc.
  const std::uint32_t N = s->get_block_count(&count) == 0 && count <= 0xFFFFFFFFu ? std::uint32_t(count) : 0;
  // The anchors, and the units where the formats of this system (and most
  // others) record the recognition sequence and the descriptor sequences;
  // any one of them intact is a volume, however damaged the rest.
  struct Place {
    // The sector number where reading starts.
    std::uint32_t first;
    // When true, a single sector is read and nothing but an anchor is accepted there.
    bool anchor_only;
  };
  // The third unit starts at 384 on type 0xF2 and at 288 on the others; 0xF2 also gets a unit at
  // 512.
  std::vector<Place> places = {{0, false}, {256, false}, {type == 0xF2 ? 384u : 288u, false}};
  if (type == 0xF2) places.push_back({512, false});
  // The limit keeps the subtractions from wrapping and the end places behind the anchor at 256:
  // the smallest N that passes, 513, gives 257.
  if (N > 512) {
    places.push_back({N - 256, true});
    places.push_back({N - kUnitSectors, false});
  }
  static const char* const kStandardIds[] = {"BEA01", "NSR02", "NSR03", "TEA01", "CD001"};
  for (const Place& p : places) {
    const std::uint32_t sectors = p.anchor_only ? 1 : kUnitSectors;
    // An unreadable place is skipped instead of ending the search, so damage in one spot does not
    // hide a volume that shows in another.
    if (read_sectors(s, area.get(), p.first, sectors) != 0) continue;
    for (std::uint32_t i = 0; i < sectors; ++i) {
      const std::uint32_t sector = p.first + i;
      const std::uint8_t* d = area.get() + std::size_t(i) * kSectorBytes;
      // Recognition descriptors are looked for in sectors 16 to 31, which are reached through the
      // unit that starts at 0. A match needs type byte 0, the five-character identifier and
      // version byte 1.
      if (sector >= 16 && sector < 32) {
        for (const char* id : kStandardIds)
          if (d[0] == 0 && std::memcmp(d + 1, id, 5) == 0 && d[6] == 1) {
            DRV_ERR("The disc holds recorded data: volume recognition at %u.\n", sector);
            return true;
          }
      }
      if (volume_descriptor_at(d, sector, p.anchor_only)) {
        DRV_ERR("The disc holds recorded data: volume descriptor %d at %u.\n", load16(d), sector);
        return true;
      }
    }
  }
  return false;
}

// Follows the UDF chain from the anchor at 256 to the descriptor sequence, and from its logical
// volume descriptor to the integrity descriptor. *out receives a 16-bit number from the primary
// volume descriptor, which last_written_disc_search uses as the slot to start from. It may already
// be filled in when the result is false, so use it only after true.
bool scsi_service::isLVIDFinalized(std::uint32_t* out) {
  if (out == nullptr) {
    DRV_ERR("Invalid parameter. msln_wd=0x%p\n", static_cast<void*>(out));
    return false;
  }
  *out = 0;
  if (m_storage_scsi == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return false;
  }
  std::unique_ptr<std::uint8_t[]> area(new (std::nothrow) std::uint8_t[kUnitBytes]);
  if (!area) {
    DRV_ERR("malloc failed.\n");
    return false;
  }
  storage_scsi* const s = m_storage_scsi;
  std::uint8_t* const a = area.get();
  if (read_sectors(s, a, 256, kUnitSectors) != 0 || load16(a) != UDF_TAG_ID_AVDP) return false;
  // The anchor holds the start of the main sequence at byte 20 and of the reserve at byte 28. Both
  // are taken now because the next read overwrites the buffer.
  const std::uint32_t main_loc = load32(a + 20), reserve_loc = load32(a + 28);
  // The reserve copy is read when reading the main one fails; the contents of the main one do not
  // trigger the switch.
  if (read_sectors(s, a, main_loc, kUnitSectors) != 0 && read_sectors(s, a, reserve_loc, kUnitSectors) != 0)
    return false;
  std::uint32_t lvis = 0;
  for (int i = 0; i < 32; ++i) {
    const std::uint8_t* d = a + std::size_t(i) * kSectorBytes;
    const std::uint16_t tag = load16(d);
    if (tag == UDF_TAG_ID_PVD) *out = load16(d + 58);
    if (tag == UDF_TAG_ID_LVD) lvis = load32(d + 436);
    // The terminating descriptor ends the sequence, so whatever lies behind it in the unit is
    // ignored. Before that point, a later descriptor of the same kind replaces the values of an
    // earlier one.
    if (tag == UDF_TAG_ID_TD) break;
  }
  const int res = read_sectors(s, a, lvis, kUnitSectors);
  if (res != 0) {
    DRV_ERR("LVID read failed. err(%d)\n", res);
    return false;
  }
  if (load16(a) != UDF_TAG_ID_LVID) return false;
  const std::uint32_t n = load32(a + 72);
  // Two tables of n four-byte entries follow the 80-byte fixed part, so the implementation area
  // starts at 80 + 8n and the tested byte lies 28 further on; n = 2 gives 124. The 64-bit sum
  // cannot wrap for a huge n, and the bound keeps the access inside the buffer.
  const std::uint64_t at = 108 + 8ull * n;
  return at < kUnitBytes && a[at] == 3;
}

// Walks down the slots, loading one disc after another, until one is formatted or slot 0 has been
// tried. Mode 7 begins at `start` itself; other modes begin one below, for callers that have
// already rejected `start`. Mode 5 with start 5 therefore tries 4, 3, 2, 1 and 0. `previous`
// serves the log alone.
int scsi_service::loadSLN(int mode, std::int8_t start, std::uint8_t* lastslot, bool* unknown_medium,
                          std::uint8_t previous) {
  if (lastslot == nullptr || unknown_medium == nullptr) {
    DRV_ERR("Invalid parameter. lastslot=0x%p isUnknownMedia=0x%p\n", static_cast<void*>(lastslot),
            static_cast<void*>(unknown_medium));
    return EINVAL;
  }
  if (m_storage_scsi == nullptr) return EINVAL;
  storage_scsi* const s = m_storage_scsi;
  int slot;
  if (mode == 7) {
    if (start < 0) {
      DRV_ERR("Invalid slot number:%d \n", start);
      return 0;
    }
    slot = start;
  } else {
    // Nothing lies below slot 0, so the answer is slot 0 without loading any disc.
    if (start <= 0) {
      *lastslot = 0;
      DRV_INFO("Last written slot is %d\n", 0);
      return 0;
    }
    slot = start - 1;
  }
  for (;;) {
    const std::uint8_t current = static_cast<std::uint8_t>(slot);
    // A failed load ends the whole walk with its error, while a disc that is absent or unformatted
    // just moves it one slot down.
    int res = s->next_slot_load(&current);
    if (res != 0) {
      DRV_ERR("next_slot_load failed. err=%d\n", res);
      return res;
    }
    printLogMediumUniqueId(previous, current);
    std::uint8_t ms[12] = {};
    int mech = 0;
    int last_check;
    if (!slot_loaded(current, &mech, ms)) {
      // A slot whose disc cannot be confirmed makes the mount read-only, and that mark stays even
      // if a lower slot then yields a formatted disc.
      res = s->set_read_only_status_to_mount_info(KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
      if (res != 0) {
        DRV_ERR("set_read_only_flag_to_mount_info failed. err=%d\n", res);
        return mech;
      }
      DRV_ERR("[1]Slot:%d disc not load. Do Read Only Mount \n", current);
      last_check = mech;
    } else {
      bool formatted = false, cap_error = false;
      res = isFormatted(&formatted, &cap_error);
      // Both conditions are needed, because isFormatted also reports true in `formatted` on most
      // of its errors.
      if (res == 0 && formatted) {
        *lastslot = current;
        DRV_INFO("Last written slot is %d\n", current);
        return 0;
      }
      DRV_INFO(mode == 7 ? "[3]Read disc information failed. Or unformat media.\n"
                         : "[4]Read disc information failed. Or unformat media. \n");
      last_check = res;
    }
    previous = static_cast<std::uint8_t>(ms[0] & 0x1F);
    // Slot 0 is the answer when no disc passed. The result is that of the check on slot 0, so a
    // return of 0 may also mean that its disc was read and found unformatted.
    if (slot == 0) {
      *lastslot = 0;
      return last_check;
    }
    --slot;
  }
}

// m_slot receives the result only after a successful search; on failure this method leaves it as
// it was.
int scsi_service::search_last_written_slot() {
  std::uint8_t last = 0;
  bool unknown = false;
  const int res = last_written_disc_search(m_storage_scsi, &last, &unknown);
  if (res != 0) {
    DRV_ERR("last_written_disc_search failed. err:%d\n", res);
    return res;
  }
  m_slot = last;
  return 0;
}

// With slot information from the cartridge, the search tests the recorded last written slot and
// walks down from it if needed. Without it, the mount is marked read-only and the start is found
// from the loaded disc or a probe of the middle slot. Both ways meet at the end, where the slot
// found is stored in the slot record.
int scsi_service::last_written_disc_search(storage_scsi* scsi, std::uint8_t* lastslot, bool* unknown_medium) {
  if (scsi == nullptr || lastslot == nullptr || unknown_medium == nullptr) {
    DRV_ERR("invalid parameter. pscsi=0x%p, lastslot=0x%p isUnknownMedia=0x%p\n", static_cast<void*>(scsi),
            static_cast<void*>(lastslot), static_cast<void*>(unknown_medium));
    return EINVAL;
  }
  // The pointers and the medium class are set up first because isFormatted, isLVIDFinalized and
  // loadSLN work on m_storage_scsi and not on the parameter.
  m_storage_scsi = scsi;
  m_wo.set_storage_scsi_pointer(scsi);
  m_re.set_storage_scsi_pointer(scsi);
  std::uint8_t type = 0;
  int res = scsi->get_medium_type_scsi(&type);
  if (res != 0) {
    *unknown_medium = true;
    DRV_ERR("get_medium_type failed. err=%d\n", res);
    return res;
  }
  set_class_from(type);
  std::uint8_t ms[12] = {};
  res = scsi->mechanism_status(ms);
  if (res != 0) {
    DRV_DEBG("mechanism_status failed. err=%d\n", res);
    return res;
  }
  const std::uint8_t slots = ms[5];
  // Slot 5 is the default for the path without slot information; otherwise the recorded value
  // replaces it.
  int working = 5;
  std::uint8_t found = 0;
  wqd_slot_info info{};
  const int info_res = scsi->get_slot_info(&info);
  if (info_res == 0) {
    working = static_cast<int>(info.last_written_slot);
    DRV_DEBG("get_slot_info::slot(%d), CM_MaxSlotNum(%d)\n", info.current_slot, slots);
    DRV_DEBG("slotinfo->slotnum        ::%d\n", info.current_slot);
    DRV_DEBG("slotinfo->lastwrittenslot::%d\n", info.last_written_slot);
    const std::uint8_t loaded = static_cast<std::uint8_t>(info.current_slot);
    setNextSlotLoad(&loaded);
    // Slots count from 0, so with 12 of them a recorded 12 becomes 11.
    if (working >= slots) working = slots - 1;
    const std::uint8_t w = static_cast<std::uint8_t>(working);
    std::uint8_t m2[12] = {};
    int mech = scsi->mechanism_status(m2);
    // If the drive already reports state 1 with the wanted slot, the slow disc change is skipped.
    bool ready = mech == 0 && mech_state(m2) == 1 && mech_current_slot(m2) == w;
    bool walk = false;
    if (!ready) {
      DRV_INFO("Mechanism status failed. Or another DISC loaded. CurrSlot:%d, MaxSlot:%d, MechaStat:%d, Result=%d\n",
               mech_current_slot(m2), slots, mech_state(m2), mech);
      res = scsi->next_slot_load(&w);
      if (res != 0) {
        DRV_ERR("next_slot_load failed. err=%d\n", res);
        return res;
      }
      printLogMediumUniqueId(mech_current_slot(m2), w);
      if (slot_loaded(w, &mech, m2)) {
        ready = true;
      } else {
        res = scsi->set_read_only_status_to_mount_info(KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
        if (res != 0) {
          DRV_ERR("set_read_only_flag_to_mount_info failed. err=%d\n", res);
          return mech;
        }
        DRV_ERR("Slot:%d disc not load. Do Read Only Mount\n ", w);
        walk = true;
      }
    }
    if (ready) {
      bool formatted = false, cap_error = false;
      res = isFormatted(&formatted, &cap_error);
      if (res != 0) {
        DRV_ERR("isFormatted failed. err=%d\n", res);
        // When the capacity command failed, the mount is set to raw access with a driver
        // restriction and the search stops. The first argument, all ones, leaves the mount status
        // unchanged.
        if (cap_error) {
          const int r = scsi->set_raw_mount_status_to_mount_info(0xFFFFFFFFu, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION,
                                                                 KVXFS_ACCESS_MODE_RAW, type, 0);
          if (r != 0) DRV_ERR("set_raw_mount_status_to_mount_info failed. err=%d\n", r);
          return res;
        }
        // Any other check error still settles on this slot instead of walking down.
        found = w;
        DRV_INFO("Last written slot is %d", found);
      } else if (formatted) {
        found = w;
        DRV_INFO("Last written slot is %d", found);
      } else {
        DRV_INFO("Read disc information failed. Or unformat media. Result=%d\n", res);
        walk = true;
      }
    }
    if (walk) {
      // Mode 5 starts below w, which has just been rejected. With w = 0 it returns slot 0 at once.
      res = loadSLN(5, static_cast<std::int8_t>(w), &found, unknown_medium, mech_current_slot(m2));
      if (res != 0) {
        DRV_ERR("loadSLN failed. err=%d\n", res);
        return res;
      }
      DRV_INFO("loadSLN Result:%d\n", res);
    }
  } else {
    DRV_ERR("get_slot_info err.\n");
    res = scsi->set_read_only_status_to_mount_info(KVXFS_WRITE_PROTECT_CM_CONDITIONS);
    if (res != 0) {
      DRV_ERR("set_read_only_flag_to_mount_info failed. err=%d\n", res);
      return 0;
    }
    DRV_ERR("Max Slot Number of Written Disc not get. Do Read Only Mount\n");
    res = scsi->mechanism_status(ms);
    if (res != 0) {
      DRV_ERR("mechanism_status failed. err=%d\n", res);
      return res;
    }
    bool formatted = false, cap_error = false;
    std::uint32_t final_slot = 0;
    // A finalized disc names the slot itself, so the walk starts there and includes it, hence mode
    // 7.
    if (isFormatted(&formatted, &cap_error) == 0 && formatted && isLVIDFinalized(&final_slot)) {
      DRV_INFO("disc is formated check LVID finalized\n");
      res = loadSLN(7, static_cast<std::int8_t>(final_slot), &found, unknown_medium, mech_current_slot(ms));
    } else {
      const std::uint8_t w = static_cast<std::uint8_t>(working);
      res = scsi->next_slot_load(&w);
      if (res != 0) {
        DRV_ERR("next_slot_load failed. err=%d\n", res);
        return res;
      }
      printLogMediumUniqueId(mech_current_slot(ms), w);
      // With 12 slots this is 12 / 2 - 1 = 5, the same slot as the default loaded above.
      const int middle = slots / 2 - 1;
      int mech = 0;
      std::uint8_t m2[12] = {};
      mech = scsi->mechanism_status(m2);
      const bool loaded = mech == 0 && (mech_state(m2) != 1 || mech_current_slot(m2) == middle);
      bool unformatted = false;
      if (loaded) {
        const int r = isFormatted(&formatted, &cap_error);
        unformatted = r == 0 && !formatted;
      } else {
        if (scsi->set_read_only_status_to_mount_info(KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS) == 0)
          DRV_ERR("Slot:%d disc not load. Do Read Only Mount\n ", middle);
      }
      // An unformatted middle disc places the last written one in the lower half, so the walk goes
      // on below it. A formatted, unreadable or absent middle disc says nothing certain about the
      // upper half, so the walk starts at the top slot, 11 of 12.
      if (loaded && unformatted) {
        DRV_INFO("[2]Read disc information failed. Or unformat media. Result=%d \n", 0);
        res = loadSLN(5, static_cast<std::int8_t>(middle), &found, unknown_medium, w);
      } else {
        res = scsi->mechanism_status(m2);
        if (res != 0) {
          DRV_ERR("mechanism_status failed. err=%d\n", res);
          return res;
        }
        res = loadSLN(7, static_cast<std::int8_t>(slots - 1), &found, unknown_medium, w);
      }
    }
    if (res != 0) {
      DRV_ERR("loadSLN failed. err=%d\n", res);
      return res;
    }
    DRV_INFO("loadSLN Result:%d\n", res);
  }

  *lastslot = found;
  // Starting from a copy of `info` carries its remaining fields into the record; just the two slot
  // numbers are replaced.
  wqd_slot_info record = info;
  record.current_slot = found;
  record.last_written_slot = found;
  setNextSlotLoad(&found);
  res = scsi->set_slot_info(&record);
  // *lastslot is already filled in here, yet a failed store still makes the search fail.
  if (res != 0) {
    DRV_ERR("set_slot_info failed. err[%d]", res);
    return res;
  }
  return 0;
}
