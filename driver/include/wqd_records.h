// Records of the drive ioctl set that the driver fills or reads, shared with
// the file system core and the tools. Host byte order unless noted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvxfs_mount_info.h"

#ifdef __cplusplus
#define WQD_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define WQD_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// READ DISC INFORMATION data of one type. The flag at 36 selects, in the
// ioctl, a read (0) or an update of the driver's cached copy (non-zero).
typedef struct wqd_disc_info {
  uint32_t data_type;  // low 3 bits: 0 standard, 1 track resources, 2 POW resources
  uint8_t data[32];
  uint8_t update;
  uint8_t reserved[3];
} wqd_disc_info;
WQD_ASSERT(sizeof(wqd_disc_info) == 40, "disc information record is 40 bytes");
WQD_ASSERT(offsetof(wqd_disc_info, update) == 36, "update flag at 36");

// READ TRACK INFORMATION data of one track; the flag at 56 as above.
typedef struct wqd_track_info {
  uint32_t track;
  uint8_t data[52];
  uint8_t update;
  uint8_t reserved[3];
} wqd_track_info;
WQD_ASSERT(sizeof(wqd_track_info) == 60, "track information record is 60 bytes");
WQD_ASSERT(offsetof(wqd_track_info, update) == 56, "update flag at 56");

// Offsets into wqd_track_info::data of the fields the callers use.
#define WQD_TRACK_INFO_START_ADDRESS 8
#define WQD_TRACK_INFO_NWA 12
#define WQD_TRACK_INFO_FREE_BLOCKS 16

// Slot information: loaded slot, last written slot (twice), slot value of
// cartridge attribute 0D00h.
typedef struct wqd_slot_info {
  uint32_t current_slot;
  uint32_t last_written_slot;
  uint32_t last_written_slot2;
  uint32_t attribute_slot;
} wqd_slot_info;
WQD_ASSERT(sizeof(wqd_slot_info) == 16, "slot information record is 16 bytes");

// Write range reservation: first sector and number of sectors.
typedef struct wqd_reserve_range {
  uint32_t start_lba;
  uint32_t length;
} wqd_reserve_range;
WQD_ASSERT(sizeof(wqd_reserve_range) == 8, "reserve record is 8 bytes");

// VERIFY(10) of a range.
typedef struct wqd_verify_range {
  uint32_t lba;
  uint16_t blocks;
  uint16_t reserved;
} wqd_verify_range;
WQD_ASSERT(sizeof(wqd_verify_range) == 8, "verify record is 8 bytes");

// READ ATTRIBUTE request (packed).
#pragma pack(push, 1)
typedef struct wqd_attribute_request {
  uint16_t attribute_id;      // first attribute identifier
  uint16_t allocation_length;
  uint8_t service_action;     // low 5 bits
  uint8_t* buffer;            // caller's data buffer
} wqd_attribute_request;
#pragma pack(pop)
WQD_ASSERT(sizeof(wqd_attribute_request) == 13, "attribute request is 13 bytes");
WQD_ASSERT(offsetof(wqd_attribute_request, buffer) == 5, "buffer pointer at 5");

// Verify-and-reallocation control (vendor mode page 20h).
typedef struct wqd_realloc_control {
  uint32_t first_start;
  uint32_t first_count;
  uint32_t second_start;
  uint32_t second_count;
  uint8_t fvwre;  // verify after write enabled
  uint8_t fvwrd;  // drive verifies by itself
  uint8_t reserved[2];
} wqd_realloc_control;
WQD_ASSERT(sizeof(wqd_realloc_control) == 20, "realloc control is 20 bytes");
WQD_ASSERT(offsetof(wqd_realloc_control, fvwre) == 16, "flags at 16");

typedef struct wqd_report_error {
  uint8_t error_type;  // 0, 1 or 2
} wqd_report_error;
WQD_ASSERT(sizeof(wqd_report_error) == 1, "report error is 1 byte");

typedef struct wqd_mainte_read_error_info {
  uint8_t info[4];
  uint8_t byte3;
  uint8_t reserved[3];
  uint32_t value;
} wqd_mainte_read_error_info;
WQD_ASSERT(sizeof(wqd_mainte_read_error_info) == 12, "error info is 12 bytes");

typedef struct wqd_read_write_block_size_mode_page {
  uint16_t value[3];  // vendor page 22h bytes 4-5, 6-7, 8-9
} wqd_read_write_block_size_mode_page;
WQD_ASSERT(sizeof(wqd_read_write_block_size_mode_page) == 6, "block size page is 6 bytes");

