// UDF on-disc records as this system writes them (ECMA-167 3rd edition,
// OSTA UDF 2.50/2.60). The driver's formatters write a disc's first volume
// structure with them and the file system core everything after, so they are
// defined here, below both. Every record is packed; every multi-byte integer
// is little-endian on the disc. The core holds records in host order while it
// works on them: its kvxudfsr/byteorder.h converts, nothing else in the core
// does.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#endif

// ---------------------------------------------------------------------------
// Constants

// Descriptor tag identifiers (ECMA-167 3/7.2.1 and 4/7.2.1).
#define UDF_TAG_ID_PVD 1     // primary volume descriptor
#define UDF_TAG_ID_AVDP 2    // anchor volume descriptor pointer
#define UDF_TAG_ID_VDP 3     // volume descriptor pointer
#define UDF_TAG_ID_IUVD 4    // implementation use volume descriptor
#define UDF_TAG_ID_PD 5      // partition descriptor
#define UDF_TAG_ID_LVD 6     // logical volume descriptor
#define UDF_TAG_ID_USD 7     // unallocated space descriptor
#define UDF_TAG_ID_TD 8      // terminating descriptor
#define UDF_TAG_ID_LVID 9    // logical volume integrity descriptor
#define UDF_TAG_ID_FSD 256   // file set descriptor
#define UDF_TAG_ID_FID 257   // file identifier descriptor
#define UDF_TAG_ID_AED 258   // allocation extent descriptor
#define UDF_TAG_ID_FE 261    // file entry
#define UDF_TAG_ID_EAHD 262  // extended attribute header descriptor
#define UDF_TAG_ID_USE 263   // unallocated space entry
#define UDF_TAG_ID_SBD 264   // space bitmap descriptor
#define UDF_TAG_ID_EFE 266   // extended file entry

#define UDF_DESCRIPTOR_VERSION 3

// A block number that means "no block".
#define INVALID_LBN 0xFFFFFFFFu
#define INVALID_LSN 0xFFFFFFFFu

// Allocation descriptor length word: bits 0-29 length in bytes, 30-31 extent type.
#define EXTENT_LENGTH_MASK 0x3FFFFFFFu
#define EXTENT_LENGTH(len) ((uint32_t)(len) & EXTENT_LENGTH_MASK)
#define EXTENT_FLAGS(len) ((uint32_t)(len) >> 30)
#define EXTENT_MAKE_LEN(length, type) (((uint32_t)(type) << 30) | ((uint32_t)(length) & EXTENT_LENGTH_MASK))
#define EXTENT_FLAGS_RECORDED_ALLOCATED 0u
#define EXTENT_FLAGS_ALLOCATED_NOT_RECORDED 1u
#define EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED 2u
#define EXTENT_FLAGS_NEXT_EXTENT 3u

// ICB tag file types (ECMA-167 4/14.6.6, UDF 2.50 2.3.5.2).
#define UDF_FILE_TYPE_DIRECTORY 4
#define UDF_FILE_TYPE_REGULAR 5
#define UDF_FILE_TYPE_SYMLINK 12
#define UDF_FILE_TYPE_STREAMDIR 13
#define UDF_FILE_TYPE_REALTIME 249
#define UDF_FILE_TYPE_METADATA 250
#define UDF_FILE_TYPE_METADATA_MIRROR 251

// ICB tag flags, bits 0-2: allocation descriptor type.
#define UDF_ICBTAG_AD_MASK 0x0007u
#define UDF_ICBTAG_AD_SHORT 0u
#define UDF_ICBTAG_AD_LONG 1u
#define UDF_ICBTAG_AD_IN_ICB 3u

// File identifier characteristics (ECMA-167 4/14.4.3).
#define UDF_FILE_CHAR_HIDDEN 0x01u
#define UDF_FILE_CHAR_DIR 0x02u
#define UDF_FILE_CHAR_DELETED 0x04u
#define UDF_FILE_CHAR_PARENT 0x08u
#define UDF_FILE_CHAR_METADATA 0x10u

// Integrity types of the logical volume integrity descriptor.
#define UDF_LVID_INTEGRITY_OPEN 0u
#define UDF_LVID_INTEGRITY_CLOSE 1u

