// The drive ioctl set: what each code's record really carries (its size and
// direction, whether it holds addresses of the calling process, whether the
// code's own size or direction bits are wrong) and the operation serving it.
#include "ioctl_table.h"

#include <array>
#include <cerrno>
#include <cstddef>

#include "client_if.h"
#include "drv_log.h"
#include "medium_service_calls.h"
#include "wqd_format_records.h"

// The dispatcher copies the table's size of each record: the records the
// operations take must be exactly that long.
static_assert(sizeof(wqd_auto_format_request) == 47, "format request");
// Matches the size column of WQDIORESERVETRACKANDWRITELASTAVDP. A field added to the record
// without changing its row stops the build here instead of letting the operation run past the
// copied bytes.
static_assert(sizeof(wqd_auto_format_last_info) == 10, "last anchor request");
static_assert(sizeof(wqd_get_formated_info) == 12, "auto-format result");
static_assert(sizeof(wqd_backtrack_request) == 13, "backtrack request");
static_assert(sizeof(wqd_backtrack_progress) == 8, "backtrack progress");
// The same three numbers stand in the passthrough, disc information and track information rows;
// change the record, the row and this check together.
static_assert(sizeof(wqd_scsi_passthrough) == 100 && sizeof(wqd_disc_info) == 40 && sizeof(wqd_track_info) == 60,
              "command records");
// An odd size such as 13 is possible only when the record is packed, so fields inside these
// records can sit at unaligned offsets.
static_assert(sizeof(wqd_attribute_request) == 13 && sizeof(wqd_search_nwa) == 16 && sizeof(wqd_realloc_control) == 20,
              "request records");

