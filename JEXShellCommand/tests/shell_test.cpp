// The shell in this process: its output captured, its input a text.
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "JEXShell.h"
#include "ShellInternal.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// A shell over argv words, with standard output and input redirected.
class Shell : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. Without it std::cout and std::cin would keep pointing at
  // buffers that are destroyed with the fixture, and an end of input reached in one test would
  // still be set in the next.
  void TearDown() override {
    std::cout.rdbuf(savedOut);
    std::cin.rdbuf(savedIn);
    std::cin.clear();
  }
  // Can be called several times in a test. Each call replaces the words, the input and the
  // captured output, so output() shows only what was written since the latest call.
  std::unique_ptr<JEXShell> make(std::vector<std::string> words, bool human = false, const std::string& input = "") {
    argvText = std::move(words);
    argvPtrs.clear();
    // The pointers lead into argvText, which therefore must not change while a shell still uses
    // its arguments. data() gives the writable char* that an argv needs.
    for (auto& w : argvText) argvPtrs.push_back(w.data());
    in.str(input);
    // str() replaces the text but leaves an earlier end-of-input flag set, so the flag is cleared
    // separately.
    in.clear();
    out.str("");
    std::cin.rdbuf(in.rdbuf());
    std::cin.clear();
    std::cout.rdbuf(out.rdbuf());
    return std::make_unique<JEXShell>(static_cast<int>(argvPtrs.size()), argvPtrs.data(), human);
  }
  // Read under the shell's output lock: a spinner thread may be writing.
  std::string output() const {
    std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
    return out.str();
  }

  jex::testing::TempRoot root;
  std::vector<std::string> argvText;
  std::vector<char*> argvPtrs;
  std::stringstream out;
  std::istringstream in;
  // Both initializers run when the fixture is built, before make() can redirect anything, so they
  // hold the original buffers.
  std::streambuf* savedOut = std::cout.rdbuf();
  std::streambuf* savedIn = std::cin.rdbuf();
};

TEST_F(Shell, MachineLinesEscapeControlBytesAndPercentSoEachLogicalLineStaysOneLine) {
  auto s = make({"tool"});
  // A percent sign is doubled, and a control byte becomes a percent sign and the character 0x30
  // above it: tab 0x09 gives 9, line feed 0x0A gives a colon, carriage return 0x0D gives =, and
  // 0x1F gives O. The literal is split before f because f would otherwise be read as another hex
  // digit.
  s->stdOutput("a%b\tc\nd\re\x1F" "f");
  // With false as the second argument no line break is added.
  s->stdOutput("x", false);
  EXPECT_EQ(output(), "a%%b%9c%:d%=e%Of\nx");
}

TEST_F(Shell, ConsoleLinesAreWrittenUnchanged) {
  auto s = make({"mkfs.jexudf"}, true);
  s->stdOutput("50%\tdone");
  EXPECT_EQ(output(), "50%\tdone\n");
}

TEST_F(Shell, ItemsQuoteTextEscapeQuotesAndBackslashesAndCutAtNul) {
  auto s = make({"tool"});
  EXPECT_EQ(s->getOutput("v", std::string("a\"b\\c")), "v:\"a\\\"b\\\\c\"");
  // The explicit length of 5 keeps the NUL inside the string; without it the literal would already
  // end at "ab" and the cut would not be tested.
  EXPECT_EQ(s->getOutput("v", std::string("ab\0cd", 5)), "v:\"ab\"");
  EXPECT_EQ(s->getOutput("status", "SEARCH\"ING"), "status:\"SEARCH\"ING\"");  // a constant word is not escaped
  EXPECT_EQ(s->getOutput("b", true), "b:\"true\"");
  EXPECT_EQ(s->getOutput("n", static_cast<uint8_t>(7)), "n:\"7\"");
  // The third argument selects hexadecimal and the fourth the number of digits, padded with zeros:
  // 7 with two digits is 0x07, 0x22 with three is 0x022.
  EXPECT_EQ(s->getOutput("n", static_cast<uint8_t>(7), true, 2), "n:\"0x07\"");
  EXPECT_EQ(s->getOutput("n", static_cast<uint16_t>(0x22), true, 3), "n:\"0x022\"");
  EXPECT_EQ(s->getOutput("n", static_cast<uint32_t>(0x101), true, 8), "n:\"0x00000101\"");
  EXPECT_EQ(s->getOutput("n", static_cast<int32_t>(-1)), "n:\"-1\"");
  // In hexadecimal a negative number is written as its 32-bit two's complement, without a sign.
  EXPECT_EQ(s->getOutput("n", static_cast<int32_t>(-1), true, 8), "n:\"0xFFFFFFFF\"");
  // 2 to the power of 40 does not fit 32 bits, so this fails if the value is narrowed on the way.
  EXPECT_EQ(s->getOutput("n", static_cast<uint64_t>(1) << 40), "n:\"1099511627776\"");
  EXPECT_EQ(s->getOutput("empty"), "empty:");
  WqdUtilityLib::WQDUtility::RollbackPoint p;
  p.number = 3;
  p.time = "2024/03/07 10:11:12";
  p.index = 9;
  p.discNumber = 2;
  p.mfeLsn = 4096;
  // Set to a value of its own to show that it does not appear in the expected text.
  p.fsdLsn = 77;
  EXPECT_EQ(s->getOutput(p),
            "rollbackPointNo:\"3\",string:\"2024/03/07 10:11:12\",index:\"9\",discNo:\"2\",mfe:\"4096\"");
}

