// The driver's command dispatcher: one operation of the drive object or the
// medium service per code of the drive ioctl set.
//
// The caller's record is copied into an aligned local record of the size the
// record really has (wqd_ioctl_record_lookup), the operation works on that,
// and an out record is copied back with the same size: an operation never
// reads or writes past the caller's record, whatever the code's own size
// field says.
#include <cerrno>
#include <cstring>

#include "client_if.h"
#include "drv_log.h"
#include "medium_service_calls.h"
#include "wqd_format_records.h"
#include "wqd_ioctl.h"

// The dispatcher copies the table's size of each record: the records the
// operations take must be exactly that long.
static_assert(sizeof(wqd_auto_format_request) == 47, "format request");
static_assert(sizeof(wqd_auto_format_last_info) == 10, "last anchor request");
static_assert(sizeof(wqd_get_formated_info) == 12, "auto-format result");
static_assert(sizeof(wqd_backtrack_request) == 13, "backtrack request");
static_assert(sizeof(wqd_backtrack_progress) == 8, "backtrack progress");
static_assert(sizeof(wqd_scsi_passthrough) == 100 && sizeof(wqd_disc_info) == 40 && sizeof(wqd_track_info) == 60,
              "command records");
static_assert(sizeof(wqd_attribute_request) == 13 && sizeof(wqd_search_nwa) == 16 && sizeof(wqd_realloc_control) == 20,
              "request records");

using namespace jex::driver;

namespace {

// Room for the largest record and for operations that fill a little more
// than the record they are given (the 104-byte DDS reply for a 100-byte
// record).
constexpr std::size_t kLocalRecord = 1024;

template <typename T>
T* as(std::uint8_t* rec) {
  return reinterpret_cast<T*>(rec);
}

}  // namespace

