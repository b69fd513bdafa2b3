// Cache files kept by the cache agent for the core: the requests on the
// cache-agent channel, their payloads (the wire format between the core and
// the agent), the file names built from the medium serial number, and the
// core's request functions.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#else
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#endif

#include "kvxudfsr/channel.h"
#include "kvxudfsr/metacache.h"

#ifdef __cplusplus
extern "C" {
#endif

// Request ids.
#define KVX_METACACHE_OPEN_FSMANAGE 0x13u
#define KVX_METACACHE_READ 0x14u
#define KVX_METACACHE_WRITE 0x15u
#define KVX_METACACHE_CLOSE 0x16u
#define KVX_METACACHE_DELETE 0x17u
#define KVX_METACACHE_OPEN_LOCAL 0x18u
#define KVX_METACACHE_DELETE_FSMANAGE 0x19u
#define KVX_METACACHE_TRUNCATE 0x1Au
#define KVX_METACACHE_OPEN_EFE 0x1Bu

// Status word at the head of every answer payload.
#define KVX_CACHE_SUCCESS 0u
#define KVX_CACHE_FILE_ERROR 1u  // the file operation failed
#define KVX_CACHE_NO_FILE 2u     // the extended-file-entry cache file does not exist
#define KVX_CACHE_NO_PATH 3u     // the cache folder is not usable

#define KVX_CACHE_SERIAL_SIZE 32u  // FS-management cache name: the medium serial number
#define KVX_CACHE_NAME_SIZE 51u    // local and extended-file-entry cache names
#define KVX_CACHE_IDENTITY_SIZE 128u
// Largest piece of one write request.
#define KVX_CACHE_WRITE_PIECE 0x800000u
#define KVX_CACHE_HANDLE_NONE (-1)

#pragma pack(push, 1)
// 0x13: the re-create flag is one 32-bit word (0 or 1); its first byte is
// the identity-not-available flag and the three above it stay zero.
typedef struct kvx_fsmanage_open_req {
  char name[KVX_CACHE_SERIAL_SIZE];
  uint32_t open_flags;
  uint8_t identity[KVX_CACHE_IDENTITY_SIZE];
  uint32_t recreate;
} kvx_fsmanage_open_req;
typedef struct kvx_fsmanage_open_ans {
  uint32_t status;
  int64_t handle;
  uint32_t valid;    // the existing file matched the identity
  uint32_t created;  // the file was created or re-created empty
} kvx_fsmanage_open_ans;

// 0x14, 0x15: a write carries `length` data bytes behind this record; a read
// answer carries `length` bytes behind its record, `count` of them valid.
typedef struct kvx_cache_io_req {
  int32_t handle;
  uint64_t offset;
  uint32_t length;
} kvx_cache_io_req;
typedef struct kvx_cache_io_ans {
  uint32_t status;
  uint32_t count;
} kvx_cache_io_ans;

// 0x16 (second word zero), 0x1A (second word the new size).
typedef struct kvx_cache_handle_req {
  int32_t handle;
  uint32_t value;
} kvx_cache_handle_req;

// 0x17 (name only), 0x18 and 0x1B (name and open flags).
typedef struct kvx_cache_open_req {
  char name[KVX_CACHE_NAME_SIZE];
  uint32_t open_flags;
} kvx_cache_open_req;
typedef struct kvx_cache_open_ans {
  uint32_t status;
  int64_t handle;
} kvx_cache_open_ans;

// 0x19.
typedef struct kvx_fsmanage_delete_req {
  char name[KVX_CACHE_SERIAL_SIZE];
} kvx_fsmanage_delete_req;

// 0x16, 0x17, 0x19, 0x1A.
typedef struct kvx_cache_status_ans {
  uint32_t status;
} kvx_cache_status_ans;
#pragma pack(pop)

KVX_CHANNEL_ASSERT(sizeof(kvx_fsmanage_open_req) == 168, "OpenFsManageCache request is 168 bytes");
KVX_CHANNEL_ASSERT(offsetof(kvx_fsmanage_open_req, open_flags) == 32, "open flags at 32");
KVX_CHANNEL_ASSERT(offsetof(kvx_fsmanage_open_req, identity) == 36, "identity at 36");
KVX_CHANNEL_ASSERT(offsetof(kvx_fsmanage_open_req, recreate) == 164, "re-create flag at 164");
KVX_CHANNEL_ASSERT(sizeof(kvx_fsmanage_open_ans) == 20, "OpenFsManageCache answer is 20 bytes");
KVX_CHANNEL_ASSERT(offsetof(kvx_fsmanage_open_ans, handle) == 4, "handle at 4");
KVX_CHANNEL_ASSERT(offsetof(kvx_fsmanage_open_ans, valid) == 12, "valid at 12");
KVX_CHANNEL_ASSERT(offsetof(kvx_fsmanage_open_ans, created) == 16, "created at 16");
KVX_CHANNEL_ASSERT(sizeof(kvx_cache_io_req) == 16, "read and write requests are 16 bytes before the data");
KVX_CHANNEL_ASSERT(offsetof(kvx_cache_io_req, offset) == 4, "offset at 4");
KVX_CHANNEL_ASSERT(offsetof(kvx_cache_io_req, length) == 12, "length at 12");
KVX_CHANNEL_ASSERT(sizeof(kvx_cache_io_ans) == 8, "read and write answers are 8 bytes before the data");
KVX_CHANNEL_ASSERT(sizeof(kvx_cache_handle_req) == 8, "close and truncate requests are 8 bytes");
KVX_CHANNEL_ASSERT(sizeof(kvx_cache_open_req) == 55, "local and EFE open requests are 55 bytes");
KVX_CHANNEL_ASSERT(offsetof(kvx_cache_open_req, open_flags) == 51, "open flags at 51");
KVX_CHANNEL_ASSERT(sizeof(kvx_cache_open_ans) == 12, "local and EFE open answers are 12 bytes");
KVX_CHANNEL_ASSERT(sizeof(kvx_fsmanage_delete_req) == 32, "DeleteFsManageCache request is 32 bytes");
KVX_CHANNEL_ASSERT(sizeof(kvx_cache_status_ans) == 4, "status answers are 4 bytes");

// ---- Names from the medium serial number ---------------------------------------
//
// One rule for every cache-file name built from disc or cartridge data, used
// by the core and the administration tools alike: the serial ends at its
// first zero byte; blanks before and after it go; every byte that is not a
// visible ASCII character, and '/', becomes '_'; a name of dots alone
// becomes underscores. The result is one path component or empty.

// Writes the name into `out` (`out_size` >= 1) and returns its length, 0 when
// the serial has nothing to name.
static inline size_t kvxudfsr_cache_serial_name(const uint8_t* serial, size_t serial_size, char* out,
                                                size_t out_size) {
  size_t begin = 0, end = 0, n = 0, i;
  int dots_only = 1;
  if (out == NULL || out_size == 0) return 0;
  out[0] = '\0';
  if (serial == NULL) return 0;
  while (end < serial_size && serial[end] != 0) ++end;
  while (begin < end && serial[begin] == ' ') ++begin;
  while (end > begin && serial[end - 1] == ' ') --end;
  for (i = begin; i < end && n + 1 < out_size; ++i) {
    const uint8_t c = serial[i];
    out[n] = (c > 0x20 && c < 0x7F && c != '/') ? (char)c : '_';
    if (out[n] != '.') dots_only = 0;
    ++n;
  }
  out[n] = '\0';
  if (dots_only)
    for (i = 0; i < n; ++i) out[i] = '_';
  return n;
}

// Identifier of an extended-file-entry cache file: the slot in the top six
// bits, the metadata file entry's sector / 32 in the low 26.
static inline uint32_t kvxudfsr_efe_cache_identifier(uint32_t slot, uint32_t metadata_fe_lsn) {
  return (slot << 26) | ((metadata_fe_lsn / 32u) & 0x3FFFFFFu);
}

// The extended-file-entry cache file's name, "<serial>_#%08x": at most 42
// characters, one component of the extended-file-entry cache folder. Returns
// the length, 0 when the serial has nothing to name or `out` is too small.
static inline size_t kvxudfsr_efe_cache_name(const uint8_t* serial, size_t serial_size, uint32_t identifier,
                                             char* out, size_t out_size) {
  char base[KVX_CACHE_SERIAL_SIZE + 1];
  int n;
  if (kvxudfsr_cache_serial_name(serial, serial_size < KVX_CACHE_SERIAL_SIZE ? serial_size : KVX_CACHE_SERIAL_SIZE,
                                 base, sizeof base) == 0)
    return 0;
  n = snprintf(out, out_size, "%s_#%08x", base, identifier);
  if (n < 0 || (size_t)n >= out_size) {
    if (out_size) out[0] = '\0';
    return 0;
  }
  return (size_t)n;
}

// True when `name`, within its field of `field_size` bytes, is one path
// component the agent may open: terminated inside the field, not empty, not
// "." or "..", visible ASCII characters only, no '/'.
static inline int kvxudfsr_cache_name_is_component(const char* name, size_t field_size) {
  size_t n = 0;
  if (name == NULL) return 0;
  while (n < field_size && name[n] != '\0') {
    const unsigned char c = (unsigned char)name[n];
    if (c <= 0x20 || c >= 0x7F || c == '/') return 0;
    ++n;
  }
  if (n == 0 || n == field_size) return 0;
  if (name[0] == '.' && (n == 1 || (n == 2 && name[1] == '.'))) return 0;
  return 1;
}

// ---- Request functions of the core ----------------------------------------------
//
// Each takes the mount record first and returns 0 or an errno value: the
// channel's (ENXIO no agent, EHOSTDOWN, ECANCELED), ENOMEM without memory,
// EINVAL without a mount, EPROTO for an answer shorter than its record, or the
// agent's header error.
// The agent's status word goes to a separate output where there is one.

struct vfs_context;

// Host open flags of the core's access mode (1 read, 2 write, 3 both).
uint32_t kvxudfsr_meta_get_io_flags(uint32_t access_mode);

// Opens (or creates) the volume's FS-management cache file, named after the
// medium serial number and checked against the identity record 1500h; keeps
// the handle in the mount record.
int kvxudfsr_metacache_fsmanage_open(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int* usable,
                                     int* created);
int kvxudfsr_metacache_file_delete(struct kvxudfsr_mount* kvxudfsrmp, const char* name, int* cache_err);
int kvxudfsr_metacache_file_truncate(struct kvxudfsr_mount* kvxudfsrmp, int32_t handle, uint32_t size,
                                     int* cache_err);
int kvxudfsr_metacache_localfile_open(struct kvxudfsr_mount* kvxudfsrmp, const char* name, uint32_t access_mode,
                                      int32_t* handle, int* cache_err);
int kvxudfsr_metacache_efefile_open(struct kvxudfsr_mount* kvxudfsrmp, const char* name, uint32_t access_mode,
                                    int32_t* handle, int* cache_err);
// Sends the stop request; no answer is awaited.
int kvxudfsr_metacache_unmount(struct kvxudfsr_mount* kvxudfsrmp);

#ifdef __cplusplus
}
#endif
