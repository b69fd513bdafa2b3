// The built library binds as the mount process expects: it needs only the C
// library, and every operation is exported under its plain C name.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "symbol_probe.h"

namespace {

// Reads the whole file into memory and walks its ELF section headers instead of loading it, so the
// result is the library's own DT_NEEDED list, without what those libraries need in turn. A file
// that cannot be opened, is shorter than an ELF header or is not 64-bit ELF gives an empty vector,
// which the caller has to treat as a failure.
std::vector<std::string> needed_libraries(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  if (img.size() < sizeof(Elf64_Ehdr)) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, img.data(), sizeof(eh));
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return out;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    // Headers lie e_shentsize bytes apart starting at e_shoff. Each is copied out because a char
    // buffer promises no alignment for an Elf64_Shdr.
    std::memcpy(&sh, img.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(sh));
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr dyn = section(i);
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    // For a dynamic section, sh_link is the index of the string table that holds its names.
    Elf64_Shdr str = section(dyn.sh_link);
    // The bound admits whole entries: a tail shorter than one Elf64_Dyn is not read.
    for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dyn.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, img.data() + dyn.sh_offset + off, sizeof(d));
      // d_val is an offset within the string table, not within the file. With the table at 0x400
      // and d_val 0x10, the name starts at 0x410 and runs to its terminating NUL.
      if (d.d_tag == DT_NEEDED) out.emplace_back(img.data() + str.sh_offset + d.d_un.d_val);
    }
  }
  return out;
}

TEST(Binding, NeedsOnlyTheCLibrary) {
  auto needed = needed_libraries(JEXUDFFS_LIBRARY_PATH);
  // An empty list would let the loop below pass without checking a single name, so a file that
  // could not be parsed has to fail here.
  ASSERT_FALSE(needed.empty()) << "no dynamic section read from " << JEXUDFFS_LIBRARY_PATH;
  for (const auto& lib : needed) {
    // The C library and its dynamic loader; a sanitizer build also keeps
    // the shared C++ runtime and the sanitizer's own libraries.
#ifdef JEXUDFFS_SANITIZED
    if (lib.rfind("libasan", 0) == 0 || lib.rfind("libubsan", 0) == 0 || lib.rfind("libtsan", 0) == 0 ||
        lib.rfind("libstdc++", 0) == 0 || lib.rfind("libgcc_s", 0) == 0 || lib.rfind("libm.so", 0) == 0)
      continue;
#endif
    // libc is matched in full, but the loader by prefix because the rest of its name depends on
    // the architecture, as in ld-linux-x86-64.so.2.
    EXPECT_TRUE(lib == "libc.so.6" || lib.rfind("ld-linux", 0) == 0) << lib;
  }
}

