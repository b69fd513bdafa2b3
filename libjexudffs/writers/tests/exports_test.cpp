// The writers' operations are exported by name from the built library.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "symbol_probe.h"

namespace {

// Checks which writer functions the built library exposes, by asking a single probe about two
// lists of names and comparing its answers with what each list expects. Names in the first list
// must resolve and names in the second must not, so a helper that becomes exported fails here just
// as a lost operation does.
TEST(WriterExports, OperationsResolveByName) {
  const char* names[] = {
      "kvxudfsr_read_allocation_extent_descriptor", "kvxudfsr_flush_allocation_extent_descriptor",
      "kvxudfsr_aed_info_alloc", "kvxudfsr_aed_info_add", "kvxudfsr_aed_info_free",
      "kvxudfsr_create_path_component", "kvxudfsr_inquiry_path_component", "kvxudfsr_reverse_lookup_path_component",
      "kvxudfsr_make_stream_directory_fid", "kvxudfsr_read_extended_file_entry", "kvxudfsr_init_extended_file_entry",
      "kvxudfsr_flush_extended_file_entry", "kvxudfsr_flush_extended_file_entry_in_icb",
      "kvxudfsr_flush_metadata_EFE", "kvxudfsr_is_writing_descriptor_exist", "kvxudfsr_extended_file_entry_debug",
      "kvxudfsr_allocate_metadata_blocks", "kvxudfsr_relocate_metadata_file",
      "kvxudfsr_rebuild_metadata_extent_list_ex", "kvxudfsr_rebuild_metadata_extent_list_for_fsd",
      "kvxudfsr_zero_fill_free_metadata_blocks", "kvxudfsr_read_metadata_file", "kvxudfsr_read_file_set_desc",
      "kvxudfsr_flush_file_set_desc", "kvxudfsr_flush_vds", "kvxudfsr_flush_vds_re", "kvxudfsr_update_vds_link",
      "kvxudfsr_vds_link", "kvxudfsr_vds_unlink", "kvxudfsr_is_vds_link", "kvxudfsr_print_vds_link_status",
      "kvxudfsr_sbmp_read_sbd", "kvxudfsr_read_usb", "kvxudfsr_read_metadata_bmp", "kvxudfsr_update_usb",
      "kvxudfsr_update_metadata_bitmap", "kvxudfsr_update_metadata_bitmap_for_read_cache",
      "kvxudfsr_read_extended_file_entry_for_salvage", "kvxudfsr_read_allocation_extent_descriptor_for_salvage",
      "kvxudfsr_read_extent_list_for_salvage", "kvxudfsr_dirstack_init", "kvxudfsr_dirstack_exit",
      "kvxudfsr_dirstack_insbuf", "kvxudfsr_dirstack_getbuf",
  };
  // The remapping helpers stay private.
  const char* hidden[] = {"kvxudfsr_find_and_chk_matadata_extent_list", "kvxudfsr_add_metadata_extent_list"};
  // Only names put into this vector are probed, so an export that appears in neither list goes
  // unnoticed.
  std::vector<std::string> asked(std::begin(names), std::end(names));
  asked.insert(asked.end(), std::begin(hidden), std::end(hidden));
  const auto r = udffs_test::probe_exports(asked);
  // Stops the test here, since answers for single names mean nothing without a loaded library.
  ASSERT_EQ(r.status, 0) << "the library did not load";
  // The count check comes first because at() throws on a missing key; a name without an answer
  // fails like an unresolved one, and the loop goes on to report the rest.
  for (const char* n : names) EXPECT_TRUE(r.found.count(n) && r.found.at(n)) << n;
  for (const char* n : hidden) {
    // A hidden name needs an explicit negative answer, otherwise a probe that skipped it would
    // look like success.
    ASSERT_TRUE(r.found.count(n)) << n;
    EXPECT_FALSE(r.found.at(n)) << n;
  }
}

}  // namespace
