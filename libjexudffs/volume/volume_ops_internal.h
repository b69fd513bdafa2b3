// Helpers shared by the volume mount, unmount, sync and volume-size code.
#pragma once

#include <jexkern/kern_vnode.h>

#include <cstdint>

#include "drive_calls.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/zorm_client.h"

struct kvxudfsr_mount;
struct vfs_context;

extern "C" {
// Restart of an interrupted backtrack at mount (rollback information).
int kvxudfsr_backtrack_delete_info(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int* started);
// The rewritable volume's metadata flush.
int kvxudfsr_flush_metadata_and_descriptor_re(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags, int32_t close,
                                              int32_t flush_mode, struct vfs_context* ctx, int32_t defect_map,
                                              int32_t mounting);
}

// Bound weakly: test programs of the readers and writers link the core's
// objects with stand-ins of the cache-file calls and the disc change, and
// must not get these services' (or the loaded disc's mount's, the data
// path's, the flush's or the tree's) archive members through the operation
// tables. The mount process has them all; a
// mount checks first.
#pragma weak kvxudfsr_do_mount_fs
#pragma weak kvxudfsr_init_clusters
#pragma weak kvxudfsr_cluster_read_buff_mount
#pragma weak kvxudfsr_cluster_read_buff_umount
#pragma weak kvxudfsr_update_session
#pragma weak kvxudfsr_flush_metadata_and_descriptor
#pragma weak kvxudfsr_flush_metadata_and_descriptor_re
#pragma weak kvxudfsr_cache_local_fs_cache_del
#pragma weak kvxudfsr_metacache_fsmanage_open
#pragma weak kvxudfsr_metacache_fsmanage_delete
#pragma weak kvxudfsr_metacache_file_close
#pragma weak kvxudfsr_metacache_file_read
#pragma weak kvxudfsr_metacache_unmount
#pragma weak kvxudfsr_disc_change
#pragma weak kvxudfsr_disc_change_guard_init
#pragma weak kvxudfsr_disc_change_guard_term
#pragma weak kvxudfsr_system_guard_disc_change

namespace kvxudfsr::volume {

// True when every weakly bound service above is present.
inline bool services_present() {
  return kvxudfsr_do_mount_fs && kvxudfsr_flush_metadata_and_descriptor &&
         kvxudfsr_flush_metadata_and_descriptor_re && kvxudfsr_cache_local_fs_cache_del && kvxudfsr_init_clusters && kvxudfsr_cluster_read_buff_mount &&
         kvxudfsr_cluster_read_buff_umount && kvxudfsr_update_session && kvxudfsr_metacache_fsmanage_open && kvxudfsr_metacache_fsmanage_delete && kvxudfsr_metacache_file_close &&
         kvxudfsr_metacache_file_read && kvxudfsr_metacache_unmount && kvxudfsr_disc_change &&
         kvxudfsr_disc_change_guard_init && kvxudfsr_disc_change_guard_term && kvxudfsr_system_guard_disc_change;
}

// Runs the metadata flush of the volume's medium with the flush policy 1 for
// the call.
int run_metadata_flush(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int32_t mounting);

// The calling process's name, at most 127 characters.
void caller_name(struct vfs_context* ctx, char* buf, int size);

// Takes one count of the privileged process's starts while the user agent has
// not reported its mount.
void note_privileged_start(struct kvxudfsr_mount* mp, struct vfs_context* ctx);

// Mutexes and conditions of the mount record.
void init_mount_locks(struct kvxudfsr_mount* mp);
void destroy_mount_locks(struct kvxudfsr_mount* mp);

// Microseconds of the clock that stamps the volume's changes.
uint64_t now_usec();

}  // namespace kvxudfsr::volume
