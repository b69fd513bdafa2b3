// The client's calls into its medium service.
#include "client_if.h"
#include "medium_service_calls.h"
#include "scsi_service.h"

// Hands each request on to the scsi_service held inside the client. The free functions reach it
// through this accessor, which first stores the client's current storage pointer in the service,
// so no call runs with a pointer left from earlier. Results come back unchanged, apart from one
// flag turned into a number. Calls that also need the drive pass m_storage_scsi as an argument.
scsi_service& client_if::medium_service() {
  m_scsi_service.set_storage_scsi_pointer(m_storage_scsi);
  return m_scsi_service;
}

namespace jex::driver::svc {

bool is_lvid_finalized(client_if& c, std::uint32_t* last_slot) {
  return c.medium_service().isLVIDFinalized(last_slot);
}
// The cast from void* checks nothing, so the caller must pass memory laid out as a
// wqd_backtrack_request.
int start_backtrack(client_if& c, void* request13) {
  return c.medium_service().startBackTrack(static_cast<const wqd_backtrack_request*>(request13), c.m_storage_scsi);
}
int reset_backtrack_info(client_if& c) { return c.medium_service().resetBackTrackInformation(); }
int get_backtrack_info(client_if& c, void* progress8) {
  return c.medium_service().getBackTrackInformation(static_cast<wqd_backtrack_progress*>(progress8));
}
// The service gets the address of this function's own copy of the slot number, which is gone once
// the call returns.
void set_next_slot_load(client_if& c, std::uint8_t slot) { c.medium_service().setNextSlotLoad(&slot); }
void set_next_slot_load(client_if& c, std::uint8_t slot, int result, const wqd_slot_info& info) {
  c.medium_service().setNextSlotLoad(&slot, result, info);
}
int set_slot_info(client_if& c, const wqd_slot_info* info) { return c.medium_service().set_slot_info(info); }
int auto_format_request(client_if& c, void* request47) {
  return c.medium_service().auto_format_request(static_cast<wqd_auto_format_request*>(request47));
}
int get_auto_formatted_flag(client_if& c, void* record12) {
  return c.medium_service().get_AutoFormatted_flag(static_cast<wqd_get_formated_info*>(record12));
}
int reformat(client_if& c, void* record) { return c.medium_service().reFormat(record, c.m_storage_scsi); }
// Turns the service's answer into exactly 1 or 0.
std::uint32_t get_formatted_flg(client_if& c) { return c.medium_service().get_formatted_flg() ? 1 : 0; }
void set_format_flg(client_if& c, bool on) { c.medium_service().set_format_flg(on); }
int is_formatted(client_if& c, bool* formatted, bool* capacity_error) {
  return c.medium_service().isFormatted(formatted, capacity_error);
}
bool holds_recorded_data(client_if& c) { return c.medium_service().holds_recorded_data(); }
int search_last_written_slot(client_if& c) { return c.medium_service().search_last_written_slot(); }
int reserve_track_and_write_last_avdp(client_if& c, void* record10) {
  return c.medium_service().reserveTrackAndWriteLastAVDP(static_cast<wqd_auto_format_last_info*>(record10));
}
int get_medium_serial_num(client_if& c, std::uint8_t* serial32) {
  return c.medium_service().getMediumSerialNum(serial32);
}
// The leading :: picks the global mount routine, not this wrapper of the same name. It gets the
// address of m_fmtAttrUnread because it may clear that flag.
int mount_for_last_slot(client_if& c, bool drive_verify) {
  return ::mount_for_last_slot(c.m_storage_scsi, &c.medium_service(), &c.m_fmtAttrUnread, drive_verify);
}

}  // namespace jex::driver::svc