TEST(Binding, OperationsAreExportedByName) {
  // The probe program provides the logging calls and the kernel interface,
  // as the mount process does.
  std::vector<std::string> want;
  // These names are looked up as written. The two groups further down are composed from a prefix
  // and a record name.
  const char* names[] = {
      "kvxudfsr_init_desc_tag", "kvxudfsr_fill_udf_tag_checksum_and_crc", "kvxudfsr_calc_udf_tag_checksum",
      "kvxudfsr_check_udf_tag", "kvxudfsr_check_udf_tag_checksum", "kvxudfsr_check_udf_tag_crc",
      "kvxudfsr_check_udf_tag_and_checksum", "kvxudfsr_calc_udf_crc", "kvxudfsr_calc_str_crc",
      "kvxudfsr_calc_crc32", "kvxudfsr_calc_checksum", "udf_cksum", "udf_unicode_cksum", "kvxudfsr_init_regid",
      "get_application_version", "kvxudfsr_timestamp2timespec", "kvxudfsr_timespec2timestampLog",
      "kvxudfsr_timespec2timestamp", "kvxudfsr_update_vol_last_modification_time",
      "kvxudfsr_update_vol_last_partial_flush_time", "kvxudfsr_reflect_modtime_to_createtime",
      "kvxudfsr_update_oldest_creation_time", "kvxudfsr_timevalue_ascii2int", "kvxudfsr_unicode_utf82udf",
      "kvxudfsr_unicode_udf2utf8", "kvxudfsr_unicode_utf162udf", "udf_CompressUnicode", "udf_UncompressUnicode",
      "udf_UncompressUnicodeByte", "kvxudfsr_strlen_uint16", "kvxudfsr_logger_init", "kvxudfsr_logger_term",
      "kvxudfsr_insert_list_by_unique_id", "kvxudfsr_reinsert_list_by_unique_id",
      "kvxudfsr_remove_list_by_unique_id", "kvxudfsr_heap_sort", "kvxudfsr_lbn2lsn", "get_current_thread",
      "kvxudfsr_extent_list_init", "kvxudfsr_extent_list_get_count", "kvxudfsr_extent_list_get_selected_length",
      "kvxudfsr_extent_list_fill_unused", "kvxudfsr_extent_list_add", "kvxudfsr_extent_list_add_index",
      "kvxudfsr_extent_list_merge_entries_if_possible", "kvxudfsr_extent_list_rebuild_index",
      "kvxudfsr_extent_list_remove", "kvxudfsr_extent_list_remove_all", "kvxudfsr_extent_list_destory",
      "kvxudfsr_find_extent_using_index", "kvxudfsr_offset_in_extent", "kvxudfsr_offset2extent",
      "kvxudfsr_offset2lbn", "kvxudfsr_offset2lsn", "kvxudfsr_extent_list_set_flags",
      "kvxudfsr_extent_entry_debug", "kvxudfsr_extent_list_debug", "extent_is_a_member_of",
  };
  want.assign(std::begin(names), std::end(names));

  // Each record stands for two exports, one per direction, so these 19 records add 38 names to the
  // list.
  const char* swapped[] = {"anchor_vdp", "vol_desc_ptr", "pri_vol_desc", "imp_use_vol_desc", "part_desc",
                           "part_header_desc", "logvol_desc", "part_map_type1", "part_map_metadata",
                           "unalloc_space_desc", "logvol_integrity_desc", "imp_use_logvol_integrity_desc",
                           "fileset_desc", "fileid_desc", "file_entry", "extended_file_entry", "alloc_ext_desc",
                           "unalloc_space_entry", "space_bitmap_desc"};
  for (const char* r : swapped) {
    for (const char* dir : {"kvxudfsr_swap_le2host_", "kvxudfsr_swap_host2le_"}) {
      want.push_back(std::string(dir) + r);
    }
  }
  // This list differs from the one above: it also has the small parts embedded in descriptors,
  // such as desc_tag and long_ad, and lacks some of the swapped records, such as alloc_ext_desc.
  const char* dumped[] = {"desc_tag", "lb_addr", "extent_ad", "short_ad", "long_ad", "charspec", "timestamp",
                          "regid", "icb_tag", "anchor_vdp", "vol_desc_ptr", "pri_vol_desc", "logvol_desc",
                          "space_bitmap_desc", "imp_use_logvol_integrity_desc", "logvol_integrity_desc",
                          "part_map_metadata", "fileset_desc", "part_header_desc", "part_desc", "fileid_desc",
                          "file_entry", "extended_file_entry"};
  for (const char* r : dumped) {
    want.push_back(std::string("__kvxudfsr_dump_") + r);
  }
  // The platform seam's CRC is linked in, not exported.
  const std::string hidden = "_ZN3jex8platform9crc16_ituEPKvm";
  // The hidden symbol goes into a copy, so that want still holds just the names that must be
  // found. It is spelled in its mangled C++ form because a symbol lookup knows nothing of
  // namespaces.
  auto names_asked = want;
  names_asked.push_back(hidden);
  const auto r = udffs_test::probe_exports(names_asked);
  // If the load fails, the lookups say nothing about the exports, so the test stops before
  // reporting each name as missing.
  ASSERT_EQ(r.status, 0) << "the library did not load";
  // The count comes before at(), which throws for a key that is not in the map; a name without an
  // answer then fails with its own message.
  for (const auto& n : want) EXPECT_TRUE(r.found.count(n) && r.found.at(n)) << n;
  // The probe must have answered for the hidden name too. Otherwise a lookup that was not made
  // could be mistaken for a symbol that is not exported.
  ASSERT_TRUE(r.found.count(hidden));
  EXPECT_FALSE(r.found.at(hidden));
}

}  // namespace
