// The cache-file services that keep the FS-management cache in step with the
// drive: the coherency counter in the 1500h value, which the cache agent
// compares with the file's identity at the next mount, and the
// media-information area that spares a later mount the drive's answers.
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cm_internal.h"
#include "drive_calls.h"
#include "kvxudfsr/cachefile.h"
#include "udf_ondisc.h"
#include "wqd_records.h"

#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/tqfsctrl.h"
#include "log.h"
#include "wqd_attribute_data.h"

using namespace kvxudfsr;

namespace {

// The 3-byte counter inside the 1500h value, lowest byte first.
constexpr size_t kCounterAt = offsetof(wqd_cm_vuvi, bytes64);
// The counter is three bytes, so it runs to 0xFFFFFF and then starts again at zero. What compares
// it should test for a difference, not for a larger value.
constexpr size_t kCounterBytes = 3;

// Adds one with carry; the highest byte wraps on its own.
void bump_counter(uint8_t* counter) {
  // The loop goes on only while a byte has wrapped to zero. FF 00 00 becomes 00 01 00 after two
  // rounds, 05 00 00 becomes 06 00 00 after one, and FF FF FF becomes 00 00 00 with the last carry
  // dropped.
  for (size_t i = 0; i < kCounterBytes; ++i) {
    ++counter[i];
    if (counter[i] != 0) return;
  }
}

// Holds the mount's cm_mutex for a scope, so every early return gives it back. Copying is deleted
// because a second guard over the same lock would unlock it twice.
class CmGuard {
 public:
  explicit CmGuard(kvxudfsr_mount* mp) : mp_(mp) { pthread_mutex_lock(&mp_->cm_mutex); }
  ~CmGuard() { pthread_mutex_unlock(&mp_->cm_mutex); }
  CmGuard(const CmGuard&) = delete;
  CmGuard& operator=(const CmGuard&) = delete;

 private:
  kvxudfsr_mount* mp_;
};

// The media-information area takes 0x60000 up to, but not including, 0x100000 of the cache file:
// 0xA0000 bytes. It lies clear of the identity at offset 0 and the marker at 0x8000 to 0xFFFF,
// which kvxudfsr_metacache_ajust_for_mount writes.
constexpr uint64_t kAreaStart = 0x60000;
constexpr uint64_t kAreaEnd = 0x100000;
constexpr uint64_t kAreaSize = kAreaEnd - kAreaStart;
constexpr uint32_t kDefectBitmapSize = 0x40000;

#pragma pack(push, 1)
// Stands before each element's data in the area. It is packed because its bytes go to the file as
// they are; length counts the data alone, so the next element starts 12 + length bytes further on.
struct ElementHead {
  char tag[8];
  uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(ElementHead) == 12, "element head is 12 bytes");

// The order is part of the logic: kTagNames is indexed by it, and the values of the RDI, RTI and
// ORD tags are also their bit numbers in the found mask. Moving an entry means changing the names,
// the expected masks and the shifts in apply_element together.
enum Tag { kRdi0, kRdi1, kRdi2, kRti0, kRti1, kRds0, kRds8, kRdsA, kRds12, kOrd, kTags };
constexpr const char* kTagNames[kTags] = {"RDI_0", "RDI_1", "RDI_2", "RTI_0", "RTI_1",
                                          "RDS_0", "RDS_8", "RDS_A", "RDS_12", "ORD"};
// Bits 0 to 4 are the three RDI and two RTI elements, bit 9 is ORD: 0x1F + 0x200 = 0x21F.
// Rewritable media need just bit 8, RDS_12, which is 0x100.
constexpr uint32_t kExpectWriteOnce = 0x21F;
constexpr uint32_t kExpectRewritable = 0x100;

// Compares at most the 8 tag bytes, so a tag without a terminating zero is not read past its end.
// Zero filler matches no name and gives -1, which is how the reader finds the end of the elements.
int tag_index(const ElementHead& head) {
  for (int i = 0; i < kTags; ++i)
    if (std::strncmp(head.tag, kTagNames[i], sizeof head.tag) == 0) return i;
  return -1;
}

// The entry point itself is tested first, so where it does not resolve the caller gets kNoDriver
// as an ordinary error instead of a jump through null.
int drive_ioctl(kvxudfsr_mount* mp, unsigned long code, void* data, vfs_context* ctx) {
  if (!VNOP_IOCTL) return kNoDriver;
  return VNOP_IOCTL(mp->devvp, code, data, 0, ctx);
}

// Closes the FS-management cache and deletes it, so the next mount starts
// from the discs.
void drop_cache(kvxudfsr_mount* mp, vfs_context* ctx) {
  // The handle is closed and reset before the delete, so no later code in the mount uses a handle
  // whose file is gone.
  kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
  mp->fsmanage_cache_handle = KVX_CACHE_HANDLE_NONE;
  kvxudfsr_metacache_fsmanage_delete(mp, ctx);
}

// One write into the FS-management cache; 0 only when it went whole.
struct WriteResult {
  int err = 0;
  int cache_err = 0;
  uint64_t written = 0;
  uint64_t length = 0;
  bool good() const { return err == 0 && cache_err == 0 && written == length; }
};

// Writes through the mount's open FS-management handle and keeps both error channels apart: err
// for the call itself, cache_err for what the cache reported. A short write sets neither, which is
// why good() also compares the two lengths.
WriteResult write_at(kvxudfsr_mount* mp, uint64_t offset, const void* data, uint64_t length) {
  WriteResult r;
  r.length = length;
  r.err = kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, offset, length, data, &r.written, &r.cache_err);
  if (r.err == 0 && r.cache_err != 0) KVX_COND_FAILED("cache_err == KVX_CACHE_SUCCESS");
  else if (r.err == 0 && r.written != length) KVX_COND_FAILED("writesize == write_len");
  return r;
}