namespace jex::driver {
namespace {

// Views the raw record as its typed form without copying, so whatever an operation writes through
// the result lands in the record itself. Nothing checks the size here: T must be no longer than
// the size stated in the row whose handler uses it.
template <typename T>
T* as(std::uint8_t* rec) {
  return reinterpret_cast<T*>(rec);
}

// Operations of more than one step.

int passthrough(const ioctl_call& c) {
  auto* p = as<wqd_scsi_passthrough>(c.rec);
  const int err = c.s.scsi_passthrough(p);
  // Opcode 0xA6 is LOAD/UNLOAD MEDIUM and its byte 8 names the slot. A changer command sent raw
  // would otherwise bypass the medium service, which learns of slot changes through the
  // WQDIONEXTSLOTLOAD and WQDIOCGETSLOTINFO handlers.
  if (p->data != nullptr && p->cdb[0] == 0xA6) svc::set_next_slot_load(c.client, p->cdb[8]);
  return err;
}

int reset_backtrack_info(const ioctl_call& c) {
  DRV_DEBG("WQDIORESETBACKTRACKINFO+++");
  const int err = svc::reset_backtrack_info(c.client);
  DRV_DEBG("WQDIORESETBACKTRACKINFO---, err(%d)", err);
  return err;
}

int get_dfl(const ioctl_call& c) {
  auto* p = as<wqd_dfl_request>(c.rec);
  // The record's length is the whole buffer: the reply's 4-byte header and
  // the DFL data after it both fit in it.
  if (p->length < 4) return EINVAL;
  // Receives a second count that the record has no use for here; only units goes back to the
  // caller.
  std::uint32_t entries = 0;
  // The subtraction relies on the check above: a length of 4 leaves 0 bytes for DFL data, 4100
  // leaves 4096, and a smaller one would go below zero.
  return c.s.get_dfl(p->buffer, p->length - 4, p->address, &p->units, &entries);
}

// Commands that record on the disc renew the write enabling first.
int renew_write_enabling(storage_scsi& s) {
  const int err = s.write_authentication_extension(false);
  if (err != 0) DRV_ERR("write_authentication_extension failed. err[%d]\n", err);
  return err;
}

// A failed renewal returns its own error and the count command is not sent.
int increment_dfl_count(const ioctl_call& c) {
  const int err = renew_write_enabling(c.s);
  return err != 0 ? err : c.s.increment_dfl_count();
}

int synchronize_cache(const ioctl_call& c) {
  DRV_INFO("DKIOCSYNCHRONIZECACHE\n");
  // The renewal comes first because flushing the cache can record data on the disc. If it fails,
  // the cache is not flushed and the result line below is not logged.
  int err = renew_write_enabling(c.s);
  if (err != 0) return err;
  err = c.s.synchronize_cache();
  DRV_INFO("DKIOCSYNCHRONIZECACHE, Result(%d)\n", err);
  return err;
}

// These three wrappers are named functions because two rows share each of them: the plain rollback
// codes and the codes ending in 2 take the same 12-byte record and do the same work.
int set_rollback_point(const ioctl_call& c) { return c.s.set_rollback_point(as<wqd_rollback_point>(c.rec)); }
int get_rollback_point(const ioctl_call& c) { return c.s.get_rollback_point(as<wqd_rollback_point>(c.rec)); }
int delete_rollback_point(const ioctl_call& c) { return c.s.delete_rollback_point(); }

// Asks the changer once and uses that single answer three times: to fill the caller's record, to
// update the medium service and to decide whether an error is reported. A failed mechanism status
// ends the call before the record or the service is touched.
int get_slot_info(const ioctl_call& c) {
  std::uint8_t ms[12] = {};
  const int err = c.s.mechanism_status(ms);
  if (err != 0) {
    DRV_ERR("mechanism_status failed. err[%d]\n", err);
    return err;
  }
  auto* p = as<wqd_slot_info>(c.rec);
  // The changer was asked just now: the slot information takes that answer.
  const int r = c.s.get_slot_info(p, ms);
  // The medium service learns the slot with the answer just read.
  svc::set_next_slot_load(c.client, static_cast<std::uint8_t>(p->current_slot), r, *p);
  // The result of get_slot_info is returned only when the current slot is the last one or beyond.
  // With ms[5] at 12, slot 11 returns r while slot 3 returns 0 whatever r is; the service has
  // received r in both cases. The comparison is signed so that ms[5] at 0 gives -1, not a huge
  // unsigned limit.
  return static_cast<int>(p->current_slot) >= static_cast<int>(ms[5]) - 1 ? r : 0;
}

int backtrack_start(const ioctl_call& c) {
  DRV_DEBG("WQDIOBACKTRACKSTART+++");
  const int err = svc::start_backtrack(c.client, c.rec);
  DRV_DEBG("WQDIOBACKTRACKSTART---, err(%d)", err);
  return err;
}

// A pending reformat runs, then the mount of the last written slot.
int reformat(const ioctl_call& c) {
  // The record works both ways: drive_verify is read from it for the mount, and formatted is
  // written back only after the reformat and the mount have both succeeded. In the other outcomes
  // this handler leaves formatted as the caller sent it.
  auto* p = as<wqd_reformat>(c.rec);
  DRV_DEBG("WQDIOREFORMAT+++");
  int err = svc::reformat(c.client, c.rec);
  // The service uses -1 for "no reformat was pending". That is not an error for the caller, so it
  // becomes 0, and the mount is skipped as well.
  if (err == -1) {
    DRV_INFO("reformat not execute.");
    err = 0;
  } else if (err != 0) {
    DRV_ERR("reformat failed. status=%d", err);
  } else {
    // The mount result replaces the reformat result, so a reformat that worked followed by a mount
    // that failed is reported as a failure.
    err = svc::mount_for_last_slot(c.client, p->drive_verify != 0);
    if (err != 0)
      DRV_ERR("mount failed. err=%d", err);
    else
      p->formatted = svc::get_formatted_flg(c.client);
    // Cleared after the mount whether it worked or not, but left alone when the reformat failed or
    // did not run. The formatted answer above is read before this call.
    svc::set_format_flg(c.client, false);
  }
  DRV_DEBG("WQDIOREFORMAT---");
  return err;
}

// Ordered by group and number; a code's name is its own spelling.
constexpr ioctl_row kRows[] = {
    {{WQDIOSCSIPASSTHROUGH, "WQDIOSCSIPASSTHROUGH", 100, WQD_IOC_INOUT, WQD_IOCTL_F_POINTERS}, passthrough},
    {{WQDIOSCSIIDENTIFY, "WQDIOSCSIIDENTIFY", 16, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.scsi_identify(as<wqd_scsi_identify>(c.rec)); }},
    {{WQDIOGETREADWRITEBLOCKSIZEMODEPAGE, "WQDIOGETREADWRITEBLOCKSIZEMODEPAGE", 6, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) {
       // Handlers written in place capture nothing, since a row stores a plain function pointer.
       // All they need must come through the call argument.
       return c.s.getReadWriteBlockSizeModeSense(as<wqd_read_write_block_size_mode_page>(c.rec));
     }},
    {{WQDIORESETBACKTRACKINFO, "WQDIORESETBACKTRACKINFO", 0, WQD_IOC_NONE, 0}, reset_backtrack_info},
    {{WQDIOGETDEFECTBITMAP, "WQDIOGETDEFECTBITMAP", 16, WQD_IOC_INOUT, WQD_IOCTL_F_POINTERS},
     [](const ioctl_call& c) {
       // The record holds an address of the calling process, hence the pointer flag on the row.
       // The length is passed by address too, so the operation can change it in the record.
       auto* p = as<wqd_defect_bitmap>(c.rec);
       return c.s.getDefectBitmap(p->bitmap, &p->length);
     }},
    {{WQDIOSETDEFECTBITMAP, "WQDIOSETDEFECTBITMAP", 16, WQD_IOC_INOUT, WQD_IOCTL_F_POINTERS},
     [](const ioctl_call& c) {
       // Takes the same record as the read, again with the length by address, so both rows carry
       // the same size, direction and flag.
       auto* p = as<wqd_defect_bitmap>(c.rec);
       return c.s.setDefectBitmap(p->bitmap, &p->length);
     }},
    {{WQDIOCSETOPCRESOURCEDATA, "WQDIOCSETOPCRESOURCEDATA", 2, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) { return c.s.set_opc_resource_data(as<std::uint16_t>(c.rec)); }},
    {{WQDIOMAINTEREADERRORINFO, "WQDIOMAINTEREADERRORINFO", 12, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.mainte_read_error_info(as<wqd_mainte_read_error_info>(c.rec)); }},
    {{WQDIOREPORTERROR, "WQDIOREPORTERROR", 1, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.report_error(as<wqd_report_error>(c.rec)); }},
    {{WQDIOCHECKWRITEUNSUPPORT, "WQDIOCHECKWRITEUNSUPPORT", 1, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.check_writeUnsupport(c.rec); }},
    {{WQDIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE, "WQDIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE", 8,
      WQD_IOC_OUT, 0},
     [](const ioctl_call& c) {
       return c.s.getReadWriteErrorRecoveryParametersModeSense(
           as<wqd_read_write_error_recovery_parameters_mode_page>(c.rec));
     }},
    {{WQDIOGETPERFORMANCE, "WQDIOGETPERFORMANCE", 4, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) { return c.s.getPerformance(as<std::uint32_t>(c.rec)); }},
    {{WQDIOGETDEVINFO, "WQDIOGETDEVINFO", 80, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.get_devinfo(as<wqd_get_devinfo>(c.rec)); }},
    {{WQDIOGETDDS, "WQDIOGETDDS", 100, WQD_IOC_OUT, 0}, [](const ioctl_call& c) { return c.s.get_dds(c.rec); }},
    {{WQDIOGETDFL, "WQDIOGETDFL", 24, WQD_IOC_INOUT, WQD_IOCTL_F_POINTERS}, get_dfl},
    {{WQDIOINCREMENTDFLCOUNT, "WQDIOINCREMENTDFLCOUNT", 0, WQD_IOC_NONE, 0}, increment_dfl_count},
    {{WQDIOGETWRITEFAILCOUNT, "WQDIOGETWRITEFAILCOUNT", 4, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.get_write_fail_cnt(as<std::uint32_t>(c.rec)); }},
    {{WQDIOBLINKACCESSLED, "WQDIOBLINKACCESSLED", 4, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.blink_access_led(as<std::uint32_t>(c.rec)); }},
    {{WQDIOCREPORTPROTECTKEY, "WQDIOCREPORTPROTECTKEY", 4, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) {
       // The four bytes reported by the drive stay in the record and are the input of the
       // answering step, so the order cannot change. When the report fails, no answer is sent.
       const int err = c.s.report_protect_key(c.rec);
       return err != 0 ? err : c.s.set_protect_key(c.rec);
     }},
    {{WQDIOCDISABLEWRPROTECT, "WQDIOCDISABLEWRPROTECT", 8, WQD_IOC_IN, 0},
     [](const ioctl_call& c) {
       return c.s.write_authentication_extension_for_wqdioc(as<wqd_protect_key_request>(c.rec));
     }},
    {{WQDIORESERVEWRITERANGE, "WQDIORESERVEWRITERANGE", 8, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.reserve_write_range(as<wqd_reserve_range>(c.rec)); }},
    {{WQDIOSETMOUNTINFO, "WQDIOSETMOUNTINFO", 16, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.set_mount_info(as<KVXFS_MOUNT_INFORMATION>(c.rec)); }},
    {{WQDIOGETMOUNTINFO, "WQDIOGETMOUNTINFO", 16, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.get_mount_info(as<KVXFS_MOUNT_INFORMATION>(c.rec)); }},
    {{WQDIOENABLEMEDIAICON, "WQDIOENABLEMEDIAICON", 0, WQD_IOC_NONE, 0}, [](const ioctl_call&) { return 0; }},
    {{WQDIONOTIFYUNMOUNT, "WQDIONOTIFYUNMOUNT", 4, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.notify_unmount(as<std::uint32_t>(c.rec)); }},
    {{WQDIOCREADDISCINFO, "WQDIOCREADDISCINFO", 40, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) {
       auto* p = as<wqd_disc_info>(c.rec);
       // The caller's update field picks the path: 0 reads the disc information, anything else
       // runs the update. Since the field is an input in a record that also returns data, the row
       // is marked INOUT.
       return p->update == 0 ? c.s.read_disc_info(p, false) : c.s.update_disc_info(p);
     }},
    {{WQDIOCREADTRACKINFO, "WQDIOCREADTRACKINFO", 60, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) {
       auto* p = as<wqd_track_info>(c.rec);
       // Same choice as for the disc information, made per track record.
       return p->update == 0 ? c.s.read_track_info(p) : c.s.update_track_info(p);
     }},
    {{WQDIOGETMEDIUMTYPE, "WQDIOGETMEDIUMTYPE", 1, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.get_medium_type(c.rec); }},
    {{WQDIOCCLOSETRACKSESSION, "WQDIOCCLOSETRACKSESSION", 0, WQD_IOC_NONE, 0},
     [](const ioctl_call& c) { return c.s.close_track_session(); }},
    {{WQDIOVERIFYRANGE, "WQDIOVERIFYRANGE", 8, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.verify_range(as<wqd_verify_range>(c.rec)); }},
    {{WQDIOCGETOPCRESOURCEDATA, "WQDIOCGETOPCRESOURCEDATA", 2, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.get_opc_resource_data(as<std::uint16_t>(c.rec)); }},
    {{WQDIOCSTARTSTOPUNIT, "WQDIOCSTARTSTOPUNIT", 1, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.start_stop_unit(c.rec); }},
    {{WQDIOCMECHANISMSTATUS, "WQDIOCMECHANISMSTATUS", 12, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.mechanism_status(c.rec); }},
    {{WQDIOMOUNTLASTSLOT, "WQDIOMOUNTLASTSLOT", 4, WQD_IOC_IN, WQD_IOCTL_F_CODE_MISLABELLED},
     [](const ioctl_call& c) { return svc::mount_for_last_slot(c.client, c.rec[0] != 0); }},
    {{WQDIOSETROLLBACKPOINT, "WQDIOSETROLLBACKPOINT", 12, WQD_IOC_IN, 0}, set_rollback_point},
    {{WQDIOGETROLLBACKPOINT, "WQDIOGETROLLBACKPOINT", 12, WQD_IOC_OUT, 0}, get_rollback_point},
    {{WQDIODELETEROLLBACKPOINT, "WQDIODELETEROLLBACKPOINT", 0, WQD_IOC_NONE, 0}, delete_rollback_point},
    {{WQDIOCGETSLOTINFO, "WQDIOCGETSLOTINFO", 16, WQD_IOC_OUT, 0}, get_slot_info},
    {{WQDIOAUTOFORMATREQUEST, "WQDIOAUTOFORMATREQUEST", 47, WQD_IOC_INOUT, WQD_IOCTL_F_POINTERS},
     [](const ioctl_call& c) { return svc::auto_format_request(c.client, c.rec); }},
    {{WQDIOCSETSLOTINFO, "WQDIOCSETSLOTINFO", 16, WQD_IOC_IN, 0},
     [](const ioctl_call& c) {
       // The medium service takes the slot information first. If it refuses, the drive object is
       // not given the new values, so the two do not diverge on that path.
       const int err = svc::set_slot_info(c.client, as<wqd_slot_info>(c.rec));
       return err != 0 ? err : c.s.set_slot_info(as<wqd_slot_info>(c.rec));
     }},
    {{WQDIONEXTSLOTLOAD, "WQDIONEXTSLOTLOAD", 1, WQD_IOC_IN, WQD_IOCTL_F_CODE_MISLABELLED},
     [](const ioctl_call& c) {
       // The order is the reverse of the slot information setter: the drive must accept the load
       // before the service is told, so a failed load does not change the slot the service works
       // with.
       const int err = c.s.next_slot_load(c.rec);
       if (err == 0) svc::set_next_slot_load(c.client, c.rec[0]);
       return err;
     }},
    {{WQDIOWRITEATTRIBUTE, "WQDIOWRITEATTRIBUTE", 472, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.wqd_write_attribute(c.rec); }},
    {{WQDIOREADATTRIBUTE, "WQDIOREADATTRIBUTE", 13, WQD_IOC_IN, WQD_IOCTL_F_POINTERS | WQD_IOCTL_F_CODE_MISLABELLED},
     [](const ioctl_call& c) { return c.s.wqd_read_attribute(as<wqd_attribute_request>(c.rec)); }},
    {{WQDIOSETROLLBACKPOINT2, "WQDIOSETROLLBACKPOINT2", 12, WQD_IOC_IN, 0}, set_rollback_point},
    {{WQDIOGETROLLBACKPOINT2, "WQDIOGETROLLBACKPOINT2", 12, WQD_IOC_OUT, 0}, get_rollback_point},
    {{WQDIODELETEROLLBACKPOINT2, "WQDIODELETEROLLBACKPOINT2", 0, WQD_IOC_NONE, 0}, delete_rollback_point},
    {{WQDIOSCSICACHECHECK, "WQDIOSCSICACHECHECK", 1, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.scsi_cache_check(c.rec); }},
    {{WQDIOSCSICACHECLEAR, "WQDIOSCSICACHECLEAR", 0, WQD_IOC_NONE, 0},
     [](const ioctl_call& c) { return c.s.scsi_cache_clear(); }},
    {{WQDIOSETMEDIUMPROTECT, "WQDIOSETMEDIUMPROTECT", 1, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.media_protect(c.rec); }},
    {{WQDIOGETAUTOFORMATTEDFLAG, "WQDIOGETAUTOFORMATTEDFLAG", 12, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) { return svc::get_auto_formatted_flag(c.client, c.rec); }},
    {{WQDIOSETREALLOCCONTROL, "WQDIOSETREALLOCCONTROL", 20, WQD_IOC_IN, 0},
     [](const ioctl_call& c) { return c.s.set_realloc_control(as<wqd_realloc_control>(c.rec)); }},
    {{WQDIOSETVOLUMENAME, "WQDIOSETVOLUMENAME", 12, WQD_IOC_IN, WQD_IOCTL_F_POINTERS},
     [](const ioctl_call& c) { return c.s.set_volume_name(as<wqd_volume_name>(c.rec)); }},
    {{WQDIOCREADFORMATCAPACITY, "WQDIOCREADFORMATCAPACITY", 12, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.read_format_capacity(c.rec); }},
    {{WQDIOBACKTRACKSTART, "WQDIOBACKTRACKSTART", 13, WQD_IOC_IN, 0}, backtrack_start},
    {{WQDIOGETBACKTRACKINFO, "WQDIOGETBACKTRACKINFO", 8, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) {
       const int err = svc::get_backtrack_info(c.client, c.rec);
       DRV_DEBG("WQDIOGETBACKTRACKINFO---, err(%d)", err);
       return err;
     }},
    {{WQDIOREFORMAT, "WQDIOREFORMAT", 8, WQD_IOC_INOUT, WQD_IOCTL_F_CODE_MISLABELLED}, reformat},
    {{WQDIOISFORMATTED, "WQDIOISFORMATTED", 4, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) {
       // Both start as false so that the answer has a defined value even if the call fails before
       // setting them. The capacity error is required by the service call but has no field in the
       // answer.
       bool formatted = false, capacity_error = false;
       const int err = svc::is_formatted(c.client, &formatted, &capacity_error);
       auto* answer = as<wqd_is_formatted>(c.rec);
       answer->formatted = formatted ? 1 : 0;
       // A separate question to the service, asked whether or not the call above succeeded; the
       // answer is filled in even when err is not 0.
       answer->holds_data = svc::holds_recorded_data(c.client) ? 1 : 0;
       return err;
     }},
    {{WQDIOLASTWRITTENSLOT, "WQDIOLASTWRITTENSLOT", 0, WQD_IOC_NONE, 0},
     [](const ioctl_call& c) {
       // This code has no record, so the caller learns only whether the search worked, not which
       // slot was found.
       const int err = svc::search_last_written_slot(c.client);
       DRV_DEBG("WQDIOLASTWRITTENSLOT, err(%d)\n", err);
       return err;
     }},
    {{WQDIOCMWRITEPROTECT, "WQDIOCMWRITEPROTECT", 4, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) {
       const int err = c.s.isCMWriteProtect(c.rec);
       DRV_DEBG("WQDIOCMWRITEPROTECT, err(%d)\n", err);
       return err;
     }},
    {{WQDIOSETBEFOREACCESSMODE, "WQDIOSETBEFOREACCESSMODE", 4, WQD_IOC_IN, 0},
     [](const ioctl_call& c) {
       const int err = c.s.set_before_access_mode(as<std::uint32_t>(c.rec));
       DRV_DEBG("WQDIOSETBEFOREACCESSMODE---, err(%d)", err);
       return err;
     }},
    {{WQDIOGETBEFOREACCESSMODE, "WQDIOGETBEFOREACCESSMODE", 4, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) {
       const int err = c.s.get_before_access_mode(as<std::uint32_t>(c.rec));
       DRV_DEBG("WQDIOGETBEFOREACCESSMODE---, err(%d)", err);
       return err;
     }},
    {{WQDIOREPORT1500HCRCRESULT, "WQDIOREPORT1500HCRCRESULT", 1, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.report_1500H_CRC_result(c.rec); }},
    {{WQDIOSEARCHNEXTNWA, "WQDIOSEARCHNEXTNWA", 16, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) {
       auto* p = as<wqd_search_nwa>(c.rec);
       // The operation wants a bool, while the record keeps a number. The local bridges the two
       // and makes replaced read 0 when the search does not set it.
       bool replaced = false;
       // Start address and length go in by value, and the address found is written straight into
       // new_nwa. The two addresses are separate fields, so the caller can still compare them
       // afterwards.
       const int err = c.s.searchAndFindNwa(p->nwa, p->length, &p->new_nwa, &replaced);
       p->replaced = replaced ? 1 : 0;
       return err;
     }},
    {{WQDIOREBUILDDFLMAP, "WQDIOREBUILDDFLMAP", 0, WQD_IOC_NONE, 0},
     [](const ioctl_call& c) { return c.s.rebuildDefectBitmap(); }},
    {{WQDIOGETMEDIUMUNIQUEID, "WQDIOGETMEDIUMUNIQUEID", 20, WQD_IOC_INOUT, WQD_IOCTL_F_CODE_MISLABELLED},
     [](const ioctl_call& c) {
       auto* p = as<wqd_medium_unique_id>(c.rec);
       // The identifier field holds 16 bytes whatever length the caller states.
       const std::uint32_t len = p->length < sizeof p->id ? p->length : static_cast<std::uint32_t>(sizeof p->id);
       // A stated length of 64 is passed on as 16, one of 8 stays 8. Without the limit, a larger
       // value would let the identifier run past the end of the 20-byte record. The length field
       // itself is not corrected.
       return c.s.getMediumUniqueIdFromINQUIRY(p->id, len);
     }},
    {{WQDIORESERVETRACKANDWRITELASTAVDP, "WQDIORESERVETRACKANDWRITELASTAVDP", 10, WQD_IOC_INOUT, 0},
     [](const ioctl_call& c) { return svc::reserve_track_and_write_last_avdp(c.client, c.rec); }},
    {{WQDIOSETDEVICENAMEFORFSCACHEAGENT, "WQDIOSETDEVICENAMEFORFSCACHEAGENT", 12, WQD_IOC_IN, WQD_IOCTL_F_POINTERS},
     [](const ioctl_call& c) {
       auto* p = as<wqd_name_record>(c.rec);
       return c.s.setDeviceNameForFsCacheAgent(p->name, p->length);
     }},
    {{WQDIOGETMEDIUMSERIALNUM, "WQDIOGETMEDIUMSERIALNUM", 32, WQD_IOC_OUT, WQD_IOCTL_F_CODE_MISLABELLED},
     [](const ioctl_call& c) { return svc::get_medium_serial_num(c.client, c.rec); }},
    {{DKIOCSYNCHRONIZECACHE, "DKIOCSYNCHRONIZECACHE", 0, WQD_IOC_NONE, 0}, synchronize_cache},
    {{DKIOCBLOCKSIZE, "DKIOCBLOCKSIZE", 4, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.get_block_size(as<std::uint32_t>(c.rec)); }},
    {{DKIOCBLOCKCOUNT, "DKIOCBLOCKCOUNT", 8, WQD_IOC_OUT, 0},
     [](const ioctl_call& c) { return c.s.get_block_count(as<std::uint64_t>(c.rec)); }},
};
// The count is a separate constant that also sizes the table below. A new code needs both its row
// and a higher count; with too few rows the copy loop would read past the end of kRows.
static_assert(std::size(kRows) == WQD_IOCTL_CODE_COUNT);

// A second table with the record descriptions alone, in the same order as the rows. It exists
// because the exported functions give out a plain array without the internal handler pointers. It
// is built at compile time, so it is ready before any code runs and cannot drift from the rows.
constexpr std::array<wqd_ioctl_record_info, WQD_IOCTL_CODE_COUNT> kTable = [] {
  std::array<wqd_ioctl_record_info, WQD_IOCTL_CODE_COUNT> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = kRows[i].info;
  return t;
}();

}  // namespace

// Walks the rows in order and compares the complete code value, so a code with the right number
// but different size or direction bits is not found. The result points into a constant table: it
// stays valid for the life of the program and must not be freed.
const ioctl_row* ioctl_row_for(unsigned long code) {
  for (const auto& r : kRows)
    if (r.info.code == code) return &r;
  return nullptr;
}

}  // namespace jex::driver

extern "C" {

// Gives the first of WQD_IOCTL_CODE_COUNT entries; the count is not returned, so callers take it
// from that constant. The attribute keeps the symbol exported even when the library is built with
// hidden visibility.
__attribute__((visibility("default"))) const wqd_ioctl_record_info* wqd_ioctl_record_table(void) {
  return jex::driver::kTable.data();
}

// Copies one description out, so the caller owns the result. A null out gives EINVAL and is
// checked before the search; a code outside the set gives EBADRQC and leaves out unchanged.
__attribute__((visibility("default"))) int wqd_ioctl_record_lookup(unsigned long code, wqd_ioctl_record_info* out) {
  if (out == nullptr) return EINVAL;
  const jex::driver::ioctl_row* row = jex::driver::ioctl_row_for(code);
  if (row == nullptr) return EBADRQC;
  *out = row->info;
  return 0;
}

}  // extern "C"