TEST_F(Shell, FinalLineIsSuccessOrTheCodeInEightHexDigits) {
  auto s = make({"tool"});
  // The argument is the result code: 0 writes the success line, and a nonzero code is padded to
  // eight digits, so 0x101 becomes 0x00000101.
  s->notifyResult(0);
  s->notifyResult(0x101);
  s->notifyResult(0x0500FFFF);
  EXPECT_EQ(output(), "success\nerror=0x00000101\nerror=0x0500FFFF\n");
}

TEST_F(Shell, ReplyLinesSplitAtUnescapedCommasAndTheFirstColon) {
  auto s = make({"tool"});
  using P = std::vector<std::pair<std::string, std::string>>;
  // A backslash takes the next character literally, and one at the end of the line is dropped.
  // Items without a colon and empty items vanish without an error. Repeated keys are all kept in
  // their order, which is why the result is a list of pairs and not a map.
  const std::vector<std::pair<std::string, P>> cases = {
      {"function:CANCEL", {{"function", "CANCEL"}}},
      {"a,b:c", {{"b", "c"}}},
      {"a\\,b:c", {{"a,b", "c"}}},
      {"k:a:b", {{"k", "a:b"}}},
      {"k:v,", {{"k", "v"}}},
      {"", {}},
      {"noColon", {}},
      {"k:v\\", {{"k", "v"}}},
      {"k:a\\\\b,x:1", {{"k", "a\\b"}, {"x", "1"}}},
      {"k:1,k:2", {{"k", "1"}, {"k", "2"}}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(s->parseInput(line), want) << line;
}

TEST_F(Shell, StrictDecimalParameters) {
  auto s = make({"tool"});
  // The accepted values include both ends of the 32-bit range. One leading sign and leading zeros
  // are allowed, and 007 is read as decimal 7.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"12", 12}, {"+12", 12}, {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"007", 7}}) {
    // 99 is not among the expected results, so it shows whether strToNum wrote to v.
    int v = 99;
    EXPECT_TRUE(s->strToNum(text, v)) << text;
    EXPECT_EQ(v, want) << text;
  }
  // Blanks on either side, a lone sign, trailing letters, a hex prefix and the first value beyond
  // each end of the range are refused. The caller's variable must then keep its old value, so a
  // default set beforehand survives.
  for (const std::string text : {"", "+", "-", " 1", "1 ", "1a", "2147483648", "-2147483649", "0x10"}) {
    int v = 99;
    EXPECT_FALSE(s->strToNum(text, v)) << text;
    EXPECT_EQ(v, 99) << text;
  }
}

TEST_F(Shell, OptionsCountOnlyBeforeTheCommandWord) {
  struct Case {
    std::vector<std::string> argv;
    bool testMode;
  };
  // The words with a leading dash before getinfo are options. The same -jexdaemon after it is just
  // a parameter, and a device path follows.
  auto s = make({"tool", "-x", "-jexdaemon", "-", "getinfo", "-jexdaemon", "/dev/sda"});
  s->toolAnalize();
  EXPECT_FALSE(s->isTestMode());
  for (const auto& c : std::vector<Case>{{{"tool", "-jexdaemon", "testMode"}, true},
                                         {{"tool", "testMode"}, true},
                                         {{"tool", "TestMode"}, false},
                                         {{"tool", "-jexdaemon"}, false}}) {
    // Replaces the words that s was built on, so s is not used again from here.
    auto t = make(c.argv);
    t->toolAnalize();
    EXPECT_EQ(t->isTestMode(), c.testMode) << c.argv.back();
  }
}

TEST_F(Shell, DispatcherRefusesMissingAndUnknownWordsSilently) {
  // The words are case-sensitive, so GetInfo is as unknown as getinfos. The other rows give a
  // known or unknown word with too few or unsuitable parameters. Nothing may be printed for them;
  // the caller learns of the error from the returned code alone.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"tool", "-jexdaemon"}, {"tool", "-jexdaemon", "getinfos"}, {"tool", "-jexdaemon", "GetInfo"},
           {"tool", "-jexdaemon", "eject"}, {"tool", "-jexdaemon", "rollback"}, {"tool", "-jexdaemon", "cmWrite", "/dev/sda"},
           {"tool", "-jexdaemon", "cmWrite", "/dev/sda", "x"}, {"tool", "-jexdaemon", "mediaCheck", "/dev/sda"},
           {"tool", "-jexdaemon", "logExport", "/tmp/a.zip", "x", "0", "/home/a.zip"}}) {
    auto s = make(argv);
    s->toolAnalize();
    EXPECT_EQ(s->run(), JEXShell::kParameterError) << argv.back();
    EXPECT_EQ(output(), "") << argv.back();
  }
  // The one command that answers a short parameter list with a final line.
  auto s = make({"tool", "-jexdaemon", "setUserSetting", "1", "0"});
  s->toolAnalize();
  EXPECT_EQ(s->run(), JEXShell::kParameterError);
  EXPECT_EQ(output(), "error=0x00000101\n");
}

