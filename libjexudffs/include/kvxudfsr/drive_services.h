// The core's services on the drive: the cartridge memory (CM) and its
// recovery-required list, the reallocation control, disc-slot changes under
// the change-rate guard, tracks, disc information, media resources, verify
// and the drive cache. Results are Linux errno values. Declarations that the
// on-disc code already uses stay in devsupio.h and tqfsctrl.h.
#pragma once

#include <stdint.h>

#include "kvxfs_ctl_records.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/tqfsctrl.h"
#include "wqd_attribute_data.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;
struct vnode;

// --- Cartridge-memory record --------------------------------------------------

// Attribute update mask bits (kvxudfsr_mount::cm_update_flags), in record order.
#define KVXUDFSR_CM_BIT_VENDOR 0x001u
#define KVXUDFSR_CM_BIT_NAME 0x002u
#define KVXUDFSR_CM_BIT_VERSION 0x004u
#define KVXUDFSR_CM_BIT_LABEL 0x008u
#define KVXUDFSR_CM_BIT_DATE 0x010u
#define KVXUDFSR_CM_BIT_LOCALE 0x020u
#define KVXUDFSR_CM_BIT_BARCODE 0x040u
#define KVXUDFSR_CM_BIT_VUVI 0x080u
#define KVXUDFSR_CM_BIT_1501 0x100u
#define KVXUDFSR_CM_BIT_1502 0x200u
#define KVXUDFSR_CM_BIT_1503 0x400u
#define KVXUDFSR_CM_BIT_1504 0x800u
#define KVXUDFSR_CM_BITS_ALL 0xFFFu

// The driver's check state of the 1500h value (WQDIOREPORT1500HCRCRESULT).
#define KVXUDFSR_CM_CHECK_UNREADABLE 1
#define KVXUDFSR_CM_CHECK_CRC_ERROR 2
#define KVXUDFSR_CM_CHECK_BAD_FORMAT 4
#define KVXUDFSR_CM_CHECK_VALID 5
#define KVXUDFSR_CM_CHECK_NO_SETTINGS 255

// Swaps the length word and every attribute header; with `full` also the
// values. Its own inverse.
void kvxudfsr_conv_endian_cm_data(uint8_t* record, int full);
// CRC of value bytes 0-125 of a 1500h attribute (5-byte header first, drive
// order), its two bytes in big-endian order.
uint16_t kvxudfsr_calc_1500h_crc_for_cmbe(const uint8_t* attribute);
// Copies into the CM copy the length word and each marked attribute of
// `record` (drive order).
void kvxudfsr_update_cm_cache_data(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* record);
uint32_t kvxudfsr_create_volume_update_time_info(const uint8_t* time_fields);

// Fills `record` (host order) for this mount; `fresh` rebuilds the 1500h value.
int kvxudfsr_init_cm_param(struct kvxudfsr_mount* kvxudfsrmp, uint8_t* record, struct vfs_context* ctx, int fresh);
// The mount-time read-fill-write; *read_only_needed is set when the CM could
// not be read or written.
int kvxudfsr_read_write_attribute_for_mount(struct kvxudfsr_mount* kvxudfsrmp, int* read_only_needed,
                                            struct vfs_context* ctx);
void kvxudfsr_set_volume_name(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_devsupio_set_reallocation(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int* failed);

// --- Recovery-required files ------------------------------------------------

int kvxudfsr_add_recovery_req_file(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node,
                                   uint8_t* record);
int kvxudfsr_update_recovery_req_file(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node,
                                      struct vfs_context* ctx);

// --- Control handlers -----------------------------------------------------------

int kvxudfsr_kvxfsctrl_read_attribute(struct kvxudfsr_mount* kvxudfsrmp, kvxfs_attr_data* data,
                                      struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_write_attribute(struct kvxudfsr_mount* kvxudfsrmp, kvxfs_attr_write_data* data,
                                       struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_get_recovery_required_file_info(struct kvxudfsr_mount* kvxudfsrmp,
                                                       kvxfs_rec_req_file_info* info, struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_register_recovery_required_file(struct kvxudfsr_mount* kvxudfsrmp, const uint64_t* unique_id,
                                                       struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_clear_recovery_required_file(struct kvxudfsr_mount* kvxudfsrmp, const uint64_t* unique_id,
                                                    struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_get_volume_track_information(struct kvxudfsr_mount* kvxudfsrmp,
                                                    KVXFS_TRACK_INFORMATION_BUFFER* info, struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_get_volume_track_write_resource_information(struct kvxudfsr_mount* kvxudfsrmp,
                                                                   KVXFS_TRACK_WRITE_RESOURCE_INFORMATION* info,
                                                                   struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_get_disc_usage_info(struct kvxudfsr_mount* kvxudfsrmp, KVXFS_DISC_USAGE_INFORMATION* info,
                                           struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_verify_range(struct kvxudfsr_mount* kvxudfsrmp, const KVXFS_SPACE_ENTRY* space_entry,
                                    struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_sync_drive_cache(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

// --- Disc-slot change and its guard -------------------------------------------

// Sets the guard's watch values from the mount arguments (the second set on
// the later drive models) and allocates the change-time ring. 0 or ENOMEM.
int kvxudfsr_disc_change_guard_init(struct kvxudfsr_mount* kvxudfsrmp);
void kvxudfsr_disc_change_guard_term(struct kvxudfsr_mount* kvxudfsrmp);
// As kvxudfsr_disc_change; *driver_error (may be null) gets the error of a
// failed TEST UNIT READY. 1: changed, and the emergency guard has just started.
int kvxudfsr_disc_change_ex(struct kvxudfsr_mount* kvxudfsrmp, uint32_t slot, int invalidate,
                            struct vfs_context* ctx, int mounting, int* driver_error);
void kvxudfsr_system_guard_disc_change(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
void kvxudfsr_change_disc_and_refresh_data(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int refresh);
// The guard's clock: absolute uptime in nanoseconds. Null restores the
// monotonic clock.
void kvxudfsr_set_disc_change_clock(uint64_t (*now_ns)(void));

// --- Tracks, disc information and media resources ------------------------------

int kvxudfsr_read_disc_information(struct vnode* devvp, uint32_t* disc_status, uint32_t* tracks,
                                   uint32_t* pow_map_entries, uint32_t* pow_updates, struct vfs_context* ctx);
int kvxudfsr_read_disc_information_re(struct kvxudfsr_mount* kvxudfsrmp, struct vnode* devvp, uint32_t* disc_status,
                                      uint32_t* tracks, uint32_t* pow_map_entries, uint32_t* pow_updates,
                                      struct vfs_context* ctx);
int kvxudfsr_get_opc_resource_count(struct vnode* devvp, uint16_t* count, struct vfs_context* ctx);
int kvxudfsr_get_opc_resource_count_re(struct kvxudfsr_mount* kvxudfsrmp, struct vnode* devvp, uint16_t* count,
                                       struct vfs_context* ctx);
// `enough` (may be null): 1 when every resource suffices.
int kvxudfsr_check_media_resources(struct kvxudfsr_mount* kvxudfsrmp, int mounting, struct vfs_context* ctx,
                                   int* enough);
int kvxudfsr_check_finalize_disc(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_start_stop_unit(struct vnode* devvp, uint8_t start_stop, struct vfs_context* ctx);
int kvxudfsr_close_track_session(struct vnode* devvp, struct vfs_context* ctx);
int kvxudfsr_read_format_capacity(struct kvxudfsr_mount* kvxudfsrmp, uint8_t* record12, struct vfs_context* ctx);

#ifdef __cplusplus
}
#endif
