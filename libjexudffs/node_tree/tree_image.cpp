// The metadata image the tree is built from: reads through the cache agent,
// the marks a finding puts into the mount information, and the FS local
// cache file that holds the image when the FS-management cache is not used.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <jexkern/kern_support.h>

#include "cachefile_internal.h"
#include "drive_calls.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/sbmp.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "tree_internal.h"
#include "wqd_attribute_data.h"
#include "wqd_records.h"

using namespace kvxudfsr;

namespace {

// Cartridge-memory attribute holding the medium serial number.
constexpr uint16_t kSerialAttribute = 0x0401;
constexpr uint32_t kSerialSize = 32;
// Attribute answers: a 4-byte list length and a 5-byte attribute header
// before the value.
constexpr uint32_t kAttributeValueAt = 9;

// While a walk runs, the image is read from the agent in runs of blocks
// instead of one request per block: a few windows, each grown while the
// walk reads on from its end (entries of one folder lie one after another)
// and kept small where it jumps about. A write to any cache file drops them.
constexpr int kWindows = 4;
constexpr uint64_t kWindowMin = 32 * 1024;
constexpr uint64_t kWindowMax = 1024 * 1024;

struct Window {
  struct kvxudfsr_mount* mp = nullptr;
  int32_t handle = KVX_CACHE_HANDLE_NONE;
  uint64_t start = 0;
  uint64_t size = 0;   // asked for at the last load
  uint64_t count = 0;  // what the agent answered
  uint64_t generation = 0;
  uint64_t used = 0;  // when it served last (for the replacement)
  // Kept from load to load (never cleared: only `count` bytes are read).
  std::unique_ptr<uint8_t[]> data;
  uint64_t capacity = 0;
};

struct Windows {
  bool on = false;
  uint64_t clock = 0;
  Window w[kWindows];
};
thread_local Windows t_windows;

bool holds(const Window& w, struct kvxudfsr_mount* mp, int32_t handle, uint64_t at, uint64_t length) {
  return w.mp == mp && w.handle == handle && w.count != 0 && w.generation == cachefile::write_generation() &&
         at >= w.start && at - w.start <= w.count && length <= w.count - (at - w.start);
}

void forget(Window& w) {
  w.mp = nullptr;
  w.handle = KVX_CACHE_HANDLE_NONE;
  w.start = w.size = w.count = w.generation = 0;
}

// The window to load next: the one that served longest ago.
Window& least_used(Windows& ws) {
  Window* slot = &ws.w[0];
  for (Window& w : ws.w)
    if (w.used < slot->used) slot = &w;
  return *slot;
}

// Loads `size` bytes of the file from `from` into window w.
bool load(Window& w, struct kvxudfsr_mount* mp, int32_t handle, uint64_t from, uint64_t size) {
  forget(w);
  if (w.capacity < size) {
    w.data.reset(new (std::nothrow) uint8_t[size]);
    w.capacity = w.data ? size : 0;
    if (!w.data) return false;
  }
  const uint64_t generation = cachefile::write_generation();
  uint64_t done = 0;
  int cache_err = 0;
  const int err = kvxudfsr_metacache_file_read(mp, handle, from, size, w.data.get(), &done, &cache_err);
  if (err || cache_err || done > size) return false;
  w.mp = mp;
  w.handle = handle;
  w.start = from;
  w.size = size;
  w.count = done;
  w.generation = generation;
  w.used = ++t_windows.clock;
  return true;
}

// Serves [at, at + length) from a window, loading one when none holds it;
// false when it is not served that way (the caller reads it directly).
bool window_read(struct kvxudfsr_mount* mp, int32_t handle, uint64_t at, void* buf, uint64_t length) {
  Windows& ws = t_windows;
  if (!ws.on || length > kWindowMin) return false;
  for (Window& w : ws.w) {
    if (!holds(w, mp, handle, at, length)) continue;
    std::memcpy(buf, w.data.get() + (at - w.start), length);
    w.used = ++ws.clock;
    return true;
  }
  // A read just past a window's end continues its run: that window moves on
  // and grows; any other read starts a small one in the least used place.
  Window* slot = nullptr;
  uint64_t size = kWindowMin;
  for (Window& w : ws.w) {
    if (w.mp == mp && w.handle == handle && w.count != 0 && at >= w.start + w.count &&
        at - (w.start + w.count) < w.size) {
      slot = &w;
      size = std::min(w.size * 2, kWindowMax);
      break;
    }
  }
  if (slot == nullptr) slot = &least_used(ws);
  const uint64_t from = at / kWindowMin * kWindowMin;
  size = std::max(size, (at + length - from + kWindowMin - 1) / kWindowMin * kWindowMin);
  if (!load(*slot, mp, handle, from, size)) return false;
  if (!holds(*slot, mp, handle, at, length)) return false;
  std::memcpy(buf, slot->data.get() + (at - from), length);
  return true;
}

}  // namespace