TEST_F(Shell, FormatParameterErrorsEndWithStatusOneAndNoOutput) {
  // The value after the 1 is missing, 300, negative or not a number. Unlike the dispatcher test,
  // these rows run without -jexdaemon and expect the plain number 1.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"tool", "format", "/dev/sda", "1"},
                                                                {"tool", "format", "/dev/sda", "1", "300"},
                                                                {"tool", "format", "/dev/sda", "1", "-1"},
                                                                {"tool", "format", "/dev/sda", "1", "x"}}) {
    auto s = make(argv);
    s->toolAnalize();
    EXPECT_EQ(s->run(), 1u) << argv.back();
    EXPECT_EQ(output(), "");
  }
}

TEST_F(Shell, FirmwareVersionsAreAnArrayInModelOrderWithBracketsOnlyForTheDaemon) {
  fs::create_directories(root / "/opt/qorv/jexudf");
  // The record mixes blanks around names and values, a carriage return, a line without an equals
  // sign and a key that belongs to no model. The K850U lines come first, although the output lists
  // K61U first, so the order comes from sorting the names and not from the file.
  std::ofstream(root / "/opt/qorv/jexudf/JEXUtility.dat")
      << "QRS-K850U Version =  0210 \r\nQRS-K850UApl=k850.bin\nQRS-K61U Version=0105\nno equals here\n"
      << "QRS-K61U Apl=k61.bin\nOther=1\n";
  auto daemon = make({"tool", "-jexdaemon", "getFWVersion"});
  daemon->toolAnalize();
  EXPECT_EQ(daemon->run(), 0u);
  // "QRS-K61U " (with its blank) is an entry of its own: the Apl key is not trimmed.
  EXPECT_EQ(output(),
            "updatedVersions:[\n"
            "versionNumber:\"0105\",modelName:\"QRS-K61U\"\n"
            "versionNumber:\"\",modelName:\"QRS-K61U \"\n"
            "versionNumber:\"0210\",modelName:\"QRS-K850U\"\n"
            "]\nsuccess\n");
  // The same record without -jexdaemon: the model lines remain, but the updatedVersions line is
  // gone.
  auto plain = make({"tool", "getFWVersion"});
  plain->toolAnalize();
  plain->run();
  EXPECT_EQ(output().find("updatedVersions"), std::string::npos);
  EXPECT_NE(output().find("modelName:\"QRS-K850U\""), std::string::npos);
}