// Builds the element at `buffer` and writes it at `area_offset`.
WriteResult write_element(kvxudfsr_mount* mp, uint8_t* buffer, uint64_t area_offset, int tag, const void* data,
                          uint32_t length) {
  // The head starts zeroed and strncpy pads, so no stray stack bytes reach the file. The buffer
  // must hold 12 + length bytes and must not overlap data, since both copies are memcpy.
  ElementHead head{};
  std::strncpy(head.tag, kTagNames[tag], sizeof head.tag);
  head.length = length;
  std::memcpy(buffer, &head, sizeof head);
  std::memcpy(buffer + sizeof head, data, length);
  return write_at(mp, kAreaStart + area_offset, buffer, sizeof head + length);
}

void log_failure(const WriteResult& r) {
  KVX_LOG(kErr, kModFs, "err(%d) or cache_err(%d) or length(%d:%d)\n", r.err, r.cache_err,
          static_cast<int>(r.written), static_cast<int>(r.length));
}

// The area comes from calloc, so it has to go back through free and not through delete.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AreaBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

AreaBuffer alloc_area() { return AreaBuffer(static_cast<uint8_t*>(std::calloc(1, kAreaSize))); }

// The disc-information record of `data_type` (0-2), or the track-information
// record of track `number` (1, 2), as an element at `area_offset`.
WriteResult drive_record_element(kvxudfsr_mount* mp, vfs_context* ctx, bool track, uint32_t number,
                                 uint64_t area_offset, uint8_t* buffer) {
  // If the drive refuses, the result carries err with length 0 and nothing has been written. On
  // success, length covers head and record together, which lets the caller step to the next
  // element by adding it.
  WriteResult r;
  wqd_disc_info disc{};
  wqd_track_info trk{};
  disc.data_type = number;
  trk.track = number;
  void* rec = track ? static_cast<void*>(&trk) : static_cast<void*>(&disc);
  r.err = drive_ioctl(mp, track ? WQDIOCREADTRACKINFO : WQDIOCREADDISCINFO, rec, ctx);
  if (r.err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", r.err);
    return r;
  }
  // Disc types count from 0 and tracks from 1, hence the different offsets: type 2 gives kRdi2,
  // track 1 gives kRti0 and track 2 gives kRti1.
  const int tag = track ? kRti0 + static_cast<int>(number - 1) : kRdi0 + static_cast<int>(number);
  return write_element(mp, buffer, area_offset, tag, rec, track ? sizeof trk : sizeof disc);
}

