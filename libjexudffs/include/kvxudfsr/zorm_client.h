// The core's requests to the user agent over the channel "wqdwo0": the wire
// records of every request and answer payload (shared with the agent, which
// includes this header), and the client calls the vnode operations use.
//
// All integers are little-endian and every record is packed. A path is UTF-8
// and NUL-terminated; the NUL is counted in the payload.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#include "kvxudfsr/channel.h"

#ifdef __cplusplus
#define KVX_ZORM_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KVX_ZORM_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct componentname;
struct vfs_context;
struct wqd_buf;

// ---- Request ids ----------------------------------------------------------------
#define KVX_ZORM_REQ_CREATE 1u
#define KVX_ZORM_REQ_OPEN 2u
#define KVX_ZORM_REQ_CLOSE 3u
#define KVX_ZORM_REQ_READDIR 6u
#define KVX_ZORM_REQ_READ 7u
#define KVX_ZORM_REQ_WRITE 8u
#define KVX_ZORM_REQ_RENAME 9u
#define KVX_ZORM_REQ_REMOVE 10u
#define KVX_ZORM_REQ_SET_FILE_ATTR 11u
#define KVX_ZORM_REQ_GET_FILE_ATTR 12u
#define KVX_ZORM_REQ_IOCTL 13u
#define KVX_ZORM_REQ_READ_CACHE 14u
#define KVX_ZORM_REQ_WRITE_CACHE 15u
#define KVX_ZORM_REQ_DELETE_CACHE 16u
#define KVX_ZORM_REQ_WRITE_POLICY 17u
#define KVX_ZORM_REQ_FLUSH_BUFFERS 18u
#define KVX_ZORM_REQ_VOLUME_SIZE_INFO 19u
#define KVX_ZORM_REQ_STOP KVX_REQ_ID_STOP

// The agent serves at most this much of one read, and of one cache read.
#define KVX_ZORM_READ_CAP 0x40000u
#define KVX_ZORM_READ_CACHE_CAP 0x10000u
// Size of the data area of an ioctl request and answer.
#define KVX_ZORM_IOCTL_DATA_SIZE 4096u
// The one control code the core forwards to the agent.
#define KVX_ZORM_IOCTL_SET_FILE_CONTROL_OPTION 0x40047086u

// Cache status of the cache requests (14-16).
#define KVX_ZORM_CACHE_DONE 0
#define KVX_ZORM_CACHE_IO_FAILURE 1
#define KVX_ZORM_CACHE_NOT_CACHED 2
#define KVX_ZORM_CACHE_INVALID 3

// Valid-field mask of kvx_stat.
#define KVX_STAT_TYPE 0x001u
#define KVX_STAT_UID 0x002u
#define KVX_STAT_GID 0x004u
#define KVX_STAT_MODE 0x008u
#define KVX_STAT_FLAGS 0x010u
#define KVX_STAT_OBJID 0x020u
#define KVX_STAT_ATIME 0x040u
#define KVX_STAT_CRTIME 0x080u
#define KVX_STAT_MTIME 0x100u
#define KVX_STAT_CTIME 0x200u
#define KVX_STAT_SIZE 0x400u
#define KVX_STAT_ALL 0x7FFu
// Object types of kvx_stat.
#define KVX_STAT_TYPE_DIR 4u
#define KVX_STAT_TYPE_REG 8u

#pragma pack(push, 1)
typedef struct kvx_stat_time {
  int64_t sec;
  int64_t nsec;
} kvx_stat_time_t;

// The agent's attribute record on the wire (97 bytes).
typedef struct kvx_stat {
  uint32_t active;  // KVX_STAT_* of the valid fields
  uint8_t type;     // KVX_STAT_TYPE_*
  uint32_t uid;     // 0xFFFFFFFF: not given
  uint32_t gid;     // 0xFFFFFFFF: not given
  uint32_t mode;    // permission bits
  uint32_t flags;   // file flags
  uint32_t objid;   // the core's object number
  kvx_stat_time_t atime;
  kvx_stat_time_t crtime;
  kvx_stat_time_t mtime;
  kvx_stat_time_t ctime;
  int64_t size;
} kvx_stat_t;

// 1 Create: kvx_stat, then the new file's path. Answer: kvx_stat.
typedef struct kvx_zorm_create_req {
  kvx_stat_t stat;
  char path[];
} kvx_zorm_create_req_t;

