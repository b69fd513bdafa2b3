// Mount preparation and the plain-function exports of the client interface:
// creation and deletion of the single client, the eject lock, the state-file
// lock offered to the other libraries and the attribute-write override.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client_if.h"
#include "drv_bytes.h"
#include "drv_log.h"
#include "jexlogger.h"
#include "medium_service_calls.h"

using namespace jex::driver;

namespace {


// Offsets in the 133-byte copy of the format attribute (5-byte attribute
// header, then the value).
constexpr int kValue = 5;
constexpr int kBacktrackSlot = kValue + 42;
// 5 + 44 = 49, right behind the two slot bytes at 47 and 48; the address fills bytes 49 to 56.
constexpr int kBacktrackAddress = kValue + 44;
// 5 + 126 = 131, so the checksum is the last two bytes of the 133 and covers value bytes 5 to 130.
constexpr int kValueCrc = kValue + 126;

constexpr std::uint32_t kMediumConditionUnusable = 0xFFFF;

}  // namespace

// Failures of init and of the two write checks return at once, leaving the output flags not yet
// reached unwritten. A failure of reset_medium_properties or MountStart is instead kept in result
// and returned at the end, after all three flags are filled in.
int client_if::premount_operation(const char* devicename, const char* devmedia, int* isFinalized,
                                  int* isWriteProtected, int* isWriteUnspported) {
  if (devmedia == nullptr || isFinalized == nullptr || devicename == nullptr || isWriteProtected == nullptr ||
      isWriteUnspported == nullptr) {
    DRV_ERR("invalid param.\n");
    return EINVAL;
  }
  DRV_INFO("devicename=%s\n", devicename);
  m_storage_scsi->set_device_number(devicename);
  m_storage_scsi->set_device_name(devmedia);

  int err = m_storage_scsi->init();
  if (err != 0) {
    DRV_ERR("init failed. err=%d\n", err);
    return err;
  }

  char serial[17] = {};
  // The fallback also covers a call that succeeds but yields an empty string, so the logger is
  // always given some text.
  if (!m_storage_scsi->get_product_id(serial) || serial[0] == '\0') std::strcpy(serial, "UNKNOWN");
  Logger_SetProductSerialNo(serial);

  m_storage_scsi->setControlMode(false);

  int result = m_storage_scsi->reset_medium_properties();
  if (result != 0) {
    DRV_WARN("reset_medium_properties result(%d)\n", result);
  } else {
    // A bad condition is only logged; it neither stops MountStart nor changes the result.
    // MountStart itself runs only after the properties were reset.
    const int cond = m_storage_scsi->util_check_medium_condition();
    if (cond != 0) DRV_WARN("check_medium_condition result(%d)\n", cond);
    result = MountStart();
    if (result != 0) DRV_WARN("MountStart. result(%d)\n", result);
  }

  std::uint8_t wp = 0;
  err = m_storage_scsi->check_writeprotected(&wp);
  if (err != 0) {
    DRV_ERR("check_writeprotected failed.(%d)\n", err);
    return err;
  }
  *isWriteProtected = wp ? 1 : 0;
  if (wp)
    DRV_INFO("WP bit is valid. isWriteProtected=%d\n", *isWriteProtected);
  else
    DRV_INFO("WP bit is invalid. isWriteProtected=%d\n", *isWriteProtected);

  std::uint8_t wu = 0;
  err = m_storage_scsi->check_writeUnsupport(&wu);
  if (err != 0) {
    DRV_ERR("check_writeUnsupport failed.(%d)\n", err);
    return err;
  }
  *isWriteUnspported = wu ? 1 : 0;
  if (wu)
    DRV_INFO("WU bit is valid. isWriteUnspported=%d\n", *isWriteUnspported);
  else
    DRV_INFO("WU bit is invalid. isWriteUnspported=%d\n", *isWriteUnspported);

  std::uint32_t last_slot_word = 0;
  if (svc::is_lvid_finalized(*this, &last_slot_word)) {
    *isFinalized = 1;
    DRV_INFO("Media Status:Finalized\n");
  } else {
    *isFinalized = 0;
    DRV_DEBG("Media Status:not Finalized\n");
  }

  if (result != 0)
    DRV_TRACE(kLogErr, "Result(%d)", result);
  else
    DRV_TRACE(kLogInfo, "Result(%d)", result);
  return result;
}