WriteResult write_rewritable(kvxudfsr_mount* mp, uint8_t* buffer, vfs_context* ctx) {
  WriteResult r;
  wqd_defect_bitmap req{};
  // The driver fills the bitmap straight behind the space left for the head, which saves a second
  // 0x40000-byte buffer. The head is then put in by hand, because write_element would copy the
  // bitmap onto itself.
  req.bitmap = buffer + sizeof(ElementHead);
  req.length = kDefectBitmapSize;
  r.err = drive_ioctl(mp, WQDIOGETDEFECTBITMAP, &req, ctx);
  if (r.err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", r.err);
    return r;
  }
  ElementHead head{};
  std::strncpy(head.tag, kTagNames[kRds12], sizeof head.tag);
  head.length = kDefectBitmapSize;
  std::memcpy(buffer, &head, sizeof head);
  const uint64_t size = sizeof head + kDefectBitmapSize;
  r = write_at(mp, kAreaStart, buffer, size);
  if (!r.good()) return r;
  // The rest of the area is overwritten with zeros so that elements of an earlier, longer content
  // cannot be read after this one. Head and bitmap take 0x4000C bytes, leaving 0x5FFF4 to clear.
  std::memset(buffer, 0, kAreaSize - size);
  return write_at(mp, kAreaStart + size, buffer, kAreaSize - size);
}

WriteResult write_write_once(kvxudfsr_mount* mp, uint8_t* buffer, vfs_context* ctx) {
  WriteResult r;
  uint64_t at = 0;
  // The elements are packed one behind the other, with `at` as the running offset inside the area.
  // The same buffer serves each of them, since an element is in the file before the next one is
  // built.
  for (uint32_t type = 0; type < 3; ++type) {
    r = drive_record_element(mp, ctx, false, type, at, buffer);
    if (!r.good()) return r;
    at += r.length;
  }
  for (uint32_t track = 1; track <= 2; ++track) {
    r = drive_record_element(mp, ctx, true, track, at, buffer);
    if (!r.good()) return r;
    at += r.length;
  }
  uint16_t opc = 0;
  r.err = drive_ioctl(mp, WQDIOCGETOPCRESOURCEDATA, &opc, ctx);
  if (r.err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", r.err);
    return r;
  }
  r = write_element(mp, buffer, at, kOrd, &opc, sizeof opc);
  if (!r.good()) return r;
  at += sizeof(ElementHead) + sizeof opc;
  // Zeros from here to the end of the area give the reader a head with no known tag, where it
  // stops. The buffer must be cleared first, as it still holds the last element.
  std::memset(buffer, 0, kAreaSize - at);
  return write_at(mp, kAreaStart + at, buffer, kAreaSize - at);
}

// Hands one element read back to the driver; sets its found bit.
int apply_element(kvxudfsr_mount* mp, int tag, const uint8_t* data, uint32_t length, uint32_t* found,
                  vfs_context* ctx) {
  const bool rewritable = mp->rewritable_media != 0;
  int err = 0;
  if (rewritable) {
    // An element of another kind or an unexpected size is passed over with 0, so the walk goes on.
    // Its found bit stays clear, and the final check in kvxudfsr_metacache_read_mediainfo turns a
    // missing one into a failure.
    if (tag != kRds12 || length != kDefectBitmapSize) return 0;
    wqd_defect_bitmap req{};
    req.bitmap = const_cast<uint8_t*>(data);
    req.length = length;
    err = drive_ioctl(mp, WQDIOSETDEFECTBITMAP, &req, ctx);
    if (err == 0) *found |= 1u << 8;
  } else if (tag >= kRdi0 && tag <= kRdi2) {
    if (length != sizeof(wqd_disc_info)) return 0;
    wqd_disc_info rec{};
    std::memcpy(&rec, data, sizeof rec);
    // The selector comes from the tag and not from the stored record, so the tag alone decides
    // which record is set. The request code is the one drive_record_element reads with; here
    // update is 1.
    rec.data_type = static_cast<uint32_t>(tag - kRdi0);
    rec.update = 1;
    err = drive_ioctl(mp, WQDIOCREADDISCINFO, &rec, ctx);
    if (err == 0) *found |= 1u << tag;
  } else if (tag == kRti0 || tag == kRti1) {
    if (length != sizeof(wqd_track_info)) return 0;
    wqd_track_info rec{};
    std::memcpy(&rec, data, sizeof rec);
    rec.track = static_cast<uint32_t>(tag - kRti0 + 1);
    rec.update = 1;
    err = drive_ioctl(mp, WQDIOCREADTRACKINFO, &rec, ctx);
    if (err == 0) *found |= 1u << tag;
  } else if (tag == kOrd) {
    if (length != sizeof(uint16_t)) return 0;
    uint16_t opc = 0;
    std::memcpy(&opc, data, sizeof opc);
    err = drive_ioctl(mp, WQDIOCSETOPCRESOURCEDATA, &opc, ctx);
    if (err == 0) *found |= 1u << 9;
  }
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Reads `length` bytes at `offset`; false (logged) unless all came.
bool read_at(kvxudfsr_mount* mp, uint64_t offset, void* buffer, uint64_t length) {
  uint64_t done = 0;
  int cache_err = 0;
  const int err = kvxudfsr_metacache_file_read(mp, mp->fsmanage_cache_handle, offset, length, buffer, &done,
                                              &cache_err);
  if (err == 0 && cache_err == 0 && done == length) return true;
  KVX_LOG(kErr, kModFs, "err(%d) or cache_err(%d) or length(%d:%d)\n", err, cache_err, static_cast<int>(done),
          static_cast<int>(length));
  return false;
}

constexpr uint16_t kVuviAllocation = 140;
constexpr uint32_t kVuviValueAt = 9;
// The marker block fills 0x8000 to 0xFFFF: its first byte is 2 and the others are zero.
constexpr uint64_t kMarkerAt = 0x8000;
constexpr uint64_t kMarkerSize = 0x8000;

// A failed identity or marker write closes and deletes the cache file.
int identity_write_failed(kvxudfsr_mount* mp, const WriteResult& r, vfs_context* ctx) {
  // A cache error or a short write leaves r.err at 0, so EINVAL stands in for it and the caller
  // cannot take the failure for success.
  int err = r.err;
  if (err == 0) {
    if (r.cache_err != 0)
      KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write success but cache write err(%d)\n", r.cache_err);
    err = EINVAL;
  }
  KVX_LOG(kErr, kModFs, "fs management cache write failed err:%d cache_err:%d\n", r.err, r.cache_err);
  drop_cache(mp, ctx);
  return err;
}

}  // namespace

