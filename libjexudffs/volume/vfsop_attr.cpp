// Volume attributes (vfs getattr) and the volume name (vfs setattr).
#include <jexkern/kern_utf8.h>
#include <jexkern/kern_vfs.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/channel.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/oplog.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/unicode.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "volume_ops_internal.h"

using namespace kvxudfsr;

namespace {

// All ones. Given for both the total and the free size it means the agent has no figures; as the
// pending size it counts as nothing pending.
constexpr uint64_t kUnknownSize = ~uint64_t{0};
// Measured on the UTF-16 form, before compression: 63 units are 126 bytes and pass, 64 are 128 and
// are refused. A character outside the basic plane takes two units.
constexpr uint32_t kMaxNameUtf16Bytes = 127;

// The cached figures, the user agent's, or computed here (sectors).
void volume_sizes(kvxudfsr_mount* mp, vfs_context* ctx, const char* caller, uint64_t* total, uint64_t* free_size) {
  *total = mp->vol_total_size;
  *free_size = mp->vol_free_size;
  // Cached figures stand until something marks them changed. A caller named JEXUserAgent gets them
  // in either case, so the agent's own query is not turned into a request back to it.
  if (!__atomic_load_n(&mp->vol_size_changed, __ATOMIC_ACQUIRE) || strcasecmp(caller, "JEXUserAgent") == 0) return;
  const uint64_t block = mp->logical_sector_size ? mp->logical_sector_size : 2048;
  const bool agent_serves = mp->zormdev != nullptr && kvxudfsr_zormdev_is_opened(mp->zormdev) &&
                            !kvxudfsr_check_zormuseragent(mp);
  uint64_t ua_total = 0, ua_free = 0, pending = 0;
  // A failed request or a total of 0 counts as no answer, and the pending size is then dropped
  // too.
  if (agent_serves && kvxudfsr_zorm_get_volume_size_info(mp, &ua_total, &ua_free, &pending) == 0 && ua_total != 0) {
    KVX_LOG(kInfo, kModFs, "UA Vol %lld %lld %lld\n", static_cast<long long>(ua_total),
            static_cast<long long>(ua_free), static_cast<long long>(pending));
    if (!(ua_total == kUnknownSize && ua_free == kUnknownSize)) {
      *total = (ua_total + block - 1) / block;
      *free_size = (ua_free + block - 1) / block;
      // The agent's figures are not cached and the flag stays set, so the next query asks again.
      // Bytes round up to whole blocks: 5000 bytes are 3 blocks of 2048.
      return;
    }
  } else {
    pending = 0;
  }
  uint32_t t = 0, f = 0;
  if (kvxudfsr_get_volume_size_info(mp, ctx, &t, &f, nullptr, nullptr, 0) == 0) {
    mp->vol_total_size = t;
    mp->vol_free_size = f;
    // Cleared only after a successful computation; after a failure the next query computes again.
    __atomic_store_n(&mp->vol_size_changed, 0, __ATOMIC_RELEASE);
  }
  // The pending size is nonzero here only when the agent answered but knew neither total nor free
  // size. 5000 pending bytes take 3 blocks of 2048 off the free size, and the result stops at 0
  // instead of wrapping.
  const uint64_t pending_blocks = (pending == kUnknownSize) ? 0 : (pending + block - 1) / block;
  *total = t;
  *free_size = f > pending_blocks ? f - pending_blocks : 0;
}

// Converts the identifier of the file set descriptor in two passes, to UTF-8 in a scratch buffer
// and then normalized into `out`, which must have room for KVXUDFSR_VOLNAME_BUF bytes. The
// terminator is written only on success.
int volume_name_utf8(kvxudfsr_mount* mp, char* out) {
  std::vector<char> utf8(KVXUDFSR_VOLNAME_BUF, 0);
  const auto* id = reinterpret_cast<const uint8_t*>(mp->fsd.logvol_id);
  uint32_t len = KVXUDFSR_VOLNAME_BUF - 1;
  // The last byte of the 128-byte field is the used length. The cap keeps a damaged length, say
  // 200, from reading beyond the field.
  int err = kvxudfsr_unicode_udf2utf8(id, std::min<uint32_t>(id[127], 127), utf8.data(), &len);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Compression Unicode to UTF8 failed err:%d\n", err);
    return err;
  }
  size_t n = 0;
  err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(utf8.data()), len, reinterpret_cast<uint8_t*>(out), &n,
                          KVXUDFSR_VOLNAME_BUF - 1, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "utf8_normalizestr to NFC failed err:%d\n", err);
    return err;
  }
  out[std::min<size_t>(n, KVXUDFSR_VOLNAME_BUF - 1)] = '\0';
  return 0;
}