// Partition map types.
#define UDF_PART_MAP_TYPE1 1
#define UDF_PART_MAP_TYPE2 2

// Recorded sizes that the writers pass when they fill tag checksum and CRC.
#define UDF_FIXED_DESC_LEN 512u                 // AVDP, PVD, IUVD, PD, TD, FSD
#define UDF_LVD_FIXED_LEN 440u                  // + partition map table
#define UDF_PART_MAP_METADATA_LEN 64u
#define UDF_PART_MAP_TYPE1_LEN 6u
#define UDF_USD_FIXED_LEN 24u                   // + 8 per extent
#define UDF_LVID_FIXED_LEN 80u                  // + 8 per partition + implementation use
#define UDF_LVID_IMP_USE_LEN 46u
#define UDF_FID_FIXED_LEN 38u
#define UDF_FE_FIXED_LEN 176u
#define UDF_EFE_FIXED_LEN 216u
#define UDF_AED_FIXED_LEN 24u
#define UDF_SBD_FIXED_LEN 24u                   // the CRC covers the two counts only
#define UDF_EAHD_LEN 24u
#define UDF_USE_FIXED_LEN 40u

// Recorded length of a file identifier descriptor: padded to a multiple of 4.
#define UDF_FID_LENGTH(l_iu, l_fi) ((UDF_FID_FIXED_LEN + (uint32_t)(l_iu) + (uint32_t)(l_fi) + 3u) & ~3u)

// ---------------------------------------------------------------------------
// Records

#pragma pack(push, 1)

// Descriptor tag (ECMA-167 3/7.2).
struct desc_tag {
  uint16_t id;
  uint16_t descriptor_ver;
  uint8_t cksum;
  uint8_t reserved;
  uint16_t serial_num;
  uint16_t desc_crc;
  uint16_t desc_crc_len;
  uint32_t tag_loc;
};

// Entity identifier (ECMA-167 1/7.4).
struct regid {
  uint8_t flags;
  char id[23];
  uint8_t id_suffix[8];
};

// Character set, "charspec" (ECMA-167 1/7.2.1).
struct charspec {
  uint8_t type;
  char inf[63];
};

// Timestamp (ECMA-167 1/7.3).
struct timestamp {
  uint16_t type_tz;  // bits 12-15 type, bits 0-11 signed offset in minutes
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t centisec;
  uint8_t hund_usec;
  uint8_t usec;
};

struct extent_ad {
  uint32_t len;
  uint32_t loc;
};

struct short_ad {
  uint32_t len;  // bits 0-29 length, 30-31 extent type
  uint32_t pos;
};

struct lb_addr {
  uint32_t lb_num;
  uint16_t part_num;
};

struct long_ad {
  uint32_t len;  // bits 0-29 length, 30-31 extent type
  struct lb_addr loc;
  uint16_t ad_flags;
  uint32_t ad_id;  // the UDF unique id in file identifiers
};

// ICB tag (ECMA-167 4/14.6).
struct icb_tag {
  uint32_t prev_num_dirs;
  uint16_t strat_type;
  uint8_t strat_param[2];
  uint16_t max_num_entries;
  uint8_t reserved;
  uint8_t file_type;
  struct lb_addr parent_icb;
  uint16_t flags;
};

// Anchor volume descriptor pointer (tag 2).
struct anchor_vdp {
  struct desc_tag tag;
  struct extent_ad main_vds_ex;
  struct extent_ad reserve_vds_ex;
  uint8_t reserved[480];
};

// Volume descriptor pointer (tag 3).
struct vol_desc_ptr {
  struct desc_tag tag;
  uint32_t vds_number;
  struct extent_ad next_vds_ex;
  uint8_t reserved[484];
};

