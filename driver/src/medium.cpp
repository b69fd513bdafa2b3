// Medium properties, condition and write-protect reasons, the raw mount
// status, and the cartridge-memory checks made before a mount.
#include <cerrno>
#include <cstring>
#include <vector>

#include "drv_bytes.h"
#include "drv_log.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {


// These types go straight to the unsupported condition in check_medium_condition, without a test
// read.
bool unsupported_type(std::uint8_t t) { return t == 0x00 || t == 0x50 || t == 0x59 || t == 0x5A || t == 0x5B; }
// These types are made non-writable without a test read.
bool read_only_type(std::uint8_t t) { return t == 0x51 || t == 0x52 || t == 0x55 || t == 0x56; }

// Builds the 24-byte identifier that isCorrespondFormat compares as a whole. The zero fill
// therefore matters as much as the text in bytes 1 to 11; the two volume types differ in byte 20
// alone.
void make_impl_id(std::uint8_t out[24], int volume_type) {
  std::memset(out, 0, 24);
  std::memcpy(out + 1, "*Qorv JEXFS", 11);
  if (volume_type == 1) out[20] = 1;
}

// True when the first byte in which `value` differs from `expected` is
// greater by 1 to 4: a later format revision of this system.
bool newer_than(const std::uint8_t* value, const std::uint8_t* expected) {
  // The first difference decides and later bytes are not looked at. Where 0 is expected, a 2 gives
  // d = 2 and true, while a 5 gives false, as does any smaller value. Equal identifiers are not
  // newer.
  for (int i = 0; i < 24; ++i) {
    if (value[i] == expected[i]) continue;
    const int d = static_cast<int>(value[i]) - static_cast<int>(expected[i]);
    return d >= 1 && d <= 4;
  }
  return false;
}

}  // namespace

// The second step runs only if the first succeeds, since it relies on the medium type and state
// gathered there. `mark` carries the finding of an undefined type across, where it takes away
// write access.
int storage_scsi::reset_medium_properties() {
  bool mark = false;
  int res = determin_medium_properties(&mark);
  if (res == 0) res = set_medium_properties(&mark);
  return res;
}

// Refreshes what is known of the loaded medium: its type, its unique ID and the cached disc
// structures. An undefined type is no error; it is reported through the flag, which may be null if
// the caller has no use for it.
int storage_scsi::determin_medium_properties(bool* undefined_type) {
  bool local = false;
  bool& mark = undefined_type != nullptr ? *undefined_type : local;
  mark = false;
  std::uint8_t t = 0;
  int res = get_medium_type(&t);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. Result=%d\n", res);
    return res;
  }
  if (!kvxfs_medium_type_is_write_once(t)) {
    // These two types end the work early with success, leaving the stored unique ID and the cached
    // structures untouched.
    if (t == 0x00 || t == 0x50) return 0;
    const bool known = (t >= 0x51 && t <= 0x53) || (t >= 0x55 && t <= 0x57) || (t >= 0x59 && t <= 0x5B) ||
                       t == 0xE2 || t == 0xE4 || t == 0xE6 || t == 0xE8;
    // These two types are marked as undefined without the warning that other unlisted values get.
    if (t == 0xC2 || t == 0xD2) {
      mark = true;
    } else if (!known) {
      DRV_WARN("Undefined MediumType(%08x)\n", t);
      mark = true;
    }
  }
  // The ID is read into a local buffer before the lock is taken, so a failed read leaves the
  // stored ID intact and the lock is held just for the copy.
  std::uint8_t unique_id[sizeof m_medium_unique_id] = {};
  res = getMediumUniqueID(unique_id, sizeof unique_id);
  if (res != 0) {
    DRV_ERR("get Media Unique ID failed. err=%d\n", res);
    return res;
  }
  {
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    std::memcpy(m_medium_unique_id, unique_id, sizeof unique_id);
  }
  std::uint8_t ms[12] = {};
  res = mechanism_status(ms);
  if (res != 0) {
    DRV_ERR("get mechanism status failed. err=%d\n", res);
    return res;
  }
  // State 1 refreshes the disc information. In any other state the data kept from the previous
  // disc is dropped, so that it cannot be taken for that of the next one.
  if ((ms[1] >> 5) == 1) return updateMediaInformation();
  scsi_cache_clear();
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_dds_state = m_di_state = kDdsStateNotRead;
  std::memset(m_dds, 0, sizeof m_dds);
  std::memset(m_FAA, 0, sizeof m_FAA);
  std::memset(m_LAA, 0, sizeof m_LAA);
  return 0;
}

