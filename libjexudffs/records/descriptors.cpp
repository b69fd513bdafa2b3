// Descriptor tags, CRCs and checksums, and the entity identifier table.
#include "kvxudfsr/descriptors.h"

#include <cerrno>
#include <cstring>

#include <jex/platform/crc16.h>

#include "internal.h"
#include "kvxudfsr/mount.h"
#include "log.h"

#ifndef JEX_VERSION_STRING
#error "JEX_VERSION_STRING must come from the build"
#endif

using namespace kvxudfsr;

namespace {

using jex::platform::crc16_itu_step;

// Fills and checks the 16-byte tag at the head of a UDF descriptor, computes the CRCs and byte
// sums that go with it, and builds entity identifiers from a fixed table. A writer sets up the tag
// with kvxudfsr_init_desc_tag, fills the body and calls kvxudfsr_fill_udf_tag_checksum_and_crc
// last, because the CRC covers the body and the checksum covers the CRC. On the reading side the
// parts can be tested one by one, or together through kvxudfsr_check_udf_tag_and_checksum.
// Identifiers take their revision from the mount's media and their version from the build's
// version string.
struct Crc32Table {
  uint32_t v[256];
  constexpr Crc32Table() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Works from the low bit, so the polynomial is in its reflected form. For i = 128 seven
      // shifts bring c to 1 and the eighth step gives 0 ^ 0xEDB88320, which becomes v[128].
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
      v[i] = c;
    }
  }
};
constexpr Crc32Table kCrc32;

bool crc_skips_checksum(uint16_t id) {
  return id == UDF_TAG_ID_FSD || id == UDF_TAG_ID_FID || id == UDF_TAG_ID_FE || id == UDF_TAG_ID_EFE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tags

extern "C" int kvxudfsr_init_desc_tag(const struct kvxudfsr_mount* kvxudfsrmp, struct desc_tag* tag, uint16_t id,
                                      uint32_t loc) {
  tag->id = id;
  tag->descriptor_ver = UDF_DESCRIPTOR_VERSION;
  // The checksum and both CRC fields depend on the finished body and stay zero until
  // kvxudfsr_fill_udf_tag_checksum_and_crc sets them.
  tag->cksum = 0;
  tag->reserved = 0;
  // The serial number is that of the mounted volume's anchor, so new descriptors match it; without
  // a mount it is 0.
  tag->serial_num = kvxudfsrmp ? kvxudfsrmp->avdp.tag.serial_num : 0;
  tag->desc_crc = 0;
  tag->desc_crc_len = 0;
  tag->tag_loc = loc;
  return 0;
}

// Adds the 16 tag bytes modulo 256, leaving out byte 4, where the sum itself is stored. Bytes 0xF0
// and 0x20 alone would give 0x10.
extern "C" uint8_t kvxudfsr_calc_udf_tag_checksum(const struct desc_tag* tag) {
  const auto* b = reinterpret_cast<const uint8_t*>(tag);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + b[i]);
  return sum;
}

// The descriptor must already be in disc order, since the CRC is taken over the bytes as they
// stand. A total_len of 512 covers the 496 bytes after the tag.
extern "C" void kvxudfsr_fill_udf_tag_checksum_and_crc(void* desc, uint32_t total_len) {
  auto* b = static_cast<uint8_t*>(desc);
  // A length below the tag itself covers nothing.
  uint32_t crc_len = total_len >= 16 ? total_len - 16 : 0;
  uint16_t crc = static_cast<uint16_t>(kvxudfsr_calc_udf_crc(b + 16, crc_len));
  put_le16(b + offsetof(struct desc_tag, desc_crc_len), static_cast<uint16_t>(crc_len));
  put_le16(b + offsetof(struct desc_tag, desc_crc), crc);
  auto* tag = static_cast<struct desc_tag*>(desc);
  // Must follow the two CRC fields: their bytes are part of the sum.
  tag->cksum = kvxudfsr_calc_udf_tag_checksum(tag);
}

// Returns 1 for a match and 0 for a mismatch, as the other two single checks do;
// kvxudfsr_check_udf_tag_and_checksum answers the other way round, with 0 for success.
extern "C" int kvxudfsr_check_udf_tag_checksum(const struct desc_tag* tag) {
  uint8_t sum = kvxudfsr_calc_udf_tag_checksum(tag);
  if (tag->cksum != sum) {
    KVX_LOG(kErr, kModFs, "tag check sum is invalid. tagid=%d checksum=%d sould be %d\n", tag->id, tag->cksum, sum);
    return 0;
  }
  return 1;
}

extern "C" int kvxudfsr_check_udf_tag(const struct desc_tag* tag, uint16_t id) {
  if (tag->id != id) {
    KVX_LOG(kErr, kModFs, "tag id is invallid. tag id=%d. should be %d\n", tag->id, id);
    return 0;
  }
  // The entries and the file set descriptor are checked with their CRC by
  // their readers.
  if (crc_skips_checksum(id)) return 1;
  return kvxudfsr_check_udf_tag_checksum(tag);
}

