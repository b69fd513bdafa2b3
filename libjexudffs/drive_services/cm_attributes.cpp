// Reading and writing the cartridge memory (CM) through the driver, filling
// the record for a mount, and the volume name the driver shows.
#include <jexkern/kern_utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "cm_internal.h"
#include "internal.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/unicode.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"
#include "wqd_ioctl.h"

namespace kvxudfsr {

namespace {

// Keeps three copies in step: the drive's attributes, the mount's copy in mp->cm_record (drive
// byte order) and a caller's record, which is filled in host order. Bits in mp->cm_update_flags
// mark attributes that still have to be written. Filling a record sets them; a successful write
// sends just the marked attributes, takes them into the mount's copy and clears the bits. A mount
// checks the 1500h value, reads or rebuilds it, fills the record from the loaded descriptors and
// writes it back.
constexpr char kVendor[] = "QORV    ";
constexpr char kAppName[] = "Lumivault Software";
constexpr char kAppVersion[] = "1.0.0   ";
// Seven values of 253 bytes, seven 5-byte headers and the 4-byte length word: 253 + 35 + 4 = 292.
// Likewise 1500h-1504h needs 152 + 25 + 4 = 181 and 1500h alone 128 + 5 + 4 = 137, both rounded up
// to a multiple of 4.
constexpr uint16_t kStandardAllocation = 292;  // 0800h-0806h
constexpr uint16_t kVendorAllocation = 184;    // 1500h-1504h
constexpr uint16_t kVuviAllocation = 140;      // 1500h alone
// Length word of a full record: 405 value bytes, 60 header bytes and the word itself make 469,
// rounded up to 472, less the word's own 4. parameter_list arrives at the same number when all
// twelve bits are set.
constexpr uint32_t kParamLength = 468;

wqd_attribute_data* as_record(uint8_t* record) { return reinterpret_cast<wqd_attribute_data*>(record); }

// Sets a text field to `text` blank-padded; true when it changed.
bool set_padded(char* field, size_t size, const char* text) {
  char want[32];
  std::memset(want, ' ', sizeof want);
  // Longer text is cut and no terminator is stored. The 18 characters of kAppName leave 14 blanks
  // in the 32-byte name field; `size` must not exceed the 32 bytes of `want`.
  std::memcpy(want, text, std::min(size, std::strlen(text)));
  if (std::memcmp(field, want, size) == 0) return false;
  std::memcpy(field, want, size);
  return true;
}

void set_identity(kvxudfsr_mount* mp, wqd_attribute_data* r) {
  if (set_padded(r->vendor, sizeof r->vendor, kVendor)) mp->cm_update_flags |= KVXUDFSR_CM_BIT_VENDOR;
  if (set_padded(r->name, sizeof r->name, kAppName)) mp->cm_update_flags |= KVXUDFSR_CM_BIT_NAME;
  if (set_padded(r->version, sizeof r->version, kAppVersion)) mp->cm_update_flags |= KVXUDFSR_CM_BIT_VERSION;
}

// Marks the date every time, unlike the identity fields. The write path calls this after its check
// for pending bits, so the date travels with other changes but causes no write by itself.
void set_date_written(kvxudfsr_mount* mp, wqd_attribute_data* r) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct timestamp ts {};
  kvxudfsr_timespec2timestamp(mp, &now, &ts);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", ts.year, ts.month, ts.day, ts.hour, ts.minute);
  std::memcpy(r->date, text, sizeof r->date);
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_DATE;
}

// The marked attributes of `record` (drive order) as one parameter list.
std::vector<uint8_t> parameter_list(const uint8_t* record, uint32_t mask) {
  uint32_t body = 0;
  for (int i = 0; i < kCmAttributes; ++i)
    if (mask & (1u << i)) body += kWqdCmAttrBytes[i];
  // The driver takes a whole record's bytes from the list; what lies past the
  // list's own length stays zero.
  const uint32_t size = (4 + body + 3) / 4 * 4;
  std::vector<uint8_t> list(std::max<size_t>(size, KVXUDFSR_CM_RECORD_SIZE), 0);
  // The length word does not count itself. For the 1500h attribute alone the body is 133 bytes,
  // size becomes 140 and the word holds 136, padding included.
  put_be32(list.data(), size - 4);
  size_t at = 4;
  for (int i = 0; i < kCmAttributes; ++i) {
    if (!(mask & (1u << i))) continue;
    std::memcpy(list.data() + at, record + kWqdCmAttrOffset[i], kWqdCmAttrBytes[i]);
    at += kWqdCmAttrBytes[i];
  }
  return list;
}

// Used by the read and write paths outside mounting; while mounting they hand the error back and
// leave the decision to their caller.
void cm_failed_read_only(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_CM_CONDITIONS, ctx);
  kvxudfsr_report_error(mp, 0, ctx);
}