TEST_F(Shell, EmptyRecordGivesAnEmptyArrayAndSuccess) {
  // This test writes no JEXUtility.dat, so an absent record counts as an empty list and not as a
  // failure.
  auto s = make({"tool", "-jexdaemon", "getFWVersion"});
  s->toolAnalize();
  s->run();
  EXPECT_EQ(output(), "updatedVersions:[\n]\nsuccess\n");
}

TEST_F(Shell, LabelCheck) {
  // 63 plain letters are the longest accepted label of that kind, and the empty label is valid.
  // Text outside ASCII is allowed.
  for (const std::string& ok : std::vector<std::string>{"", "Archive 2024!", std::string(63, 'a'), "日本語ラベル", std::string(31, 'x') + "😀"})
    EXPECT_TRUE(JEXShell::labaelCheck(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"a/b", "a:b", "a\tb", "a\"b", "a*b", "a<b", "a>b", "a?b", "a\\b", "a|b",
                                std::string("a\x7F" "b"), std::string(64, 'a'), std::string(62, 'x') + "😀",
                                std::string("bad\xFF utf8")})
    EXPECT_FALSE(JEXShell::labaelCheck(bad)) << bad;
}

TEST_F(Shell, StatusNamesAndClassifiers) {
  auto s = make({"tool"});
  EXPECT_EQ(s->getStatusCode("KVXFS_WRITE_PROTECT_TEMPORAL_LOCK"), 0x100000);
  // Names are matched with their case, and an unknown or empty name gives 0 instead of an error.
  EXPECT_EQ(s->getStatusCode("kvxfs_write_protect_temporal_lock"), 0);
  EXPECT_EQ(s->getStatusCode(""), 0);
  // The code is returned as a signed number. With the top bit set it is negative, so it is cast
  // before the comparison.
  EXPECT_EQ(static_cast<uint32_t>(s->getStatusCode("KVXFS_MOUNT_STATUS_INCONSISTED_FILES")), 0x80040000u);
  EXPECT_TRUE(s->isJEX(std::string("QRS-K61U")));
  // The model name has to match exactly: a trailing blank or a mere prefix is not enough, and an
  // absent name counts as no match.
  EXPECT_FALSE(s->isJEX(std::string("QRS-K61U ")));
  EXPECT_FALSE(s->isJEX(std::string("QRS-K")));
  EXPECT_FALSE(s->isJEX(boost::none));
  // The answer has three states: true, false, and none for a missing or unrecognised type. Callers
  // must not treat none as false.
  EXPECT_EQ(s->isREMedium(uint8_t{0xE6}), boost::optional<bool>(true));
  EXPECT_EQ(s->isREMedium(uint8_t{0xF2}), boost::optional<bool>(false));
  EXPECT_EQ(s->isREMedium(uint8_t{0xE0}), boost::none);
  EXPECT_EQ(s->isREMedium(boost::none), boost::none);
  // A point goes after the first digit, so 0107 becomes 0.107. A text of three digits or fewer
  // comes back unchanged.
  EXPECT_EQ(s->transformFWVersion("0107"), "0.107");
  EXPECT_EQ(s->transformFWVersion("12345"), "1.2345");
  EXPECT_EQ(s->transformFWVersion("107"), "107");
  EXPECT_EQ(s->transformFWVersion(""), "");
}

