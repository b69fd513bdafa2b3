// Conversion of on-disc records between little-endian disc order and host
// order, and their field-by-field dumps to the log.
//
// Conversion (in place, pointer to the record):
//   kvxudfsr_swap_le2host_<record>, kvxudfsr_swap_host2le_<record>
// for every record of KVXUDFSR_SWAP_RECORDS. Only multi-byte integers change;
// sub-records convert with their record. Entry converters cover the fixed
// part; the unallocated space descriptor converts its extents and the
// integrity descriptor its tables and implementation use, counted in host
// order either way. On a little-endian host they leave the record unchanged.
//
// Dumps (level, depth, record, label, convert flag; every line at DEBG):
//   __kvxudfsr_dump_<record> for every record of KVXUDFSR_DUMP_RECORDS.
// A non-zero convert flag means the record is still in disc order; a copy is
// converted and printed.
#pragma once

#include "udf_ondisc.h"

#define KVXUDFSR_SWAP_RECORDS(X) \
  X(anchor_vdp)                  \
  X(vol_desc_ptr)                \
  X(pri_vol_desc)                \
  X(imp_use_vol_desc)            \
  X(part_desc)                   \
  X(part_header_desc)            \
  X(logvol_desc)                 \
  X(part_map_type1)              \
  X(part_map_metadata)           \
  X(unalloc_space_desc)          \
  X(logvol_integrity_desc)       \
  X(imp_use_logvol_integrity_desc) \
  X(fileset_desc)                \
  X(fileid_desc)                 \
  X(file_entry)                  \
  X(extended_file_entry)         \
  X(alloc_ext_desc)              \
  X(unalloc_space_entry)         \
  X(space_bitmap_desc)

#define KVXUDFSR_DUMP_RECORDS(X)     \
  X(desc_tag)                        \
  X(lb_addr)                         \
  X(extent_ad)                       \
  X(short_ad)                        \
  X(long_ad)                         \
  X(charspec)                        \
  X(timestamp)                       \
  X(regid)                           \
  X(icb_tag)                         \
  X(anchor_vdp)                      \
  X(vol_desc_ptr)                    \
  X(pri_vol_desc)                    \
  X(logvol_desc)                     \
  X(space_bitmap_desc)               \
  X(imp_use_logvol_integrity_desc)   \
  X(logvol_integrity_desc)           \
  X(part_map_metadata)               \
  X(fileset_desc)                    \
  X(part_header_desc)                \
  X(part_desc)                       \
  X(fileid_desc)                     \
  X(file_entry)                      \
  X(extended_file_entry)

#ifdef __cplusplus
extern "C" {
#endif

#define KVXUDFSR_DECLARE_SWAP(rec)                          \
  void kvxudfsr_swap_le2host_##rec(struct rec* p);          \
  void kvxudfsr_swap_host2le_##rec(struct rec* p);
KVXUDFSR_SWAP_RECORDS(KVXUDFSR_DECLARE_SWAP)
#undef KVXUDFSR_DECLARE_SWAP

#define KVXUDFSR_DECLARE_DUMP(rec) \
  void __kvxudfsr_dump_##rec(int level, int depth, const struct rec* p, const char* label, int convert);
KVXUDFSR_DUMP_RECORDS(KVXUDFSR_DECLARE_DUMP)
#undef KVXUDFSR_DECLARE_DUMP

// Logger set-up and tear-down of the core; both do nothing.
void kvxudfsr_logger_init(void);
void kvxudfsr_logger_term(void);

#ifdef __cplusplus
}
#endif
