// NOT BUILT YET: weak placeholders of the control handlers that the
// dispatcher calls (see ctl_handlers.h). Each answers EINVAL, as a command
// the volume does not offer; the real handler replaces its placeholder by
// being linked in. Delete a placeholder when its handler exists.
#include <cerrno>

#include "ctl_handlers.h"

#define PENDING_CTL(name, record)                                                                             \
  extern "C" __attribute__((weak)) int kvxudfsr_kvxfsctrl_##name(struct kvxudfsr_mount*, struct kvxudfsr_cache_node*, \
                                                                  record*, struct vfs_context*, int) {        \
    return EINVAL;                                                                                           \
  }

PENDING_CTL(register_privileged_process, void)
PENDING_CTL(enter_privileged_mode, void)
PENDING_CTL(enter_exclusive_io_mode, void)
PENDING_CTL(exit_exclusive_io_mode, void)
PENDING_CTL(enter_exclusive_allocation_mode, uint32_t)
PENDING_CTL(exit_exclusive_allocation_mode, uint32_t)
PENDING_CTL(enter_limitted_access_mode, void)
PENDING_CTL(exit_limitted_access_mode, void)
PENDING_CTL(set_write_verify_mode, uint32_t)
PENDING_CTL(reset_write_verify_mode, void)
PENDING_CTL(reserve_file_creation, KVXFS_RESERVE_FILE_CREATION)
PENDING_CTL(protect_volume_from_change, void)
PENDING_CTL(notify_filter_mount_information, KVXFS_FILTER_MOUNT_INFORMATION)
PENDING_CTL(debug_nop, uint32_t)
PENDING_CTL(get_file_count, KVXFS_RESERVE_FILE_CREATION)
PENDING_CTL(get_last_file_index, uint64_t)
PENDING_CTL(get_virtualfile_info, KVXFS_VIRTUALFILE_INFO)
PENDING_CTL(customize_file_setting, KVXFS_CUSTOM_FILE_SETTING)
PENDING_CTL(query_custom_file_setting, KVXFS_CUSTOM_FILE_SETTING)
PENDING_CTL(set_file_control_option, uint32_t)
PENDING_CTL(invalidate_cache, uint32_t)
PENDING_CTL(move_directory, KVXFS_MOVE_DIRECTORY)
PENDING_CTL(get_unique_id, uint64_t)
PENDING_CTL(get_master_file_index, uint64_t)
PENDING_CTL(get_real_wqdfilename, KVXFS_REAL_WQDFILENAME)
PENDING_CTL(dummy_create, KVXFS_DUMMY_CREATE)
PENDING_CTL(dummy_close, void)
PENDING_CTL(get_volume_fs_version, uint32_t)
PENDING_CTL(set_volume_fs_version, uint32_t)
PENDING_CTL(get_device_information, KVXFS_DEVICE_INFORMATION)
PENDING_CTL(get_volume_set_identifier, KVXFS_VOLUME_SET_IDENTIFIER)
PENDING_CTL(get_volume_set_identifier_string, KVXFS_VOLUME_SET_IDENTIFIER_STRING)
PENDING_CTL(get_volume_identity_information, KVXFS_VOLUME_IDENTITY_INFORMATION)
PENDING_CTL(get_write_policy_information, KVXFS_WRITE_POLICY_INFORMATION)
PENDING_CTL(get_statfs_sizeinfo, KVXFS_STATFS_SIZEINFO)
PENDING_CTL(set_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER)
PENDING_CTL(get_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER)
PENDING_CTL(disable_media_write, void)
PENDING_CTL(enable_media_write, void)
PENDING_CTL(disable_qlicon_setting, uint32_t)
PENDING_CTL(prevent_slaccess_setting, uint32_t)
PENDING_CTL(flush_volume_buffers, uint32_t)
PENDING_CTL(set_cartridge_svg_status, uint32_t)
PENDING_CTL(get_cartridge_svg_status, uint32_t)
PENDING_CTL(get_cachefile_state, uint32_t)
PENDING_CTL(enum_attribute, KVXFS_ENUM_ATTRIBUTE)
PENDING_CTL(get_performance, uint32_t)
PENDING_CTL(create_new_track, void)
PENDING_CTL(commit_new_track, void)
PENDING_CTL(mark_volume_dirty, KVXFS_FLUSH_POLICY)
PENDING_CTL(get_volume_backtrack_information, KVXFS_BACKTRACK_INFORMATION)
PENDING_CTL(reserve_write_range, KVXFS_SPACE_ENTRY)
PENDING_CTL(scan_range, kvxfs_scan_range)
PENDING_CTL(rebuild_file_allocation, KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER)
PENDING_CTL(get_file_allocation, kvxfs_space_entries_buf)
PENDING_CTL(add_file_allocation, kvxfs_space_entries_buf)
PENDING_CTL(replace_file_allocation, KVXFS_REPLACE_SPACE)
PENDING_CTL(reallocate_file_range, KVXFS_REPLACE_SPACE)
PENDING_CTL(delete_file_allocation, uint32_t)
PENDING_CTL(setup_parity, KVXFS_SETUP_PARITY)
PENDING_CTL(get_alt_stream_info, KVXFS_ALT_STREAM_INFO)
PENDING_CTL(get_parity_allocation, KVXFS_PARITY_ALLOCATION)
PENDING_CTL(get_parity_data, KVXFS_PARITY_DATA)
PENDING_CTL(get_file_node_list, KVXFS_NODE_LIST)
PENDING_CTL(get_child_node_list, KVXFS_NODE_LIST)
PENDING_CTL(get_hash_list, KVXFS_HASH_LIST)
PENDING_CTL(get_file_hash_info, KVXFS_HASH_LIST)
PENDING_CTL(add_file_hash_info, KVXFS_ADD_FILE_HASH_INFO)
PENDING_CTL(remove_file_hash_info, KVXFS_REMOVE_FILE_HASH_INFO)
PENDING_CTL(get_salvage_file_info_list, KVXFS_SALVAGE_FILE_INFO_LIST)
PENDING_CTL(get_salvage_filename, kvxfs_rec_req_file_info)

extern "C" __attribute__((weak)) int kvxudfsr_kvxfsctrl_exit_privileged_mode(struct kvxudfsr_mount*, int,
                                                                              struct vfs_context*) {
  return EINVAL;
}
extern "C" __attribute__((weak)) int kvxudfsr_kvxfsctrl_set_file_visibility(struct kvxudfsr_cache_node*, uint32_t) {
  return EINVAL;
}
