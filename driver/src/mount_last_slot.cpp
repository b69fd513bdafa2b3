// The mount step of the last written slot: the right disc is searched and
// loaded, checked for a format, and a blank cartridge is formatted; every
// outcome that forbids a normal mount is recorded in the mount information.
#include <cerrno>
#include <cstdio>

#include "drv_log.h"
#include "scsi_service.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Records the mount status and makes the medium unusable for the tools.
void mark_medium(storage_scsi* s, std::uint32_t status, std::uint32_t reasons, std::uint8_t medium_type,
                 std::uint8_t volume_status, bool report) {
  // Both variants record raw access mode; report only chooses whether the error is reported as
  // well. A failure to record is logged and the medium condition is still set.
  const int r = report ? s->set_raw_mount_status_to_mount_info(status, reasons, KVXFS_ACCESS_MODE_RAW, medium_type,
                                                               volume_status)
                       : s->set_raw_mount_status_to_mount_info_no_error_report(status, reasons, KVXFS_ACCESS_MODE_RAW,
                                                                               medium_type, volume_status);
  if (r != 0) DRV_ERR("set_raw_mount_status_to_mount_info failed. err=%d\n", r);
  const std::uint32_t condition = 0xFFFF;
  s->set_wqd_property("Medium Condition", &condition);
}

// Every exit after the argument check passes through here, so the log shows one final result per
// mount. The value itself is returned unchanged.
int finish(int result) {
  if (result == 0)
    DRV_INFO("Result(%d)", result);
  else
    DRV_ERR("Result(%d)", result);
  return result;
}

}  // namespace

// A null text empties the note, and a text longer than the field is cut to fit with its
// terminator.
void scsi_service::set_mount_note(const char* text) {
  std::snprintf(m_mount_note, sizeof m_mount_note, "%s", text != nullptr ? text : "");
}

