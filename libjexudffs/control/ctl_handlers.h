// The handlers the control dispatcher (kvxudfsr_vnop_ioctl) calls, and the
// shared-memory transfer they use for bulk data.
//
// Handler form. Every handler below that is not marked otherwise is
//
//   int kvxudfsr_kvxfsctrl_<command>(struct kvxudfsr_mount* mp,
//                                    struct kvxudfsr_cache_node* node,
//                                    RECORD* rec, struct vfs_context* ctx, int pid);
//
//   mp    the volume; never null when the dispatcher calls.
//   node  the node the call arrived on: the volume root for commands on the
//         control file, the file or folder for the others. It is locked
//         while the handler runs, except for the rows the dispatcher
//         releases first (GET_FILE_NODE_LIST, GET_CHILD_NODE_LIST,
//         GET_HASH_LIST, FLUSH_VOLUME_BUFFERS). SYNC_DRIVE_CACHE,
//         SET_WRITE_VERIFY_MODE and RESET_WRITE_VERIFY_MODE run with the
//         mount's disc mutex held too.
//   rec   the argument record, typed; null when the caller gave none, which
//         a handler that needs it answers with EINVAL. For a tool it is the
//         bytes the kernel copied in; for the user agent its own memory.
//         Commands without a record take `void*` and get null.
//   ctx   the caller's context (may be null for calls from inside the core).
//   pid   the caller's process id, -1 without a context.
//
// Result: 0 or a positive errno value. The dispatcher has applied the row's
// access rule (privileged or registered) before the call; a handler applies
// its own further rules, checks every length field of its record against the
// field or buffer it describes, and keeps volume-changing work to callers
// that kvxudfsr_caller_may_modify accepts when the mount program's uid check
// cannot have run (in-process callers).
//
// Handlers that other parts of the core call keep the form those callers
// use; they are marked (own form).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kvxfs_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

#define KVXUDFSR_CTL_HANDLER(name, record)                                                             \
  int kvxudfsr_kvxfsctrl_##name(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node, \
                                record* rec, struct vfs_context* ctx, int pid)

// --- Modes (control file) ----------------------------------------------------
KVXUDFSR_CTL_HANDLER(register_privileged_process, void);
KVXUDFSR_CTL_HANDLER(enter_privileged_mode, void);
// (own form) Also run for a registered process that died holding the mode.
int kvxudfsr_kvxfsctrl_exit_privileged_mode(struct kvxudfsr_mount* kvxudfsrmp, int pid, struct vfs_context* ctx);
KVXUDFSR_CTL_HANDLER(enter_exclusive_io_mode, void);
KVXUDFSR_CTL_HANDLER(exit_exclusive_io_mode, void);
KVXUDFSR_CTL_HANDLER(enter_exclusive_allocation_mode, uint32_t);
KVXUDFSR_CTL_HANDLER(exit_exclusive_allocation_mode, uint32_t);
KVXUDFSR_CTL_HANDLER(enter_limitted_access_mode, void);
KVXUDFSR_CTL_HANDLER(exit_limitted_access_mode, void);
KVXUDFSR_CTL_HANDLER(set_write_verify_mode, uint32_t);
KVXUDFSR_CTL_HANDLER(reset_write_verify_mode, void);
KVXUDFSR_CTL_HANDLER(reserve_file_creation, KVXFS_RESERVE_FILE_CREATION);
KVXUDFSR_CTL_HANDLER(protect_volume_from_change, void);
KVXUDFSR_CTL_HANDLER(notify_filter_mount_information, KVXFS_FILTER_MOUNT_INFORMATION);