// 2 Open: access mode 0/1/2 in bits 0-1, other flag bits as given; path.
typedef struct kvx_zorm_open_req {
  uint32_t flags;
  char path[];
} kvx_zorm_open_req_t;
typedef struct kvx_zorm_open_ans {
  uint64_t handle;
} kvx_zorm_open_ans_t;

// 3 Close. Answer: one byte, not read.
typedef struct kvx_zorm_close_req {
  uint64_t handle;
  uint32_t flags;
} kvx_zorm_close_req_t;

// 6 Read directory (not served by the agent).
typedef struct kvx_zorm_readdir_req {
  uint64_t handle;
  uint64_t cursor;
  uint32_t count;
} kvx_zorm_readdir_req_t;
typedef struct kvx_zorm_readdir_ans {
  uint64_t cursor;
  uint32_t word;
  uint32_t count;
  uint8_t entries[];  // kvx_zorm_dirent records back to back
} kvx_zorm_readdir_ans_t;
// One packed directory entry: record length (a multiple of 8), attributes, name.
typedef struct kvx_zorm_dirent {
  uint32_t reclen;
  kvx_stat_t stat;
  char name[];
} kvx_zorm_dirent_t;

// 7 Read. Answer: bytes read, then the data.
typedef struct kvx_zorm_read_req {
  uint64_t handle;
  uint64_t offset;
  uint32_t length;
} kvx_zorm_read_req_t;
typedef struct kvx_zorm_read_ans {
  uint32_t read_len;
  uint8_t data[];
} kvx_zorm_read_ans_t;

// 8 Write: the data follow. Answer: bytes written.
typedef struct kvx_zorm_write_req {
  uint64_t handle;
  uint64_t offset;
  uint32_t length;
  uint8_t data[];
} kvx_zorm_write_req_t;
typedef struct kvx_zorm_write_ans {
  uint32_t written;
} kvx_zorm_write_ans_t;

// 9 Rename and move: the two paths begin at 8 + old_offset and 8 + new_offset.
typedef struct kvx_zorm_rename_req {
  uint32_t old_offset;
  uint32_t new_offset;
  char paths[];
} kvx_zorm_rename_req_t;

// 10 Remove and 12 get attributes: the payload is the path alone. 11 set
// attributes: as create.

// 13 Ioctl. Answer: the data area (copied back when bit 31 of the code is set).
// Besides the file control option, the core asks with this code for the
// result of a file's writes handed to the disc so far (its fsync): the
// agent waits for them and answers their error. Not a control command.
#define KVX_ZORM_IOCTL_FLUSH_FILE_BUFFERS 0x40047087u
typedef struct kvx_zorm_ioctl_req {
  uint32_t code;
  uint8_t data[KVX_ZORM_IOCTL_DATA_SIZE];
  char path[];
} kvx_zorm_ioctl_req_t;

// 14 Read cache. Answer: status, bytes read, the data.
typedef struct kvx_zorm_cache_read_req {
  uint64_t unique_id;
  uint64_t offset;
  uint32_t length;
} kvx_zorm_cache_read_req_t;
typedef struct kvx_zorm_cache_read_ans {
  uint32_t status;
  uint32_t read_length;
  uint8_t data[];
} kvx_zorm_cache_read_ans_t;

// 15 Write cache: the data follow. Answer: status, bytes written.
typedef struct kvx_zorm_cache_write_req {
  uint64_t unique_id;
  uint64_t offset;
  uint32_t length;
  uint8_t data[];
} kvx_zorm_cache_write_req_t;
typedef struct kvx_zorm_cache_write_ans {
  uint32_t status;
  uint32_t written;
} kvx_zorm_cache_write_ans_t;

// 16 Delete cache. Answer: status.
typedef struct kvx_zorm_cache_delete_req {
  uint64_t unique_id;
} kvx_zorm_cache_delete_req_t;
typedef struct kvx_zorm_cache_status_ans {
  uint32_t status;
} kvx_zorm_cache_status_ans_t;

// 17 Write policy (not served by the agent): no payload.
typedef struct kvx_zorm_write_policy_ans {
  uint32_t mode_flags;
  uint32_t write_cluster_blocks;
  uint32_t parity_in_cluster_blocks;
  uint32_t disc_full_margin_blocks;
} kvx_zorm_write_policy_ans_t;

// 18 Flush buffers. Answer: one byte, not read.
typedef struct kvx_zorm_flush_buffers_req {
  uint32_t flags;
} kvx_zorm_flush_buffers_req_t;