TEST_F(Shell, MountDetailText) {
  auto s = make({"tool"});
  const std::string guard = "Detected inappropriate operation repeatedly. Protected the system.";
  const std::string broken = "It is not possible to write because the cartridge memory in the media is broken.";
  using O32 = boost::optional<uint32_t>;
  using O64 = boost::optional<uint64_t>;
  // Without a mount path and with status 0 the text stays empty, even though a bit is set in the
  // flags. The next line differs in having a path and no flags, and gets the normal text.
  EXPECT_EQ(s->getMountDetailString(std::string(""), O32(0), O32(0x1000), O64()), "");
  EXPECT_EQ(s->getMountDetailString(std::string("/mnt/a"), O32(0), O32(0), O64()), "The volume is mounted normally.");
  // The reason taken from the status comes first and the one from the flags follows on its own
  // line.
  EXPECT_EQ(s->getMountDetailString(std::string("/mnt/a"), O32(0x80000003), O32(0x1000 | 0x4000), O64()),
            guard + "\n" + broken);
  EXPECT_EQ(s->getMountDetailString(std::string(""), O32(0x80010000), O32(0x40000), O64()),
            "It is not possible to write because of making the drives rec-inhibit.");
  // Status and flags are the same in this call and the next. The last argument decides: 0 reports
  // insufficient availability, 1 reports worn-out media.
  EXPECT_EQ(s->getMountDetailString(std::string("/m"), O32(0x80010000), O32(0x800), O64(0)),
            "It is not possible to write because the availability is insufficient.");
  EXPECT_EQ(s->getMountDetailString(std::string("/m"), O32(0x80010000), O32(0x800), O64(1)),
            "It is not possible to write because the media is worn-out.");
  // Absent flags are not an error; only the text that belongs to the status is given.
  EXPECT_EQ(s->getMountDetailString(std::string("/m"), O32(0x80000003), O32(), O64()), guard);
  EXPECT_EQ(s->getMountDetailString(boost::none, O32(0), O32(0), O64()), "");
  EXPECT_EQ(s->getMountDetailString(std::string("/m"), O32(0x80000500), O32(), O64()),
            "Some inconsistency happened in the volume.\nThe volume needs to be recovered.");
}

TEST_F(Shell, CatalogueTexts) {
  auto s = make({"tool"});
  EXPECT_EQ(s->getEnMessage("media-info-mountStatus"), "Mount Status");
  EXPECT_EQ(s->getEnMessage("alarm-code-02-605"),
            "The amount of light in the optical block has been reduced due to dirt and other factors.\nConsult your "
            "Qorv Service representative.");
  // Keys are compared exactly. A capital letter or a trailing blank makes a key unknown, and an
  // unknown key gives an empty text, so a mistyped key shows nothing instead of failing.
  EXPECT_EQ(s->getEnMessage("Media-info-mountStatus"), "");
  EXPECT_EQ(s->getEnMessage("media-info-mountStatus "), "");
  EXPECT_EQ(s->getEnMessage(""), "");
  EXPECT_EQ(s->getEnMessage("mount-status-detail-driver-error"), s->getEnMessage("mount-status-detail-drive-error"));
}

TEST_F(Shell, MessagesAndErrorTexts) {
  auto s = make({"mkfs.jexudf"}, true);
  // Later lines of a message are indented by the width of the program name, the colon and the
  // blank: 11 + 2 = 13 columns for mkfs.jexudf.
  s->printMessage(static_cast<JEXShell::StringId>(24), 0x00010002u);
  // The percentage is padded to three columns, so 5 is printed with two blanks before it and the
  // line keeps its width up to 100.
  s->printMessage(static_cast<JEXShell::StringId>(6), 5u);
  EXPECT_EQ(output(),
            "mkfs.jexudf: Formatting incompleted.\n             Formatting is discontinued due to an error.\n"
            "             Error code: 0x00010002\n\rExecuting...(  5%)\n");
  EXPECT_EQ(s->getUnexpectedErrorMessage(0), "");
  EXPECT_EQ(s->getUnexpectedErrorMessage(0x00010002), "Unexpected error occurred.\n(Error Code: 0x00010002)");
  // Two different codes lead to the same reason. A code without a reason gives an empty text, as
  // does a message number without a text below.
  EXPECT_EQ(s->getErrorReason(0x05000002), "The volume is corrupted.");
  EXPECT_EQ(s->getErrorReason(0x01000002), "The volume is corrupted.");
  EXPECT_EQ(s->getErrorReason(0x12345678), "");
  EXPECT_EQ(std::string(s->getMessage(static_cast<JEXShell::StringId>(61))), "");
}