// Turns the condition of the medium into mount information. The order of the steps matters: the
// condition decides which write-protect reason applies, and later reasons add to or replace
// earlier ones.
int storage_scsi::set_medium_properties(bool* undefined_type) {
  // Both checks talk to the drive and so run before the lock is taken here. If the attribute
  // cannot be read, cm is 0 and no cartridge-memory reason is added.
  check_medium_condition();
  std::uint8_t cm = 0;
  isCMWriteProtect(&cm);
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_mount_info.MountStatus = 0;
  m_mount_info.AccessMode = 0;
  if (!kvxfs_medium_type_is_write_once(medium_type())) m_media_status = m_medium_condition == MEDIUM_CONDITION_BLANK ? 0 : 1;
  m_mount_info.VolumeStatus = 0;
  m_mount_info.InformationVersion = 2;
  // A single reason is chosen by rank: the cartridge's own protection, then a read-only medium,
  // then the device. It replaces the flags already there.
  if (m_writable == 0) {
    if (m_cartridge_write_protect)
      m_mount_info.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_MEDIA_SETTINGS;
    else if (m_medium_condition == MEDIUM_CONDITION_READ_ONLY)
      m_mount_info.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS;
    else
      m_mount_info.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS;
  }
  // This reason is added to the one chosen above, so both can be present.
  if (cm) m_mount_info.WriteProtectReasonFlags |= KVXFS_WRITE_PROTECT_CM_SETTINGS;
  // An unsupported drive replaces all reasons gathered so far, including the one from the
  // cartridge memory, which is why this test comes after them.
  if (!m_product_supported) {
    m_mount_info.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE;
    m_writable = 0;
  }
  // An undefined type takes away write access but sets no reason flag of its own.
  if (undefined_type != nullptr && *undefined_type) m_writable = 0;
  return set_config();
}

// The condition follows from the type alone for unsupported and read-only media; other types are
// judged by a test read, whose io code selects the condition.
int storage_scsi::check_medium_condition() {
  const std::uint8_t t = medium_type();
  std::uint32_t io = 0;
  // The read is made before the lock, so other threads are not held up by a slow drive at this
  // point.
  if (!unsupported_type(t) && !read_only_type(t)) check_medium_status(&io);
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  if (unsupported_type(t)) {
    m_medium_condition = MEDIUM_CONDITION_UNSUPPORTED;
  } else if (read_only_type(t)) {
    m_writable = 0;
    m_medium_condition = MEDIUM_CONDITION_READ_ONLY;
  } else {
    // A readable medium returns here without calling set_config; the other outcomes go on to it.
    if (io == 0) {
      m_medium_condition = MEDIUM_CONDITION_READABLE;
      return 0;
    }
    if (io == IORETURN_BAD_MEDIA)
      m_medium_condition = MEDIUM_CONDITION_BAD;
    else if (io == IORETURN_UNFORMATTED_MEDIA)
      m_medium_condition = MEDIUM_CONDITION_BLANK;
    else
      m_medium_condition = MEDIUM_CONDITION_FAILED;
  }
  return set_config();
}