// 19 Volume size: no payload.
typedef struct kvx_zorm_volume_size_ans {
  uint64_t total_size;
  uint64_t remaining_size;
  uint64_t buffered_size;
} kvx_zorm_volume_size_ans_t;
#pragma pack(pop)

KVX_ZORM_ASSERT(sizeof(kvx_stat_t) == 97, "kvx_stat is 97 bytes");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, type) == 4, "type at 4");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, uid) == 5, "uid at 5");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, gid) == 9, "gid at 9");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, mode) == 13, "mode at 13");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, flags) == 17, "flags at 17");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, objid) == 21, "objid at 21");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, atime) == 25, "atime at 25");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, crtime) == 41, "crtime at 41");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, mtime) == 57, "mtime at 57");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, ctime) == 73, "ctime at 73");
KVX_ZORM_ASSERT(offsetof(kvx_stat_t, size) == 89, "size at 89");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_create_req_t, path) == 97, "create path at 97");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_open_req_t, path) == 4, "open path at 4");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_open_ans_t) == 8, "open answer is 8 bytes");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_close_req_t) == 12, "close request is 12 bytes");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_readdir_req_t) == 20, "readdir request is 20 bytes");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_readdir_ans_t, word) == 8, "readdir word at 8");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_readdir_ans_t, entries) == 16, "readdir entries at 16");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_dirent_t, stat) == 4, "dirent attributes at 4");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_dirent_t, name) == 101, "dirent name at 101");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_read_req_t) == 20, "read request is 20 bytes");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_read_ans_t, data) == 4, "read data at 4");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_write_req_t, data) == 20, "write data at 20");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_write_ans_t) == 4, "write answer is 4 bytes");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_rename_req_t, paths) == 8, "rename paths at 8");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_ioctl_req_t, data) == 4, "ioctl data at 4");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_ioctl_req_t, path) == 4100, "ioctl path at 4100");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_cache_read_req_t) == 20, "cache read request is 20 bytes");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_cache_read_ans_t, data) == 8, "cache read data at 8");
KVX_ZORM_ASSERT(offsetof(kvx_zorm_cache_write_req_t, data) == 20, "cache write data at 20");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_cache_write_ans_t) == 8, "cache write answer is 8 bytes");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_cache_delete_req_t) == 8, "cache delete request is 8 bytes");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_cache_status_ans_t) == 4, "cache status answer is 4 bytes");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_write_policy_ans_t) == 16, "write policy answer is 16 bytes");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_flush_buffers_req_t) == 4, "flush request is 4 bytes");
KVX_ZORM_ASSERT(sizeof(kvx_zorm_volume_size_ans_t) == 24, "volume size answer is 24 bytes");

// Length of a packed directory entry whose name has `name_len` bytes.
static inline uint32_t kvx_zorm_dirent_reclen(uint32_t name_len) { return (name_len + 109u) & ~7u; }

// Access mode on the wire from the core's file flags (read 1, write 2): read
// 0, write 1, read-write 2; other bits unchanged.
static inline uint32_t kvx_zorm_wire_flags(uint32_t fflags) {
  const uint32_t mode = fflags & 3u;
  return (fflags & ~3u) | (mode != 0 ? mode - 1u : 0u);
}

// ---- Client calls ----------------------------------------------------------------
//
// Results are 0 or an errno value. A call that waits for an answer releases
// the node locks it names while it waits and takes them again, parent first,
// before it returns.

// Result of kvxudfsr_zorm_wait_for_existing_handle when no handle is usable.
#define ZORM_NO_VALID_HANDLE 0x0A0A0505
// Handle slots: read, write, read-write (the file flags & 3, minus 1).
#define KVXUDFSR_ZORM_SLOT_READ 0
#define KVXUDFSR_ZORM_SLOT_WRITE 1
#define KVXUDFSR_ZORM_SLOT_RDWR 2

int kvxudfsr_zorm_create(struct kvxudfsr_cache_node* dir, struct componentname* cnp, kvx_stat_t* stat);
int kvxudfsr_zorm_open(struct kvxudfsr_cache_node* node, int fflags, uint64_t* handle);
int kvxudfsr_zorm_close(struct kvxudfsr_cache_node* node, uint64_t handle, int fflags);
// `entries` has room for `size` bytes.
int kvxudfsr_zorm_readdir(struct kvxudfsr_cache_node* node, uint64_t handle, uint64_t* cursor, uint32_t size,
                          void* entries, uint32_t* count, uint32_t* word);
