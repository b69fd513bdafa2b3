// Field tables of every on-disc record: one row per field in record order.
// They drive the byte-order conversion and the log dumps.
#include <cstddef>

#include "internal.h"
#include "udf_ondisc.h"

namespace kvxudfsr {

// Describes each on-disc record as data, so that one generic walker can convert or print them all.
// The macros turn a struct member into a FieldDesc row holding its stringised name, offset and
// kind, and RECORD wraps a row array in the RecordDesc that internal.h declares. A kSub row points
// at another RecordDesc, so a walk over kFileEntry descends into kLongAd and from there into
// kLbAddr. Everything here is constant data with no mutable state. A row's kind must agree with
// the member's real width, since FIELD takes it as written.
#define MEMBER_SIZE(rec, field) static_cast<uint16_t>(sizeof(static_cast<struct rec*>(nullptr)->field))
// The offset comes from the struct, so a member without a row does not shift the rows after it.
// Width stays 0 because the kind itself implies 1, 2, 4 or 8 bytes.
#define FIELD(rec, field, kind) {#field, static_cast<uint16_t>(offsetof(struct rec, field)), FieldKind::kind, 0, nullptr}
// Text has no fixed width, so the row carries the member's array size. The member must be an array
// inside the struct, because a pointer would give the pointer's size.
#define TEXT(rec, field) {#field, static_cast<uint16_t>(offsetof(struct rec, field)), FieldKind::kText, MEMBER_SIZE(rec, field), nullptr}
// Same row shape as TEXT, but the kind keeps the field out of the dumps as well as out of the
// conversion.
#define BYTES(rec, field) {#field, static_cast<uint16_t>(offsetof(struct rec, field)), FieldKind::kBytes, MEMBER_SIZE(rec, field), nullptr}
// Only the address of the sub-table is stored, so the extern declaration in internal.h is enough
// and the sub-record may be defined later. The table must describe the member's actual type,
// because its offsets are relative to the member's start.
#define SUB(rec, field, table) {#field, static_cast<uint16_t>(offsetof(struct rec, field)), FieldKind::kSub, 0, &(table)}
// For desc_tag this yields the name "desc_tag" and the function "__kvxudfsr_dump_desc_tag". The
// size is that of the whole struct, not the sum of the rows, so members without rows still count.
// `fields` must be a real array, or the count division gives a wrong result. The extern
// declarations in internal.h give these const objects external linkage; without them each would be
// private to its source file.
#define RECORD(table, rec, fields) \
  const RecordDesc table = {#rec, "__kvxudfsr_dump_" #rec, sizeof(struct rec), fields, sizeof(fields) / sizeof(fields[0])}

namespace {

// The CRC is defined over bytes in disc order, so a swapping host has to verify it before
// converting the descriptor body and compute it after converting back.
constexpr FieldDesc kDescTagFields[] = {
    FIELD(desc_tag, id, kU16),         FIELD(desc_tag, descriptor_ver, kU16), FIELD(desc_tag, cksum, kU8),
    FIELD(desc_tag, reserved, kU8),    FIELD(desc_tag, serial_num, kU16),     FIELD(desc_tag, desc_crc, kU16),
    FIELD(desc_tag, desc_crc_len, kU16), FIELD(desc_tag, tag_loc, kU32),
};
// Four plus two bytes, 6 in all, so the struct has to be packed for its size and the offsets
// behind it to match the disc.
constexpr FieldDesc kLbAddrFields[] = {FIELD(lb_addr, lb_num, kU32), FIELD(lb_addr, part_num, kU16)};
constexpr FieldDesc kExtentAdFields[] = {FIELD(extent_ad, len, kU32), FIELD(extent_ad, loc, kU32)};
// In a UDF short_ad the top two bits of `len` hold the extent type. They travel inside the 32-bit
// word, so conversion keeps them and users must mask them off to get a byte length.
constexpr FieldDesc kShortAdFields[] = {FIELD(short_ad, len, kU32), FIELD(short_ad, pos, kU32)};
constexpr FieldDesc kCharspecFields[] = {FIELD(charspec, type, kU8), TEXT(charspec, inf)};
// type_tz combines the timestamp type with a 12-bit zone offset, so it is swapped as one 16-bit
// word before either part can be extracted.
constexpr FieldDesc kTimestampFields[] = {
    FIELD(timestamp, type_tz, kU16), FIELD(timestamp, year, kU16),     FIELD(timestamp, month, kU8),
    FIELD(timestamp, day, kU8),      FIELD(timestamp, hour, kU8),      FIELD(timestamp, minute, kU8),
    FIELD(timestamp, second, kU8),   FIELD(timestamp, centisec, kU8),  FIELD(timestamp, hund_usec, kU8),
    FIELD(timestamp, usec, kU8),
};
// id_suffix can hold binary values such as a UDF revision, but as text it is never swapped.
// Multi-byte values in it therefore remain in disc order even after conversion to host order.
constexpr FieldDesc kRegidFields[] = {FIELD(regid, flags, kU8), TEXT(regid, id), TEXT(regid, id_suffix)};

}  // namespace

RECORD(kDescTag, desc_tag, kDescTagFields);
RECORD(kLbAddr, lb_addr, kLbAddrFields);
RECORD(kExtentAd, extent_ad, kExtentAdFields);
RECORD(kShortAd, short_ad, kShortAdFields);
RECORD(kCharspec, charspec, kCharspecFields);
RECORD(kTimestamp, timestamp, kTimestampFields);
RECORD(kRegid, regid, kRegidFields);

namespace {

// The location is a nested record rather than a plain integer because its block number and
// partition number must be swapped separately.
constexpr FieldDesc kLongAdFields[] = {
    FIELD(long_ad, len, kU32), SUB(long_ad, loc, kLbAddr), FIELD(long_ad, ad_flags, kU16), FIELD(long_ad, ad_id, kU32)};
// strat_param is a byte array in the standard, not a 16-bit integer, so it keeps its disc order
// while its neighbours are swapped.
constexpr FieldDesc kIcbTagFields[] = {
    FIELD(icb_tag, prev_num_dirs, kU32), FIELD(icb_tag, strat_type, kU16), BYTES(icb_tag, strat_param),
    FIELD(icb_tag, max_num_entries, kU16), FIELD(icb_tag, reserved, kU8), FIELD(icb_tag, file_type, kU8),
    SUB(icb_tag, parent_icb, kLbAddr),    FIELD(icb_tag, flags, kU16),
};

}  // namespace

RECORD(kLongAd, long_ad, kLongAdFields);
RECORD(kIcbTag, icb_tag, kIcbTagFields);

namespace {

// Both extents locate volume descriptor sequences, the main one and its reserve, and each is
// converted through the same kExtentAd rows.
constexpr FieldDesc kAnchorVdpFields[] = {
    SUB(anchor_vdp, tag, kDescTag), SUB(anchor_vdp, main_vds_ex, kExtentAd), SUB(anchor_vdp, reserve_vds_ex, kExtentAd)};

constexpr FieldDesc kVolDescPtrFields[] = {
    SUB(vol_desc_ptr, tag, kDescTag), FIELD(vol_desc_ptr, vds_number, kU32), SUB(vol_desc_ptr, next_vds_ex, kExtentAd)};

// Character sets, identifiers and the time are delegated to their own tables, which keeps the
// conversion of such a sub-record identical in every descriptor that contains it.
constexpr FieldDesc kPriVolDescFields[] = {
    SUB(pri_vol_desc, tag, kDescTag),
    FIELD(pri_vol_desc, seq_num, kU32),
    FIELD(pri_vol_desc, pdv_num, kU32),
    TEXT(pri_vol_desc, vol_id),
    FIELD(pri_vol_desc, vds_num, kU16),
    FIELD(pri_vol_desc, max_vol_seq, kU16),
    FIELD(pri_vol_desc, ichg_lvl, kU16),
    FIELD(pri_vol_desc, max_ichg_lvl, kU16),
    FIELD(pri_vol_desc, charset_list, kU32),
    FIELD(pri_vol_desc, max_charset_list, kU32),
    TEXT(pri_vol_desc, volset_id),
    SUB(pri_vol_desc, desc_charset, kCharspec),
    SUB(pri_vol_desc, explanatory_charset, kCharspec),
    SUB(pri_vol_desc, vol_abstract, kExtentAd),
    SUB(pri_vol_desc, vol_copyright, kExtentAd),
    SUB(pri_vol_desc, app_id, kRegid),
    SUB(pri_vol_desc, time, kTimestamp),
    SUB(pri_vol_desc, imp_id, kRegid),
    BYTES(pri_vol_desc, imp_use),
    FIELD(pri_vol_desc, prev_vds_lov, kU32),
    FIELD(pri_vol_desc, flags, kU16),
};

// logvol_id is text and appears in dumps, while the three lv_info members are opaque bytes and do
// not. Changing a row between TEXT and BYTES alters only the log, since neither kind is converted.
constexpr FieldDesc kImpUseVolDescFields[] = {
    SUB(imp_use_vol_desc, tag, kDescTag),
    FIELD(imp_use_vol_desc, seq_num, kU32),
    SUB(imp_use_vol_desc, imp_id, kRegid),
    SUB(imp_use_vol_desc, lvi_charset, kCharspec),
    TEXT(imp_use_vol_desc, logvol_id),
    BYTES(imp_use_vol_desc, lv_info1),
    BYTES(imp_use_vol_desc, lv_info2),
    BYTES(imp_use_vol_desc, lv_info3),
    SUB(imp_use_vol_desc, lv_imp_id, kRegid),
    BYTES(imp_use_vol_desc, lv_imp_use),
};

// Five 8-byte short_ads, 40 bytes of rows. This header is reached through kPartDesc as a
// sub-record.
constexpr FieldDesc kPartHeaderDescFields[] = {
    SUB(part_header_desc, unalloc_space_table, kShortAd),
    SUB(part_header_desc, unalloc_space_bitmap, kShortAd),
    SUB(part_header_desc, partition_integrity_table, kShortAd),
    SUB(part_header_desc, freed_space_table, kShortAd),
    SUB(part_header_desc, freed_space_bitmap, kShortAd),
};

}  // namespace

RECORD(kAnchorVdp, anchor_vdp, kAnchorVdpFields);
RECORD(kVolDescPtr, vol_desc_ptr, kVolDescPtrFields);
RECORD(kPriVolDesc, pri_vol_desc, kPriVolDescFields);
RECORD(kImpUseVolDesc, imp_use_vol_desc, kImpUseVolDescFields);
RECORD(kPartHeaderDesc, part_header_desc, kPartHeaderDescFields);

namespace {

// contents_use.phd names a member inside a nested aggregate. offsetof resolves the full path, and
// the log name becomes the literal "contents_use.phd".
constexpr FieldDesc kPartDescFields[] = {
    SUB(part_desc, tag, kDescTag),
    FIELD(part_desc, seq_num, kU32),
    FIELD(part_desc, flags, kU16),
    FIELD(part_desc, part_num, kU16),
    SUB(part_desc, contents, kRegid),
    SUB(part_desc, contents_use.phd, kPartHeaderDesc),
    FIELD(part_desc, access_type, kU32),
    FIELD(part_desc, start_loc, kU32),
    FIELD(part_desc, part_len, kU32),
    SUB(part_desc, imp_id, kRegid),
};

// mt_l is the byte length of the partition map table behind the fixed part and n_pm the number of
// maps in it. Both must be in host order when the tail is walked, so conversion to disc has to
// read them before swapping.
constexpr FieldDesc kLogvolDescFields[] = {
    SUB(logvol_desc, tag, kDescTag),
    FIELD(logvol_desc, seq_num, kU32),
    SUB(logvol_desc, desc_charset, kCharspec),
    TEXT(logvol_desc, logvol_id),
    FIELD(logvol_desc, lb_size, kU32),
    SUB(logvol_desc, domain_id, kRegid),
    SUB(logvol_desc, _lvd_use.fsd_loc, kLongAd),
    FIELD(logvol_desc, mt_l, kU32),
    FIELD(logvol_desc, n_pm, kU32),
    SUB(logvol_desc, imp_id, kRegid),
    SUB(logvol_desc, integrity_seq_id, kExtentAd),
};

// type and len are single bytes at the start of both map layouts, so they can be read before
// conversion to choose the table and to step to the next map.
constexpr FieldDesc kPartMapType1Fields[] = {
    FIELD(part_map_type1, type, kU8), FIELD(part_map_type1, len, kU8), FIELD(part_map_type1, vol_seq_num, kU16),
    FIELD(part_map_type1, part_num, kU16)};

constexpr FieldDesc kPartMapMetadataFields[] = {
    FIELD(part_map_metadata, type, kU8),
    FIELD(part_map_metadata, len, kU8),
    SUB(part_map_metadata, id, kRegid),
    FIELD(part_map_metadata, vol_seq_num, kU16),
    FIELD(part_map_metadata, part_num, kU16),
    FIELD(part_map_metadata, file_loc, kU32),
    FIELD(part_map_metadata, mirror_file_loc, kU32),
    FIELD(part_map_metadata, bitmap_file_loc, kU32),
    FIELD(part_map_metadata, alloc_unit_size, kU32),
    FIELD(part_map_metadata, align_unit_size, kU16),
    FIELD(part_map_metadata, flags, kU8),
};

// The fixed part is 16 + 4 + 4 = 24 bytes, the 24 subtracted in kMaxUsdExtents. The extents follow
// it, which allows (2048 - 24) / 8 = 253 of them.
constexpr FieldDesc kUnallocSpaceDescFields[] = {
    SUB(unalloc_space_desc, tag, kDescTag), FIELD(unalloc_space_desc, seq_num, kU32),
    FIELD(unalloc_space_desc, num_alloc_descs, kU32)};

// num_partitions sizes the two 32-bit tables that follow the 80-byte fixed part, 8 bytes per
// partition. With one partition the implementation use therefore starts at byte 88.
constexpr FieldDesc kLogvolIntegrityDescFields[] = {
    SUB(logvol_integrity_desc, tag, kDescTag),
    SUB(logvol_integrity_desc, recording_date_time, kTimestamp),
    FIELD(logvol_integrity_desc, integrity_type, kU32),
    SUB(logvol_integrity_desc, next_integrity_ext, kExtentAd),
    FIELD(logvol_integrity_desc, _lvid_use.unique_id, kU64),
    FIELD(logvol_integrity_desc, num_partitions, kU32),
    FIELD(logvol_integrity_desc, length_imp_use, kU32),
};

// The rows add up to 32 + 4 + 4 + 2 + 2 + 2 = 46 bytes, the 46 reserved in kMaxLvidPartitions.
constexpr FieldDesc kImpUseLogvolIntegrityDescFields[] = {
    SUB(imp_use_logvol_integrity_desc, imp_use_id, kRegid),
    FIELD(imp_use_logvol_integrity_desc, num_files, kU32),
    FIELD(imp_use_logvol_integrity_desc, num_dirs, kU32),
    FIELD(imp_use_logvol_integrity_desc, min_udf_read_rev, kU16),
    FIELD(imp_use_logvol_integrity_desc, min_udf_write_rev, kU16),
    FIELD(imp_use_logvol_integrity_desc, max_udf_write_rev, kU16),
};

constexpr FieldDesc kFilesetDescFields[] = {
    SUB(fileset_desc, tag, kDescTag),
    SUB(fileset_desc, time, kTimestamp),
    FIELD(fileset_desc, ichg_lvl, kU16),
    FIELD(fileset_desc, max_ichg_lvl, kU16),
    FIELD(fileset_desc, charset_list, kU32),
    FIELD(fileset_desc, max_charset_list, kU32),
    FIELD(fileset_desc, fileset_num, kU32),
    FIELD(fileset_desc, fileset_desc_num, kU32),
    SUB(fileset_desc, logvol_id_charset, kCharspec),
    TEXT(fileset_desc, logvol_id),
    SUB(fileset_desc, fileset_charset, kCharspec),
    TEXT(fileset_desc, fileset_id),
    TEXT(fileset_desc, copyright_file_id),
    TEXT(fileset_desc, abstract_file_id),
    SUB(fileset_desc, rootdir_icb, kLongAd),
    SUB(fileset_desc, domain_id, kRegid),
    SUB(fileset_desc, next_ex, kLongAd),
    SUB(fileset_desc, streamdir_icb, kLongAd),
};

// The rows end at byte 38, which is not a multiple of four, so sizeof gives the true fixed size
// only for a packed struct. l_iu and l_fi give the lengths of the tail.
constexpr FieldDesc kFileidDescFields[] = {
    SUB(fileid_desc, tag, kDescTag), FIELD(fileid_desc, file_num, kU16), FIELD(fileid_desc, file_char, kU8),
    FIELD(fileid_desc, l_fi, kU8),   SUB(fileid_desc, icb, kLongAd),     FIELD(fileid_desc, l_iu, kU16),
};

// The rows cover 176 bytes. l_ea and l_ad give the byte lengths of the extended attributes and
// allocation descriptors behind them, so the descriptors start at 176 + l_ea.
constexpr FieldDesc kFileEntryFields[] = {
    SUB(file_entry, tag, kDescTag),
    SUB(file_entry, icbtag, kIcbTag),
    FIELD(file_entry, uid, kU32),
    FIELD(file_entry, gid, kU32),
    FIELD(file_entry, perm, kU32),
    FIELD(file_entry, link_cnt, kU16),
    FIELD(file_entry, rec_format, kU8),
    FIELD(file_entry, rec_disp_attr, kU8),
    FIELD(file_entry, rec_len, kU32),
    FIELD(file_entry, inf_len, kU64),
    FIELD(file_entry, logblks_rec, kU64),
    SUB(file_entry, atime, kTimestamp),
    SUB(file_entry, mtime, kTimestamp),
    SUB(file_entry, attrtime, kTimestamp),
    FIELD(file_entry, ckpoint, kU32),
    SUB(file_entry, ex_attr_icb, kLongAd),
    SUB(file_entry, imp_id, kRegid),
    FIELD(file_entry, unique_id, kU64),
    FIELD(file_entry, l_ea, kU32),
    FIELD(file_entry, l_ad, kU32),
};

// Not interchangeable with kFileEntryFields: object_size, ctime, reserved and stream_directory_icb
// add 8 + 12 + 4 + 16 = 40 bytes, so the tail starts at 216 and the times sit at other offsets.
constexpr FieldDesc kExtendedFileEntryFields[] = {
    SUB(extended_file_entry, tag, kDescTag),
    SUB(extended_file_entry, icbtag, kIcbTag),
    FIELD(extended_file_entry, uid, kU32),
    FIELD(extended_file_entry, gid, kU32),
    FIELD(extended_file_entry, perm, kU32),
    FIELD(extended_file_entry, link_cnt, kU16),
    FIELD(extended_file_entry, rec_format, kU8),
    FIELD(extended_file_entry, rec_disp_attr, kU8),
    FIELD(extended_file_entry, rec_len, kU32),
    FIELD(extended_file_entry, inf_len, kU64),
    FIELD(extended_file_entry, object_size, kU64),
    FIELD(extended_file_entry, logblks_rec, kU64),
    SUB(extended_file_entry, atime, kTimestamp),
    SUB(extended_file_entry, mtime, kTimestamp),
    SUB(extended_file_entry, ctime, kTimestamp),
    SUB(extended_file_entry, attrtime, kTimestamp),
    FIELD(extended_file_entry, ckpoint, kU32),
    BYTES(extended_file_entry, reserved),
    SUB(extended_file_entry, ex_attr_icb, kLongAd),
    SUB(extended_file_entry, stream_directory_icb, kLongAd),
    SUB(extended_file_entry, imp_id, kRegid),
    FIELD(extended_file_entry, unique_id, kU64),
    FIELD(extended_file_entry, l_ea, kU32),
    FIELD(extended_file_entry, l_ad, kU32),
};

// l_ad counts the bytes of allocation descriptors that follow this 24-byte header.
constexpr FieldDesc kAllocExtDescFields[] = {
    SUB(alloc_ext_desc, tag, kDescTag), FIELD(alloc_ext_desc, prev_alloc_ext_loc, kU32),
    FIELD(alloc_ext_desc, l_ad, kU32)};

constexpr FieldDesc kUnallocSpaceEntryFields[] = {
    SUB(unalloc_space_entry, tag, kDescTag), SUB(unalloc_space_entry, icbtag, kIcbTag),
    FIELD(unalloc_space_entry, l_ad, kU32)};

// The bitmap itself follows as single bytes, which have no byte order, so only the two counts need
// rows.
constexpr FieldDesc kSpaceBitmapDescFields[] = {
    SUB(space_bitmap_desc, tag, kDescTag), FIELD(space_bitmap_desc, num_of_bits, kU32),
    FIELD(space_bitmap_desc, num_of_bytes, kU32)};

}  // namespace

RECORD(kPartDesc, part_desc, kPartDescFields);
RECORD(kLogvolDesc, logvol_desc, kLogvolDescFields);
RECORD(kPartMapType1, part_map_type1, kPartMapType1Fields);
RECORD(kPartMapMetadata, part_map_metadata, kPartMapMetadataFields);
RECORD(kUnallocSpaceDesc, unalloc_space_desc, kUnallocSpaceDescFields);
RECORD(kLogvolIntegrityDesc, logvol_integrity_desc, kLogvolIntegrityDescFields);
RECORD(kImpUseLogvolIntegrityDesc, imp_use_logvol_integrity_desc, kImpUseLogvolIntegrityDescFields);
RECORD(kFilesetDesc, fileset_desc, kFilesetDescFields);
RECORD(kFileidDesc, fileid_desc, kFileidDescFields);
RECORD(kFileEntry, file_entry, kFileEntryFields);
RECORD(kExtendedFileEntry, extended_file_entry, kExtendedFileEntryFields);
RECORD(kAllocExtDesc, alloc_ext_desc, kAllocExtDescFields);
RECORD(kUnallocSpaceEntry, unalloc_space_entry, kUnallocSpaceEntryFields);
RECORD(kSpaceBitmapDesc, space_bitmap_desc, kSpaceBitmapDescFields);

}  // namespace kvxudfsr
