// What every vnode operation shares: entry traces, the standard refusals of
// the modifying operations, the error records naming a refused file, and the
// private copy of a name handed in by the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct componentname;
struct vnode;
struct vfs_context;

// Names are copied through a work buffer of this size (terminator included).
#define KVXUDFSR_NAME_WORK_SIZE 976u

// The error record of a refused operation on `name` in folder `parent`:
// message, blank, full path of the file, error part.
void kvxudfsr_vnop_print_errlog(struct kvxudfsr_cache_node* parent, int error, const char* name, const char* message,
                                struct vfs_context* ctx);
void kvxudfsr_vnop_print_rename_errlog(struct kvxudfsr_cache_node* src_parent, struct kvxudfsr_cache_node* dst_parent,
                                       int error, const char* src_name, const char* dst_name, const char* message,
                                       struct vfs_context* ctx);
// A NUL-terminated heap copy of the component name (free with OSFree, length
// plus one, the core's tag): 0; ENAMETOOLONG for a name that does not fit the
// work buffer; EINVAL; ENOMEM.
int kvxudfsr_convert_filename(const struct componentname* cnp, char** out_name, size_t* out_length);
void kvxudfsr_free_filename(char* name, size_t length);

// Entry line of an operation, when the vnode-operation trace is on.
void kvxudfsr_vnop_trace_enter(const char* operation, struct vnode* vp, struct vfs_context* ctx);
// Standard refusals of a modifying operation in folder `parent` (for the
// error record) on `name`: EROFS for a read-only mount, EBUSY (with its error
// record) under another process's limited-access mode, EPERM for a no-edit
// mount; 0 to go on. `short_name` is the operation's short name, e.g.
// "vnop_remove".
int kvxudfsr_vnop_check_modify(const char* short_name, struct kvxudfsr_mount* kvxudfsrmp,
                               struct kvxudfsr_cache_node* parent, const char* name, struct vfs_context* ctx);

// Limited-access gate of the modes: 1 when process pid may go on.
int kvxudfsr_pass_limited_access_mode(struct kvxudfsr_mount* kvxudfsrmp, int pid);

#ifdef __cplusplus
}
#endif