TEST_F(Shell, AMessageAfterASpinnerLineStartsOnANewLine) {
  auto s = make({"mkfs.jexudf", "-f", "/dev/sdz"}, true);
  // No spinner has run yet, so this message starts without a line break.
  s->printMessage(static_cast<JEXShell::StringId>(0));
  EXPECT_EQ(output(), "Format is started.\n");
  s->spinnerStart("Processing...", true);
  s->spinnerEnd();
  // Drops the spinner's frames, so that the check below sees only the message and the line break
  // put before it.
  out.str("");
  s->printMessage(static_cast<JEXShell::StringId>(3));
  EXPECT_EQ(output(), "\nMedium formatted successfully.\n");
}

TEST_F(Shell, JapaneseWhenTheMessageLocaleIsJapanese) {
  // Only probes whether the host has the locale; the test is skipped where it is missing.
  if (std::setlocale(LC_MESSAGES, "ja_JP.UTF-8") == nullptr) GTEST_SKIP() << "this host has no ja_JP.UTF-8 locale";
  const char* all = std::getenv("LC_ALL");
  // Copied because the pointer from getenv may no longer be valid once the environment changes.
  // LC_ALL is then removed, since it takes precedence over LC_MESSAGES.
  const std::string savedAll = all ? all : "";
  ::unsetenv("LC_ALL");
  ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  auto ja = make({"mkfs.jexudf"}, true);
  ja->printMessage(static_cast<JEXShell::StringId>(0));
  // Has to be taken here, because the next make() empties the captured output.
  const std::string japanese = output();
  ::setenv("LC_MESSAGES", "C", 1);
  auto en = make({"mkfs.jexudf"}, true);
  en->printMessage(static_cast<JEXShell::StringId>(0));
  ::unsetenv("LC_MESSAGES");
  if (all) ::setenv("LC_ALL", savedAll.c_str(), 1);
  // The locale belongs to the whole process, so it is set back to C for the tests that follow.
  std::setlocale(LC_MESSAGES, "C");
  EXPECT_EQ(japanese, "フォーマットを開始します\n");
  EXPECT_EQ(output(), "Format is started.\n");
}

TEST_F(Shell, ExitStatusOfAFailureIsNeverZero) {
  // The status is the low byte of the code, and 1 where a failure's low byte is zero: 0x00110100
  // ends in 00 and gives 1, while 0x00220002 gives 2. Otherwise such a failure would look like
  // success to the calling process.
  EXPECT_EQ(jexshell::exitStatus(0), 0);
  EXPECT_EQ(jexshell::exitStatus(0x101), 1);
  EXPECT_EQ(jexshell::exitStatus(0x0500FFFF), 255);
  EXPECT_EQ(jexshell::exitStatus(0x00110100), 1);
  EXPECT_EQ(jexshell::exitStatus(0x00220002), 2);
  EXPECT_EQ(jexshell::exitStatus(0xFFFFFFFF), 255);
}

TEST_F(Shell, RollbackDecisions) {
  struct Case {
    std::string reply;
    uint32_t choice, point;
    bool backTrack;
  };
  // The function word selects the choice: CANCEL_BY_CLOSE 1, MOUNT 2, SUSPEND 3, WRITABLE 4,
  // anything else or no input 0. The order of the items does not matter. A point that is not a
  // number becomes 0, and only a lower-case true turns back tracking on.
  for (const Case& c : std::vector<Case>{{"function:MOUNT,rollbackPointNo:5\n", 2, 5, false},
                                         {"rollbackPointNo:5,function:MOUNT\n", 2, 5, false},
                                         {"function:MOUNT,rollbackPointNo:x\n", 2, 0, false},
                                         {"function:WRITABLE,bBackTrack:true\n", 4, 0, true},
                                         {"function:WRITABLE,bBackTrack:TRUE\n", 4, 0, false},
                                         {"function:CONTINUE\n", 0, 0, false},
                                         {"a:b\n", 0, 0, false},
                                         {"\n", 0, 0, false},
                                         {"", 0, 0, false},
                                         {"function:SUSPEND\nfunction:SEARCHING\n", 3, 0, false},
                                         {"function:CANCEL_BY_CLOSE\n", 1, 0, false}}) {
    auto s = make({"tool"}, false, c.reply);
    // Both start with values that differ from the defaults, so the rows expecting 0 and false
    // prove that notifyStatus resets them and leaves nothing from the caller.
    uint32_t point = 77;
    bool backTrack = true;
    const uint32_t choice = s->notifyStatus(WqdUtilityLib::WQDUtility::SEARCHING, boost::none, point, backTrack);
    EXPECT_EQ(choice, c.choice) << c.reply;
    EXPECT_EQ(point, c.point) << c.reply;
    EXPECT_EQ(backTrack, c.backTrack) << c.reply;
  }
  auto s = make({"tool"}, false, "function:SUSPEND\nfunction:SEARCHING\n");
  uint32_t point = 0;
  bool backTrack = true;
  // The candidates are written first, one line each, and the status line follows them. The SUSPEND
  // reply is answered with a status line of its own.
  s->notifyStatus(WqdUtilityLib::WQDUtility::MOUNT_WRITABLE, std::vector<uint32_t>{4, 9}, point, backTrack);
  EXPECT_EQ(output(), "index:\"4\"\nindex:\"9\"\nstatus:\"MOUNT_WRITABLE\",bBackTrack:\"true\"\nstatus:\"SUSPEND\"\n");
  s->notifyError(0x00210006);
  s->notifyCloseOther(WqdUtilityLib::WQDUtility::RESTART);
  // Searched as one piece, so the two notices must follow each other directly.
  EXPECT_NE(output().find("notifyError:\"0x00210006\"\nnotifyCloseOther:\"RESTART\"\n"), std::string::npos);
}