// Primary volume descriptor (tag 1).
struct pri_vol_desc {
  struct desc_tag tag;
  uint32_t seq_num;
  uint32_t pdv_num;
  char vol_id[32];
  uint16_t vds_num;
  uint16_t max_vol_seq;
  uint16_t ichg_lvl;
  uint16_t max_ichg_lvl;
  uint32_t charset_list;
  uint32_t max_charset_list;
  char volset_id[128];
  struct charspec desc_charset;
  struct charspec explanatory_charset;
  struct extent_ad vol_abstract;
  struct extent_ad vol_copyright;
  struct regid app_id;
  struct timestamp time;
  struct regid imp_id;
  uint8_t imp_use[64];
  uint32_t prev_vds_lov;
  uint16_t flags;
  uint8_t reserved[22];
};

// Implementation use volume descriptor (tag 4) holding the OSTA logical
// volume information (UDF 2.50 2.2.7).
struct imp_use_vol_desc {
  struct desc_tag tag;
  uint32_t seq_num;
  struct regid imp_id;                // "*UDF LV Info"
  struct charspec lvi_charset;
  char logvol_id[128];
  char lv_info1[36];
  char lv_info2[36];
  char lv_info3[36];
  struct regid lv_imp_id;             // implementation identifier of the information
  uint8_t lv_imp_use[128];
};

// Partition header descriptor (ECMA-167 4/14.3).
struct part_header_desc {
  struct short_ad unalloc_space_table;
  struct short_ad unalloc_space_bitmap;
  struct short_ad partition_integrity_table;
  struct short_ad freed_space_table;
  struct short_ad freed_space_bitmap;
  uint8_t reserved[88];
};

// Partition descriptor (tag 5).
struct part_desc {
  struct desc_tag tag;
  uint32_t seq_num;
  uint16_t flags;
  uint16_t part_num;
  struct regid contents;  // "+NSR03"
  struct {
    struct part_header_desc phd;
  } contents_use;
  uint32_t access_type;
  uint32_t start_loc;
  uint32_t part_len;
  struct regid imp_id;
  uint8_t imp_use[128];
  uint8_t reserved[156];
};

// Logical volume descriptor (tag 6): 440 bytes, the partition maps follow.
struct logvol_desc {
  struct desc_tag tag;
  uint32_t seq_num;
  struct charspec desc_charset;
  char logvol_id[128];
  uint32_t lb_size;
  struct regid domain_id;
  struct {
    struct long_ad fsd_loc;
  } _lvd_use;
  uint32_t mt_l;
  uint32_t n_pm;
  struct regid imp_id;
  uint8_t imp_use[128];
  struct extent_ad integrity_seq_id;
};

// Type-1 partition map (one per disc slot).
struct part_map_type1 {
  uint8_t type;
  uint8_t len;
  uint16_t vol_seq_num;
  uint16_t part_num;
};

// Type-2 metadata partition map (UDF 2.50 2.2.10).
struct part_map_metadata {
  uint8_t type;
  uint8_t len;
  uint8_t reserved1[2];
  struct regid id;  // "*UDF Metadata Partition"
  uint16_t vol_seq_num;
  uint16_t part_num;
  uint32_t file_loc;
  uint32_t mirror_file_loc;
  uint32_t bitmap_file_loc;
  uint32_t alloc_unit_size;
  uint16_t align_unit_size;
  uint8_t flags;
  uint8_t reserved2[5];
};

// Unallocated space descriptor (tag 7): num_alloc_descs extent_ad follow.
struct unalloc_space_desc {
  struct desc_tag tag;
  uint32_t seq_num;
  uint32_t num_alloc_descs;
};

// Terminating descriptor (tag 8).
struct terminating_desc {
  struct desc_tag tag;
  uint8_t reserved[496];
};

// Logical volume integrity descriptor (tag 9): 80 bytes, then the free space
// table and the size table (num_partitions u32 each) and length_imp_use bytes
// of implementation use at 80 + 8 * num_partitions.
struct logvol_integrity_desc {
  struct desc_tag tag;
  struct timestamp recording_date_time;
  uint32_t integrity_type;
  struct extent_ad next_integrity_ext;
  struct {
    uint64_t unique_id;
    uint8_t reserved[24];
  } _lvid_use;
  uint32_t num_partitions;
  uint32_t length_imp_use;
};