// Classifies the medium in two steps, first its type and then its format, and records trouble in
// the mount information. Only a rewritable medium whose type_attr and type_info are both 0 can
// reach the backtrack restart at the end; all others return earlier.
int client_if::MountStart() {
  // Cleared on each start, so a flag set for an earlier medium does not carry over.
  m_fmtAttrUnread = false;
  std::uint8_t medium_type = 0;
  int res = m_storage_scsi->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_WARN("get_medium_type failed, but set default(%d). result(%d)\n", 0, res);
    // Set again so that a failed call cannot leave a value of its own behind; rewritable and the
    // recorded mount status both depend on it.
    medium_type = 0;
  }
  const bool rewritable = !kvxfs_medium_type_is_write_once(medium_type);

  // Returns the error code as well, so a caller can record the state and leave in one statement.
  auto mark_unusable = [&](std::uint32_t status, std::uint32_t reason, std::uint32_t access_mode) {
    m_storage_scsi->set_raw_mount_status_to_mount_info(status, reason, access_mode, medium_type, 0);
    const std::uint32_t cond = kMediumConditionUnusable;
    m_storage_scsi->set_wqd_property("Medium Condition", &cond);
    return EOPNOTSUPP;
  };
  // The closing line names this method, not the lambda.
  const char* const self = __PRETTY_FUNCTION__;
  // Every return below goes through here, so each path logs one closing line, at error level when
  // the code is nonzero.
  auto finish = [self](int r) {
    WriteLogA(r != 0 ? kLogErr : kLogInfo, kModuleDrv, kCommentTrace, self, __LINE__, log_thread_id(), "Result(%d)",
              r);
    return r;
  };

  std::uint8_t failure_kind = 0, type_attr = 0, slot_attr_read = 0;
  std::uint16_t type_info = 0;
  res = m_storage_scsi->isCorrespondMedia(&failure_kind, &type_attr, &type_info, &slot_attr_read);
  // Kept in its own variable because res is overwritten by the format check below. An error with
  // failure_kind 0 means unsupported media; any other kind means the attributes could not be read.
  const bool cm_unreadable = res != 0 && failure_kind != 0;
  if (res != 0) {
    if (failure_kind == 0) {
      DRV_ERR("Unsupported Media. err=%d\n", res);
      return finish(mark_unusable(KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA, KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS,
                                  KVXFS_ACCESS_MODE_RAW));
    }
    // Unreadable attributes: corrupted medium, recorded without error report;
    // the access mode, medium type and volume status stay as they are.
    KVXFS_MOUNT_INFORMATION info{};
    m_storage_scsi->get_mount_info(&info);
    m_storage_scsi->set_raw_mount_status_to_mount_info_no_error_report(
        KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_CM_CONDITIONS, info.AccessMode, info.MediumType,
        info.VolumeStatus);
    const std::uint32_t cond = kMediumConditionUnusable;
    // Unlike mark_unusable this does not end the mount: the format check still runs and decides
    // how it goes on.
    m_storage_scsi->set_wqd_property("Medium Condition", &cond);
  }

  // Starts zeroed: if the format check leaves it untouched, the slot reads as 0 and no backtrack
  // is restarted.
  std::uint8_t record[133] = {};
  std::uint8_t newer_format = 0;
  res = m_storage_scsi->isCorrespondFormat(record, &newer_format);
  const bool blank_type_attrs = rewritable && type_attr == 0 && type_info == 0;
  int result = 0;
  if (res == 0) {
    // The format is accepted, so the mount is done unless the blank type attributes call for the
    // backtrack check.
    if (!blank_type_attrs) return finish(0);
  } else if (cm_unreadable) {
    m_storage_scsi->set_read_only_status_to_mount_info(KVXFS_WRITE_PROTECT_CM_CONDITIONS);
    DRV_ERR("isReadOnly..mount\n");
    if (!blank_type_attrs) return finish(res);
    // The format error is carried along and is what the method returns, unless a branch of the
    // backtrack check replaces it.
    result = res;
  } else if (newer_format != 0) {
    DRV_ERR("Unsupported Format. err=%d\n", res);
    KVXFS_MOUNT_INFORMATION info{};
    // The current access mode is fetched and passed back unchanged; the unsupported-media case
    // forces raw mode instead.
    m_storage_scsi->get_mount_info(&info);
    return finish(
        mark_unusable(KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, info.AccessMode));
  } else {
    // The mount still succeeds with 0; beyond the log, this flag is how the client remembers that
    // the format check failed.
    m_fmtAttrUnread = true;
    DRV_WARN("Fail to read the 1500H, but processing continues...\n");
    return finish(0);
  }

  // An interrupted backtrack recorded in the format attribute is resumed.
  const std::uint16_t bt_slot = get_be16(record + kBacktrackSlot);
  const std::uint64_t bt_address = get_be64(record + kBacktrackAddress);
  DRV_WARN("backtrack restart slot:%d adr:0x%llx\n", bt_slot, static_cast<unsigned long long>(bt_address));
  const bool crc_good =
      storage_scsi::calculate_crc(record + kValue, 126) == get_be16(record + kValueCrc);
  // Slot 0 means no backtrack was recorded, and a wrong checksum means slot and address cannot be
  // relied on. In either case result is returned as it stands.
  if (bt_slot != 0 && crc_good) {
    // With protection reported, the restart is not attempted; the volume is recorded as
    // inconsistent and the mount ends with EOPNOTSUPP.
    if (m_storage_scsi->isProtectFormCMorCartridge()) {
      DRV_ERR("raw mount...rollback. result=%d\n", result);
      return finish(mark_unusable(KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, 0, KVXFS_ACCESS_MODE_RAW));
    }
    std::uint8_t request[13] = {};
    // Address 0 gives the bytes 5, 0; address 0x1000 gives 4, 0; an address of all ones gives 4,
    // 1. The other eleven bytes stay zero, so neither slot nor address is itself part of the
    // request.
    request[0] = bt_address == 0 ? 5 : 4;
    request[1] = bt_address == ~std::uint64_t{0} ? 1 : 0;
    result = svc::start_backtrack(*this, request);
  }
  return finish(result);
}