// The first 8 characters of the volume set identifier as a hexadecimal number.
uint32_t volume_set_time(const kvxudfsr_mount* mp) {
  const char* id = mp->vds.pvd.volset_id;
  char text[8];
  // A leading 16 means two bytes per character, high byte first, so the low bytes sit at 2, 4, 6
  // and on; otherwise the characters sit at 1, 2, 3 and on.
  const bool wide = static_cast<uint8_t>(id[0]) == 16;
  for (int i = 0; i < 8; ++i) text[i] = wide ? id[2 + 2 * i] : id[1 + i];
  return kvxudfsr_timevalue_ascii2int(text, 8);
}

// 0, or 22 when the identifier's compression is invalid.
int set_label(kvxudfsr_mount* mp, wqd_attribute_data* r) {
  std::memset(r->label, 0, sizeof r->label);
  const auto* id = reinterpret_cast<const uint8_t*>(mp->vds.lvd.logvol_id);
  // The identifier's last byte holds its used length, compression byte included; the cap keeps a
  // bad length inside the 127 bytes before it.
  const int bytes = std::min<int>(id[127], 127);
  if (bytes == 0) {
    mp->cm_update_flags |= KVXUDFSR_CM_BIT_LABEL;
    return 0;
  }
  uint16_t units[128] = {};
  const int n = udf_UncompressUnicode(bytes, id, units);
  if (n < 0) {
    KVX_LOG(kErr, kModFs, "could not uncompress unicode - invalid compressionID=%d", id[0]);
    return EINVAL;
  }
  // The label has room for 80 units (160 bytes), so a longer name is cut. The units stay in host
  // order until the full conversion before the write.
  std::memcpy(r->label, units, sizeof(uint16_t) * std::min<size_t>(static_cast<size_t>(n), 80));
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_LABEL;
  return 0;
}

// The integrity descriptor's next unique id, without handing it out.
uint64_t next_unique_id(kvxudfsr_mount* mp) {
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint64_t id = mp->lvid._lvid_use.unique_id;
  pthread_mutex_unlock(&mp->lvid_mutex);
  return id;
}

// Fills the mount's table from the listed ids. A listed file the node cache
// does not hold stays listed without a node: its entry never reached the
// disc (the flush after its failed close failed too), and it is kept until
// an administrator clears it. The volume's next unique id moves past such
// ids, so that no new file takes one. Ids whose low word is below 16 are
// never handed out and are dropped.
void compact_recovery_list(kvxudfsr_mount* mp, wqd_cm_vuvi* v) {
  const uint32_t listed = std::min<uint32_t>(v->bytes64[3], KVXUDFSR_RECOVERY_REQ_MAX);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    const uint32_t id = v->words[i];
    if (id < 16) continue;
    kvxudfsr_cache_node* node = kvxudfsr_cache_get_rec_req_file_node(mp->root_node, id);
    if (node == nullptr) {
      KVX_LOG(kWarn, kModFs, "recovery required file 0x%x is not on the volume, kept\n", id);
      pthread_mutex_lock(&mp->lvid_mutex);
      uint64_t& next = mp->lvid._lvid_use.unique_id;
      // The list holds 32-bit ids, so each is compared within the current upper half. With next at
      // 0x100000020, a listed 0x30 moves it to 0x100000031, while 0x10 leaves it alone. A listed
      // 0xFFFFFFFF carries into the upper half, and the low word, now 0, is lifted to 16.
      const uint64_t same_epoch = (next & ~uint64_t{0xFFFFFFFF}) | id;
      if (same_epoch >= next) {
        next = same_epoch + 1;
        if (static_cast<uint32_t>(next) < 16) next += 16;
      }
      pthread_mutex_unlock(&mp->lvid_mutex);
    }
    // `kept` never passes `i`, so compacting in place overwrites no entry that is still to be
    // read. Without a node just the listed 32 bits are known, and the mount's table gets those.
    v->words[kept] = id;
    mp->recovery_req_ids[kept] = node ? uint64_t{node->udf_data->efe.unique_id} : id;
    mp->recovery_req_nodes[kept++] = node;
  }
  for (uint32_t i = kept; i < KVXUDFSR_RECOVERY_REQ_MAX; ++i) {
    v->words[i] = 0;
    mp->recovery_req_ids[i] = 0;
    mp->recovery_req_nodes[i] = nullptr;
  }
  v->bytes64[3] = static_cast<uint8_t>(kept);
  mp->recovery_req_count = kept;
}

}  // namespace