// Implementation use of the integrity descriptor (UDF 2.50 2.2.6.4).
struct imp_use_logvol_integrity_desc {
  struct regid imp_use_id;
  uint32_t num_files;
  uint32_t num_dirs;
  uint16_t min_udf_read_rev;
  uint16_t min_udf_write_rev;
  uint16_t max_udf_write_rev;
};

// File set descriptor (tag 256).
struct fileset_desc {
  struct desc_tag tag;
  struct timestamp time;
  uint16_t ichg_lvl;
  uint16_t max_ichg_lvl;
  uint32_t charset_list;
  uint32_t max_charset_list;
  uint32_t fileset_num;
  uint32_t fileset_desc_num;
  struct charspec logvol_id_charset;
  char logvol_id[128];
  struct charspec fileset_charset;
  char fileset_id[32];
  char copyright_file_id[32];
  char abstract_file_id[32];
  struct long_ad rootdir_icb;
  struct regid domain_id;
  struct long_ad next_ex;
  struct long_ad streamdir_icb;
  uint8_t reserved[32];
};

// File identifier descriptor (tag 257): implementation use, identifier and
// padding follow the 38 fixed bytes.
struct fileid_desc {
  struct desc_tag tag;
  uint16_t file_num;
  uint8_t file_char;
  uint8_t l_fi;
  struct long_ad icb;
  uint16_t l_iu;
};

// Allocation extent descriptor (tag 258): l_ad bytes of descriptors follow.
struct alloc_ext_desc {
  struct desc_tag tag;
  uint32_t prev_alloc_ext_loc;
  uint32_t l_ad;
};

// File entry (tag 261): l_ea bytes of extended attributes and l_ad bytes of
// allocation descriptors follow. Read, converted and dumped, never written.
struct file_entry {
  struct desc_tag tag;
  struct icb_tag icbtag;
  uint32_t uid;
  uint32_t gid;
  uint32_t perm;
  uint16_t link_cnt;
  uint8_t rec_format;
  uint8_t rec_disp_attr;
  uint32_t rec_len;
  uint64_t inf_len;
  uint64_t logblks_rec;
  struct timestamp atime;
  struct timestamp mtime;
  struct timestamp attrtime;
  uint32_t ckpoint;
  struct long_ad ex_attr_icb;
  struct regid imp_id;
  uint64_t unique_id;
  uint32_t l_ea;
  uint32_t l_ad;
};

// Extended attribute header descriptor (tag 262).
struct ext_attr_header_desc {
  struct desc_tag tag;
  uint32_t imp_attr_loc;
  uint32_t app_attr_loc;
};

// Unallocated space entry (tag 263): l_ad bytes of descriptors follow.
struct unalloc_space_entry {
  struct desc_tag tag;
  struct icb_tag icbtag;
  uint32_t l_ad;
};

// Space bitmap descriptor (tag 264): num_of_bytes of bitmap follow.
struct space_bitmap_desc {
  struct desc_tag tag;
  uint32_t num_of_bits;
  uint32_t num_of_bytes;
};

// Extended file entry (tag 266): l_ea bytes of extended attributes and l_ad
// bytes of allocation descriptors (or embedded data) follow.
struct extended_file_entry {
  struct desc_tag tag;
  struct icb_tag icbtag;
  uint32_t uid;
  uint32_t gid;
  uint32_t perm;
  uint16_t link_cnt;
  uint8_t rec_format;
  uint8_t rec_disp_attr;
  uint32_t rec_len;
  uint64_t inf_len;
  uint64_t object_size;
  uint64_t logblks_rec;
  struct timestamp atime;
  struct timestamp mtime;
  struct timestamp ctime;
  struct timestamp attrtime;
  uint32_t ckpoint;
  uint8_t reserved[4];
  struct long_ad ex_attr_icb;
  struct long_ad stream_directory_icb;
  struct regid imp_id;
  uint64_t unique_id;
  uint32_t l_ea;
  uint32_t l_ad;
};

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Sizes and key offsets