// Tests the medium by reading its start and discarding the data. The io code carries the verdict:
// check_medium_condition uses it and ignores the return value.
int storage_scsi::check_medium_status(std::uint32_t* ioreturn) {
  std::uint32_t local = 0;
  std::uint32_t& io = ioreturn != nullptr ? *ioreturn : local;
  DRV_DEBG("wqd_read10+++");
  std::vector<std::uint8_t> buf(65536);
  // The address bytes of this READ(10) stay 0, so it reads from block 0. The 32 blocks fill the
  // 65536-byte buffer at 2048 bytes each.
  std::uint8_t cdb[12] = {0x28};
  put_be16(cdb + 7, 32);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, buf.data(), buf.size());
  int err = 0;
  if (!r.opened) {
    io = IORETURN_ERROR;
    err = ENODEV;
  } else if (r.rc != 0 || r.masked != 0) {
    DRV_ERR("SCSI_CMD(%02X): result(%d) masked_status(%d)\n", 0x28, r.rc, r.masked);
    // A masked status of 1 is CHECK CONDITION, the case in which sense data explains the failure
    // and can tell a bad medium from an unformatted one. Other failures become a general error.
    if (r.masked == 1) {
      err = get_err_from_sensekey_with_ioreturn(r.sense, &io);
    } else {
      err = r.rc;
      io = IORETURN_ERROR;
    }
  } else {
    io = 0;
  }
  DRV_DEBG("wqd_read10---, err(%d)", err);
  return err;
}

// Sets mount status, access mode and reasons from the condition found earlier, and returns whether
// the mount may go on. A recording inhibit gives EROFS in every case, ahead of the ENOTTY of an
// unusable medium.
int storage_scsi::util_check_medium_condition() {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  const bool inhibited = m_rec_inhibit != 0;
  int result = 0;
  auto& mi = m_mount_info;
  switch (m_medium_condition) {
    // A blank medium is not an error: without an inhibit the result is 0, with raw access. The
    // reason flag is added to those present, whereas the two cases below replace them.
    case MEDIUM_CONDITION_BLANK:
      mi.MountStatus = KVXFS_MOUNT_STATUS_BLANK_MEDIA;
      if (inhibited) mi.WriteProtectReasonFlags |= KVXFS_WRITE_PROTECT_USER_SETTINGS;
      mi.AccessMode = KVXFS_ACCESS_MODE_RAW;
      result = inhibited ? EROFS : 0;
      break;
    case MEDIUM_CONDITION_UNSUPPORTED:
      mi.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA;
      mi.WriteProtectReasonFlags =
          KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS | (inhibited ? KVXFS_WRITE_PROTECT_USER_SETTINGS : 0);
      mi.AccessMode = KVXFS_ACCESS_MODE_RAW;
      result = inhibited ? EROFS : ENOTTY;
      break;
    case MEDIUM_CONDITION_BAD:
    case MEDIUM_CONDITION_FAILED:
      mi.MountStatus = m_medium_condition == MEDIUM_CONDITION_BAD ? KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA
                                                                  : KVXFS_MOUNT_STATUS_DRIVER_ERROR;
      mi.WriteProtectReasonFlags =
          KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION | (inhibited ? KVXFS_WRITE_PROTECT_USER_SETTINGS : 0);
      mi.AccessMode = KVXFS_ACCESS_MODE_RAW;
      result = inhibited ? EROFS : ENOTTY;
      break;
    // Readable media keep their mount status and access mode. Other conditions, such as read-only,
    // also end up here, with a warning.
    default:
      if (m_medium_condition != MEDIUM_CONDITION_READABLE) DRV_WARN("MediaCondition[0x%08x]\n", m_medium_condition);
      if (inhibited) mi.WriteProtectReasonFlags |= KVXFS_WRITE_PROTECT_USER_SETTINGS;
      result = inhibited ? EROFS : 0;
      break;
  }
  // set_config is called for refusals; on success the changed fields stay in m_mount_info without
  // that call.
  if (result != 0) {
    const int res = set_config();
    DRV_INFO("set_config() Result[%d]\n", res);
  }
  return result;
}

namespace {


}  // namespace

// On a failed read *on is 0 and the error is returned, so a caller that ignores the result sees
// the cartridge memory as unprotected.
int storage_scsi::isCMWriteProtect(std::uint8_t* on) {
  if (on == nullptr) {
    DRV_ERR("invalid param.\n");
    return EINVAL;
  }
  std::uint8_t buf[12] = {};
  wqd_attribute_request req{};
  // The value is at byte 9 of the reply: a four-byte length comes first, then five bytes of
  // attribute header (identifier, format and value length).
  req.attribute_id = 0x0D03;
  req.allocation_length = sizeof buf;
  req.buffer = buf;
  const int res = wqd_read_attribute(&req);
  if (res != 0) {
    DRV_ERR("READ ATTRIBUTE Error. Result = %d\n", res);
    *on = 0;
    return res;
  }
  *on = buf[9] != 0 ? 1 : 0;
  DRV_INFO(*on ? "CM Write Protect On\n" : "CM Write Protect Off\n");
  return 0;
}