const uint8_t* lvid_implementation_id(const kvxudfsr_mount* mp) {
  // The free-space and size tables take 4 bytes per partition each: with 2 partitions the
  // identifier starts 16 bytes past the fixed part. The partition count comes from the loaded
  // descriptor, hence the range check before the pointer is formed.
  const size_t at = sizeof(struct logvol_integrity_desc) + size_t{8} * mp->lvid.num_partitions;
  if (mp->lvid.num_partitions > KVXUDFSR_MAX_SLOTS + 1 || at + 32 > sizeof mp->lvid_buf) return nullptr;
  return mp->lvid_buf + at;
}

int read_cm_attributes(kvxudfsr_mount* mp, uint16_t id, uint8_t* buffer, uint16_t allocation,
                       struct vfs_context* ctx) {
  wqd_attribute_request rq{};
  rq.attribute_id = id;
  rq.allocation_length = allocation;
  rq.service_action = 0;
  rq.buffer = buffer;
  return drive_command(mp->devvp, WQDIOREADATTRIBUTE, &rq, ctx);
}

uint32_t place_cm_attributes(const uint8_t* answer, uint32_t allocation, uint8_t* record) {
  const uint32_t available = get_be32(answer);
  // The walk ends at the drive's available length or at the buffer's end, whichever comes first.
  // `allocation` must be at least 4, or the subtraction wraps.
  const uint32_t end = 4 + std::min(available, allocation - 4);
  uint32_t placed = 0;
  for (uint32_t at = 4; at + 5 <= end;) {
    const uint16_t id = get_be16(answer + at);
    const uint16_t length = get_be16(answer + at + 3);
    if (at + 5 + length > end) break;
    for (int i = 0; i < kCmAttributes; ++i) {
      // The length has to match too, because the copy takes the layout's fixed size. An attribute
      // of another length is skipped and its bit stays clear.
      if (kCmLayout[i].id == id && kCmLayout[i].length == length) {
        std::memcpy(record + kWqdCmAttrOffset[i], answer + at, kWqdCmAttrBytes[i]);
        placed |= 1u << i;
      }
    }
    at += 5 + length;
  }
  return placed;
}

}  // namespace kvxudfsr

using namespace kvxudfsr;