TEST_F(Shell, AfterSigintQuestionsCancelWithoutReadingAndCopiesStop) {
  auto s = make({"tool"}, false, "function:MOUNT\n");
  // The handler is called directly and no real signal is raised. 15 is SIGTERM and leaves the
  // shell running; 2 is SIGINT and sets the canceled state.
  s->signalHandler(15);
  EXPECT_FALSE(s->isCanceled());
  s->signalHandler(2);
  EXPECT_TRUE(s->isCanceled());
  EXPECT_TRUE(s->isMediaCheckCanceled());
  uint32_t point = 0;
  bool backTrack = false;
  // A MOUNT reply is waiting in the input and would give 2. The result 0 shows that it was not
  // acted on, and the empty output at the end shows that the question was not even written.
  EXPECT_EQ(s->notifyStatus(WqdUtilityLib::WQDUtility::SEARCH_FINISH, boost::none, point, backTrack), 0u);
  // An interrupt stops the copy instead of letting it run on.
  EXPECT_TRUE(s->cancelCheck());
  EXPECT_EQ(output(), "");
}

TEST_F(Shell, CopyCancelAndCacheSpaceQuestions) {
  // The reply must be CANCEL alone: with a second item after it, the copy goes on. An empty line
  // also means go on.
  for (const auto& [reply, cancel] : std::vector<std::pair<std::string, bool>>{{"function:CANCEL\n", true},
                                                                              {"function:CANCEL,x:y\n", false},
                                                                              {"function:CONTINUE\n", false},
                                                                              {"\n", false}}) {
    auto s = make({"tool"}, false, reply);
    EXPECT_EQ(s->cancelCheck(), cancel) << reply;
    EXPECT_EQ(output(), "status:\"COPYING\"\n");
  }
  // The first continue item decides, wherever it stands in the line, and only lower-case true
  // means yes. End of input counts as no, so a client that has gone away does not let the copy
  // proceed.
  for (const auto& [reply, go] : std::vector<std::pair<std::string, bool>>{{"continue:true\n", true},
                                                                          {"continue:TRUE\n", false},
                                                                          {"a:b,continue:true\n", true},
                                                                          {"continue:false,continue:true\n", false},
                                                                          {"", false}}) {
    auto s = make({"tool"}, false, reply);
    EXPECT_EQ(s->notifySapce("12.5GB"), go) << reply;
  }
  auto s = make({"tool"});
  WqdUtilityLib::WQDUtility::FilesInfo info;
  info.files = 3;
  // Bit 60 is a mark and not part of the size: it comes out as progressType 1, and 1024 is left as
  // the size.
  info.size = (uint64_t{1} << 60) | 1024;
  s->progress(info);
  EXPECT_EQ(output(), "copiedFileNumber:\"3\",copiedFileSize:\"1024\",progressType:\"1\"\n");
}

