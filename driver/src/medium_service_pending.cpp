// Stand-in for the medium service until it joins the library: every request
// that needs it answers 95 (not supported) and changes nothing. Replace this
// file by the forwarding calls when the service is built.
#include "medium_service_calls.h"

namespace jex::driver::svc {

namespace {
constexpr int kPending = 95;
}

bool is_lvid_finalized(client_if&, std::uint32_t* last_slot) {
  if (last_slot != nullptr) *last_slot = 0;
  return false;
}
int start_backtrack(client_if&, void*) { return kPending; }
int reset_backtrack_info(client_if&) { return kPending; }
int get_backtrack_info(client_if&, void*) { return kPending; }
void set_next_slot_load(client_if&, std::uint8_t) {}
int set_slot_info(client_if&, const wqd_slot_info* info) { return info == nullptr ? 22 : 0; }
int auto_format_request(client_if&, void*) { return kPending; }
int get_auto_formatted_flag(client_if&, void*) { return kPending; }
int reformat(client_if&, void*) { return -1; }
std::uint32_t get_formatted_flg(client_if&) { return 0; }
void set_format_flg(client_if&, bool) {}
int is_formatted(client_if&, bool*, bool*) { return kPending; }
int search_last_written_slot(client_if&) { return kPending; }
int reserve_track_and_write_last_avdp(client_if&, void*) { return kPending; }
int get_medium_serial_num(client_if&, std::uint8_t*) { return kPending; }
int mount_for_last_slot(client_if&, bool) { return kPending; }

}  // namespace jex::driver::svc