extern "C" {

int kvxudfsr_read_attribute(struct kvxudfsr_mount* mp, uint8_t* record, uint32_t size, uint32_t full, int from_drive,
                            struct vfs_context* ctx, int mounting) {
  if (mp == nullptr || record == nullptr || size < KVXUDFSR_CM_RECORD_SIZE) {
    KVX_COND_FAILED("kvxudfsrmp && record && size >= sizeof(wqd_attribute_data)");
    return EINVAL;
  }
  if (from_drive) {
    uint8_t standard[kStandardAllocation] = {};
    uint8_t vendor[kVendorAllocation] = {};
    int err = read_cm_attributes(mp, WQD_CM_ATTR_APP_VENDOR, standard, sizeof standard, ctx);
    const char* which = "800H";
    if (err == 0) {
      err = read_cm_attributes(mp, WQD_CM_ATTR_VUVI, vendor, sizeof vendor, ctx);
      which = "1500H";
    }
    if (err != 0) {
      if (mounting) {
        KVX_LOG(kErr, kModFs, "ReadAttributeForCMData failed. on mounting err = %d\n", err);
        return err;
      }
      KVX_LOG(kErr, kModFs, "ReadAttributeForCMData(%s) failed except for mounting err = %d \n", which, err);
      KVX_LOG(kErr, kModFs, "read attribute failed. do read only mount\n");
      cm_failed_read_only(mp, ctx);
      return err;
    }
    uint8_t fresh[KVXUDFSR_CM_RECORD_SIZE] = {};
    const uint32_t placed =
        place_cm_attributes(standard, sizeof standard, fresh) | place_cm_attributes(vendor, sizeof vendor, fresh);
    // A complete record has the length it is written with; a partial one the
    // bytes of the attributes found.
    uint32_t length = 0;
    for (int i = 0; i < kCmAttributes; ++i)
      if (placed & (1u << i)) length += kWqdCmAttrBytes[i];
    put_be32(fresh, placed == KVXUDFSR_CM_BITS_ALL ? kParamLength : length);
    // Reached when both reads succeeded, so a failure leaves the old copy and its pending bits
    // alone. The copy now mirrors the drive, hence nothing is pending.
    std::memcpy(mp->cm_record, fresh, sizeof fresh);
    mp->cm_update_flags = 0;
  }
  std::memmove(record, mp->cm_record, KVXUDFSR_CM_RECORD_SIZE);
  // Converts the caller's buffer and leaves the mount's copy in drive order. Without `full` just
  // the length word and the attribute headers are turned.
  kvxudfsr_conv_endian_cm_data(record, full != 0);
  return 0;
}

int kvxudfsr_write_attribute(struct kvxudfsr_mount* mp, uint8_t* record, uint32_t size, uint32_t full,
                             struct vfs_context* ctx, int mounting) {
  if (mp == nullptr || record == nullptr || size < KVXUDFSR_CM_RECORD_SIZE) {
    KVX_COND_FAILED("kvxudfsrmp && record && size >= sizeof(wqd_attribute_data)");
    return EINVAL;
  }
  if ((mp->cm_update_flags & KVXUDFSR_CM_BITS_ALL) == 0) return 0;
  wqd_attribute_data* r = as_record(record);
  set_identity(mp, r);
  set_date_written(mp, r);

  uint8_t drive[KVXUDFSR_CM_RECORD_SIZE];
  std::memcpy(drive, record, sizeof drive);
  put_cm_headers(drive);
  std::memcpy(drive, &kParamLength, 4);
  kvxudfsr_conv_endian_cm_data(drive, full != 0);
  const uint32_t mask = mp->cm_update_flags & KVXUDFSR_CM_BITS_ALL;
  // The CRC covers the bytes as the drive stores them, so it has to follow the conversion. It
  // comes back in drive order already and is copied without another swap.
  if (mask & KVXUDFSR_CM_BIT_VUVI) {
    const uint16_t crc = kvxudfsr_calc_1500h_crc_for_cmbe(drive + kWqdCmAttrOffset[7]);
    std::memcpy(drive + offsetof(wqd_attribute_data, vuvi) + offsetof(wqd_cm_vuvi, crc), &crc, 2);
  }
  std::vector<uint8_t> list = parameter_list(drive, mask);
  const int err = drive_command(mp->devvp, WQDIOWRITEATTRIBUTE, list.data(), ctx);
  if (err == 0) {
    // The mount's copy picks its attributes by the pending bits, so these are cleared after it. On
    // failure they stay set, and a later call sends the same attributes again.
    kvxudfsr_update_cm_cache_data(mp, drive);
    mp->cm_update_flags = 0;
    return 0;
  }
  if (mounting) {
    KVX_LOG(kErr, kModFs, "write attribute failed on mounting err = %d\n", err);
    return err;
  }
  KVX_LOG(kErr, kModFs, "write attribute failed except for mounting err = %d\n", err);
  KVX_LOG(kErr, kModFs, "write attribute failed. do read only mount\n");
  cm_failed_read_only(mp, ctx);
  return err;
}

// `record` must hold KVXUDFSR_CM_RECORD_SIZE bytes in host order; no size is passed to check that.
// With `fresh` the 1500h value is rebuilt from the mount, otherwise the stored one is kept and its
// recovery list compacted.
int kvxudfsr_init_cm_param(struct kvxudfsr_mount* mp, uint8_t* record, struct vfs_context* ctx, int fresh) {
  if (mp == nullptr || record == nullptr) return EINVAL;
  wqd_attribute_data* r = as_record(record);
  wqd_cm_vuvi* v = &r->vuvi;
  if (fresh) std::memset(v, 0, sizeof *v);
  set_identity(mp, r);
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VENDOR | KVXUDFSR_CM_BIT_NAME | KVXUDFSR_CM_BIT_VERSION;
  if (int err = set_label(mp, r)) return err;
  r->locale = 0x80;
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_LOCALE;
  put_cm_headers(record);

  std::memcpy(v->format_id, "JEX", 3);
  v->format_version = 1;
  v->impl_length = WQD_CM_VUVI_IMPL_LENGTH;
  // Has to precede the type byte below, which replaces byte 20 of the copied identifier. When no
  // identifier is found, the record's old bytes stay.
  if (const uint8_t* impl = lvid_implementation_id(mp)) std::memcpy(v->impl_id, impl, sizeof v->impl_id);
  // Value byte 28 carries the volume type.
  v->impl_id[20] = (mp->volume_type_code >> 4) != 0 ? 1 : 0;
  if (fresh) {
    v->format_time = volume_set_time(mp);
    const uint32_t word = kvxudfsr_make_vuvi(mp->last_written_slot, mp->partition[KVXUDFSR_PART_METADATA].efe_loc);
    if (v->vuvi_word != word) mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
    v->vuvi_word = word;
    v->last_unique_id = kvxudfsr_cm_unique_id_word(next_unique_id(mp));
  } else {
    compact_recovery_list(mp, v);
  }
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;

  // With both flags set the sizes are neither computed nor marked here; one flag alone does not
  // skip them.
  if ((kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_NOEDIT)) ==
      (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_NOEDIT)) {
    KVX_LOG(kInfo, kModFs, "Skip get volume size. slot=%d\n", mp->last_written_slot);
  } else {
    uint32_t total = 0, free_blocks = 0;
    const int err = kvxudfsr_get_volume_size_info(mp, ctx, &total, &free_blocks, nullptr, nullptr, 0);
    if (err == 0) {
      // Widened before multiplying: 3,000,000 blocks of 2048 bytes are 6,144,000,000, more than 32
      // bits can hold.
      r->a1501 = uint64_t{total} * mp->logical_block_size;
      r->a1502 = uint64_t{free_blocks} * mp->logical_block_size;
      mp->cm_update_flags |= KVXUDFSR_CM_BIT_1501 | KVXUDFSR_CM_BIT_1502;
    } else {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    }
  }
  uint32_t files = 0, dirs = 0;
  kvxudfsr_cache_get_object_count(mp, 1, &files, &dirs);
  r->a1503 = files;
  r->a1504 = dirs;
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_1503 | KVXUDFSR_CM_BIT_1504;
  return 0;
}

