// Descriptor tags, checksums and CRCs, and entity identifiers.
#pragma once

#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;

// --- Descriptor tag (ECMA-167 3/7.2) ---------------------------------------

// Fills id, version 3, the anchor's serial number and the location; checksum
// and CRC stay 0 until kvxudfsr_fill_udf_tag_checksum_and_crc. Returns 0.
int kvxudfsr_init_desc_tag(const struct kvxudfsr_mount* kvxudfsrmp, struct desc_tag* tag, uint16_t id,
                           uint32_t loc);

// Sets desc_crc_len, desc_crc and then cksum over the little-endian image of
// a descriptor of `total_len` bytes including the tag (0, or at least 16).
void kvxudfsr_fill_udf_tag_checksum_and_crc(void* desc, uint32_t total_len);

// Sum modulo 256 of tag bytes 0-3 and 5-15.
uint8_t kvxudfsr_calc_udf_tag_checksum(const struct desc_tag* tag);

// 1 when the id matches and (except for FSD, FID, FE and EFE) the checksum
// holds; 0 otherwise (logged).
int kvxudfsr_check_udf_tag(const struct desc_tag* tag, uint16_t id);

// 1 when the stored checksum equals the computed one, else 0 (logged).
int kvxudfsr_check_udf_tag_checksum(const struct desc_tag* tag);

// 1 when the CRC range lies within `avail` bytes and the CRC matches.
int kvxudfsr_check_udf_tag_crc(const void* desc, uint32_t avail);

// 0 when id, CRC and checksum hold (checked in that order), else EBADF.
int kvxudfsr_check_udf_tag_and_checksum(const struct kvxudfsr_mount* kvxudfsrmp, const void* desc, uint16_t id,
                                        uint32_t avail);

// --- CRCs and sums ---------------------------------------------------------

// CRC-16 of ECMA-167 (poly 0x1021, init 0, MSB first, no final inversion).
uint32_t kvxudfsr_calc_udf_crc(const void* data, uint32_t len);
// Name hash key: the CRC-16 of the name with A-Z folded to a-z, stopping at NUL.
uint32_t kvxudfsr_calc_str_crc(const char* name, uint32_t max_len);
// CRC-32 of ISO 3309 / ITU-T V.42 (zlib's); 0 for an empty input.
uint32_t kvxudfsr_calc_crc32(const void* data, uint64_t len);
// Unsigned sum of the bytes.
uint32_t kvxudfsr_calc_checksum(const void* data, uint32_t len);
// OSTA UDF reference CRCs: over bytes, and over 16-bit units high byte first.
uint16_t udf_cksum(const uint8_t* data, int len);
uint16_t udf_unicode_cksum(const uint16_t* units, int count);

// --- Entity identifiers ----------------------------------------------------

// Rows of the identifier table (the row passed to kvxudfsr_init_regid).
#define KVXUDFSR_REGID_DOMAIN 0        // "*OSTA UDF Compliant"
#define KVXUDFSR_REGID_APPLICATION 1   // "*Qorv JEXFS", no suffix
#define KVXUDFSR_REGID_IMPLEMENTATION 2 // "*Qorv JEXFS", implementation suffix
#define KVXUDFSR_REGID_PREVLOC 3       // "*Qorv JEXFS PrevLoc"
#define KVXUDFSR_REGID_LV_INFO 4       // "*UDF LV Info"
#define KVXUDFSR_REGID_METADATA_PART 5 // "*UDF Metadata Partition"
#define KVXUDFSR_REGID_HASH 6          // "*Qorv JEXFS Hash"
#define KVXUDFSR_REGID_ROWS 7

// Copies table row `row` into `id` and completes its suffix from the mount
// (UDF revision by medium, volume type mark, application version). 0, or EINVAL
// for a row outside the table (nothing written).
int kvxudfsr_init_regid(const struct kvxudfsr_mount* kvxudfsrmp, struct regid* id, int row);

// Application version word of this build (16 bits), 0xC800 when the build's
// version string is malformed.
uint32_t get_application_version(void);

#ifdef __cplusplus
}
#endif