// The length comes from the descriptor itself, so it is held against the `avail` bytes before any
// of the body is read.
extern "C" int kvxudfsr_check_udf_tag_crc(const void* desc, uint32_t avail) {
  const auto* b = static_cast<const uint8_t*>(desc);
  uint32_t crc_len = get_le16(b + offsetof(struct desc_tag, desc_crc_len));
  // The test for 16 comes first because avail - 16 would wrap around for a smaller value.
  if (avail < 16 || crc_len > avail - 16) return 0;
  return kvxudfsr_calc_udf_crc(b + 16, crc_len) == get_le16(b + offsetof(struct desc_tag, desc_crc));
}

// Returns 0 or EBADF. The size is tested before the tag is touched, then the id, the CRC and the
// checksum; the first failure ends the check.
extern "C" int kvxudfsr_check_udf_tag_and_checksum(const struct kvxudfsr_mount* /*kvxudfsrmp*/, const void* desc,
                                                   uint16_t id, uint32_t avail) {
  const auto* tag = static_cast<const struct desc_tag*>(desc);
  if (avail < sizeof(struct desc_tag)) {
    KVX_LOG(kWarn, kModFs, "EFE CRC is invalid.\n");
    return EBADF;
  }
  if (tag->id != id) {
    KVX_LOG(kWarn, kModFs, "Tag id is invalid. tag id =%d. shuld be %d.\n", tag->id, id);
    return EBADF;
  }
  if (!kvxudfsr_check_udf_tag_crc(desc, avail)) {
    KVX_LOG(kWarn, kModFs, "EFE CRC is invalid.\n");
    return EBADF;
  }
  if (!kvxudfsr_check_udf_tag_checksum(tag)) {
    KVX_LOG(kWarn, kModFs, "EFE checksum is invalid.\n");
    return EBADF;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// CRCs and sums

extern "C" uint32_t kvxudfsr_calc_udf_crc(const void* data, uint32_t len) {
  return jex::platform::crc16_itu(data, len);
}

// ASCII capitals are folded to lower case before they enter the CRC, so "ABC" and "abc" give the
// same value; bytes outside A to Z go in unchanged. The name ends at its terminator or after
// max_len bytes, and a null name gives 0.
extern "C" uint32_t kvxudfsr_calc_str_crc(const char* name, uint32_t max_len) {
  uint16_t crc = 0;
  if (!name) return 0;
  for (uint32_t i = 0; i < max_len && name[i] != '\0'; ++i) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    crc = crc16_itu_step(crc, c);
  }
  return crc;
}

// The usual CRC-32 with all bits set at the start and inverted at the end; "123456789" gives
// 0xCBF43926. An empty input returns 0 without looking at `data`.
extern "C" uint32_t kvxudfsr_calc_crc32(const void* data, uint64_t len) {
  if (len == 0) return 0;
  const auto* b = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < len; ++i) crc = (crc >> 8) ^ kCrc32.v[(crc ^ b[i]) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

extern "C" uint32_t kvxudfsr_calc_checksum(const void* data, uint32_t len) {
  const auto* b = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum += b[i];
  return sum;
}

extern "C" uint16_t udf_cksum(const uint8_t* data, int len) {
  // A negative length would turn into a huge size_t in the cast below.
  if (len < 1) return 0;
  return jex::platform::crc16_itu(data, static_cast<size_t>(len));
}

extern "C" uint16_t udf_unicode_cksum(const uint16_t* units, int count) {
  uint16_t crc = 0;
  for (int i = 0; i < count; ++i) {
    // Each unit goes in high byte first whatever the host order: 0x0041 feeds 0x00, then 0x41.
    crc = crc16_itu_step(crc, static_cast<uint8_t>(units[i] >> 8));
    crc = crc16_itu_step(crc, static_cast<uint8_t>(units[i]));
  }
  return crc;
}

// ---------------------------------------------------------------------------
// Entity identifiers

namespace {

// Which part of a row's suffix the mount completes.
enum class Suffix { kNone, kDomain, kImplementation, kUdf };

// One identifier to be written: its name, its fixed suffix bytes, and which of those bytes
// kvxudfsr_init_regid overwrites.
struct RegidRow {
  const char* id;
  Suffix suffix;
  uint8_t bytes[8];  // suffix as written, before the mount's parts
};

// OS class 4 (UNIX) and OS identifier 5 (Linux).
constexpr RegidRow kRegidTable[KVXUDFSR_REGID_ROWS] = {
    {"*OSTA UDF Compliant", Suffix::kDomain, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"*Qorv JEXFS", Suffix::kNone, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"*Qorv JEXFS", Suffix::kImplementation, {0x04, 0x05, 0x0C, 0x02, 0x01, 0x10, 0, 0}},
    {"*Qorv JEXFS PrevLoc", Suffix::kNone, {0x04, 0x05, 0, 0, 0, 0, 0, 0}},
    {"*UDF LV Info", Suffix::kUdf, {0, 0, 0x04, 0x05, 0, 0, 0, 0}},
    {"*UDF Metadata Partition", Suffix::kUdf, {0, 0, 0x04, 0x05, 0, 0, 0, 0}},
    {"*Qorv JEXFS Hash", Suffix::kNone, {0x04, 0x05, 0, 0, 0, 0, 0, 0}},
};

// The revision is stored low byte first, so 2.50 becomes 0x50, 0x02. Without a mount the
// write-once value is used.
void put_revision(const struct kvxudfsr_mount* kvxudfsrmp, uint8_t* suffix) {
  // UDF 2.50 on rewritable media, 2.60 on write-once media.
  suffix[0] = kvxudfsrmp && kvxudfsrmp->rewritable_media ? 0x50 : 0x60;
  suffix[1] = 0x02;
}

}  // namespace

// `row` indexes kRegidTable, whose order callers therefore depend on. A row out of range or a null
// `id` gives EINVAL with nothing written.
extern "C" int kvxudfsr_init_regid(const struct kvxudfsr_mount* kvxudfsrmp, struct regid* id, int row) {
  if (row < 0 || row >= KVXUDFSR_REGID_ROWS || !id) return EINVAL;
  const RegidRow& r = kRegidTable[row];
  std::memset(id, 0, sizeof(*id));
  // The name is copied without its terminator; the zeros set above pad a shorter one. A new row's
  // name must fit the identifier field.
  std::memcpy(id->id, r.id, std::strlen(r.id));
  std::memcpy(id->id_suffix, r.bytes, sizeof(id->id_suffix));
  switch (r.suffix) {
    case Suffix::kNone:
      break;
    case Suffix::kDomain:
    case Suffix::kUdf:
      put_revision(kvxudfsrmp, id->id_suffix);
      break;
    case Suffix::kImplementation: {
      // The version word goes high byte first into the two suffix bytes the table leaves at zero:
      // 0x553C becomes 0x55, 0x3C.
      uint32_t word = get_application_version();
      id->id_suffix[6] = static_cast<uint8_t>(word >> 8);
      id->id_suffix[7] = static_cast<uint8_t>(word);
      // Byte 20 of the identifier marks volume type 1.
      if (kvxudfsrmp && (kvxudfsrmp->volume_type_code & 0xF0)) id->id[19] = 0x01;
      break;
    }
  }
  return 0;
}

// Packs four version fields into 16 bits, four bits each. "5.53.d12" is read as 5, 5, 3, 12 and
// gives 5 * 4096 + 5 * 256 + 3 * 16 + 12 = 0x553C. get_application_version compares with the value
// of kMalformed as a literal, so the two must change together.
uint32_t kvxudfsr::parse_application_version(const char* version) {
  constexpr uint32_t kMalformed = 0xC800;
  uint32_t field[4] = {0, 0, 0, 0};
  int index = 0;
  bool bad = version == nullptr;
  // At most eleven characters are looked at; what follows them has no effect.
  for (int pos = 0; !bad && pos <= 10; ++pos) {
    char c = version[pos];
    if (c >= '0' && c <= '9') {
      field[index] = field[index] * 10 + static_cast<uint32_t>(c - '0');
      // The third character closes its field: "5.53" is 5, 5, 3.
      if (pos == 2 && ++index > 3) bad = true;
    } else if (c == '.') {
      if (++index > 3) bad = true;
    } else if (c == 'd') {
      continue;
    } else if (c == '\0') {
      break;
    } else {
      bad = true;
    }
  }
  // All four fields must have been reached, so "5.53" alone is malformed: it ends with index 2.
  if (!bad && index != 3) bad = true;
  if (bad) {
    KVX_LOG(kErr, kModJexc, "failed to get application version from %s\n", version ? version : "(null)");
    return kMalformed;
  }
  // The last field wraps instead of failing, so 18 becomes 2, while the first three are refused
  // above 15.
  field[3] %= 16;
  if (field[0] > 15 || field[1] > 15 || field[2] > 15) {
    KVX_LOG(kErr, kModJexc, "Illegal Version %d.%d.%d.d%d from %s\n", field[0], field[1], field[2], field[3],
            version);
    return kMalformed;
  }
  return field[0] * 4096 + field[1] * 256 + field[2] * 16 + field[3];
}

extern "C" uint32_t get_application_version(void) {
  KVX_ENTER();
  uint32_t word = parse_application_version(JEX_VERSION_STRING);
  KVX_LOG(kInfo, kModFs, "err=%d", word == 0xC800 ? 22 : 0);
  return word;
}
