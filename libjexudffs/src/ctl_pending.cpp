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

// Services of other parts that leaving privileged mode runs.
#define PENDING extern "C" __attribute__((weak))
PENDING int kvxudfsr_flush_all_erase(struct kvxudfsr_mount*, struct vfs_context*) { return EOPNOTSUPP; }
PENDING int kvxudfsr_flush_bitmap_and_lvid_for_all_erase(struct kvxudfsr_mount*, struct vfs_context*) {
  return EOPNOTSUPP;
}
PENDING void kvxudfsr_reset_backtrack_information(struct kvxudfsr_mount*, struct vfs_context*) {}
PENDING int kvxudfsr_backtrack_thread_start(struct kvxudfsr_mount*) { return EOPNOTSUPP; }
// Nothing lists a file for rebuilding until the allocation controls exist.
PENDING void kvxudfsr_rebuild_list_free(struct kvxudfsr_mount*) {}