// Checks run from the drive towards the format: medium type, disc search, capacity, format state,
// recorded data, write protection, and only then the automatic format. The order matters, because
// each step rules out a reason not to erase the disc. A result of 0 can also mean a read-only
// mount, so the mount information has to be read along with it.
int mount_for_last_slot(storage_scsi* s, scsi_service* service, bool* fmt_attr_unread, bool drive_verify) {
  if (s == nullptr || service == nullptr || fmt_attr_unread == nullptr) return EINVAL;
  // Clears the note of an earlier mount, which would otherwise be taken for this disc's.
  service->set_mount_note(nullptr);
  std::uint8_t medium_type = 0;
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_WARN("get_medium_type failed, but set default(%d). result(%d)\n", 0, res);
    // The mount goes on with type 0, which then also goes into the mount status and the write-once
    // test below.
    medium_type = 0;
  }
  std::uint8_t failure_kind = 0, medium_type_attr = 0, slot_attr_read = 0;
  std::uint16_t type_info = 0;
  s->isCorrespondMedia(&failure_kind, &medium_type_attr, &type_info, &slot_attr_read);
  service->set_StrideFormat_flg(s, false);
  std::uint8_t last = 0;
  bool unknown = false;
  const int search = service->last_written_disc_search(s, &last, &unknown);

  // The search may itself have set raw access. That is tested before the search result, so the
  // status already recorded is not overwritten by mark_medium.
  KVXFS_MOUNT_INFORMATION info{};
  s->get_mount_info(&info);
  if (info.AccessMode == KVXFS_ACCESS_MODE_RAW) {
    DRV_ERR("raw mount...lastwrittendiscsearch\n");
    return finish(95);
  }
  if (search != 0) {
    // The unknown flag separates an unusable disc (95) from a failing drive (19); the two also
    // leave different status and protection reasons behind.
    if (unknown) {
      DRV_ERR("Disc load failed. media not present. err=%d\n", search);
      mark_medium(s, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA, KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, medium_type, 0,
                  true);
      return finish(95);
    }
    DRV_ERR("Disc load failed. drive failure. err=%d\n", search);
    mark_medium(s, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, medium_type, 0, true);
    return finish(19);
  }
  std::uint8_t cap[12] = {};
  res = s->read_format_capacity(cap);
  if (res != 0) {
    DRV_ERR("read_format_capacity failed. err(%d)\n", res);
    return finish(res);
  }
  // The information is read afresh, so the tests below see reasons added since the first copy.
  s->get_mount_info(&info);
  // The mode page is set only if the slot attribute was not read and neither a rollback nor a
  // device condition is recorded. The outputs are not used further on.
  if (slot_attr_read == 0 &&
      (info.WriteProtectReasonFlags &
       (KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME | KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS)) == 0) {
    bool msn = true, wp = false, wp_data = false;
    s->dtaCtrlModePageUseModeSelectSet(&msn, last, &wp, &wp_data);
  }
  // A driver restriction ends the mount here with success, before the format check, so such a disc
  // never reaches the automatic format.
  if (info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION) {
    s->set_raw_mount_status_to_mount_info(KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, 0, 0, 0xFF, 0xFF);
    DRV_INFO("Slot:%d load success. Readonly mount.\n", last);
    return finish(0);
  }
  DRV_INFO("LastWrittenSlot slot     :%d\n", last);
  DRV_INFO("DescriptorCode:%d\n", cap[8] & 0x03);
  bool formatted = false, cap_error = false;
  res = service->isFormatted(&formatted, &cap_error);
  // A formatted disc normally ends here with 0, and a failed check with its error. If
  // *fmt_attr_unread is set, either case becomes an unsupported format with 95 instead. The flag
  // is cleared in doing so, so it affects one mount only.
  if (res != 0 || formatted) {
    if (!*fmt_attr_unread) return finish(res);
    *fmt_attr_unread = false;
    DRV_ERR("Unsupported Format. err=%d\n", res);
    mark_medium(s, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, medium_type, 0, true);
    return finish(95);
  }
  // An unformatted disc must have 0 as its last written slot. A value such as 3 contradicts the
  // format check, so the disc is made raw rather than formatted.
  if (last != 0) {
    DRV_ERR("Disc is not fomatted, but LastWrittenSlot(%d) is not zero. set RAW.\n", last);
    mark_medium(s, KVXFS_MOUNT_STATUS_DRIVER_ERROR, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, medium_type, 0, true);
    DRV_ERR("System error.Slot %d. Bad Media \n", last);
    return finish(19);
  }

  // A disc that holds recorded data although its tracks do not show this
  // system's format (written elsewhere, or damaged at its start) is never
  // formatted automatically: formatting would erase it. It is mounted
  // read-only (and left unrepaired: the medium cannot be recorded as it is).
  // Only a format an administrator asked for erases it: the format tools'
  // mount of a rewritable disc, which a write-once one cannot be (a
  // reformat after a backtrack to the initial state erased its descriptors
  // itself).
  if (!service->re().get_reformat_flg() && service->holds_recorded_data()) {
    // All three conditions are needed: a request, a service class that is not write-once and a
    // medium type that is not write-once. If either class test says write-once, the disc is kept.
    if (service->format_requested() && !service->write_once_class() &&
        !kvxfs_medium_type_is_write_once(medium_type)) {
      DRV_WARN("Disc is not formatted, but holds a volume. Slot:%d The administrator's format erases it.\n", last);
      // One disc per request: a later disc of the same process is judged anew.
      service->set_format_requested(false);
    } else {
      DRV_ERR("Disc is not formatted, but holds a volume. Slot:%d Readonly mount.\n", last);
      service->set_mount_note(
          "the disc holds recorded data but not a volume this system can record; it is never formatted "
          "automatically, only by a format an administrator asks for with the format tools");
      // Access stays mountable and the result is 0, so the data can still be read; the protection
      // reason keeps writing out.
      res = s->set_raw_mount_status_to_mount_info_no_error_report(
          KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, KVXFS_ACCESS_MODE_MOUNTABLE,
          medium_type, 0xFF);
      if (res != 0) DRV_ERR("set_raw_mount_status_to_mount_info failed. err=%d\n", res);
      return finish(0);
    }
  }

  // A blank cartridge.
  res = s->get_mount_info(&info);
  if (res != 0) DRV_ERR("get_mount_info failed, but continue. result=%d\n", res);
  // Any recorded protection reason, whatever its kind, stops the format with 123, without an error
  // report.
  if (info.WriteProtectReasonFlags != 0) {
    DRV_ERR("Media is unformatted.But WriteProtectReasonFlags is on.\n");
    mark_medium(s, KVXFS_MOUNT_STATUS_BLANK_MEDIA, KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS, medium_type, 0, false);
    return finish(123);
  }
  std::uint8_t unsupported = 0;
  res = s->check_writeUnsupport(&unsupported);
  if (res != 0) {
    DRV_ERR("check_writeUnsupport err.(%d)\n", res);
    return finish(res);
  }
  // The drive can load this disc but not write it, so formatting is given up before it starts.
  if (unsupported) {
    mark_medium(s, KVXFS_MOUNT_STATUS_BLANK_MEDIA,
                KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS | KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, medium_type, 0, false);
    DRV_ERR("Disc load failed. media not support. err=%d\n", 123);
    return finish(123);
  }

  DRV_INFO("auto_format_retry+++\n");
  bool type_failed = false;
  s->get_volume_type_config(&type_failed);
  // Without a default volume type no format is tried. The detailed log line needs the current time
  // and is left out if that can't be had; the status is recorded either way.
  if (type_failed) {
    format_time now;
    if (get_current_time(&now)) {
      WriteLogA(kLogWarn, kModuleDrv, kCommentMessage, __PRETTY_FUNCTION__, __LINE__, log_thread_id(),
                "{ZEVUVOR_LOG}[%d]{%04d:%02d:%02d}[%02d:%02d:%02d:%03d.%03d]%s\n", 3, now.year, now.month, now.day,
                now.hour, now.minute, now.second, 0, 0, "getDefaultVolumeType failed. The auto format stopped.");
    }
    DRV_ERR("auto_format_retry---, Result(%d)\n", EIO);
    mark_medium(s, KVXFS_MOUNT_STATUS_BLANK_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, medium_type, 0xFF, true);
    DRV_ERR("Auto format failed. err=%d\n", 123);
    return finish(123);
  }
  const bool write_once = kvxfs_medium_type_is_write_once(medium_type);
  // Both retry routines rely on this preparation, so it must come first. At this point last is 0,
  // as other values were turned away above.
  service->init_for_auto_format(write_once, last);
  std::uint8_t get_msn = 0;
  res = write_once ? service->auto_format_retry_wo(0, &get_msn, s, drive_verify)
                   : service->auto_format_retry_re(0, &get_msn, s, drive_verify);
  DRV_INFO("auto_format_retry---, Result(%d)\n", res);
  if (res == 0) return finish(0);
  // The value left in get_msn by the failed attempt chooses the status: 0 records unsupported
  // media with cartridge memory conditions, anything else a driver error.
  if (get_msn == 0)
    mark_medium(s, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA, KVXFS_WRITE_PROTECT_CM_CONDITIONS, medium_type, 0xFF, true);
  else
    mark_medium(s, KVXFS_MOUNT_STATUS_DRIVER_ERROR, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, medium_type, 0, true);
  DRV_ERR("Auto format failed. err=%d\n", res);
  return finish(res);
}