#define UDF_ASSERT_SIZE(type, size) static_assert(sizeof(struct type) == (size), #type " size")
#define UDF_ASSERT_OFF(type, field, off) \
  static_assert(offsetof(struct type, field) == (off), #type "." #field " offset")

UDF_ASSERT_SIZE(desc_tag, 16);
UDF_ASSERT_OFF(desc_tag, cksum, 4);
UDF_ASSERT_OFF(desc_tag, serial_num, 6);
UDF_ASSERT_OFF(desc_tag, desc_crc, 8);
UDF_ASSERT_OFF(desc_tag, desc_crc_len, 10);
UDF_ASSERT_OFF(desc_tag, tag_loc, 12);
UDF_ASSERT_SIZE(regid, 32);
UDF_ASSERT_OFF(regid, id_suffix, 24);
UDF_ASSERT_SIZE(charspec, 64);
UDF_ASSERT_SIZE(timestamp, 12);
UDF_ASSERT_OFF(timestamp, month, 4);
UDF_ASSERT_OFF(timestamp, usec, 11);
UDF_ASSERT_SIZE(extent_ad, 8);
UDF_ASSERT_SIZE(short_ad, 8);
UDF_ASSERT_SIZE(lb_addr, 6);
UDF_ASSERT_SIZE(long_ad, 16);
UDF_ASSERT_OFF(long_ad, ad_flags, 10);
UDF_ASSERT_OFF(long_ad, ad_id, 12);
UDF_ASSERT_SIZE(icb_tag, 20);
UDF_ASSERT_OFF(icb_tag, max_num_entries, 8);
UDF_ASSERT_OFF(icb_tag, file_type, 11);
UDF_ASSERT_OFF(icb_tag, parent_icb, 12);
UDF_ASSERT_OFF(icb_tag, flags, 18);

UDF_ASSERT_SIZE(anchor_vdp, 512);
UDF_ASSERT_OFF(anchor_vdp, main_vds_ex, 16);
UDF_ASSERT_OFF(anchor_vdp, reserve_vds_ex, 24);
UDF_ASSERT_SIZE(vol_desc_ptr, 512);
UDF_ASSERT_OFF(vol_desc_ptr, next_vds_ex, 20);
UDF_ASSERT_SIZE(pri_vol_desc, 512);
UDF_ASSERT_OFF(pri_vol_desc, vol_id, 24);
UDF_ASSERT_OFF(pri_vol_desc, vds_num, 56);
UDF_ASSERT_OFF(pri_vol_desc, ichg_lvl, 60);
UDF_ASSERT_OFF(pri_vol_desc, charset_list, 64);
UDF_ASSERT_OFF(pri_vol_desc, volset_id, 72);
UDF_ASSERT_OFF(pri_vol_desc, desc_charset, 200);
UDF_ASSERT_OFF(pri_vol_desc, explanatory_charset, 264);
UDF_ASSERT_OFF(pri_vol_desc, vol_abstract, 328);
UDF_ASSERT_OFF(pri_vol_desc, app_id, 344);
UDF_ASSERT_OFF(pri_vol_desc, time, 376);
UDF_ASSERT_OFF(pri_vol_desc, imp_id, 388);
UDF_ASSERT_OFF(pri_vol_desc, imp_use, 420);
UDF_ASSERT_OFF(pri_vol_desc, prev_vds_lov, 484);
UDF_ASSERT_OFF(pri_vol_desc, flags, 488);
UDF_ASSERT_SIZE(imp_use_vol_desc, 512);
UDF_ASSERT_OFF(imp_use_vol_desc, imp_id, 20);
UDF_ASSERT_OFF(imp_use_vol_desc, lvi_charset, 52);
UDF_ASSERT_OFF(imp_use_vol_desc, logvol_id, 116);
UDF_ASSERT_OFF(imp_use_vol_desc, lv_info1, 244);
UDF_ASSERT_OFF(imp_use_vol_desc, lv_imp_id, 352);
UDF_ASSERT_OFF(imp_use_vol_desc, lv_imp_use, 384);
UDF_ASSERT_SIZE(part_header_desc, 128);
UDF_ASSERT_OFF(part_header_desc, unalloc_space_bitmap, 8);
UDF_ASSERT_OFF(part_header_desc, freed_space_bitmap, 32);
UDF_ASSERT_SIZE(part_desc, 512);
UDF_ASSERT_OFF(part_desc, contents, 24);
UDF_ASSERT_OFF(part_desc, contents_use, 56);
UDF_ASSERT_OFF(part_desc, access_type, 184);
UDF_ASSERT_OFF(part_desc, start_loc, 188);
UDF_ASSERT_OFF(part_desc, part_len, 192);
UDF_ASSERT_OFF(part_desc, imp_id, 196);
UDF_ASSERT_SIZE(logvol_desc, 440);
UDF_ASSERT_OFF(logvol_desc, logvol_id, 84);
UDF_ASSERT_OFF(logvol_desc, lb_size, 212);
UDF_ASSERT_OFF(logvol_desc, domain_id, 216);
UDF_ASSERT_OFF(logvol_desc, _lvd_use, 248);
UDF_ASSERT_OFF(logvol_desc, mt_l, 264);
UDF_ASSERT_OFF(logvol_desc, n_pm, 268);
UDF_ASSERT_OFF(logvol_desc, imp_id, 272);
UDF_ASSERT_OFF(logvol_desc, integrity_seq_id, 432);
UDF_ASSERT_SIZE(part_map_type1, 6);
UDF_ASSERT_SIZE(part_map_metadata, 64);
UDF_ASSERT_OFF(part_map_metadata, id, 4);
UDF_ASSERT_OFF(part_map_metadata, vol_seq_num, 36);
UDF_ASSERT_OFF(part_map_metadata, file_loc, 40);
UDF_ASSERT_OFF(part_map_metadata, bitmap_file_loc, 48);
UDF_ASSERT_OFF(part_map_metadata, align_unit_size, 56);
UDF_ASSERT_OFF(part_map_metadata, flags, 58);
UDF_ASSERT_SIZE(unalloc_space_desc, 24);
UDF_ASSERT_SIZE(terminating_desc, 512);
UDF_ASSERT_SIZE(logvol_integrity_desc, 80);
UDF_ASSERT_OFF(logvol_integrity_desc, recording_date_time, 16);
UDF_ASSERT_OFF(logvol_integrity_desc, integrity_type, 28);
UDF_ASSERT_OFF(logvol_integrity_desc, next_integrity_ext, 32);
UDF_ASSERT_OFF(logvol_integrity_desc, _lvid_use, 40);
UDF_ASSERT_OFF(logvol_integrity_desc, num_partitions, 72);
UDF_ASSERT_OFF(logvol_integrity_desc, length_imp_use, 76);
UDF_ASSERT_SIZE(imp_use_logvol_integrity_desc, 46);
UDF_ASSERT_OFF(imp_use_logvol_integrity_desc, num_files, 32);
UDF_ASSERT_OFF(imp_use_logvol_integrity_desc, min_udf_read_rev, 40);
UDF_ASSERT_OFF(imp_use_logvol_integrity_desc, max_udf_write_rev, 44);

UDF_ASSERT_SIZE(fileset_desc, 512);
UDF_ASSERT_OFF(fileset_desc, time, 16);
UDF_ASSERT_OFF(fileset_desc, ichg_lvl, 28);
UDF_ASSERT_OFF(fileset_desc, fileset_num, 40);
UDF_ASSERT_OFF(fileset_desc, logvol_id_charset, 48);
UDF_ASSERT_OFF(fileset_desc, logvol_id, 112);
UDF_ASSERT_OFF(fileset_desc, fileset_charset, 240);
UDF_ASSERT_OFF(fileset_desc, fileset_id, 304);
UDF_ASSERT_OFF(fileset_desc, abstract_file_id, 368);
UDF_ASSERT_OFF(fileset_desc, rootdir_icb, 400);
UDF_ASSERT_OFF(fileset_desc, domain_id, 416);
UDF_ASSERT_OFF(fileset_desc, next_ex, 448);
UDF_ASSERT_OFF(fileset_desc, streamdir_icb, 464);
UDF_ASSERT_SIZE(fileid_desc, 38);
UDF_ASSERT_OFF(fileid_desc, file_char, 18);
UDF_ASSERT_OFF(fileid_desc, l_fi, 19);
UDF_ASSERT_OFF(fileid_desc, icb, 20);
UDF_ASSERT_OFF(fileid_desc, l_iu, 36);
UDF_ASSERT_SIZE(alloc_ext_desc, 24);
UDF_ASSERT_OFF(alloc_ext_desc, l_ad, 20);
UDF_ASSERT_SIZE(file_entry, 176);
UDF_ASSERT_OFF(file_entry, uid, 36);
UDF_ASSERT_OFF(file_entry, link_cnt, 48);
UDF_ASSERT_OFF(file_entry, inf_len, 56);
UDF_ASSERT_OFF(file_entry, logblks_rec, 64);
UDF_ASSERT_OFF(file_entry, atime, 72);
UDF_ASSERT_OFF(file_entry, attrtime, 96);
UDF_ASSERT_OFF(file_entry, ckpoint, 108);
UDF_ASSERT_OFF(file_entry, ex_attr_icb, 112);
UDF_ASSERT_OFF(file_entry, imp_id, 128);
UDF_ASSERT_OFF(file_entry, unique_id, 160);
UDF_ASSERT_OFF(file_entry, l_ea, 168);
UDF_ASSERT_OFF(file_entry, l_ad, 172);
UDF_ASSERT_SIZE(ext_attr_header_desc, 24);
UDF_ASSERT_SIZE(unalloc_space_entry, 40);
UDF_ASSERT_OFF(unalloc_space_entry, l_ad, 36);
UDF_ASSERT_SIZE(space_bitmap_desc, 24);
UDF_ASSERT_OFF(space_bitmap_desc, num_of_bytes, 20);
UDF_ASSERT_SIZE(extended_file_entry, 216);
UDF_ASSERT_OFF(extended_file_entry, icbtag, 16);
UDF_ASSERT_OFF(extended_file_entry, uid, 36);
UDF_ASSERT_OFF(extended_file_entry, perm, 44);
UDF_ASSERT_OFF(extended_file_entry, link_cnt, 48);
UDF_ASSERT_OFF(extended_file_entry, rec_len, 52);
UDF_ASSERT_OFF(extended_file_entry, inf_len, 56);
UDF_ASSERT_OFF(extended_file_entry, object_size, 64);
UDF_ASSERT_OFF(extended_file_entry, logblks_rec, 72);
UDF_ASSERT_OFF(extended_file_entry, atime, 80);
UDF_ASSERT_OFF(extended_file_entry, mtime, 92);
UDF_ASSERT_OFF(extended_file_entry, ctime, 104);
UDF_ASSERT_OFF(extended_file_entry, attrtime, 116);
UDF_ASSERT_OFF(extended_file_entry, ckpoint, 128);
UDF_ASSERT_OFF(extended_file_entry, ex_attr_icb, 136);
UDF_ASSERT_OFF(extended_file_entry, stream_directory_icb, 152);
UDF_ASSERT_OFF(extended_file_entry, imp_id, 168);
UDF_ASSERT_OFF(extended_file_entry, unique_id, 200);
UDF_ASSERT_OFF(extended_file_entry, l_ea, 208);
UDF_ASSERT_OFF(extended_file_entry, l_ad, 212);

// Total recorded length of a logical volume descriptor with n_pm maps (the
// metadata map first, then n_pm - 1 Type-1 maps).
#define UDF_LVD_MAP_TABLE_LEN(n_pm) (UDF_PART_MAP_METADATA_LEN + UDF_PART_MAP_TYPE1_LEN * ((uint32_t)(n_pm) - 1u))
#define UDF_LVD_LENGTH(n_pm) (UDF_LVD_FIXED_LEN + UDF_LVD_MAP_TABLE_LEN(n_pm))
// Total recorded length of an integrity descriptor with n partitions and
// imp_use_len bytes of implementation use; the implementation use starts at
// UDF_LVID_IMP_USE_OFFSET(n).
#define UDF_LVID_LENGTH(n, imp_use_len) (UDF_LVID_FIXED_LEN + 8u * (uint32_t)(n) + (uint32_t)(imp_use_len))
#define UDF_LVID_IMP_USE_OFFSET(n) (UDF_LVID_FIXED_LEN + 8u * (uint32_t)(n))
