// Field-by-field dumps of on-disc records to the log (level DEBG), driven by
// the field tables.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "kvxudfsr/byteorder.h"
#include "log.h"

namespace kvxudfsr {
namespace {

// Prints records to the log at debug level, one line per field, by walking the field tables
// instead of having code for each record type. dump_record converts a copy to host order if asked,
// then dump_sub prints a header and dump_fields the fields, going back to dump_sub for nested
// records. The logical volume integrity descriptor takes its own path through dump_lvid because a
// tail of variable length follows its fixed part. The macros at the end generate one typed C
// function per record on top of dump_record.
#define DUMP_LINE(rec, ...) \
  WriteLogA(kDebg, kModFs, kMessage, (rec).function, __LINE__, get_current_thread(), __VA_ARGS__)

// Draws the indentation, one bar per level; zero or a negative n draws nothing.
void bars(const RecordDesc& rec, int n) {
  for (int i = 0; i < n; ++i) DUMP_LINE(rec, "|");
}

// Copies the bytes out because a field in a packed record may not be aligned for T.
template <typename T>
T read_at(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

void dump_fields(const RecordDesc& rec, int level, int depth, const uint8_t* b);

void dump_header(const RecordDesc& rec, int depth, const char* label) {
  bars(rec, depth > 0 ? depth : 0);
  DUMP_LINE(rec, "+-------[%s:%s]-------\n", label ? label : "", rec.name);
}

void dump_sub(const RecordDesc& rec, int level, int depth, const uint8_t* b, const char* label) {
  dump_header(rec, depth, label);
  dump_fields(rec, level, depth, b);
}

// Fields stand one bar deeper than their record's header. At depth 0 the header has no bar and its
// fields one; a nested record then has one bar before its header and two before its fields. A
// negative depth leaves out the bars.
void dump_fields(const RecordDesc& rec, int level, int depth, const uint8_t* b) {
  const int field_bars = depth < 0 ? 0 : depth + 1;
  for (size_t i = 0; i < rec.count; ++i) {
    const FieldDesc& f = rec.fields[i];
    // Raw byte fields are skipped before the bars are drawn, so that no empty line prefix is left
    // in the log.
    if (f.kind == FieldKind::kBytes) continue;
    if (f.kind == FieldKind::kSub) {
      char label[96];
      std::snprintf(label, sizeof(label), "&( p->%s )", f.name);
      // Offsets in the nested table count from the start of the nested record, hence the moved
      // base pointer.
      dump_sub(*f.sub, level, depth + 1, b + f.offset, label);
      continue;
    }
    bars(rec, field_bars);
    switch (f.kind) {
      case FieldKind::kU8:
        DUMP_LINE(rec, "p->%s=%u\n", f.name, static_cast<unsigned>(b[f.offset]));
        break;
      case FieldKind::kU16:
        DUMP_LINE(rec, "p->%s=%u\n", f.name, static_cast<unsigned>(read_at<uint16_t>(b + f.offset)));
        break;
      case FieldKind::kU32:
        DUMP_LINE(rec, "p->%s=%u\n", f.name, read_at<uint32_t>(b + f.offset));
        break;
      case FieldKind::kU64:
        DUMP_LINE(rec, "p->%s=%llu\n", f.name,
                  static_cast<unsigned long long>(read_at<uint64_t>(b + f.offset)));
        break;
      case FieldKind::kText:
        // The text on the disc need not end in a zero byte, so the field's width limits how much
        // is read.
        DUMP_LINE(rec, "p->%s=%-.*s\n", f.name, static_cast<int>(f.width),
                  reinterpret_cast<const char*>(b + f.offset));
        break;
      default:
        break;
    }
  }
}

// The integrity descriptor: fixed part, the two tables and the
// implementation use that follows them.
void dump_lvid(int level, int depth, const void* p, const char* label, int convert) {
  const RecordDesc& rec = kLogvolIntegrityDesc;
  alignas(8) uint8_t copy[2048];
  const auto* b = static_cast<const uint8_t*>(p);
  uint32_t n;
  if (convert) {
    // The length of the tail depends on num_partitions, which can be read only after conversion.
    // The fixed part is therefore copied and swapped once just to obtain the count.
    std::memcpy(copy, b, UDF_LVID_FIXED_LEN);
    swap_fields(rec, copy, !kHostIsLittleEndian);
    n = read_at<uint32_t>(copy + offsetof(struct logvol_integrity_desc, num_partitions));
    // The count comes from the record and is limited before it sizes the copy into the fixed
    // buffer.
    if (n > kMaxLvidPartitions) n = kMaxLvidPartitions;
    // Copies the fixed part again in disc order along with the tail; swap_record converts the
    // whole record, and the fields swapped above would otherwise be turned back.
    std::memcpy(copy, b, UDF_LVID_LENGTH(n, UDF_LVID_IMP_USE_LEN));
    swap_record(rec, copy, true, !kHostIsLittleEndian);
    b = copy;
  } else {
    n = read_at<uint32_t>(b + offsetof(struct logvol_integrity_desc, num_partitions));
    if (n > kMaxLvidPartitions) n = kMaxLvidPartitions;
  }
  dump_header(rec, depth, label);
  dump_fields(rec, level, depth, b);
  // Two tables of n 32-bit values follow each other, so 3 partitions give 6 lines.
  for (uint32_t i = 0; i < 2 * n; ++i) {
    bars(rec, depth < 0 ? 0 : depth + 1);
    DUMP_LINE(rec, "*p2=%u\n", read_at<uint32_t>(b + UDF_LVID_FIXED_LEN + 4 * i));
  }
  // The implementation use begins after both tables, so its place depends on the limited n.
  dump_sub(kImpUseLogvolIntegrityDesc, level, depth + 1, b + UDF_LVID_IMP_USE_OFFSET(n),
           "( struct imp_use_logvol_integrity_desc* )p2");
}

}  // namespace

// Does nothing for a null record or when debug logging is off, which spares the copying and
// formatting. With `convert` the record is taken to be in disc order and the caller's bytes stay
// as they are; without it the fields are read as host values.
void dump_record(const RecordDesc& rec, int level, int depth, const void* p, const char* label, int convert) {
  if (!p || !CheckLogLevel_syslog_jexlog(kDebg)) return;
  // Tables are told apart by address, so callers must pass the shared table object and not a copy
  // of it.
  if (&rec == &kLogvolIntegrityDesc) {
    dump_lvid(level, depth, p, label, convert);
    return;
  }
  // Holds the fixed part of a converted record; a table whose size exceeds 512 bytes needs a
  // larger buffer here.
  alignas(8) uint8_t copy[512];
  const auto* b = static_cast<const uint8_t*>(p);
  if (convert) {
    std::memcpy(copy, b, rec.size);
    swap_fields(rec, copy, !kHostIsLittleEndian);
    b = copy;
  }
  dump_sub(rec, level, depth, b, label);
  if (&rec == &kExtendedFileEntry) DUMP_LINE(rec, "\n");
}

}  // namespace kvxudfsr

using namespace kvxudfsr;

// Pairs each struct with its field table. The table must describe exactly that struct, since the
// generated function passes the pointer on without its type.
#define KVXUDFSR_DUMP_TABLES(X)                                  \
  X(desc_tag, kDescTag)                                          \
  X(lb_addr, kLbAddr)                                            \
  X(extent_ad, kExtentAd)                                        \
  X(short_ad, kShortAd)                                          \
  X(long_ad, kLongAd)                                            \
  X(charspec, kCharspec)                                         \
  X(timestamp, kTimestamp)                                       \
  X(regid, kRegid)                                               \
  X(icb_tag, kIcbTag)                                            \
  X(anchor_vdp, kAnchorVdp)                                      \
  X(vol_desc_ptr, kVolDescPtr)                                   \
  X(pri_vol_desc, kPriVolDesc)                                   \
  X(logvol_desc, kLogvolDesc)                                    \
  X(space_bitmap_desc, kSpaceBitmapDesc)                         \
  X(imp_use_logvol_integrity_desc, kImpUseLogvolIntegrityDesc)   \
  X(logvol_integrity_desc, kLogvolIntegrityDesc)                 \
  X(part_map_metadata, kPartMapMetadata)                         \
  X(fileset_desc, kFilesetDesc)                                  \
  X(part_header_desc, kPartHeaderDesc)                           \
  X(part_desc, kPartDesc)                                        \
  X(fileid_desc, kFileidDesc)                                    \
  X(file_entry, kFileEntry)                                      \
  X(extended_file_entry, kExtendedFileEntry)

#define KVXUDFSR_DEFINE_DUMP(rec, table)                                                                   \
  extern "C" void __kvxudfsr_dump_##rec(int level, int depth, const struct rec* p, const char* label,     \
                                        int convert) {                                                   \
    dump_record(table, level, depth, p, label, convert);                                                 \
  }
KVXUDFSR_DUMP_TABLES(KVXUDFSR_DEFINE_DUMP)

extern "C" void kvxudfsr_logger_init(void) {}
extern "C" void kvxudfsr_logger_term(void) {}
