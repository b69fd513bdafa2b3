// Records of the format, erase, last-anchor and backtrack requests that the
// file system core sends through the drive ioctl set. Host byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wqd_attribute_data.h"

#ifdef __cplusplus
#define WQD_FMT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define WQD_FMT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#pragma pack(push, 1)

// Erase information of the core; the driver only requires it to be present.
typedef struct wqd_all_erase_info {
  uint32_t words[2];
} wqd_all_erase_info;

// Format or erase request (in/out data of the format request ioctl).
typedef struct wqd_auto_format_request {
  char volset_prefix[8];        // first 8 characters of the volume set identifier
  uint32_t all_erase;           // 0 automatic format, else all-erase
  uint16_t tag_serial;
  uint32_t erase_nwa;           // rewritable erase: where the new metadata goes
  uint8_t skip_format;          // write-once: the disc already carries a format
  uint8_t unused1[3];
  wqd_all_erase_info erase_info;
  wqd_attribute_data* attribute_data;
  uint32_t second_request;      // not used by the driver
  uint8_t volume_type;
  uint32_t drive_verify;        // the drive verifies its own writes
} wqd_auto_format_request;

// Last anchor reservation.
typedef struct wqd_auto_format_last_info {
  uint16_t tag_serial;
  uint32_t track_reserved;  // set to 1 once RESERVE TRACK succeeded
  uint32_t drive_verify;
} wqd_auto_format_last_info;

// Formatted flag query: flag out, next writable address out (rewritable),
// clear request in.
typedef struct wqd_get_formated_info {
  uint32_t formatted;
  uint32_t nwa;
  uint32_t clear;
} wqd_get_formated_info;

// Backtrack request.
typedef struct wqd_backtrack_request {
  uint8_t policy;          // 4 back to the rollback point, 5 back to the initial state
  uint32_t skip_target;    // low byte non-zero: leave out the final step on the target disc
  uint32_t clear_target;   // low byte non-zero: clear the target in the format record at the end
  uint32_t drive_verify;   // low byte: FVWRD of the reallocation control
} wqd_backtrack_request;

// Backtrack progress.
typedef struct wqd_backtrack_progress {
  uint8_t status;      // 0 none, 1 running, 2 finished, 3 failed
  uint8_t progress;    // percent
  uint16_t current_slot;
  uint16_t start_slot;
  uint16_t target_slot;
} wqd_backtrack_progress;

#pragma pack(pop)

#define WQD_BACKTRACK_POLICY_ROLLBACK 4u
#define WQD_BACKTRACK_POLICY_INITIAL 5u
#define WQD_BACKTRACK_NONE 0u
#define WQD_BACKTRACK_RUNNING 1u
#define WQD_BACKTRACK_FINISHED 2u
#define WQD_BACKTRACK_FAILED 3u

WQD_FMT_ASSERT(sizeof(wqd_all_erase_info) == 8, "erase information is 8 bytes");
WQD_FMT_ASSERT(sizeof(wqd_auto_format_request) == 47, "format request is 47 bytes");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, all_erase) == 8, "erase flag at 8");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, tag_serial) == 12, "tag serial at 12");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, erase_nwa) == 14, "erase address at 14");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, skip_format) == 18, "skip format at 18");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, erase_info) == 22, "erase information at 22");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, attribute_data) == 30, "record pointer at 30");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, volume_type) == 42, "volume type at 42");
WQD_FMT_ASSERT(offsetof(wqd_auto_format_request, drive_verify) == 43, "drive verify at 43");
WQD_FMT_ASSERT(sizeof(wqd_auto_format_last_info) == 10, "last anchor record is 10 bytes");
WQD_FMT_ASSERT(sizeof(wqd_get_formated_info) == 12, "formatted query is 12 bytes");
WQD_FMT_ASSERT(sizeof(wqd_backtrack_request) == 13, "backtrack request is 13 bytes");
WQD_FMT_ASSERT(offsetof(wqd_backtrack_request, drive_verify) == 9, "drive verify at 9");
WQD_FMT_ASSERT(sizeof(wqd_backtrack_progress) == 8, "backtrack progress is 8 bytes");