// --- File information and settings -------------------------------------------
KVXUDFSR_CTL_HANDLER(debug_nop, uint32_t);
KVXUDFSR_CTL_HANDLER(get_file_count, KVXFS_RESERVE_FILE_CREATION);
KVXUDFSR_CTL_HANDLER(get_last_file_index, uint64_t);
KVXUDFSR_CTL_HANDLER(get_virtualfile_info, KVXFS_VIRTUALFILE_INFO);
KVXUDFSR_CTL_HANDLER(customize_file_setting, KVXFS_CUSTOM_FILE_SETTING);
KVXUDFSR_CTL_HANDLER(query_custom_file_setting, KVXFS_CUSTOM_FILE_SETTING);
KVXUDFSR_CTL_HANDLER(set_file_control_option, uint32_t);
KVXUDFSR_CTL_HANDLER(invalidate_cache, uint32_t);
// (own form) Also called by the node cache and the parity set-up: a
// non-zero flag makes the node visible, 0 hides it.
int kvxudfsr_kvxfsctrl_set_file_visibility(struct kvxudfsr_cache_node* node, uint32_t visible);
KVXUDFSR_CTL_HANDLER(move_directory, KVXFS_MOVE_DIRECTORY);
KVXUDFSR_CTL_HANDLER(get_unique_id, uint64_t);
KVXUDFSR_CTL_HANDLER(get_master_file_index, uint64_t);
KVXUDFSR_CTL_HANDLER(get_real_wqdfilename, KVXFS_REAL_WQDFILENAME);
KVXUDFSR_CTL_HANDLER(dummy_create, KVXFS_DUMMY_CREATE);
KVXUDFSR_CTL_HANDLER(dummy_close, void);

// --- Volume information and settings, new tracks, backtrack (volctl) --------
KVXUDFSR_CTL_HANDLER(get_volume_fs_version, uint32_t);
KVXUDFSR_CTL_HANDLER(set_volume_fs_version, uint32_t);
KVXUDFSR_CTL_HANDLER(get_device_information, KVXFS_DEVICE_INFORMATION);
KVXUDFSR_CTL_HANDLER(get_volume_set_identifier, KVXFS_VOLUME_SET_IDENTIFIER);
KVXUDFSR_CTL_HANDLER(get_volume_set_identifier_string, KVXFS_VOLUME_SET_IDENTIFIER_STRING);
KVXUDFSR_CTL_HANDLER(get_volume_identity_information, KVXFS_VOLUME_IDENTITY_INFORMATION);
KVXUDFSR_CTL_HANDLER(get_write_policy_information, KVXFS_WRITE_POLICY_INFORMATION);
KVXUDFSR_CTL_HANDLER(get_statfs_sizeinfo, KVXFS_STATFS_SIZEINFO);
KVXUDFSR_CTL_HANDLER(set_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER);
KVXUDFSR_CTL_HANDLER(get_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER);
KVXUDFSR_CTL_HANDLER(disable_media_write, void);
KVXUDFSR_CTL_HANDLER(enable_media_write, void);
KVXUDFSR_CTL_HANDLER(disable_qlicon_setting, uint32_t);
KVXUDFSR_CTL_HANDLER(prevent_slaccess_setting, uint32_t);
KVXUDFSR_CTL_HANDLER(flush_volume_buffers, uint32_t);
KVXUDFSR_CTL_HANDLER(set_cartridge_svg_status, uint32_t);
KVXUDFSR_CTL_HANDLER(get_cartridge_svg_status, uint32_t);
KVXUDFSR_CTL_HANDLER(get_cachefile_state, uint32_t);
KVXUDFSR_CTL_HANDLER(enum_attribute, KVXFS_ENUM_ATTRIBUTE);
KVXUDFSR_CTL_HANDLER(get_performance, uint32_t);
KVXUDFSR_CTL_HANDLER(create_new_track, void);
KVXUDFSR_CTL_HANDLER(commit_new_track, void);
KVXUDFSR_CTL_HANDLER(mark_volume_dirty, KVXFS_FLUSH_POLICY);
KVXUDFSR_CTL_HANDLER(get_volume_backtrack_information, KVXFS_BACKTRACK_INFORMATION);