int storage_scsi::media_protect(const std::uint8_t* on) {
  if (on == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(on));
    return EINVAL;
  }
  DRV_INFO("isProtect[%d]\n", *on);
  std::uint8_t list[12] = {};
  // The length field does not count itself: 12 - 4 = 8. The attribute follows with its identifier
  // at 4, format at 6, value length at 7 and the one-byte value at 9, where isCMWriteProtect reads
  // it back.
  put_be32(list, 8);
  put_be16(list + 4, 0x0D03);
  list[6] = 0;
  put_be16(list + 7, 1);
  list[9] = *on;
  const int res = set_write_attribute(list, sizeof list);
  if (res != 0) DRV_ERR("set_write_attribute failed. err=%d\n", res);
  DRV_INFO("result[0x%08x]\n", res);
  return res;
}

// Checks three groups of attributes against what this system expects. *failure_kind is 1 if a
// group could not be read and 0 if a value was read but is wrong. The caller must set it and
// *slot_attr_read to 0 beforehand, since neither is cleared at the start and the final result
// depends on the first.
int storage_scsi::isCorrespondMedia(std::uint8_t* failure_kind, std::uint8_t* medium_type_attr,
                                    std::uint16_t* type_info, std::uint8_t* slot_attr_read) {
  if (failure_kind == nullptr || medium_type_attr == nullptr || type_info == nullptr || slot_attr_read == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(failure_kind));
    return EINVAL;
  }
  {
    std::uint8_t buf[20] = {};
    if (get_read_attribute(0x0408, buf, sizeof buf) != 0) {
      DRV_WARN("failed ReadAttribute[ID:0408h-0409h]\n");
      *failure_kind = 1;
    } else {
      // 0408h: 1-byte value at 9; 0409h follows with its header at 10.
      *medium_type_attr = buf[9];
      *type_info = get_be16(buf + 15);
      bool bad = false;
      // Bit 7 is ignored: 0x80 passes and 0x01 does not.
      if (buf[9] & 0x7F) {
        DRV_ERR("Attribute[0408h:MEDIUM TYPE] is invalid. Data = 0x%x\n", buf[9]);
        bad = true;
      }
      if (*type_info != 0) {
        DRV_ERR("Attribute[0409h:MEDIUM TYPE INFORMATION] is invalid. Data = 0x%x\n", *type_info);
        bad = true;
      }
      // Both values are logged before the refusal, so one call shows every mismatch of this group.
      if (bad) {
        *failure_kind = 0;
        return EIO;
      }
    }
  }
  {
    std::uint8_t buf[28] = {};
    if (get_read_attribute(0x0D00, buf, sizeof buf) != 0) {
      DRV_WARN("failed ReadAttribute[ID:0D00h-0D02h] \n");
      *failure_kind = 1;
    } else {
      *slot_attr_read = 1;
      // Slot numbers run from 0 to 11, the highest in a cartridge of 12 discs.
      if (buf[9] > 11) {
        DRV_ERR("Attribute[0D00h:MAX SLOT NUMBER OF WRITTEN DISC] is invalid. Data = 0x%x\n", buf[9]);
        *failure_kind = 0;
        return EIO;
      }
    }
  }
  std::uint8_t buf[24] = {};
  if (get_read_attribute(0x1100, buf, sizeof buf) != 0) {
    DRV_WARN("failed ReadAttribute[ID:1100h-1102h]\n");
    *failure_kind = 1;
    return EIO;
  }
  // Three one-byte attributes in a row: values at 9, 15 and 21.
  const std::uint8_t cartridge_type = buf[9], policy = buf[15], discs = buf[21];
  std::uint8_t t = 0;
  const int res = get_medium_type(&t);
  if (res != 0) {
    DRV_WARN("get_medium_type failed, but set default(%d). result(%d)\n", 0, res);
    // With type 0 the test below expects a cartridge of 12 discs.
    t = 0;
  }
  // These three types come as 11 discs in cartridge type 2; the rest are expected as 12 discs in
  // type 1.
  const bool eleven = t == 0xE5 || t == 0xF1 || t == 0xF2;
  const std::uint8_t want_type = eleven ? 2 : 1, want_discs = eleven ? 11 : 12;
  if (cartridge_type != want_type) {
    DRV_ERR("Attribute[1100h:CARTIRDGE TYPE] is invalid. Data = 0x%x\n", cartridge_type);
    *failure_kind = 0;
    return EIO;
  }
  if (policy != 1) {
    DRV_ERR("Attribute[1101h:DISC PACKAGING POLICY OF CARTIRDGE] is invalid. Data = 0x%x\n", policy);
    *failure_kind = 0;
    return EIO;
  }
  if (discs != want_discs) {
    DRV_ERR("Attribute[1102h:NUMBER OF DISCS IN CARTRIDGE] is invalid. Data = 0x%x\n", discs);
    *failure_kind = 0;
    return EIO;
  }
  // An unreadable first or second group did not stop the checks, but it still makes the result EIO
  // here, even if the third group is right.
  return *failure_kind == 0 ? 0 : EIO;
}

