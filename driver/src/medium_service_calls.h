// The calls the client interface makes into its medium service (formats,
// backtrack, slot loading and search, last-slot mount), in the form the
// mount preparation and the ioctl dispatch use them.
#pragma once

#include <cstdint>

#include "wqd_records.h"

class client_if;

namespace jex::driver::svc {

// True when the loaded volume is finalized; `last_slot` gets the last
// written slot the volume records.
bool is_lvid_finalized(client_if& c, std::uint32_t* last_slot);
// Runs a backtrack from a 13-byte request; 0 or an error number.
int start_backtrack(client_if& c, void* request13);
int reset_backtrack_info(client_if& c);
int get_backtrack_info(client_if& c, void* progress8);
// Announces a loaded slot to the service.
void set_next_slot_load(client_if& c, std::uint8_t slot);
// The same with the slot information just read (`result` as get_slot_info answered).
void set_next_slot_load(client_if& c, std::uint8_t slot, int result, const wqd_slot_info& info);
int set_slot_info(client_if& c, const wqd_slot_info* info);
int auto_format_request(client_if& c, void* request47);
int get_auto_formatted_flag(client_if& c, void* record12);
// -1 when no reformat is pending.
int reformat(client_if& c, void* record);
std::uint32_t get_formatted_flg(client_if& c);
void set_format_flg(client_if& c, bool on);
int is_formatted(client_if& c, bool* formatted, bool* capacity_error);
bool holds_recorded_data(client_if& c);
int search_last_written_slot(client_if& c);
int reserve_track_and_write_last_avdp(client_if& c, void* record10);
int get_medium_serial_num(client_if& c, std::uint8_t* serial32);
int mount_for_last_slot(client_if& c, bool drive_verify);

}  // namespace jex::driver::svc