bool forbidden(unsigned char c) {
  // strchr also matches the terminator, so a zero byte would count as forbidden; the caller's loop
  // ends before one. Bytes from 0x80 up pass, as UTF-8 sequences need.
  return (c >= 1 && c <= 31) || c == 0x7F || std::strchr("\"*/:<>?\\|", c) != nullptr;
}

// Steps 2-6 of the volume name.
int set_volume_name(kvxudfsr_mount* mp, vfs_context* ctx, const char* asked, char* normal) {
  // The checks and conversions work on local buffers, so a name they refuse leaves the mount
  // record as it was. `normal` must come in zeroed with KVXUDFSR_VOLNAME_BUF bytes: an early
  // refusal leaves it empty, and the caller's log depends on that.
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vfsop_setattr] not operation for noedit mode\n");
    return 1;
  }
  const size_t asked_len = strnlen(asked, KVXUDFSR_VOLNAME_BUF);
  if (asked_len == 0) return EINVAL;
  size_t len = 0;
  int err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(asked), asked_len, reinterpret_cast<uint8_t*>(normal),
                              &len, KVXUDFSR_VOLNAME_BUF - 1, 2);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "utf8_normalizestr to NFC\n");
    return err;
  }
  normal[std::min<size_t>(len, KVXUDFSR_VOLNAME_BUF - 1)] = '\0';
  len = std::strlen(normal);
  if (normal[0] == '.') {
    KVX_LOG(kErr, kModFs, "invalid string '%s'\n", normal);
    return EINVAL;
  }
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(normal[i]);
    if (forbidden(c)) {
      KVX_LOG(kErr, kModFs, "file name '%s' contains '%c'(%0x)\n", normal, c, c);
      return EINVAL;
    }
  }
  // A UTF-8 sequence never has fewer bytes than it gives UTF-16 units (one byte gives one, four
  // bytes give two), so the byte length is enough room.
  std::vector<uint16_t> units(len + 1);
  size_t unit_bytes = 0;
  err = utf8_decodestr(reinterpret_cast<const uint8_t*>(normal), len, units.data(), &unit_bytes,
                       units.size() * sizeof(uint16_t), 0, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "utf8_decodestr err = %d\n", err);
    return err;
  }
  const size_t count = unit_bytes / 2;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    // A high surrogate needs a low one right after it, and both are then stepped over together; a
    // low one met by itself is refused below.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        KVX_LOG(kNoti, kModJexc, "Upper Surrogate Pair only, EINVAL\n");
        return EINVAL;
      }
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      KVX_LOG(kNoti, kModJexc, "Under Surrogate Pair only, EINVAL\n");
      return EINVAL;
    }
  }
  if (unit_bytes > kMaxNameUtf16Bytes) {
    KVX_LOG(kErr, kModFs, "too long volume name %s\n", normal);
    return ENAMETOOLONG;
  }
  // Built in the layout of the descriptor field: up to 127 bytes of compressed text, zeros after
  // it, and the used length in the last byte.
  uint8_t id[128] = {};
  uint32_t id_len = 127;
  err = kvxudfsr_unicode_utf82udf(normal, static_cast<uint32_t>(len), id, &id_len);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "unicode compression err=%d\n", err);
    return err;
  }
  id[127] = static_cast<uint8_t>(id_len);
  // The three descriptors have to carry the same identifier. volume_name_utf8 reads the file set's
  // copy, so getattr gives the new name from here on.
  std::memcpy(mp->fsd.logvol_id, id, sizeof id);
  std::memcpy(mp->vds.lvd.logvol_id, id, sizeof id);
  std::memcpy(mp->vds.iuvd.logvol_id, id, sizeof id);

  kvxudfsr_set_volume_name(mp, ctx);
  kvxudfsr_update_vol_last_modification_time(mp);
  err = kvxudfsr_update_session(mp, ctx, 1);
  if (err != 0) return err;
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  mp->fsd_rewrite_pending = 1;
  return 0;
}

}  // namespace

extern "C" uint32_t kvxudfsr_volume_object_limit(const struct kvxudfsr_mount* mp) {
  // The volume type in the upper four bits goes before the medium: code 0x12 gives 240000 even on
  // medium 0xF2, while 0x02 there gives 800000.
  if ((mp->volume_type_code >> 4) != 0) return 240000;
  if (mp->medium_type == 0xF2) return 800000;
  if (mp->medium_type == 0xF1) return 480000;
  return 60000;
}

