// The driver's medium service: chooses the write-once or the rewritable
// service by the medium type, runs the format requests and the automatic
// formats with their retries, and finds and loads the last written disc.
#pragma once

#include <cstdint>

#include "scsi_service_re.h"
#include "scsi_service_wo.h"
#include "wqd_records.h"

class scsi_service {
 public:
  scsi_service();
  ~scsi_service() = default;
  scsi_service(const scsi_service&) = delete;
  scsi_service& operator=(const scsi_service&) = delete;

  void set_storage_scsi_pointer(storage_scsi* scsi);
  void init_for_auto_format(bool write_once, std::uint8_t slot);
  void set_StrideFormat_flg(storage_scsi* scsi, bool on);

  int auto_format_request(wqd_auto_format_request* request);
  int auto_format_retry_wo(std::uint8_t skip_format, std::uint8_t* get_msn, storage_scsi* scsi, bool drive_verify);
  int auto_format_retry_re(std::uint8_t skip_format, std::uint8_t* get_msn, storage_scsi* scsi, bool drive_verify);
  void setNextSlotLoad(const std::uint8_t* slot);
  // The same with the slot information the caller has just read (`result`
  // is what get_slot_info answered), so it is not asked of the drive twice.
  void setNextSlotLoad(const std::uint8_t* slot, int result, const wqd_slot_info& info);

  int startBackTrack(const wqd_backtrack_request* request, storage_scsi* scsi);
  int getBackTrackInformation(wqd_backtrack_progress* out);
  int resetBackTrackInformation();
  int reFormat(void* data, storage_scsi* scsi);
  void set_format_flg(bool on) { m_re.set_format_flg(on); }
  bool get_formatted_flg() const { return m_re.get_formatted_flg(); }
  int get_AutoFormatted_flag(wqd_get_formated_info* info);
  int reserveTrackAndWriteLastAVDP(wqd_auto_format_last_info* info);
  int getMediumSerialNum(std::uint8_t* out32);

  // Last written slot.
  int last_written_disc_search(storage_scsi* scsi, std::uint8_t* lastslot, bool* unknown_medium);
  int loadSLN(int mode, std::int8_t start, std::uint8_t* lastslot, bool* unknown_medium, std::uint8_t previous);
  int search_last_written_slot();
  int isFormatted(bool* formatted, bool* capacity_error);
  bool isLVIDFinalized(std::uint32_t* out);
  // Whether the loaded disc holds recorded data, a volume of this system or
  // another's, however damaged: a valid anchor at 256, N-256 or N-1, a
  // recognition sequence or a volume descriptor where volumes keep them, or
  // (write-once) a disc status other than blank or more than its one blank
  // track. Such a disc is never formatted automatically. What was found is
  // logged; a disc that cannot be read holds nothing that shows.
  bool holds_recorded_data();
  // An administrator's format asked for this process (the format tools'
  // own mount): a rewritable disc that holds recorded data but no format
  // the drive's checks find may be formatted by the mount of the last
  // written slot. Nothing else formats such a disc.
  void set_format_requested(bool on) { m_format_requested = on; }
  bool format_requested() const { return m_format_requested; }
  // Why the last mount of the last written slot could not give a normal
  // volume, in words for the person mounting; empty when it could.
  void set_mount_note(const char* text);
  const char* mount_note() const { return m_mount_note; }
  static bool check_data_zero(const std::uint8_t* data, int length);
  int set_slot_info(const wqd_slot_info* info);
  int getMediumUniqueIdFromINQUIRY(std::uint8_t* buf, std::uint32_t len);
  void printLogMediumUniqueId(std::uint8_t previous, std::uint8_t slot);

  std::uint8_t slot_number() const { return m_slot; }
  bool write_once_class() const { return m_write_once; }
  scsi_service_wo& wo() { return m_wo; }
  scsi_service_re& re() { return m_re; }

 private:
  void set_class_from(std::uint8_t medium_type);
  // True when MECHANISM STATUS succeeds and shows `slot` loaded (or a state
  // other than 1); `status` receives its result.
  bool slot_loaded(std::uint8_t slot, int* status, std::uint8_t* ms12);

  std::uint8_t m_slot = 0;
  std::uint16_t m_tag_serial = 0;
  char m_prefix[8] = {};
  bool m_write_once = false;
  bool m_format_requested = false;
  char m_mount_note[192] = {};
  storage_scsi* m_storage_scsi = nullptr;
  scsi_service_wo m_wo;
  scsi_service_re m_re;
};

// The mount step of the last written slot: search and load it, check its
// format, format a blank cartridge, and record every outcome that forbids a
// normal mount in the mount information. `fmt_attr_unread` is the client's
// flag that the format attribute could not be read at mount preparation.
int mount_for_last_slot(storage_scsi* scsi, scsi_service* service, bool* fmt_attr_unread, bool drive_verify);
