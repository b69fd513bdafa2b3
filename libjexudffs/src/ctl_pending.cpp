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