namespace kvxudfsr::tree {

void image_windows(bool on) {
  t_windows = Windows{};
  t_windows.on = on;
}

void image_read_ahead(struct kvxudfsr_mount* mp, uint64_t from, uint64_t to, int use_fsmanage) {
  Windows& ws = t_windows;
  if (!ws.on || to <= from) return;
  const int32_t handle = use_fsmanage ? mp->fsmanage_cache_handle : mp->local_fscache_handle;
  const uint64_t base = use_fsmanage ? KVXUDFSR_FSCACHE_METADATA_OFFSET : 0;
  const uint64_t at = base + from, end = base + to;
  const uint64_t start = at / kWindowMin * kWindowMin;
  const uint64_t size = (end - start + kWindowMin - 1) / kWindowMin * kWindowMin;
  if (size > kWindowMax) return;
  for (Window& w : ws.w)
    if (holds(w, mp, handle, at, end - at)) return;
  load(least_used(ws), mp, handle, start, size);
}

int read_image(struct kvxudfsr_mount* mp, uint64_t offset, void* buf, uint64_t length, int use_fsmanage,
               int* cache_err) {
  *cache_err = 0;
  const int32_t handle = use_fsmanage ? mp->fsmanage_cache_handle : mp->local_fscache_handle;
  const uint64_t base = use_fsmanage ? KVXUDFSR_FSCACHE_METADATA_OFFSET : 0;
  if (!window_read(mp, handle, base + offset, buf, length)) {
    uint64_t done = 0;
    int err = kvxudfsr_metacache_file_read(mp, handle, base + offset, length, buf, &done, cache_err);
    if (err == 0 && (*cache_err || done != length)) err = EIO;
    if (err) {
      // The cache cannot stand for the disc: the mount reads the disc instead.
      if (use_fsmanage) mp->fsmanage_read_failed = 1;
      return err;
    }
  }
  if (mp->block_read_bitmap) kvxudfsr_update_metadata_bitmap_for_read_cache(mp, mp->block_read_bitmap, offset, length);
  return 0;
}

void raw_mark(struct kvxudfsr_mount* mp, uint32_t access_mode, uint32_t status) {
  kvxudfsr_mark_volume_raw(mp, access_mode, status, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
}

void mark_read_only(struct kvxudfsr_mount* mp, uint32_t status, struct vfs_context* ctx) {
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
  mp->mount_info.MountStatus = status;
}

}  // namespace kvxudfsr::tree

extern "C" {

int kvxudfsr_cache_create_local_fs_cache_name(struct kvxudfsr_mount* mp, char* out, size_t size,
                                              struct vfs_context* ctx) {
  if (!mp || !out || size == 0) return EINVAL;
  // The cartridge's serial is read-only and the mount's for its whole life:
  // read once, not at every flush.
  static std::mutex serial_lock;
  char serial[kSerialSize + 1] = {};
  {
    std::lock_guard<std::mutex> g(serial_lock);
    std::memcpy(serial, mp->local_cache_serial, sizeof serial);
  }
  if (serial[0] == '\0') {
    uint8_t data[kAttributeValueAt + kSerialSize] = {};
    int err = kNoDriver;
    if (driver_present()) {
      wqd_attribute_request rq{};
      rq.attribute_id = kSerialAttribute;
      rq.allocation_length = sizeof data;
      rq.buffer = data;
      err = VNOP_IOCTL(mp->devvp, WQDIOREADATTRIBUTE, &rq, 0, ctx);
    }
    if (err) KVX_LOG(kWarn, kModFs, "failed to read attribute[ID:0401H].\n");
    // The serial becomes part of a file name in the agent's folder: the
    // shared rule keeps it one plain path component.
    kvxudfsr_cache_serial_name(data + kAttributeValueAt, kSerialSize, serial, sizeof serial);
    if (err == 0 && serial[0] != '\0') {
      std::lock_guard<std::mutex> g(serial_lock);
      std::memcpy(mp->local_cache_serial, serial, sizeof serial);
    }
  }
  struct timespec now{};
  nanotime(&now);
  struct timestamp ts{};
  kvxudfsr_timespec2timestamp(mp, &now, &ts);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", ts.year, ts.month, ts.day, ts.hour, ts.minute,
           ts.second, ts.centisec);
  snprintf(out, size, "%s_%s", serial, stamp);
  return 0;
}

int kvxudfsr_cache_local_cache_open(struct kvxudfsr_mount* mp, uint32_t mode, struct vfs_context* ctx) {
  if (!mp) return EINVAL;
  char name[KVXUDFSR_LOCAL_CACHE_NAME_SIZE] = {};
  kvxudfsr_cache_create_local_fs_cache_name(mp, name, sizeof name, ctx);
  int32_t handle = KVX_CACHE_HANDLE_NONE;
  int cache_err = 0;
  int err = kvxudfsr_metacache_localfile_open(mp, name, mode, &handle, &cache_err);
  if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_meta_cache_open error %d\n", err);
    return err;
  }
  if (cache_err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_meta_cache_open error %d\n", 0);
    return EIO;
  }
  mp->local_fscache_handle = handle;
  memcpy(mp->local_fscache_name, name, sizeof mp->local_fscache_name);
  return 0;
}

int kvxudfsr_cache_local_fs_cache_del(struct kvxudfsr_mount* mp, int force, struct vfs_context*) {
  if (!mp || mp->local_fscache_handle == KVX_CACHE_HANDLE_NONE) return 0;
  int err = kvxudfsr_metacache_file_close(mp, mp->local_fscache_handle);
  if (err && !force) {
    KVX_LOG(kWarn, kModFs, "Fs Local Cache Close failed. Status = %d\n", err);
    return err;
  }
  mp->local_fscache_handle = KVX_CACHE_HANDLE_NONE;
  int cache_err = 0;
  err = kvxudfsr_metacache_file_delete(mp, mp->local_fscache_name, &cache_err);
  if (err == 0 && cache_err) err = EIO;
  if (err) {
    KVX_LOG(kErr, kModFs, "Fs Local Cache Delete err. err = %d cache_err = %d\n", err, cache_err);
    if (force) mp->local_fscache_name[0] = '\0';
    return err;
  }
  mp->local_fscache_name[0] = '\0';
  return 0;
}

}  // extern "C"