int kvxudfsr_zorm_read(struct kvxudfsr_cache_node* node, uint64_t handle, uint64_t offset, uint32_t length,
                       void* buffer, uint32_t* count);
int kvxudfsr_zorm_write(struct kvxudfsr_cache_node* node, uint64_t handle, uint64_t offset, uint32_t length,
                        const void* data, uint32_t* count);
int kvxudfsr_zorm_rename(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node, const char* new_name,
                         size_t new_name_len);
// Called with the family tree of (dst_dir, src_dir, node) locked.
int kvxudfsr_zorm_move(struct kvxudfsr_cache_node* src_dir, struct kvxudfsr_cache_node* dst_dir,
                       struct kvxudfsr_cache_node* node, const char* name, size_t name_len);
int kvxudfsr_zorm_remove(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node);
int kvxudfsr_zorm_set_file_attr(struct kvxudfsr_cache_node* node, kvx_stat_t* stat);
// 0, 11 or 115 with the attributes; 2 when the agent has no such object (11
// when the node's path changed meanwhile); other errors copy nothing.
int kvxudfsr_zorm_get_file_attr(struct kvxudfsr_cache_node* node, kvx_stat_t* stat);
int kvxudfsr_zorm_ioctl(struct kvxudfsr_cache_node* node, uint32_t code, const void* arg);
// A nonzero *cache_err comes with result 0 and no data.
int kvxudfsr_zorm_cache_read(struct kvxudfsr_cache_node* node, uint64_t unique_id, uint64_t offset, uint32_t length,
                             void* buffer, uint32_t* count, int* cache_err);
int kvxudfsr_zorm_cache_write(struct kvxudfsr_cache_node* node, uint64_t unique_id, uint64_t offset,
                              uint32_t length, const void* data, uint32_t* count, int* cache_err);
int kvxudfsr_zorm_cache_delete(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node, uint64_t unique_id,
                               int* cache_err);
int kvxudfsr_zorm_get_write_policy_info(struct kvxudfsr_mount* kvxudfsrmp, kvx_zorm_write_policy_ans_t* out);
int kvxudfsr_zorm_flush_buffers(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags);
// Always 0: failures are only logged.
int kvxudfsr_zorm_get_volume_size_info(struct kvxudfsr_mount* kvxudfsrmp, uint64_t* total_size,
                                       uint64_t* remaining_size, uint64_t* buffered_size);
// Sends the stop request; no answer is awaited.
int kvxudfsr_zorm_unmount(struct kvxudfsr_mount* kvxudfsrmp);

// Handle table of a node (its zorm_data); the node is locked by the caller.
int kvxudfsr_zorm_get_handle(struct kvxudfsr_cache_node* node, int fflags, uint64_t* handle, int* opened);
int kvxudfsr_zorm_return_handle(struct kvxudfsr_cache_node* node, int fflags);
// The slot used (0-2), ZORM_NO_VALID_HANDLE, 95 or 22.
int kvxudfsr_zorm_wait_for_existing_handle(struct kvxudfsr_cache_node* node, int fflags, uint64_t* handle);
int kvxudfsr_zorm_return_existing_handle(struct kvxudfsr_cache_node* node, int slot, int fflags);

// Holds a file operation back until the user agent attached to the mount;
// after 30 seconds without the privileged process's progress the volume goes
// read-only and the operation goes on without the agent. 0, 6 or a wait error.
int kvxudfsr_wait_zorm_mounted(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node,
                               struct vfs_context* ctx);
// 1 once the agent attached, or none is expected any more (no agent, or the
// channel closing); else 0.
int kvxudfsr_zorm_attach_settled(struct kvxudfsr_mount* kvxudfsrmp);
// Marks the agent attached and wakes every waiter (the notify-filter control).
void kvxudfsr_zorm_set_attached(struct kvxudfsr_mount* kvxudfsrmp);
// Counts one step of the privileged process (vfs start, root, sync while the
// agent is not attached), which lengthens the wait.
void kvxudfsr_zorm_note_progress(struct kvxudfsr_mount* kvxudfsrmp);

// Block I/O of a virtual or master node through the agent.
int kvxudfsr_zorm_strategy(struct kvxudfsr_cache_node* node, struct wqd_buf* bp);

// The channel's open and close.
int kvxudfsr_zorm_start(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_zorm_stop(struct kvxudfsr_mount* kvxudfsrmp);

#ifdef __cplusplus
}
#endif