void client_if::disable_eject() {
  const std::uint8_t prevent = 1;
  m_storage_scsi->prevent_allow_medium_removal(&prevent);
}

// Only lifts the lock, through the same call as disable_eject with 0 in place of 1.
void client_if::enable_eject_and_remove_media() {
  const std::uint8_t prevent = 0;
  m_storage_scsi->prevent_allow_medium_removal(&prevent);
}

// ---------------------------------------------------------------------------
// Exports.

#define CLIENT_PTR static_cast<void*>(pclient_if)

extern "C" {

__attribute__((visibility("default"))) int premount_operation(const char* devicename, const char* devmedia,
                                                              int* isFinalized, int* isWriteProtected,
                                                              int* isWriteUnspported) {
  if (devicename == nullptr || devmedia == nullptr || isFinalized == nullptr || isWriteProtected == nullptr ||
      isWriteUnspported == nullptr) {
    DRV_ERR("Invalid argument. devicename=%p, devmedia=%p, isFinalized=%p, isWriteProtected=%p, "
            "isWriteUnspported=%p\n",
            static_cast<const void*>(devicename), static_cast<const void*>(devmedia),
            static_cast<void*>(isFinalized), static_cast<void*>(isWriteProtected),
            static_cast<void*>(isWriteUnspported));
    return -1;
  }
  // The client is created on the first call and reused by later ones. It stays in place when the
  // preparation fails, until clientif_delete.
  if (pclient_if == nullptr) pclient_if = new client_if();
  return pclient_if->premount_operation(devicename, devmedia, isFinalized, isWriteProtected, isWriteUnspported);
}

__attribute__((visibility("default"))) void clientif_delete(void) {
  if (pclient_if == nullptr) return;
  DRV_WARN("delete client_if\n");
  delete pclient_if;
  // Back to null, so the other exports refuse calls, a second deletion does nothing and the next
  // premount_operation builds a fresh client.
  pclient_if = nullptr;
}

__attribute__((visibility("default"))) void disable_eject(void) {
  if (pclient_if == nullptr) {
    DRV_ERR("Invalid argument. pclient_if=%p\n", CLIENT_PTR);
    return;
  }
  pclient_if->disable_eject();
}

__attribute__((visibility("default"))) void enable_eject_and_remove_media(void) {
  if (pclient_if == nullptr) {
    DRV_ERR("Invalid argument. pclient_if=%p\n", CLIENT_PTR);
    return;
  }
  pclient_if->enable_eject_and_remove_media();
}

// Returns 1 once the call was passed on and 0 without a client, the reverse of premount_operation,
// where 0 is success. The exports below follow the same rule.
__attribute__((visibility("default"))) int sgconf_lock(bool lock) {
  if (pclient_if == nullptr) {
    DRV_ERR("Invalid argument. pclient_if=%p\n", CLIENT_PTR);
    return 0;
  }
  pclient_if->m_storage_scsi->conf_mutex_lock(lock);
  return 1;
}

__attribute__((visibility("default"))) int set_cartridge_svg_flg(bool on) {
  if (pclient_if == nullptr) {
    DRV_ERR("Invalid argument. pclient_if=%p\n", CLIENT_PTR);
    return 0;
  }
  pclient_if->m_storage_scsi->set_cartridge_svg_flg(on);
  return 1;
}

// Needs the client made by premount_operation; a request made before that is refused and not
// remembered.
__attribute__((visibility("default"))) int set_format_requested(bool on) {
  if (pclient_if == nullptr) {
    DRV_ERR("Invalid argument. pclient_if=%p\n", CLIENT_PTR);
    return 0;
  }
  DRV_WARN("format requested=%d\n", on ? 1 : 0);
  pclient_if->medium_service().set_format_requested(on);
  return 1;
}

__attribute__((visibility("default"))) int get_mount_note(char* text, size_t size) {
  if (text == nullptr || size == 0 || pclient_if == nullptr) {
    DRV_ERR("Invalid argument. text=%p, size=%zu, pclient_if=%p\n", static_cast<void*>(text), size, CLIENT_PTR);
    return 0;
  }
  // Longer notes are cut to fit and still terminated: a size of 8 leaves room for 7 characters.
  // The result is 1 even then.
  std::snprintf(text, size, "%s", pclient_if->medium_service().mount_note());
  return 1;
}

}  // extern "C"
