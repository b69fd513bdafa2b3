/*
 * Checks the drive messages as trees, as JSON text and as records read back from that text. Type
 * names are mapped both ways, then single reports and lists are built, written out, parsed again
 * and compared with what went in. The tests hold the text form as well as the values, since slash
 * escapes and member order vanish once the text is parsed.
 */
#include "jexdaemon/DaemonMessages.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "TextConvert.h"

using namespace JEXDaemon;
using JEXUtility::PTREE_TYPE;

namespace {

// Goes through the written text, so a test sees what a receiver would parse and not the tree it
// built itself.
PTREE_TYPE reparse(const PTREE_TYPE& t) {
  std::wstringstream in(JEXUtility::json2wstring(t));
  PTREE_TYPE back;
  boost::property_tree::read_json(in, back);
  return back;
}

TEST(DaemonMessages, TypeTexts) {
  const struct {
    DeviceInfo::TYPE type;
    const wchar_t* text;
  } table[] = {{DeviceInfo::CONNECTED_DRIVE, L"connectedDrive"}, {DeviceInfo::ADD_DRIVE, L"addDrive"},
               {DeviceInfo::REMOVE_DRIVE, L"removeDrive"},       {DeviceInfo::CHANGE_DRIVE, L"changeDrive"},
               {DeviceInfo::UPDATE_DRIVE, L"updateDrive"},       {DeviceInfo::GET_DRIVE_LIST, L"getDriveList"},
               {DeviceInfo::GET_DRIVE_LIST_RESULT, L"getDriveListResult"}};
  // Each row is tried in both directions, so a name changed on one side only is caught.
  for (const auto& row : table) {
    EXPECT_EQ(DeviceInfo::type2string(row.type), row.text);
    EXPECT_EQ(DeviceInfo::string2type(row.text), row.type);
  }
  // Exact comparison: case matters.
  EXPECT_EQ(DeviceInfo::string2type(L"AddDrive"), DeviceInfo::UNKNOWN);
  EXPECT_EQ(DeviceInfo::string2type(L""), DeviceInfo::UNKNOWN);
}

TEST(DaemonMessages, SingleDriveReportWritesEscapedSlashesAndReadsBack) {
  const PTREE_TYPE m = drive_report(DeviceInfo::ADD_DRIVE, {"/dev/sdb", "/dev/sg2"});
  const std::wstring text = JEXUtility::json2wstring(m);
  // The raw string holds real backslashes: the text must contain \/dev\/sdb, which a JSON parser
  // reads as /dev/sdb.
  EXPECT_NE(text.find(LR"("blockDevice": "\/dev\/sdb")"), std::wstring::npos) << JEXUtility::w2c(text);
  // Members in the order the message lists them; no media member from a report program.
  EXPECT_LT(text.find(L"\"type\""), text.find(L"\"blockDevice\""));
  EXPECT_LT(text.find(L"\"blockDevice\""), text.find(L"\"characterDevice\""));
  EXPECT_EQ(text.find(L"isMediaInsert"), std::wstring::npos);
  const PTREE_TYPE back = reparse(m);
  EXPECT_EQ(message_type(back), DeviceInfo::ADD_DRIVE);
  // The report has no media member, yet the record reads back with false for it.
  EXPECT_EQ(drive_record_from(back), (DriveRecord{"/dev/sdb", "/dev/sg2", false}));
}

TEST(DaemonMessages, ListsKeepTheirOrderAndAnEmptyListIsTheEmptyString) {
  const std::vector<DriveRecord> two = {{"/dev/sdc", "/dev/sg3", true}, {"/dev/sdb", "/dev/sg2", false}};
  PTREE_TYPE m;
  put_drive_list(m, L"result", two, true);
  EXPECT_EQ(get_drive_list(reparse(m), L"result"), two);

  const PTREE_TYPE none = connected_report({});
  // A property tree does not tell an empty array from an empty string, so a list without entries
  // is stored as "".
  EXPECT_EQ(none.get<std::wstring>(L"infos"), L"");
  EXPECT_TRUE(get_drive_list(reparse(none), L"infos").empty());
  // A missing key reads as an empty list too, just like the empty string above.
  EXPECT_TRUE(get_drive_list(PTREE_TYPE{}, L"infos").empty());
}

}  // namespace
