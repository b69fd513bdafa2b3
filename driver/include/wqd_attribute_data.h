// Cartridge-memory record of the system: the WRITE ATTRIBUTE parameter list
// (SPC medium auxiliary memory) of the twelve attributes the system uses,
// followed by three zero bytes. On the drive every multi-byte number is
// big-endian; the driver builds and inspects the record in host order and
// converts it as a whole. Shared by the driver, the core and the tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define WQD_CM_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define WQD_CM_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// Attribute identifiers.
#define WQD_CM_ATTR_APP_VENDOR 0x0800u
#define WQD_CM_ATTR_APP_NAME 0x0801u
#define WQD_CM_ATTR_APP_VERSION 0x0802u
#define WQD_CM_ATTR_USER_LABEL 0x0803u
#define WQD_CM_ATTR_DATE_WRITTEN 0x0804u
#define WQD_CM_ATTR_TEXT_LOCALE 0x0805u
#define WQD_CM_ATTR_BARCODE 0x0806u
#define WQD_CM_ATTR_VUVI 0x1500u
#define WQD_CM_ATTR_1501 0x1501u
#define WQD_CM_ATTR_1502 0x1502u
#define WQD_CM_ATTR_1503 0x1503u
#define WQD_CM_ATTR_1504 0x1504u
#define WQD_CM_ATTR_INIT_COUNT 0x0007u
#define WQD_CM_ATTR_MEDIUM_SERIAL 0x0401u
#define WQD_CM_ATTR_WRITTEN_SLOT 0x0D00u

// Parameter data lengths that select the parts of the record.
#define WQD_CM_LEN_STANDARD 288u  // 0800h-0806h
#define WQD_CM_LEN_VENDOR 180u    // 1500h-1504h
#define WQD_CM_LEN_ALL 468u

// Attribute selection mask bits (bit n: the n-th attribute of the record).
#define WQD_CM_MASK_VUVI 0x0080u
#define WQD_CM_MASK_ALL 0x0FFFu

#define WQD_CM_VUVI_LENGTH 128u
#define WQD_CM_VUVI_IMPL_LENGTH 0x78u

#pragma pack(push, 1)

typedef struct wqd_cm_attr_header {
  uint16_t id;
  uint8_t format;  // 0 binary, 1 ASCII, 2 text
  uint16_t length;
} wqd_cm_attr_header;

// Vendor unique volume information (attribute 1500h value).
typedef struct wqd_cm_vuvi {
  char format_id[3];         // "JEX"
  uint8_t format_version;    // 1
  uint8_t reserved1[3];
  uint8_t impl_length;       // 0x78
  uint8_t impl_id[32];       // entity identifier "*Qorv JEXFS"; byte 20 the volume type
  uint8_t reserved2[2];      // not converted
  uint16_t target_volseq;    // backtrack target: volume sequence number (slot + 1), 0 none
  uint64_t target_address;   // high half: metadata file entry sector, low half: file set descriptor sector
  uint32_t format_time;      // packed creation time (MS-DOS date high, time low)
  uint32_t vuvi_word;        // bits 26-29 last written slot, 0-25 (metadata file location + 4096) / 32
  uint32_t last_unique_id;
  uint8_t bytes64[4];        // not converted
  uint32_t words[14];
  uint8_t bytes124[2];       // not converted
  uint16_t crc;              // CRC-16 of bytes 0-125
} wqd_cm_vuvi;

typedef struct wqd_attribute_data {
  uint32_t param_data_length;  // 468
  wqd_cm_attr_header vendor_hdr;
  char vendor[8];
  wqd_cm_attr_header name_hdr;
  char name[32];
  wqd_cm_attr_header version_hdr;
  char version[8];
  wqd_cm_attr_header label_hdr;
  uint16_t label[80];
  wqd_cm_attr_header date_hdr;
  char date[12];
  wqd_cm_attr_header locale_hdr;
  uint8_t locale;
  wqd_cm_attr_header barcode_hdr;
  char barcode[32];
  wqd_cm_attr_header vuvi_hdr;
  wqd_cm_vuvi vuvi;
  wqd_cm_attr_header a1501_hdr;
  uint64_t a1501;
  wqd_cm_attr_header a1502_hdr;
  uint64_t a1502;
  wqd_cm_attr_header a1503_hdr;
  uint32_t a1503;
  wqd_cm_attr_header a1504_hdr;
  uint32_t a1504;
  uint8_t pad[3];
} wqd_attribute_data;

#pragma pack(pop)

WQD_CM_ASSERT(sizeof(wqd_cm_attr_header) == 5, "attribute header is 5 bytes");
WQD_CM_ASSERT(sizeof(wqd_cm_vuvi) == 128, "volume information is 128 bytes");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, impl_id) == 8, "implementation id at 8");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, target_volseq) == 42, "target slot at 42");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, target_address) == 44, "target address at 44");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, format_time) == 52, "format time at 52");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, vuvi_word) == 56, "VUVI word at 56");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, last_unique_id) == 60, "unique id at 60");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, words) == 68, "words at 68");
WQD_CM_ASSERT(offsetof(wqd_cm_vuvi, crc) == 126, "CRC at 126");
WQD_CM_ASSERT(sizeof(wqd_attribute_data) == 472, "cartridge-memory record is 472 bytes");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, vendor_hdr) == 4, "0800h at 4");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, name_hdr) == 17, "0801h at 17");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, version_hdr) == 54, "0802h at 54");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, label_hdr) == 67, "0803h at 67");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, date_hdr) == 232, "0804h at 232");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, locale_hdr) == 249, "0805h at 249");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, barcode_hdr) == 255, "0806h at 255");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, vuvi_hdr) == 292, "1500h at 292");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, a1501_hdr) == 425, "1501h at 425");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, a1502_hdr) == 438, "1502h at 438");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, a1503_hdr) == 451, "1503h at 451");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, a1504_hdr) == 460, "1504h at 460");
WQD_CM_ASSERT(offsetof(wqd_attribute_data, pad) == 469, "padding at 469");

// Byte offset in the record, and bytes it adds to a parameter list (header
// and value), of the attribute of mask bit n (0-11).
#ifdef __cplusplus
inline constexpr uint16_t kWqdCmAttrOffset[12] = {4, 17, 54, 67, 232, 249, 255, 292, 425, 438, 451, 460};
inline constexpr uint16_t kWqdCmAttrBytes[12] = {13, 37, 13, 165, 17, 6, 37, 133, 13, 13, 9, 9};
#endif