// Returns 0 for a non-null mount even after failures. Those show in the write-protect reason and
// in *read_only_needed, which is set to 1 but never cleared, so the caller must initialise it.
int kvxudfsr_read_write_attribute_for_mount(struct kvxudfsr_mount* mp, int* read_only_needed,
                                            struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  uint8_t state = 0;
  drive_command(mp->devvp, WQDIOREPORT1500HCRCRESULT, &state, ctx);
  // A 1500h value in either of these states is not read back but rebuilt from the volume.
  int fresh = state == KVXUDFSR_CM_CHECK_UNREADABLE || state == KVXUDFSR_CM_CHECK_CRC_ERROR;
  if (!fresh) {
    uint8_t answer[kVuviAllocation] = {};
    const int err = read_cm_attributes(mp, WQD_CM_ATTR_VUVI, answer, sizeof answer, ctx);
    if (err != 0) {
      kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_CONDITIONS, 1, ctx);
      KVX_LOG(kErr, kModFs, "read attribute failed. do read only mount\n");
      if (read_only_needed) *read_only_needed = 1;
      fresh = 1;
    } else {
      place_cm_attributes(answer, sizeof answer, record);
      // Filling works on host-order values, the recovery list among them. Attributes other than
      // 1500h were not read and start as zeros.
      kvxudfsr_conv_endian_cm_data(record, 1);
    }
  }
  if (kvxudfsr_init_cm_param(mp, record, ctx, fresh) == 0 &&
      kvxudfsr_write_attribute(mp, record, sizeof record, 1, ctx, 1) != 0) {
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_CONDITIONS, 1, ctx);
    KVX_LOG(kErr, kModFs, "Write Attribute failed. read only mount\n");
    if (read_only_needed) *read_only_needed = 1;
  }
  return 0;
}

void kvxudfsr_set_volume_name(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return;
  constexpr uint32_t kBuf = 4096;
  std::vector<char> utf8(kBuf, 0);
  std::vector<char> normal(kBuf, 0);
  const auto* id = reinterpret_cast<const uint8_t*>(mp->vds.lvd.logvol_id);
  uint32_t len = kBuf;
  int err = kvxudfsr_unicode_udf2utf8(id, std::min<uint32_t>(id[127], 127), utf8.data(), &len);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Compression Unicode to UTF8 failed err:%d\n", err);
    return;
  }
  size_t out = 0;
  // One byte less than the buffer is offered, which keeps room for the terminator set below.
  err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(utf8.data()), len,
                          reinterpret_cast<uint8_t*>(normal.data()), &out, kBuf - 1, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "utf8_normalizestr to NFC\n");
    return;
  }
  normal[std::min<size_t>(out, kBuf - 1)] = '\0';
  wqd_volume_name rec{};
  rec.unused = static_cast<uint32_t>(std::strlen(normal.data()) + 1);
  // Points into a local buffer that is freed when this function returns, so the pointer is good
  // for the driver call alone.
  rec.name = normal.data();
  drive_command(mp->devvp, WQDIOSETVOLUMENAME, &rec, ctx);
}

}  // extern "C"