extern "C" int kvxudfsr_vfsop_getattr(mount_t hostmp, struct vfs_attr* fsa, vfs_context_t ctx) {
  KVX_ENTER();
  auto* mp = static_cast<kvxudfsr_mount*>(vfs_fsprivate(hostmp));
  // This runs ahead of the null checks, so the arguments test both pointers themselves.
  WriteLogA(kDebg, kModFs, kTrace, __func__, __LINE__, get_current_thread(), "[%s](tid=%08x) %s:%d f_active=0x%llx\n",
            mp && mp->product_serial[0] ? mp->product_serial : "UNKNOWN", get_current_thread(), __func__, __LINE__,
            fsa ? static_cast<unsigned long long>(fsa->f_active) : 0ull);
  if (mp == nullptr || fsa == nullptr) return EINVAL;
  char caller[128];
  volume::caller_name(ctx, caller, sizeof caller);

  uint64_t total = 0, free_size = 0;
  volume_sizes(mp, ctx, caller, &total, &free_size);
  uint32_t files = 0, dirs = 0, free_objects = 0;
  kvxudfsr_cache_get_object_count(mp, 1, &files, &dirs);
  kvxudfsr_cache_get_free_object_count(mp, 0, &free_objects);

  // The name is converted on request only, and one that cannot be converted fails the whole query
  // before any figure is filled in.
  if ((fsa->f_active & KVXUDFSR_VFSATTR_VOL_NAME) && fsa->f_vol_name != nullptr) {
    const int err = volume_name_utf8(mp, fsa->f_vol_name);
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return err;
    }
    fsa->f_supported |= KVXUDFSR_VFSATTR_VOL_NAME;
  }
  fsa->f_objcount = uint64_t{files} + dirs;
  fsa->f_filecount = files;
  fsa->f_dircount = dirs;
  fsa->f_blocks = total;
  fsa->f_bfree = fsa->f_bavail = free_size;
  // Total and free size can come from different sources, so a free size above the total gives 0
  // used rather than a wrapped number.
  fsa->f_bused = total > free_size ? total - free_size : 0;
  fsa->f_files = kvxudfsr_volume_object_limit(mp);
  // Reports no more free objects than there are free blocks.
  fsa->f_ffree = std::min<uint64_t>(free_objects, free_size);
  const kvxudfsr_fs_attributes& a = mp->fs_attr;
  fsa->f_bsize = a.block_size ? a.block_size : mp->logical_block_size;
  fsa->f_iosize = a.io_size ? a.io_size : 65536;
  fsa->f_fsid[0] = a.fsid[0];
  fsa->f_fsid[1] = a.fsid[1];
  fsa->f_capabilities[0] = a.capabilities;
  fsa->f_attributes[0] = a.attributes;
  fsa->f_create_time = a.create_time;
  fsa->f_fssubtype = KVXUDFSR_FS_SUBTYPE;
  // Marked whatever f_active asked for, because all of these were filled in above.
  fsa->f_supported |= KVXUDFSR_VFSATTR_OBJCOUNT | KVXUDFSR_VFSATTR_FILECOUNT | KVXUDFSR_VFSATTR_DIRCOUNT |
                      KVXUDFSR_VFSATTR_BSIZE | KVXUDFSR_VFSATTR_IOSIZE | KVXUDFSR_VFSATTR_BLOCKS |
                      KVXUDFSR_VFSATTR_BFREE | KVXUDFSR_VFSATTR_BAVAIL | KVXUDFSR_VFSATTR_BUSED |
                      KVXUDFSR_VFSATTR_FILES | KVXUDFSR_VFSATTR_FFREE | KVXUDFSR_VFSATTR_FSID |
                      KVXUDFSR_VFSATTR_CAPABILITIES | KVXUDFSR_VFSATTR_ATTRIBUTES | KVXUDFSR_VFSATTR_CREATE_TIME |
                      KVXUDFSR_VFSATTR_FSSUBTYPE;
  return 0;
}

extern "C" int kvxudfsr_vfsop_setattr(mount_t hostmp, struct vfs_attr* fsa, vfs_context_t ctx) {
  KVX_ENTER();
  auto* mp = static_cast<kvxudfsr_mount*>(vfs_fsprivate(hostmp));
  if (mp == nullptr || fsa == nullptr) return EINVAL;
  // A request without a volume name succeeds with nothing done, and f_supported stays unmarked.
  if ((fsa->f_active & KVXUDFSR_VFSATTR_VOL_NAME) == 0 || fsa->f_vol_name == nullptr) return 0;
  std::vector<char> normal(KVXUDFSR_VOLNAME_BUF, 0);
  const int err = set_volume_name(mp, ctx, fsa->f_vol_name, normal.data());
  if (err == 0) fsa->f_supported |= KVXUDFSR_VFSATTR_VOL_NAME;
  if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  // Refused names are logged too, in the normalized form if there is one, otherwise as they were
  // asked for.
  kvxudfsr_log_set_vol_name(mp, normal[0] ? normal.data() : fsa->f_vol_name, err, ctx);
  return err;
}
