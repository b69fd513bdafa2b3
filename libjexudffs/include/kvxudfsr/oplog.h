// The operation log: one record per operation an administrator may audit
// (mount, unmount, volume state changes, folder and file changes, refused or
// failed operations), tagged so the tools can pick the records out of the
// log files.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// Record kinds.
#define KVXUDFSR_OPLOG_DONE 1
#define KVXUDFSR_OPLOG_STATE 2
#define KVXUDFSR_OPLOG_FAILED 3

// Record error codes of failed namespace operations.
#define KVXUDFSR_OPLOG_ERR_MKDIR 0x8A000001
#define KVXUDFSR_OPLOG_ERR_RMDIR 0x8A000002
#define KVXUDFSR_OPLOG_ERR_RENAME 0x8A000003
#define KVXUDFSR_OPLOG_ERR_DELETE 0x8A000004
#define KVXUDFSR_OPLOG_ERR_SETATTR 0x8A000005

#define KVXUDFSR_OPLOG_ERROR_PART_SIZE 64

// Writes one record now (the real-time clock, UTC) when the operation log is
// switched on.
void kvxudfsr_print_jexudfslog(struct kvxudfsr_mount* kvxudfsrmp, int kind, const char* message);
// The record line for a given time, without the logger's header.
int kvxudfsr_format_jexudfslog(char* out, size_t size, const char* serial, int kind, const struct timespec* now,
                               const char* message);
// Appends the error part ("Error: %d" or "Error: 0x%08X") to text.
void kvxudfsr_log_add_error(char* text, size_t size, int32_t code);
// Appends the volume appendix (medium type, mount status, write operations).
void kvxudfsr_log_add_type_A(char* text, size_t size, struct kvxudfsr_mount* kvxudfsrmp);

void kvxudfsr_log_mount(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
void kvxudfsr_log_write(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
void kvxudfsr_log_unmount(struct kvxudfsr_mount* kvxudfsrmp, int error, struct vfs_context* ctx);
void kvxudfsr_log_delete(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node, int error,
                         struct vfs_context* ctx, int is_file);
void kvxudfsr_log_rename(struct kvxudfsr_mount* kvxudfsrmp, int is_rename, const char* old_path,
                         const char* new_path, int error);
void kvxudfsr_log_set_attribute(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node, int error);
void kvxudfsr_log_mk_dir(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* parent, const char* name,
                         size_t name_length, int error, struct vfs_context* ctx);
void kvxudfsr_log_set_vol_name(struct kvxudfsr_mount* kvxudfsrmp, const char* label, int error,
                               struct vfs_context* ctx);
// A refused or failed file operation: always kind 3, the formatted text, a
// blank and the error part.
void kvxudfsr_log_print(struct kvxudfsr_mount* kvxudfsrmp, int kind, int error, struct vfs_context* ctx,
                        const char* format, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif
