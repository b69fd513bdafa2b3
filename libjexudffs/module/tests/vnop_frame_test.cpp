// The vnode-operation frame: error records naming the refused file, name
// copies, standard refusals and the entry trace.
#include <gtest/gtest.h>

#include <jexkern/kern_vfs.h>

#include <cerrno>
#include <string>

#include "core_env.h"
#include "kvxudfsr/vnop_frame.h"
#include "volume_fixture.h"

using core_test::log_text;
using core_test::oplog_records;

namespace {

class VnopFrame : public core_test::VolumeFixture {
 protected:
  // The message part of the last operation-log record, which must be a
  // failure record.
  std::string last_message() {
    // Reads the newest record, so call it right after the operation under test. An empty log gives
    // an empty string, which then fails the caller's comparison.
    const auto records = oplog_records();
    if (records.empty()) return "";
    const std::string& r = records.back();
    EXPECT_NE(r.find("{ZEVUVOR_LOG}[3]"), std::string::npos) << r;
    // The message follows the serial number that the fixture stores in the mount. The 13 skipped
    // characters are the 12 of the serial and its colon.
    std::string message = r.substr(r.find("SN0123456789:", 20) + 13);
    // The logger writes the record's line feed as a blank.
    EXPECT_EQ(message.back(), ' ');
    message.pop_back();
    return message;
  }
};

struct ErrlogCase {
  const char* message;
  int error;
  // Expected ending of the record. A nonzero error is printed as eight hex digits, so
  // ENAMETOOLONG, 36 on Linux, gives 0x00000024, while error 0 is printed as a plain 0.
  const char* error_part;
};

class ErrorRecords : public VnopFrame, public ::testing::WithParamInterface<ErrlogCase> {};

TEST_P(ErrorRecords, FileInTheRootAndInASubfolder) {
  const ErrlogCase& c = GetParam();
  kvxudfsr_vnop_print_errlog(root, c.error, "new.txt", c.message, nullptr);
  EXPECT_EQ(last_message(), std::string(c.message) + " /new.txt " + c.error_part);
  // The path is built from the parent links: 2024 leads to docs and docs to the root, whose name
  // is empty, giving /docs/2024/new.txt.
  auto* dir = node(root, "docs", true);
  auto* sub = node(dir, "2024", true);
  kvxudfsr_vnop_print_errlog(sub, c.error, "new.txt", c.message, nullptr);
  EXPECT_EQ(last_message(), std::string(c.message) + " /docs/2024/new.txt " + c.error_part);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorRecords,
    ::testing::Values(
        ErrlogCase{"Creating the file failed because the length of file names are over the limitation. File:",
                   ENAMETOOLONG, "Error: 0x00000024"},
        ErrlogCase{"Creating the file failed because the depth of folder hierarchy exceeds the limit. File:",
                   ENAMETOOLONG, "Error: 0x00000024"},
        ErrlogCase{"Deleting the folder failed because the folder contains file/folder(s). File:", ENOTEMPTY,
                   "Error: 0x00000027"},
        ErrlogCase{"Opening the file failed because the file is already opened exclusively. File:", 0, "Error: 0"}));

TEST_F(VnopFrame, RenameRecordShowsTheRootFolderPath) {
  auto* dir = node(root, "d", true);
  // The old and new names get different parents, so swapped folders would show up in the text.
  // EINVAL is 22, printed as 0x00000016.
  kvxudfsr_vnop_print_rename_errlog(root, dir, EINVAL, "a", "b",
                                    "Changing the filename failed because the name violate the naming rules.",
                                    nullptr);
  EXPECT_EQ(last_message(), "Changing the filename failed because the name violate the naming rules. Old file: /a -> New "
            "file: /d/b Error: 0x00000016");
}

TEST_F(VnopFrame, MissingFoldersWriteNoRecord) {
  // Compared as a count before and after, so records left by earlier calls do not matter.
  const size_t before = oplog_records().size();
  kvxudfsr_vnop_print_errlog(nullptr, 16, "x", "m", nullptr);
  kvxudfsr_vnop_print_rename_errlog(root, nullptr, 16, "x", "y", "m", nullptr);
  kvxudfsr_vnop_print_rename_errlog(nullptr, root, 16, "x", "y", "m", nullptr);
  EXPECT_EQ(oplog_records().size(), before);
  // A volume whose root has no vnode has no mount point path either.
  mp->root_node->vp = nullptr;
  kvxudfsr_vnop_print_errlog(root, 16, "x", "m", nullptr);
  EXPECT_EQ(oplog_records().size(), before);
}

// The result points into s without copying, so s must outlive it. The length is passed separately
// so that a test can count a trailing NUL.
componentname name_of(const std::string& s, int len) {
  componentname cn{};
  cn.cn_nameptr = const_cast<char*>(s.data());
  cn.cn_namelen = len;
  return cn;
}

TEST(NameCopy, NamesUpToTheWorkBufferAreCopied) {
  // 975 characters is the longest name accepted; the next test shows 976 being refused.
  const std::string name(975, 'n');
  componentname cn = name_of(name, 975);
  char* copy = nullptr;
  size_t len = 0;
  ASSERT_EQ(kvxudfsr_convert_filename(&cn, &copy, &len), 0);
  EXPECT_EQ(len, 975u);
  EXPECT_EQ(std::string(copy), name);
  // The caller owns the copy and hands it back together with the length it was given.
  kvxudfsr_free_filename(copy, len);

  // A trailing NUL counted in the length is dropped.
  const std::string with_nul("abc\0", 4);
  cn = name_of(with_nul, 4);
  ASSERT_EQ(kvxudfsr_convert_filename(&cn, &copy, &len), 0);
  EXPECT_EQ(len, 3u);
  EXPECT_STREQ(copy, "abc");
  kvxudfsr_free_filename(copy, len);
}

TEST(NameCopy, TooLongNameIsNameTooLong) {
  const std::string name(976, 'n');
  componentname cn = name_of(name, 976);
  // A marker address that is only compared, never read: it shows that a refused name leaves the
  // output pointer untouched.
  char* copy = reinterpret_cast<char*>(1);
  size_t len = 5;
  EXPECT_EQ(kvxudfsr_convert_filename(&cn, &copy, &len), ENAMETOOLONG);
  EXPECT_EQ(copy, reinterpret_cast<char*>(1));  // nothing handed out
  // The length is still 976, yet the answer changes to EINVAL, so the missing name pointer is
  // noticed before the length is judged.
  cn.cn_nameptr = nullptr;
  EXPECT_EQ(kvxudfsr_convert_filename(&cn, &copy, &len), EINVAL);
  EXPECT_EQ(kvxudfsr_convert_filename(nullptr, &copy, &len), EINVAL);
}

TEST_F(VnopFrame, StandardRefusalsOfModifyingOperations) {
  EXPECT_EQ(kvxudfsr_vnop_check_modify("vnop_remove", mp, root, "x", nullptr), 0);
  mp->ext_flags = KVXUDFSR_EXT_NOEDIT;
  EXPECT_EQ(kvxudfsr_vnop_check_modify("vnop_remove", mp, root, "x", nullptr), EPERM);
  EXPECT_NE(log_text().find("[vnop_remove] not operation for noedit mode"), std::string::npos);
  mount host{};
  mp->host_mount = &host;
  // The no-edit flag is still set here, so EROFS instead of EPERM shows that the read-only mount
  // is tested first.
  vfs_setflags(&host, MNT_RDONLY);
  EXPECT_EQ(kvxudfsr_vnop_check_modify("vnop_mkdir", mp, root, "x", nullptr), EROFS);
  EXPECT_NE(log_text().find("[vnop_mkdir] read only mount mode"), std::string::npos);
}

TEST_F(VnopFrame, EntryTraceFollowsTheVnodeSwitch) {
  // The fixture's SetUp has already run an ordinary mount, which switches the entry lines off, so
  // the defaults must be loaded again before the first trace.
  kvxudfsr_trace_init();  // start defaults: entry lines of the vnode operations on
  root->attributes = 0x10;
  kvxudfsr_vnop_trace_enter("vnop_getattr", root->vp, nullptr);
  // The root vnode's node is not set: the trace reads it without a node.
  EXPECT_NE(log_text().find("********Enter [vnop_getattr vnode="), std::string::npos);
  kvxudfsr_trace_mount_init(0);
  // The log keeps its earlier text, so the search starts at the old end and sees only what the
  // second call might add.
  const size_t size = log_text().size();
  kvxudfsr_vnop_trace_enter("vnop_lookup", root->vp, nullptr);
  EXPECT_EQ(log_text().find("vnop_lookup", size), std::string::npos);
}

}  // namespace