// Decides from attribute 1500h whether the volume has a format this system can mount, and stores
// the outcome. An unreadable attribute gives 0 and leaves both output arguments untouched.
int storage_scsi::isCorrespondFormat(std::uint8_t* record133, std::uint8_t* newer_format) {
  std::uint8_t data[140] = {};
  if (get_read_attribute(0x1500, data, sizeof data) != 0) {
    DRV_WARN("failed ReadAttribute[ID:1500h] \n");
    store_1500h_result(CM1500_READ_FAILED);
    return 0;
  }
  if (newer_format != nullptr) *newer_format = 0;
  const std::uint8_t* value = data + 9;
  int result = 0;
  std::uint8_t outcome = CM1500_NOT_CHECKED;
  int volume_type = -1;
  // The CRC covers the first 126 bytes of the value, which starts at 9, so the stored CRC is at 9
  // + 126 = 135. A mismatch is recorded, but the result stays 0 and the contents are not judged.
  if (calculate_crc(value, 126) != get_be16(data + 135)) {
    DRV_WARN("PDSD_MEM_ATTR_PARAM_1500H_CM check CRC Status... but mount process continue...\n");
    outcome = CM1500_CRC_MISMATCH;
  } else {
    std::uint8_t id0[24], id1[24];
    make_impl_id(id0, 0);
    make_impl_id(id1, 1);
    const bool header_ok = std::memcmp(value, "JEX", 3) == 0 && value[3] == 1 && value[7] == 0x78;
    if (header_ok && std::memcmp(value + 8, id0, 24) == 0) {
      outcome = CM1500_VALID;
      volume_type = 0;
    } else if (header_ok && std::memcmp(value + 8, id1, 24) == 0) {
      outcome = CM1500_VALID;
      volume_type = 1;
    } else {
      char fmt[4] = {};
      std::memcpy(fmt, value, 3);
      char impl[25] = {};
      // Bytes outside printable ASCII become dots, so zero bytes do not cut the logged identifier
      // short; the 25th byte stays 0 and ends the string.
      for (int i = 0; i < 24; ++i)
        impl[i] = (value[8 + i] >= 0x20 && value[8 + i] < 0x7F) ? static_cast<char>(value[8 + i]) : '.';
      DRV_ERR("Attribute[1500h:VENDOR UNUQUE VOLUME INFORMATION] is invalid.\n");
      DRV_ERR("FORMAT VERSION = %3s, FORMAT VERSION = %d, LENGTH OF IMPLEMANTATION = %d IMPLEMANTATION ID = %s\n",
              fmt, value[3], value[7], impl);
      outcome = CM1500_NOT_OURS;
      result = EIO;
      // The header must match first, so a format counts as newer when just the identifier differs,
      // by a small step from either volume type.
      if (newer_format != nullptr && header_ok)
        *newer_format = (newer_than(value + 8, id0) || newer_than(value + 8, id1)) ? 1 : 0;
    }
    // This layout overrides the verdict above: a rejection becomes 0 and the outcome is stored as
    // if the attribute had not been read.
    if (value[32] == 3 && value[33] == 1 && value[37] == 16 && value[38] == 16 && value[39] <= 31) {
      DRV_WARN("Mac Ver1.0.0 or 1.0.1 Mounting Continue\n");
      outcome = CM1500_READ_FAILED;
      result = 0;
    }
  }
  store_1500h_result(outcome, volume_type);
  // Bytes 4 to 136 are the five-byte attribute header and the 128-byte value, 133 in all. They are
  // copied for a rejected format too.
  if (record133 != nullptr) std::memcpy(record133, data + 4, 133);
  return result;
}