typedef struct wqd_read_write_error_recovery_parameters_mode_page {
  uint8_t write_unsupported;
  uint8_t reserved[3];
  uint32_t recovery_value;
} wqd_read_write_error_recovery_parameters_mode_page;
WQD_ASSERT(sizeof(wqd_read_write_error_recovery_parameters_mode_page) == 8,
           "recovery page record is 8 bytes");

// Device information (INQUIRY and vital product data).
typedef struct wqd_get_devinfo {
  char vendor[6];
  uint8_t zero1[3];
  char product[9];
  uint8_t zero2[8];
  char revision[4];
  uint8_t zero3;
  char serial[16];  // VPD 80h, printable characters only, zero-filled
  uint8_t zero4;
  char medium_id[14];  // VPD C1h bytes 4-17 when a disc is loaded
  uint8_t zero5[18];
} wqd_get_devinfo;
WQD_ASSERT(sizeof(wqd_get_devinfo) == 80, "device information is 80 bytes");
WQD_ASSERT(offsetof(wqd_get_devinfo, product) == 9, "product at 9");
WQD_ASSERT(offsetof(wqd_get_devinfo, revision) == 26, "revision at 26");
WQD_ASSERT(offsetof(wqd_get_devinfo, serial) == 31, "serial at 31");
WQD_ASSERT(offsetof(wqd_get_devinfo, medium_id) == 48, "medium id at 48");

// Write-enable request of the file system: the answer it computed for the
// challenge the driver holds, and whether that held challenge may be used.
typedef struct wqd_protect_key_request {
  uint8_t key[4];
  uint32_t reuse_challenge;
} wqd_protect_key_request;
WQD_ASSERT(sizeof(wqd_protect_key_request) == 8, "protect key request is 8 bytes");

// Next writable address past defects.
typedef struct wqd_search_nwa {
  uint32_t nwa;
  uint32_t length;
  uint32_t new_nwa;
  uint8_t replaced;
  uint8_t reserved[3];
} wqd_search_nwa;
WQD_ASSERT(sizeof(wqd_search_nwa) == 16, "NWA search record is 16 bytes");
WQD_ASSERT(offsetof(wqd_search_nwa, replaced) == 12, "replaced at 12");

// Defect bitmap transfer: the caller's buffer and its length (in/out).
typedef struct wqd_defect_bitmap {
  uint8_t* bitmap;
  uint32_t length;
  uint32_t reserved;
} wqd_defect_bitmap;
WQD_ASSERT(sizeof(wqd_defect_bitmap) == 16, "bitmap record is 16 bytes");

#define WQD_DEFECT_BITMAP_SIZE 0x40000u

// Rollback point kept in the per-drive state file.
typedef struct wqd_rollback_point {
  uint32_t slot;
  uint32_t metadata_fe_lsn;
  uint32_t fsd_lsn;
} wqd_rollback_point;
WQD_ASSERT(sizeof(wqd_rollback_point) == 12, "rollback point is 12 bytes");

// Volume name for the state file: a word not used, then (unaligned) a pointer
// to the NUL-terminated name.
#pragma pack(push, 1)
typedef struct wqd_volume_name {
  uint32_t unused;
  const char* name;
} wqd_volume_name;
#pragma pack(pop)
WQD_ASSERT(sizeof(wqd_volume_name) == 12, "volume name record is 12 bytes");

// SCSI pass-through record (in/out, 100 bytes).
#pragma pack(push, 1)
typedef struct wqd_scsi_passthrough {
  uint8_t reserved0[8];
  uint8_t cdb[16];
  uint8_t cdb_length;
  uint8_t reserved1[3];
  uint8_t* data;
  uint32_t data_length;
  uint8_t reserved2[60];
} wqd_scsi_passthrough;
#pragma pack(pop)
WQD_ASSERT(sizeof(wqd_scsi_passthrough) == 100, "pass-through record is 100 bytes");
WQD_ASSERT(offsetof(wqd_scsi_passthrough, cdb) == 8, "CDB at 8");
WQD_ASSERT(offsetof(wqd_scsi_passthrough, data) == 28, "data pointer at 28");
WQD_ASSERT(offsetof(wqd_scsi_passthrough, data_length) == 36, "data length at 36");

// Drive identification (always version word 1).
typedef struct wqd_scsi_identify {
  uint32_t words[4];
} wqd_scsi_identify;
WQD_ASSERT(sizeof(wqd_scsi_identify) == 16, "identify record is 16 bytes");