int client_if::VNOP_IOCTL(unsigned long command, void* data) {
  const unsigned code_dir = WQD_IOC_DIR(command);
  if (code_dir != WQD_IOC_NONE && data == nullptr) {
    DRV_ERR("Invalid argument. command=%ld, data=%p, err=%d\n", static_cast<long>(command), data, EINVAL);
    return EINVAL;
  }
  wqd_ioctl_record_info info{};
  if (wqd_ioctl_record_lookup(command, &info) != 0) return EBADRQC;
  if (info.direction != WQD_IOC_NONE && data == nullptr) {
    DRV_ERR("Invalid argument. command=%ld, data=%p, err=%d\n", static_cast<long>(command), data, EINVAL);
    return EINVAL;
  }

  alignas(16) std::uint8_t rec[kLocalRecord] = {};
  if (info.direction & WQD_IOC_IN) std::memcpy(rec, data, info.size);

  storage_scsi& s = *m_storage_scsi;
  int err = 0;
  switch (command) {
    case WQDIOSCSIPASSTHROUGH: {
      auto* p = as<wqd_scsi_passthrough>(rec);
      err = s.scsi_passthrough(p);
      if (p->data != nullptr && p->cdb[0] == 0xA6) svc::set_next_slot_load(*this, p->cdb[8]);
      break;
    }
    case WQDIOSCSIIDENTIFY:
      err = s.scsi_identify(as<wqd_scsi_identify>(rec));
      break;
    case WQDIOGETREADWRITEBLOCKSIZEMODEPAGE:
      err = s.getReadWriteBlockSizeModeSense(as<wqd_read_write_block_size_mode_page>(rec));
      break;
    case WQDIORESETBACKTRACKINFO:
      DRV_DEBG("WQDIORESETBACKTRACKINFO+++");
      err = svc::reset_backtrack_info(*this);
      DRV_DEBG("WQDIORESETBACKTRACKINFO---, err(%d)", err);
      break;
    case WQDIOGETDEFECTBITMAP: {
      auto* p = as<wqd_defect_bitmap>(rec);
      err = s.getDefectBitmap(p->bitmap, &p->length);
      break;
    }
    case WQDIOSETDEFECTBITMAP: {
      auto* p = as<wqd_defect_bitmap>(rec);
      err = s.setDefectBitmap(p->bitmap, &p->length);
      break;
    }
    case WQDIOCSETOPCRESOURCEDATA:
      err = s.set_opc_resource_data(as<std::uint16_t>(rec));
      break;
    case WQDIOMAINTEREADERRORINFO:
      err = s.mainte_read_error_info(as<wqd_mainte_read_error_info>(rec));
      break;
    case WQDIOREPORTERROR:
      err = s.report_error(as<wqd_report_error>(rec));
      break;
    case WQDIOCHECKWRITEUNSUPPORT:
      err = s.check_writeUnsupport(rec);
      break;
    case WQDIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE:
      err = s.getReadWriteErrorRecoveryParametersModeSense(as<wqd_read_write_error_recovery_parameters_mode_page>(rec));
      break;
    case WQDIOGETPERFORMANCE:
      err = s.getPerformance(as<std::uint32_t>(rec));
      break;
    case WQDIOGETDEVINFO:
      err = s.get_devinfo(as<wqd_get_devinfo>(rec));
      break;
    case WQDIOGETDDS:
      err = s.get_dds(rec);
      break;
    case WQDIOGETDFL: {
      auto* p = as<wqd_dfl_request>(rec);
      // The record's length is the whole buffer: the reply's 4-byte header
      // and the DFL data after it both fit in it.
      if (p->length < 4) {
        err = EINVAL;
        break;
      }
      std::uint32_t entries = 0;
      err = s.get_dfl(p->buffer, p->length - 4, p->address, &p->units, &entries);
      break;
    }
    case WQDIOINCREMENTDFLCOUNT:
      err = s.write_authentication_extension(false);
      if (err != 0) {
        DRV_ERR("write_authentication_extension failed. err[%d]\n", err);
        break;
      }
      err = s.increment_dfl_count();
      break;
    case WQDIOGETWRITEFAILCOUNT:
      err = s.get_write_fail_cnt(as<std::uint32_t>(rec));
      break;
    case WQDIOBLINKACCESSLED:
      err = s.blink_access_led(as<std::uint32_t>(rec));
      break;
    case WQDIOCREPORTPROTECTKEY:
      err = s.report_protect_key(rec);
      if (err == 0) err = s.set_protect_key(rec);
      break;
    case WQDIOCDISABLEWRPROTECT:
      err = s.write_authentication_extension_for_wqdioc(as<wqd_protect_key_request>(rec));
      break;
    case WQDIORESERVEWRITERANGE:
      err = s.reserve_write_range(as<wqd_reserve_range>(rec));
      break;
    case WQDIOSETMOUNTINFO:
      err = s.set_mount_info(as<KVXFS_MOUNT_INFORMATION>(rec));
      break;
    case WQDIOGETMOUNTINFO:
      err = s.get_mount_info(as<KVXFS_MOUNT_INFORMATION>(rec));
      break;
    case WQDIOENABLEMEDIAICON:
      err = 0;
      break;
    case WQDIONOTIFYUNMOUNT:
      err = s.notify_unmount(as<std::uint32_t>(rec));
      break;
    case WQDIOCREADDISCINFO: {
      auto* p = as<wqd_disc_info>(rec);
      err = p->update == 0 ? s.read_disc_info(p, false) : s.update_disc_info(p);
      break;
    }
    case WQDIOCREADTRACKINFO: {
      auto* p = as<wqd_track_info>(rec);
      err = p->update == 0 ? s.read_track_info(p) : s.update_track_info(p);
      break;
    }
    case WQDIOGETMEDIUMTYPE:
      err = s.get_medium_type(rec);
      break;
    case WQDIOCCLOSETRACKSESSION:
      err = s.close_track_session();
      break;
    case WQDIOVERIFYRANGE:
      err = s.verify_range(as<wqd_verify_range>(rec));
      break;
    case WQDIOCGETOPCRESOURCEDATA:
      err = s.get_opc_resource_data(as<std::uint16_t>(rec));
      break;
    case WQDIOCSTARTSTOPUNIT:
      err = s.start_stop_unit(rec);
      break;
    case WQDIOCMECHANISMSTATUS:
      err = s.mechanism_status(rec);
      break;
    case WQDIOMOUNTLASTSLOT:
      err = svc::mount_for_last_slot(*this, rec[0] != 0);
      break;
    case WQDIOSETROLLBACKPOINT:
    case WQDIOSETROLLBACKPOINT2:
      err = s.set_rollback_point(as<wqd_rollback_point>(rec));
      break;
    case WQDIOGETROLLBACKPOINT:
    case WQDIOGETROLLBACKPOINT2:
      err = s.get_rollback_point(as<wqd_rollback_point>(rec));
      break;
    case WQDIODELETEROLLBACKPOINT:
    case WQDIODELETEROLLBACKPOINT2:
      err = s.delete_rollback_point();
      break;
    case WQDIOCGETSLOTINFO: {
      std::uint8_t ms[12] = {};
      err = s.mechanism_status(ms);
      if (err != 0) {
        DRV_ERR("mechanism_status failed. err[%d]\n", err);
        break;
      }
      auto* p = as<wqd_slot_info>(rec);
      const int r = s.get_slot_info(p);
      svc::set_next_slot_load(*this, static_cast<std::uint8_t>(p->current_slot));
      err = static_cast<int>(p->current_slot) >= static_cast<int>(ms[5]) - 1 ? r : 0;
      break;
    }
    case WQDIOAUTOFORMATREQUEST:
      err = svc::auto_format_request(*this, rec);
      break;
    case WQDIOCSETSLOTINFO:
      err = svc::set_slot_info(*this, as<wqd_slot_info>(rec));
      if (err == 0) err = s.set_slot_info(as<wqd_slot_info>(rec));
      break;
    case WQDIONEXTSLOTLOAD:
      err = s.next_slot_load(rec);
      if (err == 0) svc::set_next_slot_load(*this, rec[0]);
      break;
    case WQDIOWRITEATTRIBUTE:
      err = s.wqd_write_attribute(rec);
      break;
    case WQDIOREADATTRIBUTE:
      err = s.wqd_read_attribute(as<wqd_attribute_request>(rec));
      break;
    case WQDIOSCSICACHECHECK:
      err = s.scsi_cache_check(rec);
      break;
    case WQDIOSCSICACHECLEAR:
      err = s.scsi_cache_clear();
      break;
    case WQDIOSETMEDIUMPROTECT:
      err = s.media_protect(rec);
      break;
    case WQDIOGETAUTOFORMATTEDFLAG:
      err = svc::get_auto_formatted_flag(*this, rec);
      break;
    case WQDIOSETREALLOCCONTROL:
      err = s.set_realloc_control(as<wqd_realloc_control>(rec));
      break;
    case WQDIOSETVOLUMENAME:
      err = s.set_volume_name(as<wqd_volume_name>(rec));
      break;
    case WQDIOCREADFORMATCAPACITY:
      err = s.read_format_capacity(rec);
      break;
    case WQDIOBACKTRACKSTART:
      DRV_DEBG("WQDIOBACKTRACKSTART+++");
      err = svc::start_backtrack(*this, rec);
      DRV_DEBG("WQDIOBACKTRACKSTART---, err(%d)", err);
      break;
    case WQDIOGETBACKTRACKINFO:
      err = svc::get_backtrack_info(*this, rec);
      DRV_DEBG("WQDIOGETBACKTRACKINFO---, err(%d)", err);
      break;
    case WQDIOREFORMAT: {
      auto* p = as<wqd_reformat>(rec);
      DRV_DEBG("WQDIOREFORMAT+++");
      err = svc::reformat(*this, rec);
      if (err == -1) {
        DRV_INFO("reformat not execute.");
        err = 0;
      } else if (err != 0) {
        DRV_ERR("reformat failed. status=%d", err);
      } else {
        err = svc::mount_for_last_slot(*this, p->drive_verify != 0);
        if (err != 0)
          DRV_ERR("mount failed. err=%d", err);
        else
          p->formatted = svc::get_formatted_flg(*this);
        svc::set_format_flg(*this, false);
      }
      DRV_DEBG("WQDIOREFORMAT---");
      break;
    }
    case WQDIOISFORMATTED: {
      bool formatted = false, capacity_error = false;
      err = svc::is_formatted(*this, &formatted, &capacity_error);
      rec[0] = formatted ? 1 : 0;
      break;
    }
    case WQDIOLASTWRITTENSLOT:
      err = svc::search_last_written_slot(*this);
      DRV_DEBG("WQDIOLASTWRITTENSLOT, err(%d)\n", err);
      break;
    case WQDIOCMWRITEPROTECT:
      err = s.isCMWriteProtect(rec);
      DRV_DEBG("WQDIOCMWRITEPROTECT, err(%d)\n", err);
      break;
    case WQDIOSETBEFOREACCESSMODE:
      err = s.set_before_access_mode(as<std::uint32_t>(rec));
      DRV_DEBG("WQDIOSETBEFOREACCESSMODE---, err(%d)", err);
      break;
    case WQDIOGETBEFOREACCESSMODE:
      err = s.get_before_access_mode(as<std::uint32_t>(rec));
      DRV_DEBG("WQDIOGETBEFOREACCESSMODE---, err(%d)", err);
      break;
    case WQDIOREPORT1500HCRCRESULT:
      err = s.report_1500H_CRC_result(rec);
      break;
    case WQDIOSEARCHNEXTNWA: {
      auto* p = as<wqd_search_nwa>(rec);
      bool replaced = false;
      err = s.searchAndFindNwa(p->nwa, p->length, &p->new_nwa, &replaced);
      p->replaced = replaced ? 1 : 0;
      break;
    }
    case WQDIOREBUILDDFLMAP:
      err = s.rebuildDefectBitmap();
      break;
    case WQDIOGETMEDIUMUNIQUEID: {
      auto* p = as<wqd_medium_unique_id>(rec);
      // The identifier field holds 16 bytes whatever length the caller states.
      const std::uint32_t len = p->length < sizeof p->id ? p->length : static_cast<std::uint32_t>(sizeof p->id);
      err = s.getMediumUniqueIdFromINQUIRY(p->id, len);
      break;
    }
    case WQDIORESERVETRACKANDWRITELASTAVDP:
      err = svc::reserve_track_and_write_last_avdp(*this, rec);
      break;
    case WQDIOSETDEVICENAMEFORFSCACHEAGENT: {
      auto* p = as<wqd_name_record>(rec);
      err = s.setDeviceNameForFsCacheAgent(p->name, p->length);
      break;
    }
    case WQDIOGETMEDIUMSERIALNUM:
      err = svc::get_medium_serial_num(*this, rec);
      break;
    case DKIOCSYNCHRONIZECACHE:
      DRV_INFO("DKIOCSYNCHRONIZECACHE\n");
      err = s.write_authentication_extension(false);
      if (err != 0) {
        DRV_ERR("write_authentication_extension failed. err[%d]\n", err);
        break;
      }
      err = s.synchronize_cache();
      DRV_INFO("DKIOCSYNCHRONIZECACHE, Result(%d)\n", err);
      break;
    case DKIOCBLOCKSIZE:
      err = s.get_block_size(as<std::uint32_t>(rec));
      break;
    case DKIOCBLOCKCOUNT:
      err = s.get_block_count(as<std::uint64_t>(rec));
      break;
    default:
      return EBADRQC;
  }
  if (info.direction & WQD_IOC_OUT) std::memcpy(data, rec, info.size);
  return err;
}

extern "C" __attribute__((visibility("default"))) int VNOP_IOCTL(struct vnode* vp, unsigned long command, void* data,
                                                                 int fflag, struct vfs_context* context) {
  if (pclient_if == nullptr) {
    DRV_ERR("Invalid argument. pclient_if=%p\n", static_cast<void*>(pclient_if));
    return EINVAL;
  }
  return pclient_if->VNOP_IOCTL(command, data);
}