TEST_F(Shell, ProgressOnlyForTheRunningOperation) {
  auto s = make({"tool"});
  s->nortifyProgress(40, WqdUtilityLib::ProcessCallback::ROLLBACK);  // nothing runs: not shown
  EXPECT_EQ(output(), "");
}

TEST_F(Shell, QuestionsAskAgainUntilYesOrNoAndEndOfInputIsNo) {
  // The last value is how often the question must appear. In the fourth row ye, nope and the empty
  // line are each refused and N ends it, which makes four.
  for (const auto& [input, answer, asked] : std::vector<std::tuple<std::string, bool, int>>{
           {"y\n", true, 1}, {"YES\n", true, 1}, {"No\n", false, 1}, {"ye\nnope\n\nN\n", false, 4}, {"", false, 1}}) {
    auto s = make({"jex-util"}, true, input);
    EXPECT_EQ(s->answerCheck(false, "Go? [y/n]"), answer) << input;
    const std::string text = output();
    size_t n = 0;
    for (size_t at = text.find("Go? [y/n]"); at != std::string::npos; at = text.find("Go? [y/n]", at + 1)) ++n;
    EXPECT_EQ(n, static_cast<size_t>(asked)) << input;
  }
  auto s = make({"jex-util"}, true);
  // With true as the first argument the answer is yes at once, without a prompt and without
  // reading input.
  EXPECT_TRUE(s->answerCheck(true, "Go? [y/n]"));
  EXPECT_EQ(output(), "");
}

TEST_F(Shell, LinesFromTwoThreadsNeverInterleave) {
  auto s = make({"tool"});
  // The lines are long and uniform, so a single foreign character in one of them shows that two
  // writes were mixed.
  const std::string a(300, 'a'), b(300, 'b');
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) s->stdOutput(a);
  });
  for (int i = 0; i < 2000; ++i) s->stdOutput(b);
  // The lambda refers to locals of this test, and the output is complete only once the other
  // thread has ended.
  other.join();
  std::istringstream lines(output());
  int count = 0;
  // Reports just the first 40 characters of a bad line. The count below then shows that no line
  // was lost: 2 x 2000.
  for (std::string l; std::getline(lines, l); ++count) ASSERT_TRUE(l == a || l == b) << l.substr(0, 40);
  EXPECT_EQ(count, 4000);
}

TEST_F(Shell, SpinnerFramesTurnAndEndWithOneLineBreak) {
  auto s = make({"mkfs.jexudf"}, true);
  s->spinnerEnd();  // without a start: nothing
  EXPECT_EQ(output(), "");
  s->spinnerStart("Processing...", true);
  s->spinnerSetPercent(7);
  // The thread draws every 100 ms; wait for a turned frame with a generous deadline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // output() takes the shell's lock for each look, so the drawing thread can go on in between. The
  // deadline matters only when the frame does not appear.
  while (output().find("\r/ Processing...  7%") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s->spinnerEnd();
  const std::string text = output();
  // rfind with position 0 tests the beginning of the text: the first frame is drawn at 0%, before
  // the percentage is set.
  EXPECT_EQ(text.rfind("\r| Processing...  0%", 0), 0u) << text;
  // The upright frame has to appear with 7% as well, so a new percentage shows before the frame
  // has turned.
  EXPECT_NE(text.find("\r| Processing...  7%"), std::string::npos);
  EXPECT_NE(text.find("\r/ Processing...  7%"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// The library's step goes after the text; when it is left, the shorter
// frame blanks out the rest of the longer one on the terminal line.
TEST_F(Shell, ASpinnerStepShowsAfterTheTextAndLeavesNothingBehind) {
  auto s = make({"mkfs.jexudf"}, true);
  // A step given while no spinner runs is not drawn.
  s->nortifyStep("not before a spinner runs");
  EXPECT_EQ(output(), "");
  s->spinnerStart("Processing...", false);
  s->nortifyStep("waiting");
  s->nortifyStep("");
  s->spinnerEnd();
  const std::string text = output();
  EXPECT_NE(text.find("\r| Processing... waiting"), std::string::npos) << text;
  // Eight blanks cover exactly what the step had added: one blank and the seven letters of
  // waiting.
  EXPECT_NE(text.find("\r| Processing...        "), std::string::npos) << text;
}

}  // namespace
