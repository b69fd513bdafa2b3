// The cartridge-memory record: byte order, the 1500h CRC, the mount's CM copy
// and the packed update time.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cm_internal.h"
#include "internal.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount.h"

namespace kvxudfsr {

namespace {

// Turns cartridge-memory records between host and drive byte order and supplies the layout table
// and the CRC that go with them. For a write, headers are laid down in host order, the record is
// converted, and the 1500h CRC is then taken over the converted bytes. Swapping is its own
// inverse, so one conversion serves both directions and running it twice undoes it. On a
// big-endian host the swaps do nothing.
template <typename T>
void swap_at(uint8_t* p) {
  if constexpr (!kHostIsLittleEndian) return;
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

constexpr size_t kVuvi = offsetof(wqd_attribute_data, vuvi);

}  // namespace

// The index here is also the mask bit and the index into kWqdCmAttrOffset and kWqdCmAttrBytes, so
// the order cannot change alone; the write path also addresses 1500h by its literal index 7.
const CmAttributeLayout kCmLayout[kCmAttributes] = {
    {WQD_CM_ATTR_APP_VENDOR, 1, 8},   {WQD_CM_ATTR_APP_NAME, 1, 32},   {WQD_CM_ATTR_APP_VERSION, 1, 8},
    {WQD_CM_ATTR_USER_LABEL, 2, 160}, {WQD_CM_ATTR_DATE_WRITTEN, 1, 12}, {WQD_CM_ATTR_TEXT_LOCALE, 0, 1},
    {WQD_CM_ATTR_BARCODE, 1, 32},     {WQD_CM_ATTR_VUVI, 0, 128},      {WQD_CM_ATTR_1501, 0, 8},
    {WQD_CM_ATTR_1502, 0, 8},         {WQD_CM_ATTR_1503, 0, 4},        {WQD_CM_ATTR_1504, 0, 4},
};

static_assert(sizeof(wqd_cm_vuvi::words) / sizeof(uint32_t) == KVXUDFSR_RECOVERY_REQ_MAX,
              "the recovery-required table and the 1500h list have the same room");

void put_cm_headers(uint8_t* record) {
  for (int i = 0; i < kCmAttributes; ++i) {
    uint8_t* h = record + kWqdCmAttrOffset[i];
    std::memcpy(h, &kCmLayout[i].id, 2);
    h[2] = kCmLayout[i].format;
    std::memcpy(h + 3, &kCmLayout[i].length, 2);
  }
}

}  // namespace kvxudfsr

using namespace kvxudfsr;

extern "C" {

void kvxudfsr_conv_endian_cm_data(uint8_t* record, int full) {
  if (record == nullptr) return;
  swap_at<uint32_t>(record);
  for (int i = 0; i < kCmAttributes; ++i) {
    swap_at<uint16_t>(record + kWqdCmAttrOffset[i]);
    swap_at<uint16_t>(record + kWqdCmAttrOffset[i] + 3);
  }
  if (!full) return;
  for (size_t i = 0; i < 80; ++i) swap_at<uint16_t>(record + offsetof(wqd_attribute_data, label) + 2 * i);
  // The counter, count byte and salvage bytes of the 1500h value keep their order.
  uint8_t* v = record + kVuvi;
  swap_at<uint16_t>(v + offsetof(wqd_cm_vuvi, target_volseq));
  swap_at<uint64_t>(v + offsetof(wqd_cm_vuvi, target_address));
  swap_at<uint32_t>(v + offsetof(wqd_cm_vuvi, format_time));
  swap_at<uint32_t>(v + offsetof(wqd_cm_vuvi, vuvi_word));
  swap_at<uint32_t>(v + offsetof(wqd_cm_vuvi, last_unique_id));
  for (size_t i = 0; i < KVXUDFSR_RECOVERY_REQ_MAX; ++i) swap_at<uint32_t>(v + offsetof(wqd_cm_vuvi, words) + 4 * i);
  swap_at<uint16_t>(v + offsetof(wqd_cm_vuvi, crc));
  swap_at<uint64_t>(record + offsetof(wqd_attribute_data, a1501));
  swap_at<uint64_t>(record + offsetof(wqd_attribute_data, a1502));
  swap_at<uint32_t>(record + offsetof(wqd_attribute_data, a1503));
  swap_at<uint32_t>(record + offsetof(wqd_attribute_data, a1504));
}

uint16_t kvxudfsr_calc_1500h_crc_for_cmbe(const uint8_t* attribute) {
  if (attribute == nullptr) return 0;
  // Skips the 5-byte header and leaves out 2 bytes at the end of the value.
  const uint16_t crc = static_cast<uint16_t>(kvxudfsr_calc_udf_crc(attribute + 5, WQD_CM_VUVI_LENGTH - 2));
  // Stored high byte first, so a CRC of 0x1234 lies in memory as 12 34 on any host; another swap
  // would reverse it.
  const uint8_t be[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  uint16_t out;
  std::memcpy(&out, be, 2);
  return out;
}

void kvxudfsr_update_cm_cache_data(struct kvxudfsr_mount* mp, const uint8_t* record) {
  if (mp == nullptr || record == nullptr) return;
  // The length word is taken whatever the bits say, the attributes by cm_update_flags, so the
  // caller clears the flags afterwards. `record` must be in drive order.
  std::memcpy(mp->cm_record, record, 4);
  for (int i = 0; i < kCmAttributes; ++i)
    if (mp->cm_update_flags & (1u << i))
      std::memcpy(mp->cm_record + kWqdCmAttrOffset[i], record + kWqdCmAttrOffset[i], kWqdCmAttrBytes[i]);
}

uint32_t kvxudfsr_create_volume_update_time_info(const uint8_t* f) {
  if (f == nullptr) return 0;
  // Fields of 4, 5, 5, 6, 6 and 6 bits fill the 32-bit word, and excess high bits are masked off.
  // Input bytes 1, 2, 3, 4, 5, 6 give 0x110C4143; the last byte is halved, so 6 and 7 are both
  // stored as 3.
  return (uint32_t{f[0]} & 0xFu) << 28 | (uint32_t{f[1]} & 0x1Fu) << 23 | (uint32_t{f[2]} & 0x1Fu) << 18 |
         (uint32_t{f[3]} & 0x3Fu) << 12 | (uint32_t{f[4]} & 0x3Fu) << 6 | (uint32_t{f[5]} / 2 & 0x3Fu);
}

}  // extern "C"