static_assert(kCounterAt == 64, "coherency counter at byte 64 of the 1500h value");

extern "C" {

int kvxudfsr_metacache_update_coherent(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  // The lock spans read, increment and write. Without it two updates could read the same counter
  // and both store the same next value, losing one step.
  CmGuard lock(mp);
  // Values stay in drive order: the counter bytes are not converted anyway.
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  int err = kvxudfsr_read_attribute(mp, record, sizeof record, 0, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed\u3000on update coherent err = %d", err);
    return err;
  }
  bump_counter(record + KVXUDFSR_CM_VUVI_VALUE_OFFSET + kCounterAt);
  // Set after the counter has changed and before the record is handed to the write; this function
  // does not take the flag back if the write fails.
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  err = kvxudfsr_write_attribute(mp, record, sizeof record, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed on update coherent err = %d", err);
    return err;
  }
  return 0;
}

// Brings the identity at offset 0 of the cache file in line with the cartridge memory. A new file
// also gets its marker; an existing file that is not usable is left alone. While the volume's
// integrity is open no identity is written, whether the file is new or not.
int kvxudfsr_metacache_ajust_for_mount(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int usable, int created) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  const bool integrity_open = mp->lvid.integrity_type == UDF_LVID_INTEGRITY_OPEN;
  if (created) {
    if (!integrity_open) {
      uint8_t answer[kVuviAllocation] = {};
      const int err = read_cm_attributes(mp, WQD_CM_ATTR_VUVI, answer, sizeof answer, ctx);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "read attribute failed err(%d)\n", err);
        drop_cache(mp, ctx);
        return EINVAL;
      }
      // The 1500h value starts at byte 9 of the answer, so 9 plus the identity size has to stay
      // within the 140 bytes allocated.
      const WriteResult r = write_at(mp, 0, answer + kVuviValueAt, KVX_CACHE_IDENTITY_SIZE);
      if (!r.good()) return identity_write_failed(mp, r, ctx);
    }
    AreaBuffer marker(static_cast<uint8_t*>(std::calloc(1, kMarkerSize)));
    if (!marker) {
      KVX_COND_FAILED("marker");
      drop_cache(mp, ctx);
      return ENOMEM;
    }
    marker.get()[0] = 2;
    // The marker follows the identity, so a failure of the identity write ends the call, and drops
    // the file, before any marker is there.
    const WriteResult r = write_at(mp, kMarkerAt, marker.get(), kMarkerSize);
    if (!r.good()) return identity_write_failed(mp, r, ctx);
    if (!usable) return 0;
  } else if (!usable) {
    return 0;
  }
  if (integrity_open) return 0;
  // This copy comes from the record held in the mount, not from a fresh read. For a new, usable
  // file it replaces the identity written above.
  const WriteResult r = write_at(mp, 0, mp->cm_record + KVXUDFSR_CM_VUVI_VALUE_OFFSET, KVX_CACHE_IDENTITY_SIZE);
  if (!r.good()) return identity_write_failed(mp, r, ctx);
  return 0;
}

