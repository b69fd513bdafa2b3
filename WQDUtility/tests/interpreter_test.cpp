/*
 * Checks the text exchanged with the command-line tool, in both directions. The interpreter tests
 * feed reply lines to a CompositeInterpreter built on the shared key table, then use the returned
 * code and the interpreter's public fields to see what a line left behind. An interpreter carries
 * state from line to line, such as an open children block, so the order of calls within a test
 * matters. The later tests cover the other direction: command lines with quoted parameters, reply
 * lines made from maps, and the split of a user-mode command into arguments.
 */
#include <gtest/gtest.h>

#include "CommandWords.h"
#include "CompositeInterpreter.h"
#include "JEXOperatorBase.h"
#include "OperatorTables.h"

namespace {

using CI = CompositeInterpreter;

// Built on the first call and kept until the program ends, so the reference stays valid for each
// interpreter made from it. The keys inside "files" differ from the top-level ones, which lets the
// tests tell which of the two sets is in force.
const CI::line_type& table() {
  static const CI::line_type t = [] {
    auto root = makeTable({{"nortifyProgress", JTYPE_NUMBER}, {"status", JTYPE_TEXT}, {"flag", JTYPE_BOOLEAN}});
    root.addChildren(makeBlock("files", {{"fileName", JTYPE_TEXT}, {"fileIndex", JTYPE_NUMBER}}));
    return root;
  }();
  return t;
}

TEST(CompositeInterpreter, ResultLines) {
  struct Case {
    const char* line;
    CI::RESULT result;
    bool success;
    // The digits follow the C prefixes: 0x1000A is 65536 + 10 = 65546, 010 is octal and gives 8,
    // and 0x00020003 is 2 * 65536 + 3 = 131075.
    uint32_t code;
  } cases[] = {
      {"success", CI::RESULT_COMMAND_EXIT, true, 0},
      {"error=12", CI::RESULT_COMMAND_EXIT, false, 12},
      {"error=0x1000A", CI::RESULT_COMMAND_EXIT, false, 65546},
      {"error=010", CI::RESULT_COMMAND_EXIT, false, 8},
      {"error=0x00020003", CI::RESULT_COMMAND_EXIT, false, 131075},
  };
  for (const auto& c : cases) {
    // A new interpreter for each case, so that no exit status is left over from the line before.
    CI ci(table());
    EXPECT_EQ(ci.parseOfCommandLine(c.line), c.result) << c.line;
    EXPECT_EQ(ci.exit_status_.isSuccess(), c.success) << c.line;
    EXPECT_EQ(ci.exit_status_.getErrorCode(), c.code) << c.line;
  }
  CI ci(table());
  // The word has to match to its last character: one trailing space is enough to make it no
  // result.
  EXPECT_EQ(ci.parseOfCommandLine("success "), CI::RESULT_NONE);
  EXPECT_EQ(ci.parseOfCommandLine("error="), CI::RESULT_NONE);
  EXPECT_EQ(ci.parseOfCommandLine(""), CI::RESULT_NONE);
  EXPECT_EQ(ci.parseOfCommandLine("userModeCommand=/usr/bin/udisksctl mount -b /dev/sdb"),
            CI::RESULT_USER_MODE_COMMAND);
  // The text after the "=" is kept whole, spaces included; splitting it is left to
  // userModeArguments.
  EXPECT_EQ(ci.user_mode_command_, "/usr/bin/udisksctl mount -b /dev/sdb");
}

TEST(CompositeInterpreter, TypedValuesAndQuoting) {
  CI ci(table());
  ASSERT_EQ(ci.parseOfCommandLine("nortifyProgress:\"42\""), CI::RESULT_LINE);
  // The table's JTYPE_NUMBER decides the stored type: the quoted text "42" becomes an unsigned
  // integer.
  EXPECT_EQ(ci.line_values_.value("nortifyProgress").typeId(), QMetaType::UInt);
  EXPECT_EQ(ci.line_values_.value("nortifyProgress").toUInt(), 42u);

  // Without the C++ escapes the line holds \"q\" and \\. Commas and colons between the quotes
  // separate nothing, and a backslash makes the next quote or backslash plain text.
  ASSERT_EQ(ci.parseOfCommandLine("status:\"a,b:c \\\"q\\\" \\\\ end\""), CI::RESULT_LINE);
  EXPECT_EQ(ci.line_values_.value("status").toString(), QString("a,b:c \"q\" \\ end"));

  ASSERT_EQ(ci.parseOfCommandLine("flag:\"TRUE\",status:\"x\""), CI::RESULT_LINE);
  EXPECT_EQ(ci.line_values_.value("flag"), QVariant(false));
  EXPECT_EQ(ci.line_values_.value("status").toString(), QString("x"));

  // An unquoted value is lost; the key stays known.
  ASSERT_EQ(ci.parseOfCommandLine("nortifyProgress:42"), CI::RESULT_LINE);
  // The flag and status of the previous line are gone too: values do not pile up over lines.
  EXPECT_TRUE(ci.line_values_.isEmpty());
  // Two unknown keys outside a block.
  ASSERT_EQ(ci.parseOfCommandLine("a:\"1\",b:\"2\""), CI::RESULT_LINE);
  EXPECT_TRUE(ci.line_values_.isEmpty());
  EXPECT_EQ(ci.parseOfCommandLine("unknown:\"1\""), CI::RESULT_NONE);
  EXPECT_EQ(ci.parseOfCommandLine("]"), CI::RESULT_NONE);
}

TEST(CompositeInterpreter, ChildrenBlock) {
  CI ci(table());
  EXPECT_EQ(ci.parseOfCommandLine("files:["), CI::RESULT_NONE);
  EXPECT_TRUE(ci.in_children_);
  // Two values on a line give RESULT_CHILDREN and a single one gives RESULT_NONE, yet both lines
  // are stored. The return code therefore cannot be used to count the children.
  EXPECT_EQ(ci.parseOfCommandLine("fileName:\"/a\",fileIndex:\"3\""), CI::RESULT_CHILDREN);
  EXPECT_EQ(ci.parseOfCommandLine("fileName:\"/b\""), CI::RESULT_NONE);
  EXPECT_EQ(ci.parseOfCommandLine("status:\"top-level keys are unknown here\""), CI::RESULT_NONE);
  EXPECT_EQ(ci.parseOfCommandLine("]"), CI::RESULT_CHILDREN_END);
  EXPECT_FALSE(ci.in_children_);
  EXPECT_EQ(ci.children_name_, QString("files"));
  // One entry each for "/a" and "/b"; the status line, whose key is not one of the block's, added
  // none.
  ASSERT_EQ(ci.children_values_.size(), 2);
  EXPECT_EQ(ci.children_values_[0].toMap().value("fileIndex").toUInt(), 3u);
  EXPECT_EQ(ci.children_values_[1].toMap().value("fileName").toString(), QString("/b"));
  // The closing bracket puts the top-level keys in force again.
  EXPECT_EQ(ci.parseOfCommandLine("status:\"back\""), CI::RESULT_LINE);
}

TEST(CommandComposer, QuotesEveryParameter) {
  JEXCommandComposer c;
  c.addParameter("setLabel").addParameter(std::string("it's")).addParameter("x'y");
  EXPECT_EQ(std::string(c), "/usr/sbin/jexutility-tools -jexdaemon 'setLabel' 'it'\"'\"'s' 'x'y'");
}

TEST(CommandComposer, TheDaemonReadsEveryTextBackUnchanged) {
  const std::string texts[] = {"it's", "'); x;", "o'neil", "$(id)", "`id`", ";", "|", "a\nb", "\\", "",
                               "\xe6\x97\xa5\xe6\x9c\xac/\xc3\xa9t\xc3\xa9"};
  JEXCommandComposer c;
  c.addParameter("setLabel");
  // The composer puts the first two words in front by itself; the rest are the added parameters in
  // their order.
  std::vector<std::string> expected = {"/usr/sbin/jexutility-tools", "-jexdaemon", "setLabel"};
  for (const auto& t : texts) {
    c.addParameter(t);
    expected.push_back(t);
  }
  const auto words = JEXUtility::split_command_line(c);
  ASSERT_TRUE(words) << std::string(c);
  EXPECT_EQ(*words, expected);
}

TEST(ReplyLine, AscendingKeysBooleansAndEscapes) {
  struct Case {
    // QVariantMap sorts by key, so {b, a} is written as a, then b. Each pair ends with a comma,
    // the last one too, and a value that is itself a map is left out.
    QVariantMap map;
    std::wstring line;
  } cases[] = {
      {{{"function", "SUSPEND"}, {"b", true}}, L"b:true,function:SUSPEND,"},
      {{{"b", 1}, {"a", "x"}}, L"a:x,b:1,"},
      {{}, L""},
      {{{"defaultVolType", 1.0}}, L"defaultVolType:1,"},
      // A folder name with "," or ":" must reach the tool whole.
      {{{"destDir", "/home/u/a,b:c\\d"}, {"function", "START"}}, L"destDir:/home/u/a\\,b\\:c\\\\d,function:START,"},
      {{{"args", QVariantMap{{"x", 1}}}, {"k", "v"}}, L"k:v,"},
  };
  for (const auto& c : cases) EXPECT_EQ(JEXSpecificOperator::convertStringFromQVMap(c.map), c.line);
}

TEST(UserModeCommand, OnlyTheDesktopMountOfADiskRuns) {
  using V = std::vector<std::string>;
  // The answer is an argument list, one word per element; an empty list means that the command is
  // refused.
  EXPECT_EQ(JEXSpecificOperator::userModeArguments("/usr/bin/udisksctl mount -b /dev/sdb"),
            (V{"/usr/bin/udisksctl", "mount", "-b", "/dev/sdb"}));
  EXPECT_EQ(JEXSpecificOperator::userModeArguments("/usr/bin/udisksctl mount -b /dev/sdab1"),
            (V{"/usr/bin/udisksctl", "mount", "-b", "/dev/sdab1"}));
  EXPECT_EQ(JEXSpecificOperator::userModeArguments("/usr/bin/udisks --mount /dev/sdc"),
            (V{"/usr/bin/udisks", "--mount", "/dev/sdc"}));
  for (const char* refused : {"/usr/bin/udisksctl mount -b /dev/sdb; rm -rf /", "/usr/bin/udisksctl mount -b /dev/sdb ",
                              "/usr/bin/udisksctl mount -b /dev/../etc/x", "rm -rf /", "/bin/sh -c id",
                              "/usr/bin/udisksctl mount -b $(id)", "/usr/bin/udisksctl unmount -b /dev/sdb"})
    EXPECT_TRUE(JEXSpecificOperator::userModeArguments(refused).empty()) << refused;
}

}  // namespace
