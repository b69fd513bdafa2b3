// Operation-log records, byte for byte as the tools read them back.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core_env.h"
#include "kvxudfsr/oplog.h"
#include "volume_fixture.h"

using core_test::log_text;
using core_test::oplog_records;

namespace {

// Checks the text of operation-log records. The line formatter and the error suffix are tried on
// local buffers; the other functions run on the fixture's mount, and their records are read back
// from the captured log. That log may already hold records when a test begins, so the fixture
// notes the count at set-up and looks only beyond it. The helper for a single record serves a
// test's first record; later ones are looked up at the end of the list. Kind 1 marks success, 2 a
// state change and 3 a failure.
class OplogTest : public core_test::VolumeFixture {
 protected:
  // The one record written since the test began: "[serial]{ZEVUVOR_LOG}[kind]
  // {date}[time]serial:" is checked for its form, the message returned.
  std::string only_record(int kind) {
    auto records = oplog_records();
    // The min keeps the erase within the list should it have become shorter than it was at set-up.
    records.erase(records.begin(), records.begin() + static_cast<long>(std::min(before_, records.size())));
    EXPECT_EQ(records.size(), 1u);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // the wrong count is caught again before records[0] is touched.
    if (records.size() != 1) return "";
    const std::regex head(R"(^\[SN0123456789\]\{ZEVUVOR_LOG\}\[(\d)\]\{\d{4}:\d\d:\d\d\}\[\d\d:\d\d:\d\d:\d{3}\.\d{3}\]SN0123456789:)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(records[0], m, head)) << records[0];
    // Without a match there are no groups to read; the whole record goes back so that the caller's
    // comparison shows it.
    if (m.empty()) return records[0];
    EXPECT_EQ(std::stoi(m[1]), kind) << records[0];
    // The logger writes the record's line feed as a blank.
    std::string message = m.suffix();
    // Only this one blank is taken off. A message that ends in a blank of its own, such as
    // "Unmounting the volume finished. ", keeps it, and the expected texts include it.
    EXPECT_EQ(message.back(), ' ') << records[0];
    message.pop_back();
    return message;
  }
  size_t written() const { return oplog_records().size() - before_; }
  void SetUp() override {
    VolumeFixture::SetUp();
    // Counted after the base set-up, so that records written during it are not taken for the
    // test's own.
    before_ = oplog_records().size();
  }

 private:
  size_t before_ = 0;
};

TEST(OplogFormat, RecordLineHasTheTagKindAndUtcTime) {
  struct timespec t {};
  t.tv_sec = 1797217445;  // 2026-12-14 03:04:05 UTC
  t.tv_nsec = 123456789;
  char line[256];
  kvxudfsr_format_jexudfslog(line, sizeof line, "SN1", 3, &t, "text");
  // The fraction is made of the first two pairs of digits of the nanoseconds, each padded to three
  // places: 123456789 gives 12 and 34, printed as 012.034.
  EXPECT_STREQ(line, "[SN1]{ZEVUVOR_LOG}[3]{2026:12:14}[03:04:05:012.034]SN1:text\n");
  t.tv_sec = 946684799;  // 1999-12-31 23:59:59
  // The largest nanosecond value must not carry into the seconds: the line still says 23:59:59,
  // with 99 and 99 as its pairs.
  t.tv_nsec = 999999999;
  kvxudfsr_format_jexudfslog(line, sizeof line, "UNKNOWN", 1, &t, "");
  EXPECT_STREQ(line, "[UNKNOWN]{ZEVUVOR_LOG}[1]{1999:12:31}[23:59:59:099.099]UNKNOWN:\n");
}

struct ErrorCase {
  int32_t code;
  const char* text;
};

class OplogErrorPart : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OplogErrorPart, DecimalForTheToolsCodesHexadecimalOtherwise) {
  // The error part is appended, so the text already in the buffer has to survive in front of it.
  char text[64] = "x ";
  kvxudfsr_log_add_error(text, sizeof text, GetParam().code);
  EXPECT_EQ(std::string(text), std::string("x ") + GetParam().text);
}

// Neighbouring codes mark the edges of the decimal set: -9 is decimal and -10 is not, -2015 is and
// -2016 is not, -3101 is and -3100 is not. Hexadecimal shows the 32-bit pattern, so -10 becomes
// 0xFFFFFFF6. Being positive does not decide it: 1000 is decimal, 16 is not.
INSTANTIATE_TEST_SUITE_P(
    Codes, OplogErrorPart,
    ::testing::Values(ErrorCase{0, "Error: 0"}, ErrorCase{1000, "Error: 1000"}, ErrorCase{-1, "Error: -1"},
                      ErrorCase{-9, "Error: -9"}, ErrorCase{-10, "Error: 0xFFFFFFF6"},
                      ErrorCase{-1005, "Error: -1005"}, ErrorCase{-1050, "Error: 0xFFFFFBE6"},
                      ErrorCase{-1099, "Error: -1099"}, ErrorCase{-2015, "Error: -2015"},
                      ErrorCase{-2016, "Error: 0xFFFFF820"}, ErrorCase{-3101, "Error: -3101"},
                      ErrorCase{-3100, "Error: 0xFFFFF3E4"}, ErrorCase{-3208, "Error: -3208"},
                      ErrorCase{-9999, "Error: -9999"}, ErrorCase{16, "Error: 0x00000010"},
                      ErrorCase{1, "Error: 0x00000001"},
                      ErrorCase{static_cast<int32_t>(0x8A000003), "Error: 0x8A000003"}));

struct MountCase {
  const char* name;
  uint32_t medium, status, reasons, access;
  int kind;
  const char* message;
};

class OplogMountTest : public OplogTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(OplogMountTest, MountRecord) {
  const MountCase& c = GetParam();
  mp->medium_type = c.medium;
  mp->mount_info.MountStatus = c.status;
  mp->mount_info.WriteProtectReasonFlags = c.reasons;
  mp->mount_info.AccessMode = c.access;
  kvxudfsr_log_mount(mp, nullptr);
  EXPECT_EQ(only_record(c.kind), c.message);
  // Logging must also leave a copy of what was logged; comparing the bytes covers the fields no
  // row sets as well.
  EXPECT_EQ(std::memcmp(&mp->mount_info_logged, &mp->mount_info, sizeof mp->mount_info), 0);
}

// The heading follows status, mode and reasons together: blank media, 0x80000010, counts as
// finished although other error statuses here give kind 3. One reason is spelled out even if two
// are set: 0x1000 with 0x400 prints the write-protect switch. A status or reason without a text
// leaves its place empty but still counts for the heading.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OplogMountTest,
    ::testing::Values(
        MountCase{"Normal", 241, 0, 0, 0, 1,
                  "Mounting the volume finished. Media Type: Lumivault 2 Write-Once 3300GB "
                  "Mount Status: The volume is mounted normally. Write Operations: "},
        MountCase{"Blank", 242, 0x80000010, 0, 2, 1,
                  "Mounting the volume finished. The media is uninitialized. Media Type: Lumivault 3 Write-Once "
                  "5500GB Mount Status: The media is not formatted. Write Operations: "},
        MountCase{"Raw", 0xD2, 0x80000200, 0x80000, 2, 3,
                  "Mounting the volume failed. It is impossible to access the media. Media Type: Lumivault 1 "
                  "Write-Once 1500GB Mount Status: The volume cannot be mounted. Write Operations: Writing to the "
                  "volume is restricted by the driver software."},
        MountCase{"Finalized", 227, 0, 0x1000, 0, 1,
                  "Mounting the volume finished. The media is read only. Media Type: Lumivault 1 Write-Once 600GB "
                  "Mount Status: The volume is mounted normally. Write Operations: It is not possible to write "
                  "because the media has been finalized."},
        MountCase{"ReadOnlyWithError", 230, 0x80000500, 0x80000, 0, 3,
                  "Mounting the volume failed. The media is read only. Media Type: Lumivault 1 Rewritable 1200GB "
                  "Mount Status: Some inconsistency happened in the volume. The volume needs to be recovered. "
                  "Write Operations: Writing to the volume is restricted by the driver software."},
        MountCase{"StatusWithoutText", 99, 0x80000003, 0x1000 | 0x400, 0, 3,
                  "Mounting the volume failed. The media is read only. Media Type: Unknown Mount Status:  Write "
                  "Operations: It is not possible to write because the write-protect switch on this cartridge is "
                  "setting."},
        MountCase{"ReasonWithoutText", 83, 0, 0x100000, 0, 1,
                  "Mounting the volume finished. The media is read only. Media Type: Lumivault 1 Rewritable 300GB "
                  "Mount Status: The volume is mounted normally. Write Operations: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OplogTest, StateChangeRecord) {
  mp->mount_info.WriteProtectReasonFlags = 0x800;
  kvxudfsr_log_write(mp, nullptr);
  EXPECT_EQ(only_record(2),
            "Changing the state of the volume finished. Media Type: Lumivault 2 Write-Once 3300GB Mount Status: "
            "The volume is mounted normally. Write Operations: It is not possible to write because the media is "
            "worn-out.");
}

TEST_F(OplogTest, UnmountFinishedWritesTheRecordAndTheOperatorLine) {
  kvxudfsr_log_unmount(mp, 0, nullptr);
  EXPECT_EQ(only_record(1), "Unmounting the volume finished. ");
  EXPECT_NE(log_text().find("Unmount successful. {Model:QRS-K740U, DriveSNo:SN0123456789, MediaID:MEDIA0001}"),
            std::string::npos);
}

TEST_F(OplogTest, UnmountRefusedBusy) {
  kvxudfsr_log_unmount(mp, EBUSY, nullptr);
  // EBUSY is 16 and not one of the decimal codes, hence 0x00000010.
  EXPECT_EQ(only_record(3), "Unmounting the volume failed. Error: 0x00000010");
  EXPECT_NE(log_text().find("Unmount failed. Error:0x00000010 {Model:QRS-K740U, DriveSNo:SN0123456789, "
                            "MediaID:MEDIA0001}"),
            std::string::npos);
}

TEST_F(OplogTest, FolderCreatedInTheRootAndBelow) {
  // The length rules, not the terminator: 6 characters of "photos-and-more" leave "photos".
  kvxudfsr_log_mk_dir(mp, root, "photos-and-more", 6, 0, nullptr);
  EXPECT_EQ(only_record(1), "Created the folder. File: /photos");
  auto* sub = node(root, "photos", true);
  kvxudfsr_log_mk_dir(mp, sub, "2024", 4, KVXUDFSR_OPLOG_ERR_MKDIR, nullptr);
  // Two records exist by now, so only_record would fail; the newest one is looked at instead.
  EXPECT_NE(oplog_records().back().find("[3]"), std::string::npos);
  EXPECT_NE(oplog_records().back().find(":Failed to create the folder. File: /photos/2024 Error: 0x8A000001"),
            std::string::npos);
}

TEST_F(OplogTest, FileDeletedAndFolderDeleteFailed) {
  auto* dir = node(root, "docs", true);
  auto* file = node(dir, "a.txt");
  // The last argument chooses the wording, 1 for a file and 0 for a folder; the path is put
  // together from the node and its parents.
  kvxudfsr_log_delete(mp, file, 0, nullptr, 1);
  EXPECT_EQ(only_record(1), "Deleting the file finished. File: /docs/a.txt");
  kvxudfsr_log_delete(mp, dir, KVXUDFSR_OPLOG_ERR_RMDIR, nullptr, 0);
  EXPECT_NE(oplog_records().back().find("[3]"), std::string::npos);
  EXPECT_NE(oplog_records().back().find(":Failed to delete the folder. File: /docs Error: 0x8A000002"),
            std::string::npos);
}

TEST_F(OplogTest, RenameFinishedAndMoveFailed) {
  // 1 words the record as a change of name and 0 as a move. Both paths are printed as passed in,
  // without any nodes behind them.
  kvxudfsr_log_rename(mp, 1, "/docs/a.txt", "/docs/b.txt", 0);
  EXPECT_EQ(only_record(1), "Changing the filename finished. Old file: /docs/a.txt -> New file: /docs/b.txt");
  kvxudfsr_log_rename(mp, 0, "/a", "/d/a", KVXUDFSR_OPLOG_ERR_RENAME);
  EXPECT_NE(oplog_records().back().find(":Moving the file failed. Old file: /a -> New file: /d/a Error: 0x8A000003"),
            std::string::npos);
}

TEST_F(OplogTest, AttributeAndLabelRecords) {
  auto* file = node(root, "f");
  kvxudfsr_log_set_attribute(mp, file, 0);
  EXPECT_EQ(only_record(1), "Changing the attribute of the file finished. File: /f");
  kvxudfsr_log_set_vol_name(mp, "ARCHIVE 1", 0, nullptr);
  EXPECT_NE(oplog_records().back().find(":Changing the volume label finished. -> ARCHIVE 1"), std::string::npos);
  // A refused label is still named in the record, followed by EINVAL, 22, as 0x00000016.
  kvxudfsr_log_set_vol_name(mp, "a:b", EINVAL, nullptr);
  EXPECT_NE(oplog_records().back().find(":Changing the volume label failed. -> a:b Error: 0x00000016"),
            std::string::npos);
}

TEST_F(OplogTest, PrintIsAlwaysAFailureRecord) {
  // The 1 passed here does not make it a success record: the kind is 3 all the same. The message
  // is formatted like printf, and the error, 39, is added as 0x00000027.
  kvxudfsr_log_print(mp, 1, 39, nullptr, "%s %s/%s", "Deleting the folder failed because the folder contains "
                     "file/folder(s). File:", "/mnt", "full");
  EXPECT_EQ(only_record(3),
            "Deleting the folder failed because the folder contains file/folder(s). File: /mnt/full Error: "
            "0x00000027");
}

TEST_F(OplogTest, NoRecordWithoutMountOrWithTheLogSwitchedOff) {
  kvxudfsr_log_print(nullptr, 3, 5, nullptr, "x");
  EXPECT_NE(log_text().find("kvxudfsrmp"), std::string::npos);
  // Remembered so that the last check searches only the text logged after the switch-off.
  const size_t log_size = log_text().size();
  kvxudfsr_trace_mount_init(-1);
  kvxudfsr_log_mount(mp, nullptr);
  kvxudfsr_log_unmount(mp, 0, nullptr);
  kvxudfsr_log_print(mp, 3, 5, nullptr, "x");
  // Covers the call without a mount too, since the count runs from set-up.
  EXPECT_EQ(written(), 0u);
  EXPECT_EQ(log_text().find("Unmount successful.", log_size), std::string::npos);
}

TEST_F(OplogTest, EmptySerialPrintsUnknown) {
  // The serial appears twice in a record, in the leading bracket and before the message, and both
  // places need the substitute.
  mp->product_serial[0] = '\0';
  kvxudfsr_log_unmount(mp, 0, nullptr);
  EXPECT_NE(oplog_records().back().find("[UNKNOWN]{ZEVUVOR_LOG}[1]"), std::string::npos);
  EXPECT_NE(oplog_records().back().find("]UNKNOWN:Unmounting the volume finished. "), std::string::npos);
}

}  // namespace