int kvxudfsr_metacache_write_discinfo(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t data_type,
                                      uint64_t area_offset, uint8_t* buffer, uint32_t* length) {
  if (mp == nullptr || buffer == nullptr || length == nullptr || data_type > 2) {
    KVX_COND_FAILED("kvxudfsrmp && buffer && length && data_type <= 2");
    return EINVAL;
  }
  // The caller's buffer must hold the 12-byte head plus the record. `length` receives the size of
  // both and stays untouched on failure; a cache error or short write is reported as EIO.
  const WriteResult r = drive_record_element(mp, ctx, false, data_type, area_offset, buffer);
  if (!r.good()) return r.err != 0 ? r.err : EIO;
  *length = static_cast<uint32_t>(r.length);
  return 0;
}

int kvxudfsr_metacache_write_trackinfo(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t track,
                                       uint64_t area_offset, uint8_t* buffer, uint32_t* length) {
  if (mp == nullptr || buffer == nullptr || length == nullptr || track < 1 || track > 2) {
    KVX_COND_FAILED("kvxudfsrmp && buffer && length && track 1 or 2");
    return EINVAL;
  }
  const WriteResult r = drive_record_element(mp, ctx, true, track, area_offset, buffer);
  if (!r.good()) return r.err != 0 ? r.err : EIO;
  *length = static_cast<uint32_t>(r.length);
  return 0;
}

int kvxudfsr_metacache_write_mediainfo(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  AreaBuffer buffer = alloc_area();
  if (!buffer) {
    KVX_COND_FAILED("mediainfo");
    return ENOMEM;
  }
  // Both writers need the full area size, since they clear the remainder from this same buffer.
  WriteResult r = mp->rewritable_media ? write_rewritable(mp, buffer.get(), ctx)
                                       : write_write_once(mp, buffer.get(), ctx);
  if (r.good()) return 0;
  log_failure(r);
  // A half-written area must not be met by a later mount, so the whole cache file goes, not just
  // the area.
  drop_cache(mp, ctx);
  return r.err;
}

int kvxudfsr_metacache_read_mediainfo(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  // The walk below may end early for many reasons; what counts is whether each element this kind
  // of media needs was found and accepted by the driver. Damage after the last needed element
  // therefore does no harm.
  const uint32_t expect = mp->rewritable_media ? kExpectRewritable : kExpectWriteOnce;
  uint32_t found = 0;
  AreaBuffer buffer = alloc_area();
  if (!buffer) {
    KVX_COND_FAILED("mediainfo");
  } else {
    uint64_t at = kAreaStart;
    // The condition leaves room for a whole head, so no head is read across the end of the area.
    // The data length is checked against what remains before it is read into the buffer.
    while (at + sizeof(ElementHead) <= kAreaEnd) {
      ElementHead head{};
      if (!read_at(mp, at, &head, sizeof head)) break;
      const int tag = tag_index(head);
      if (tag < 0 || head.length == 0) break;
      at += sizeof head;
      // An element that claims to run past the area is damage, not data.
      if (head.length > kAreaEnd - at) break;
      if (!read_at(mp, at, buffer.get(), head.length)) break;
      KVX_LOG(kDebg, kModFs, "found tag (%d), length(%d)\n", tag, static_cast<int>(head.length));
      if (apply_element(mp, tag, buffer.get(), head.length, &found, ctx) != 0) break;
      at += head.length;
    }
  }
  if ((found & expect) != expect) {
    drop_cache(mp, ctx);
    KVX_LOG(kErr, kModFs, "Failed to read mediainfo. chkflg=0x%04x expect=0x%04x\n", found, expect);
    return EINVAL;
  }
  return 0;
}

}  // extern "C"