// --- Manual allocation, parity, lists (alloc) --------------------------------
KVXUDFSR_CTL_HANDLER(reserve_write_range, KVXFS_SPACE_ENTRY);
KVXUDFSR_CTL_HANDLER(scan_range, kvxfs_scan_range);
KVXUDFSR_CTL_HANDLER(rebuild_file_allocation, KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER);
KVXUDFSR_CTL_HANDLER(get_file_allocation, kvxfs_space_entries_buf);
KVXUDFSR_CTL_HANDLER(add_file_allocation, kvxfs_space_entries_buf);
KVXUDFSR_CTL_HANDLER(replace_file_allocation, KVXFS_REPLACE_SPACE);
KVXUDFSR_CTL_HANDLER(reallocate_file_range, KVXFS_REPLACE_SPACE);
KVXUDFSR_CTL_HANDLER(delete_file_allocation, uint32_t);
KVXUDFSR_CTL_HANDLER(setup_parity, KVXFS_SETUP_PARITY);
KVXUDFSR_CTL_HANDLER(get_alt_stream_info, KVXFS_ALT_STREAM_INFO);
KVXUDFSR_CTL_HANDLER(get_parity_allocation, KVXFS_PARITY_ALLOCATION);
KVXUDFSR_CTL_HANDLER(get_parity_data, KVXFS_PARITY_DATA);
KVXUDFSR_CTL_HANDLER(get_file_node_list, KVXFS_NODE_LIST);
KVXUDFSR_CTL_HANDLER(get_child_node_list, KVXFS_NODE_LIST);
KVXUDFSR_CTL_HANDLER(get_hash_list, KVXFS_HASH_LIST);
KVXUDFSR_CTL_HANDLER(get_file_hash_info, KVXFS_HASH_LIST);
KVXUDFSR_CTL_HANDLER(add_file_hash_info, KVXFS_ADD_FILE_HASH_INFO);
KVXUDFSR_CTL_HANDLER(remove_file_hash_info, KVXFS_REMOVE_FILE_HASH_INFO);
KVXUDFSR_CTL_HANDLER(get_salvage_file_info_list, KVXFS_SALVAGE_FILE_INFO_LIST);
KVXUDFSR_CTL_HANDLER(get_salvage_filename, kvxfs_rec_req_file_info);
// (own form, kvxudfsr/tqfsctrl.h) GET_DEFECT_REPORT_COUNTER:
//   kvxudfsr_kvxfsctrl_get_defect_report_counter(mp, ctx, counter, update 0)

// (own form) Built already, declared in kvxudfsr/drive_services.h and
// kvxudfsr/datapath.h: sync_drive_cache, verify_range, read_attribute,
// write_attribute, clear_/register_recovery_required_file,
// get_recovery_required_file_info, get_volume_track_information,
// get_volume_track_write_resource_information, get_disc_usage_info,
// get_volume_mount_information.

// --- Shared memory -------------------------------------------------------------
//
// A caller names a POSIX shared-memory object it created (a "/name" in a
// field of name_size bytes). The object is opened, never created, and only
// when it belongs to the caller's user (root may use any); it is grown to
// the bytes a result needs when it is smaller, never beyond, and never
// shrunk; an input must already hold `length` bytes. pid is the caller's
// (from its context): this process's own agents and root may name any
// object; an unknown caller (pid <= 0) only objects of this process's user.

// Copies length bytes: to_shm non-zero from data into the object (a result),
// else from the object into data (an input). Length 0 touches nothing.
// 0, or EINVAL when the object cannot be opened, sized or mapped.
int kvxudfsr_shm_transfer(const char* name, size_t name_size, void* data, size_t length, int to_shm, int pid);

// In-place access for the bulk lists, mapped read-write.
struct kvxudfsr_shm_mapping {
  void* addr;
  size_t length;
};
int kvxudfsr_shm_map(const char* name, size_t name_size, size_t length, int pid, struct kvxudfsr_shm_mapping* out);
void kvxudfsr_shm_unmap(struct kvxudfsr_shm_mapping* mapping);

#ifdef __cplusplus
}
#endif