// Protection can come from the cartridge's own switch, bit 0 of status byte 9, or from the
// cartridge memory. A failed mechanism status is just logged, and the attribute is still
// consulted.
bool storage_scsi::isProtectFormCMorCartridge() {
  bool tab = false;
  std::uint8_t ms[12] = {};
  const int res = mechanism_status(ms);
  if (res != 0)
    DRV_WARN("Mechanism err 0x%x\n", res);
  else if (ms[9] & 1) {
    DRV_WARN("Cartridge write protect\n");
    tab = true;
  }
  std::uint8_t buf[12] = {};
  const int ares = get_read_attribute(0x0D03, buf, sizeof buf);
  if (ares != 0) {
    DRV_WARN("Mechanism err 0x%x\n", ares);
    return false;
  }
  if (buf[9] != 0) {
    DRV_WARN("CM write protect\n");
    return true;
  }
  return tab;
}

// Reads the mount information, changes the requested fields and writes it back. A value of all
// ones, 0xFF for the byte arguments, leaves its field alone, so 0 is a real value and is stored.
int storage_scsi::raw_mount_status(std::uint32_t status, std::uint32_t reasons, std::uint32_t access_mode,
                                   std::uint8_t medium_type, std::uint8_t volume_status, bool report) {
  KVXFS_MOUNT_INFORMATION info{};
  int res = get_mount_info(&info);
  if (res != 0) {
    DRV_ERR("get_mount_info failed. err=%d\n", res);
    return res;
  }
  if (status != 0xFFFFFFFFu) info.MountStatus = status;
  // Reasons are added to the existing ones; this method cannot remove any.
  if (reasons != 0xFFFFFFFFu) info.WriteProtectReasonFlags |= reasons;
  if (access_mode != 0xFFFFFFFFu) info.AccessMode = access_mode;
  if (medium_type != 0xFF) info.MediumType = medium_type;
  if (volume_status != 0xFF) info.VolumeStatus = volume_status;
  // The test uses the argument, so a mount that is already raw causes no report unless raw access
  // is requested again.
  if (report && access_mode == KVXFS_ACCESS_MODE_RAW) {
    const wqd_report_error rec{0};
    report_error(&rec);
  }
  res = set_mount_info(&info);
  if (res != 0) DRV_ERR("set_mount_info failed. err=%d\n", res);
  return res;
}

// This variant also reports an error when raw access is requested.
int storage_scsi::set_raw_mount_status_to_mount_info(std::uint32_t status, std::uint32_t reasons,
                                                     std::uint32_t access_mode, std::uint8_t medium_type,
                                                     std::uint8_t volume_status) {
  return raw_mount_status(status, reasons, access_mode, medium_type, volume_status, true);
}

// For callers that need the same update without an error report.
int storage_scsi::set_raw_mount_status_to_mount_info_no_error_report(std::uint32_t status, std::uint32_t reasons,
                                                                     std::uint32_t access_mode,
                                                                     std::uint8_t medium_type,
                                                                     std::uint8_t volume_status) {
  return raw_mount_status(status, reasons, access_mode, medium_type, volume_status, false);
}
