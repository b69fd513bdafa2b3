// The programs as a user runs them: exit statuses, output, settings files,
// over virtual drives and real mounts.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "program_run.h"
#include "volume_fixture.h"
#include "volume_rig.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using jexshell_testing::english;
using jexshell_testing::RunOptions;
using jexshell_testing::RunResult;
using jexshell_testing::runProgram;

const std::string kTool = JEX_TOOL_PATH;
const std::string kMkfs = JEX_MKFS_PATH;
const std::string kLabel = JEX_LABEL_PATH;
const std::string kFinalize = JEX_FINALIZE_PATH;
const std::string kProbe = JEX_PROBE_PATH;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ToolProgram, MissingOrUnknownCommandWordsExitOneWithoutOutput) {
  jex::testing::TempRoot root;
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {kTool, "-jexdaemon"}, {kTool, "-jexdaemon", "getinfos"}, {kTool, "-jexdaemon", "eject"}}) {
    const RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 1) << argv.back();
    EXPECT_EQ(r.out, "") << argv.back();
  }
}

TEST(ToolProgram, SystemCheckParametersThatAreNoNumbersEndWithStatusOne) {
  jex::testing::TempRoot root;
  for (const auto& argv : std::vector<std::vector<std::string>>{{kTool, "-jexdaemon", "systemCheck", "2x", "3"},
                                                                {kTool, "-jexdaemon", "systemCheck", "2", "x"},
                                                                {kTool, "-jexdaemon", "systemCheck", "2", "3", "y"}}) {
    const RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 1) << argv.back();
    EXPECT_EQ(r.out, "") << argv.back();
  }
  const RunResult shortList = runProgram({kTool, "-jexdaemon", "systemCheck", "2"});
  EXPECT_EQ(shortList.status, 1);
  EXPECT_EQ(shortList.out, "");
}

TEST(ToolProgram, FileCommandsRefuseBadWordsSilentlyAndAnUnreachableFileServerWithItsCode) {
  jex::testing::TempRoot root;
  fs::create_directories(root / "/tmp");
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {kTool, "-jexdaemon", "recoveryFile", "/dev/sda", "/a", "/out"},
           {kTool, "-jexdaemon", "recoveryFile", "/dev/sda", "/a", "/out", "x"},
           {kTool, "-jexdaemon", "duplicate", "/dev/sda", "/src", "0", "/dst", "jex"},
           {kTool, "-jexdaemon", "duplicate", "/dev/sda", "/src", "0", "/dst", "JEX", "port"},
       }) {
    const RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 1) << argv.back();
    EXPECT_EQ(r.out, "") << argv.back();
  }
  // Nobody listens on this port under the test's own root.
  const RunResult recovery = runProgram({kTool, "-jexdaemon", "recoveryFile", "/dev/sda", "/a", "/out", "39999"});
  EXPECT_EQ(recovery.status, 1);
  EXPECT_EQ(recovery.out, "error=0x00000201\n");
  const RunResult copy = runProgram({kTool, "-jexdaemon", "duplicate", "/dev/sda", "/src", "0", "/dst", "JEX", "39999"});
  EXPECT_EQ(copy.status, 1);
  EXPECT_EQ(copy.out, "error=0x00000201\n");
  // No recovery was started, so the history has no line of it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "/var/log/qorv/jexudf", ec))
    EXPECT_EQ(readFile(e.path()).find("Recovering files"), std::string::npos) << e.path();
}

TEST(ToolProgram, TheDeveloperConsoleIsNotReachableWithTheDaemonOption) {
  jex::testing::TempRoot root;
  RunOptions o;
  o.input = "end\n";
  const RunResult refused = runProgram({kTool, "-jexdaemon", "testMode"}, o);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  o.input = "getU\nfoo\nsetU\ny\nn\n257\n0\ngetU\nend\n";
  const RunResult console = runProgram({kTool, "testMode"}, o);
  EXPECT_EQ(console.status, 0);
  EXPECT_NE(console.out.find("[コマンド一覧]\nend "), std::string::npos) << console.out;
  EXPECT_NE(console.out.find("command?>getUserSetting success RecInhibit=false VerifyOnWrite=true DefaultVolType=0x00 "
                             "DfltFsFlshPlcy=1\n"),
            std::string::npos)
      << console.out;
  EXPECT_NE(console.out.find("command?>bad command:foo\n"), std::string::npos);
  EXPECT_NE(console.out.find("Input DfltFsFlshPlcy ?setUserSetting success\n"), std::string::npos);
  EXPECT_NE(console.out.find("getUserSetting success RecInhibit=true VerifyOnWrite=false DefaultVolType=0x01 "
                             "DfltFsFlshPlcy=0\n"),
            std::string::npos);
  // The end of input ends the console as "end" does.
  o.input = "getUD\n";
  EXPECT_EQ(runProgram({kTool, "testMode"}, o).status, 0);
}

TEST(ToolProgram, UserSettingsRoundTripThroughTheSettingsFile) {
  jex::testing::TempRoot root;
  const RunResult defaults = runProgram({kTool, "-jexdaemon", "getUserSetting"});
  EXPECT_EQ(defaults.status, 0);
  EXPECT_EQ(defaults.out, "recInhibit:\"false\"\nverifyOnWrite:\"true\"\ndefaultVolType:\"0\"\ndfltFsFlshPlcy:\"1\"\nsuccess\n");

  const RunResult set = runProgram({kTool, "-jexdaemon", "setUserSetting", "1", "0", "257", "0"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "success\n");
  const std::string file = readFile(root / "/etc/qorv/jexudf/jexudf-utility.conf");
  for (const char* line : {"Rec Inhibit=0x00000001\n", "Verify On Write=0x00000000\n", "Generate Parity=0x00000001\n",
                           "Default Fs Flush Policy=0x00000000\n"})
    EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;

  const RunResult get = runProgram({kTool, "-jexdaemon", "getUserSetting"});
  EXPECT_EQ(get.out, "recInhibit:\"true\"\nverifyOnWrite:\"false\"\ndefaultVolType:\"1\"\ndfltFsFlshPlcy:\"0\"\nsuccess\n");
  const RunResult def = runProgram({kTool, "-jexdaemon", "getDefaultSetting"});
  EXPECT_EQ(def.out, defaults.out);

  const RunResult shortList = runProgram({kTool, "-jexdaemon", "setUserSetting", "1", "0", "1"});
  EXPECT_EQ(shortList.status, 1);
  EXPECT_EQ(shortList.out, "error=0x00000101\n");
}

TEST(ToolProgram, ExportDestinationIsSlashUntilAnExportStoresItsFolder) {
  jex::testing::TempRoot root;
  const RunResult r = runProgram({kTool, "-jexdaemon", "getLogExportDestination"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "notifyLogExportDestination:\"/\"\nsuccess\n");
}

TEST(ToolProgram, ALogExportNeverHandsOverAFileThatWasAlreadyThere) {
  jex::testing::TempRoot root;
  fs::create_directories(root / "/tmp");
  const fs::path planted = root / "/tmp/old.zip";
  std::ofstream(planted) << "not ours";
  struct stat before {};
  ASSERT_EQ(::stat(planted.c_str(), &before), 0);
  const RunResult r = runProgram(
      {kTool, "-jexdaemon", "logExport", "/tmp/old.zip", std::to_string(::getuid()), std::to_string(::getgid()), "/home/a/x.zip"});
  EXPECT_EQ(r.out, "error=0x00000302\n");
  EXPECT_EQ(readFile(planted), "not ours");
}

TEST(ToolProgram, LogExportPacksTheLogsStoresTheFolderAndHandsTheArchiveOver) {
  if (geteuid() != 0) GTEST_SKIP() << "handing an archive to another owner needs root";
  jex::testing::TempRoot root;
  // The archive is written as its owner: in a /tmp that owner may write, as the host's.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root / "/tmp");
  fs::permissions(root / "/tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(root / "/var/log/qorv/jexudf");
  std::ofstream(root / "/var/log/qorv/jexudf/JEXLIB_20241201_1.log") << "a line\n";
  const RunResult r =
      runProgram({kTool, "-jexdaemon", "logExport", "/tmp/a.zip", "1234", "2345", "/home/op/exports/logs.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "success\n");
  struct stat st {};
  ASSERT_EQ(::lstat((root / "/tmp/a.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_NE(readFile(root / "/tmp/a.zip").find("JEXLIB_20241201_1.log"), std::string::npos);
  EXPECT_EQ(runProgram({kTool, "-jexdaemon", "getLogExportDestination"}).out,
            "notifyLogExportDestination:\"/home/op/exports\"\nsuccess\n");
  // A bare file name stores an empty folder.
  fs::remove(root / "/tmp/a.zip");
  runProgram({kTool, "-jexdaemon", "logExport", "/tmp/a.zip", "0", "0", "logs.zip"});
  EXPECT_EQ(runProgram({kTool, "-jexdaemon", "getLogExportDestination"}).out,
            "notifyLogExportDestination:\"\"\nsuccess\n");
}

TEST(ConsolePrograms, UsageErrorsPrintTheUsageAndExitOne) {
  jex::testing::TempRoot root;
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  const std::string mkfsUsage = "Usage: mkfs.jexudf -f [-L label] [-r volume type] device\n";
  const std::string labelUsage = "Usage: jexudf.label -L label device\n";
  const std::string finalizeUsage = "Usage: jexudf.finalize device\n";
  for (const Case& c : std::vector<Case>{
           {{kMkfs}, mkfsUsage},
           {{kMkfs, "/dev/sdz"}, mkfsUsage},
           {{kMkfs, "-f", "-r", "300", "/dev/sdz"}, mkfsUsage},
           {{kMkfs, "-f", "-r"}, mkfsUsage},
           {{kMkfs, "-f", "/dev/sdy", "/dev/sdz"}, mkfsUsage},
           {{kMkfs, "-f", "-r", "2", "/dev/sdz"},
            "mkfs.jexudf: volume type: It cannot be specified as capacity restore option other than 0: PARITY "
            "ON(Max\xEF\xBC\x9A" "60000 Files) or 1: PARITY OFF(Max\xEF\xBC\x9A" "240000 Files).\n"},
           {{kMkfs, "-f", "-L", "a/b", "-r", "2", "/dev/sdz"},
            "mkfs.jexudf: label: The specified label is over the number of regulation characters, or is using the "
            "prohibition character.\n"},
           {{kLabel}, labelUsage},
           {{kLabel, "-L", "x"}, labelUsage},
           {{kLabel, "-L", "x", "/dev/sdy", "/dev/sdz"}, labelUsage},
           // An empty label is a missing one.
           {{kLabel, "-L", "", "/dev/sdz"}, labelUsage},
           {{kMkfs, "-f", "-L", "", "/dev/sdz"}, mkfsUsage},
           {{kLabel, "-L", "a:b", "/dev/sdz"},
            "jexudf.label: label: The specified label is over the number of regulation characters, or is using the "
            "prohibition character.\n"},
           {{kFinalize}, finalizeUsage},
           {{kFinalize, "/dev/sdy", "/dev/sdz"}, finalizeUsage},
       }) {
    const RunResult r = runProgram(c.argv, english());
    EXPECT_EQ(r.status, 1) << c.argv.back();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
}

TEST(ConsolePrograms, JapaneseUsageUnderAJapaneseMessageLocale) {
  if (std::setlocale(LC_MESSAGES, "ja_JP.UTF-8") == nullptr) GTEST_SKIP() << "this host has no ja_JP.UTF-8 locale";
  std::setlocale(LC_MESSAGES, "C");
  jex::testing::TempRoot root;
  RunOptions o = english();
  o.env["LC_MESSAGES"] = "ja_JP.UTF-8";
  EXPECT_EQ(runProgram({kMkfs}, o).out, "使い方: mkfs.jexudf -f [-L ラベル] [-r ボリュームタイプ] デバイス\n");
  EXPECT_EQ(runProgram({kLabel}, o).out, "使い方: jexudf.label -L ラベル デバイス\n");
  EXPECT_EQ(runProgram({kFinalize}, o).out, "使い方: jexudf.finalize デバイス\n");
  o.env["LC_MESSAGES"] = "en_US.ja_JP";
  EXPECT_EQ(runProgram({kFinalize}, o).out, "Usage: jexudf.finalize device\n");
}

// A virtual drive with a cartridge, under the test's own root.
class OverVirtualDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    jex::sim::VirtualDrive::Options o;
    o.spec.product = "QRS-K850U";
    drive = std::make_unique<jex::sim::VirtualDrive>(o);
  }
  jex::testing::TempRoot root;
  std::unique_ptr<jex::sim::VirtualDrive> drive;
};

TEST_F(OverVirtualDrive, GetinfoPrintsItsSixtyOneItemsInOrderThenSuccess) {
  const RunResult r = runProgram({kTool, "-jexdaemon", "getinfo", drive->block_device()});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> names = {
      "modelName", "serialNumber", "firmwareVersion", "mountPath", "operationTime", "spindleTime", "laser",
      "selectCount", "seekCount", "carryCount", "resetableOperationTime", "resetableSpindleTime", "resetableLaser",
      "resetableSelectCount", "resetableSeekCount", "resetableCarryCount", "injectCount", "laser1", "seekCount1",
      "resetableLaser1", "resetableSeekCount1", "laser2", "resetableSeekCount2", "laser3", "resetableSeekCount3",
      "discGuideCounter", "carryMotorHCounter", "carryMotorVCounter", "airFilterParameter", "mainCode", "subCode",
      "mountStatus", "writeProtectReasonFlags", "accessMode", "mediumType", "volumeStatus", "volumeType",
      "enableAllDelete", "enableFinalize", "enableRollback", "enableCMWriteProtect", "disableOrEnableCMWrite",
      "enableRecoveryFile", "isAllDeleteOnlyBackTrack", "enableDuplicateMedia", "enableMediaCheck", "enableSalvage",
      "mediumSerialNumber", "volumeLabel", "mediaCapacity", "freeSpace", "numberOfFiles", "numberOfDirectories",
      "writeResources", "formatCount", "rewriteCount", "mediaCheckResult", "mediaCheckDate", "dateLastWritten",
      "vendor", "productName"};
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), names.size() + 1) << r.out;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[i].rfind(names[i] + ":", 0), 0u) << lines[i];
  EXPECT_EQ(lines[0], "modelName:\"QRS-K850U\"");
  EXPECT_EQ(lines.back(), "success");
  // The library never fills these three.
  EXPECT_EQ(lines[56], "mediaCheckResult:");
  EXPECT_EQ(lines[57], "mediaCheckDate:");
  EXPECT_EQ(lines[58], "dateLastWritten:");
  EXPECT_EQ(lines[29].size(), std::string("mainCode:\"0x00\"").size()) << lines[29];
  EXPECT_EQ(lines[30].size(), std::string("subCode:\"0x000\"").size()) << lines[30];
}

TEST_F(OverVirtualDrive, GetinfoOfANodeThatIsNoDriveEndsWithTheLibrarysCodeAndItsCause) {
  const RunResult r = runProgram({kTool, "-jexdaemon", "getinfo", "/dev/sdq"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "errorCause:\"no archive drive was found at the device named\"\nerror=0x00220001\n");
}

// The drive's log over the operations program: a loaded cartridge in a
// drive without a serious alarm is refused (reading the log resets the
// drive), and every refusal or failure names its cause before the final line.
TEST_F(OverVirtualDrive, DriveLogIsWrittenFromAnEmptyOrAlarmedDriveAndEveryRefusalSaysWhy) {
  drive->set("log-blocks", "2");
  const std::string loaded =
      "errorCause:\"a cartridge is loaded: the drive hands over its log only when it is empty or in a serious "
      "error state; eject the cartridge and try again\"";
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string cause;  // empty: the log is written
    std::string last;
  };
  for (const Case& c : std::vector<Case>{
           {"loaded", [] {}, loaded, "error=0x00220004"},
           {"loaded, serious alarm", [&] { drive->set("alarm-level", "5"); }, "", "success"},
           {"empty", [&] {
              drive->set("alarm-level", "0");
              drive->remove_cartridge();
            },
            "", "success"},
           {"log data refused", [&] { drive->inject_sense(0xDE, 0x04, 0x44, 0x00, 1); },
            "errorCause:\"the drive stopped handing over its log at block 1 of 2\"", ""},
       }) {
    c.prepare();
    const RunResult version = runProgram({kTool, "-jexdaemon", "isDriveLogVersion", drive->block_device()});
    EXPECT_EQ(version.out, "notifyVersionOK:\"1\"\nsuccess\n") << c.what;
    const RunResult r = runProgram({kTool, "-jexdaemon", "getDriveLog", drive->block_device()});
    const auto lines = r.lines();
    if (c.cause.empty()) {
      ASSERT_EQ(lines.size(), 2u) << c.what << "\n" << r.out;
      EXPECT_EQ(lines.back(), "success") << c.what;
      EXPECT_EQ(r.status, 0) << c.what;
      // The file the caller is told of holds the whole log.
      const std::string head = "notifyLogFilename:\"";
      ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
      const std::string name = lines[0].substr(head.size(), lines[0].size() - head.size() - 1);
      EXPECT_EQ(fs::file_size(root / name.c_str()), 2u * 65536u) << c.what << " " << name;
      fs::remove(root / name.c_str());
    } else {
      ASSERT_EQ(lines.size(), 3u) << c.what << "\n" << r.out;
      EXPECT_EQ(lines[0], "notifyLogFilename:\"\"") << c.what;
      EXPECT_EQ(lines[1], c.cause) << c.what;
      if (!c.last.empty()) EXPECT_EQ(lines[2], c.last) << c.what;
      EXPECT_EQ(lines[2].rfind("error=0x", 0), 0u) << c.what;
      EXPECT_NE(r.status, 0) << c.what;
    }
  }
}

// UTF-16BE units, zero padded to the attribute's 160 bytes.
std::vector<uint8_t> textLabelAttribute(const std::string& ascii) {
  std::vector<uint8_t> v(160, 0);
  for (size_t i = 0; i < ascii.size() && 2 * i + 1 < v.size(); ++i) v[2 * i + 1] = static_cast<uint8_t>(ascii[i]);
  return v;
}

// Nobody mounted the cartridge: its label still comes from the cartridge
// memory, where every flush of the volume keeps it.
TEST_F(OverVirtualDrive, GetinfoOfAnUnmountedCartridgeShowsTheLabelOfItsCartridgeMemory) {
  const auto labelLine = [&] {
    for (const auto& l : runProgram({kTool, "-jexdaemon", "getinfo", drive->block_device()}).lines())
      if (l.rfind("volumeLabel:", 0) == 0) return l;
    return std::string("<no line>");
  };
  struct Case {
    std::vector<uint8_t> attribute;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{{textLabelAttribute("ARCHIVE-7"), "volumeLabel:\"ARCHIVE-7\""},
                                         {textLabelAttribute(""), "volumeLabel:"}}) {
    drive->set_attribute(0x0803, c.attribute);
    EXPECT_EQ(labelLine(), c.line);
  }
  drive->inject_attribute_read_error(-1, 0x0803);
  EXPECT_EQ(labelLine(), "volumeLabel:");
}

TEST(FirmwareCommand, UpdatesFromThePackagedImageOfTheDrivesModel) {
  jex::testing::TempRoot root;
  fs::create_directories(root / "/opt/qorv/jexudf");
  {
    std::ofstream image(root / "/opt/qorv/jexudf/fw.bin", std::ios::binary);
    for (int i = 0; i < 200000; ++i) image.put(static_cast<char>(i * 7));
  }
  jex::sim::VirtualDrive::Options o;
  o.spec.product = "QRS-K850U";
  o.spec.cartridge = false;
  jex::sim::VirtualDrive drive(o);
  struct Case {
    std::string dat;
    std::string last;
  };
  for (const Case& c : std::vector<Case>{
           {"QRS-K61U Version=1900\nQRS-K61UApl=fw.bin\n", "error=0x00000402"},
           {"QRS-K850U Version=1900\n", "error=0x00000403"},
           // An image name that leaves the package folder is no image name.
           {"QRS-K850U Version=1900\nQRS-K850UApl=../../etc/passwd\n", "error=0x00000403"},
           {"QRS-K850U Version=1900\nQRS-K850UApl=missing.bin\n", "error=0x00000404"},
       }) {
    std::ofstream(root / "/opt/qorv/jexudf/JEXUtility.dat", std::ios::trunc) << c.dat;
    const RunResult r = runProgram({kTool, "-jexdaemon", "firmwareUpdate", drive.block_device()});
    EXPECT_EQ(r.out, c.last + "\n") << c.dat;
    EXPECT_NE(r.status, 0);
  }
  std::ofstream(root / "/opt/qorv/jexudf/JEXUtility.dat", std::ios::trunc)
      << "QRS-K850U Version=1900\nQRS-K850UApl=fw.bin\n";
  const RunResult r = runProgram({kTool, "-jexdaemon", "firmwareUpdate", drive.block_device()});
  EXPECT_EQ(r.status, 0) << r.out;
  const auto lines = r.lines();
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.back(), "success");
  EXPECT_EQ(lines[lines.size() - 2].rfind("notifyReseted:\"", 0), 0u) << r.out;
  EXPECT_EQ(lines[0].rfind("nortifyProgress:\"", 0), 0u) << r.out;
}

// A virtual cartridge mounted for real by the mount program.
class OverRealMount : public jexshell_testing::OverVolume {
 protected:
  // The label as a mount of the volume reports it.
  std::string mountedLabel() const {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    if (ctrl.mount({"noedit"}, true) != 0) return "<not mounted>";
    std::string label = "<unreadable>";
    ctrl.getVolumeLabel(label);
    ctrl.unmount(false);
    return label;
  }
  // What udev's probe prints for the drive.
  std::string probed() const { return runProgram({kProbe, rig->drive->block_name()}).out; }
};

// The output without the spinner's line: its frames (each after a carriage
// return) and the empty line that ends it.
std::string withoutSpinnerLine(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  bool afterSpinner = false;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] == '\r') {
      afterSpinner = true;
      continue;
    }
    if (afterSpinner && l.empty()) continue;
    afterSpinner = false;
    kept += l + "\n";
  }
  return kept;
}

TEST_F(OverRealMount, LabelProgramAndTheProtocolChangeTheLabelThatAMountSees) {
  const RunResult r = runProgram({kLabel, "-L", "NEWLABEL", device()}, english());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(withoutSpinnerLine(r.out), "Changing the volume label is started.\nThe volume label was changed.\n");
  EXPECT_EQ(mountedLabel(), "NEWLABEL");

  // The protocol road checks the label too: a refused label changes nothing.
  const RunResult refused = runProgram({kTool, "-jexdaemon", "setLabel", device(), "bad/label"});
  EXPECT_EQ(refused.out, "error=0x00000101\n");
  // The library asks the desktop to mount the volume again; nobody answers here.
  RunOptions o;
  o.input = "userModeCommand:done\n";
  const RunResult machine = runProgram({kTool, "-jexdaemon", "setLabel", device(), "OTHER"}, o);
  EXPECT_EQ(machine.out, "userModeCommand=/usr/bin/udisksctl mount -b " + device() + "\nsuccess\n");
  EXPECT_EQ(machine.status, 0);
  EXPECT_EQ(mountedLabel(), "OTHER");
}

TEST_F(OverRealMount, MkfsFormatsAndLabelsAVirtualCartridge) {
  {
    // The mount program prepares the blank cartridge; a file on it is what the format removes.
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(ctrl.mountPath() + "/old.txt") << "old";
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  const RunResult r = runProgram({kMkfs, "-f", "-L", "FRESH", device()}, english());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Medium formatted successfully."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The volume label was changed."), std::string::npos) << r.out;
  // udev's probe names the cartridge by its serial number; it knows the formatted volume.
  EXPECT_NE(probed().find("ID_FS_TYPE=jexudf\nID_FS_USAGE=filesystem\n"), std::string::npos) << probed();
  EXPECT_EQ(mountedLabel(), "FRESH");
  {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
    EXPECT_FALSE(fs::exists(ctrl.mountPath() + "/old.txt"));
    ctrl.unmount(false);
  }
  // The label program on the fresh volume: a mount sees the new label, and
  // the probe still finds the volume under the cartridge's own name.
  const std::string before = probed();
  const RunResult relabel = runProgram({kLabel, "-L", "RELABELED", device()}, english());
  ASSERT_EQ(relabel.status, 0) << relabel.out << relabel.err;
  EXPECT_EQ(probed(), before);
  EXPECT_EQ(mountedLabel(), "RELABELED");
}

TEST_F(OverRealMount, MkfsFormatsABlankCartridgeThatWasNeverMounted) {
  // The first command on the cartridge: no mount has prepared it and the
  // drive has no state file yet.
  const RunResult r = runProgram({kMkfs, "-f", "-L", "FIRST", device()}, english());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Medium formatted successfully."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The volume label was changed."), std::string::npos) << r.out;
  EXPECT_EQ(mountedLabel(), "FIRST");
}

// The spinner frames a terminal got: each "<turn> <text>" piece between
// carriage returns and line ends.
std::vector<std::string> spinnerFrames(const std::string& out) {
  std::vector<std::string> frames;
  std::string piece;
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == '\r' || out[i] == '\n') {
      while (!piece.empty() && piece.back() == ' ') piece.pop_back();
      if (piece.size() >= 2 && std::string("|/-\\").find(piece[0]) != std::string::npos && piece[1] == ' ')
        frames.push_back(piece);
      piece.clear();
    } else {
      piece += out[i];
    }
  }
  return frames;
}

// The percentage at the end of a frame, or -1.
int framePercent(const std::string& frame) {
  if (frame.size() < 2 || frame.back() != '%') return -1;
  size_t at = frame.size() - 1;
  while (at > 0 && std::isdigit(static_cast<unsigned char>(frame[at - 1]))) --at;
  return at == frame.size() - 1 ? -1 : std::stoi(frame.substr(at, frame.size() - 1 - at));
}

// A person at a terminal sees each long step work: the spinner turns, the
// percentage climbs where the library knows it, and a wait says what for.
TEST_F(OverRealMount, ConsoleProgramsTurnTheirSpinnerShowThePercentageAndNameTheWait) {
  ASSERT_NO_FATAL_FAILURE(session());
  RunOptions o = english();
  o.terminal = true;
  struct Case {
    std::vector<std::string> argv;
    std::string done;
    bool percent;
    bool label;                      // a label change follows, with its own spinner
    std::vector<std::string> steps;  // each on some frame
  };
  for (const Case& c : std::vector<Case>{
           // The format's spinner, then the label's (no percentage there).
           {{kMkfs, "-f", "-L", "SPUN", device()},
            "The volume label was changed.",
            true,
            true,
            {"initializing the volume", "mounting the formatted volume", "waiting 10 s for the drive to settle"}},
           {{kFinalize, device()}, "Medium finalized successfully.", true, false, {"finalizing disc 1 of 1"}},
       }) {
    const RunResult r = runProgram(c.argv, o);
    ASSERT_EQ(r.status, 0) << c.argv[0] << r.out;
    EXPECT_NE(r.out.find(c.done), std::string::npos) << r.out;
    const auto frames = spinnerFrames(r.out);
    std::set<char> turns;
    std::set<int> percents;
    for (const auto& f : frames) {
      turns.insert(f[0]);
      // Every frame names the work; a bare turning character says nothing.
      EXPECT_EQ(f.find("Processing..."), 2u) << c.argv[0] << " frame [" << f << "]";
      if (framePercent(f) >= 0) percents.insert(framePercent(f));
    }
    EXPECT_GE(turns.size(), 3u) << c.argv[0] << r.out;
    if (c.percent) {
      // Reported values, not one number: the start, the middle of the work and its end.
      EXPECT_EQ(percents.count(0), 1u) << c.argv[0] << r.out;
      EXPECT_EQ(percents.count(40), 1u) << c.argv[0] << r.out;
      EXPECT_EQ(percents.count(99), 1u) << c.argv[0] << r.out;
    }
    if (c.label) {
      // The label's own spinner, without a percentage, through its wait.
      bool waiting = false;
      for (const auto& f : frames)
        waiting = waiting || (framePercent(f) < 0 && f == f.substr(0, 2) + "Processing... waiting 10 s for the drive to settle");
      EXPECT_TRUE(waiting) << r.out;
    }
    for (const auto& step : c.steps) {
      bool seen = false;
      for (const auto& f : frames) seen = seen || f.find("Processing... " + step) != std::string::npos;
      EXPECT_TRUE(seen) << c.argv[0] << ": no frame says \"" << step << "\"\n" << r.out;
    }
  }
}

// The developer console drives the library over a real cartridge with its
// own plain callbacks: progress lines, questions answered from its input,
// and the roll-back and salvage menus, whose cancel ends the operation.
TEST_F(OverRealMount, TheDeveloperConsoleRunsTheLibrarysOperationsOnACartridge) {
  ASSERT_NO_FATAL_FAILURE(session());
  const std::string d = device();
  RunOptions o = english();
  o.input = "allDel\n" + d + "\nn\n" +      // format, no capacity restore
            "label\n" + d + "\nCONSOLE\n" +  // then a label on the fresh volume
            "getCartridgeType\n" + d + "\n" +
            "rollback\n" + d + "\nn\n0\n" +  // no stop while searching; cancel at the end
            "salvage\n" + d + "\nn\n0\n" + "end\n";
  const RunResult r = runProgram({kTool, "testMode"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto has = [&](const std::string& text) { return r.out.find(text) != std::string::npos; };
  EXPECT_TRUE(has("BackTrack [y/n]?nortifyProgress progress=0, kind=0\n")) << r.out;
  EXPECT_TRUE(has("nortifyProgress progress=40, kind=0\n")) << r.out;
  EXPECT_TRUE(has("nortifyProgress progress=100, kind=0\ndoAllDelete success\n")) << r.out;
  EXPECT_TRUE(has("nortifyProgress progress=0, kind=1\n")) << r.out;
  EXPECT_TRUE(has("new label? cheangeLabel success\n")) << r.out;
  EXPECT_TRUE(has("getCartridgeType success\nCartridgeType=")) << r.out;
  // The search ran to its end without a question, then the menu; 0 cancels.
  EXPECT_EQ(r.out.find("検索中です"), std::string::npos) << r.out;
  EXPECT_TRUE(has("検索が終了しました\n")) << r.out;
  EXPECT_TRUE(has("   0:cancel\n")) << r.out;
  EXPECT_TRUE(has("doRollback error ret:0x0500FFFF\n")) << r.out;
  EXPECT_TRUE(has("doSalvage error ret:0x0F00FFFF\n")) << r.out;
  EXPECT_EQ(mountedLabel(), "CONSOLE");

  // The list of damaged files is the mounted volume's: none on a fresh one.
  WqdUtilityLib::DriveCtrl ctrl(d, false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  o.input = "recover\n" + d + "\ny\nend\n";
  const RunResult recover = runProgram({kTool, "testMode"}, o);
  ctrl.unmount(false);
  EXPECT_NE(recover.out.find("get recovery required file information list[y/n]? getRecoveryRequiredFile success\n"
                             "Recovery Required File not exist.\n"),
            std::string::npos)
      << recover.out;
}

// A labelled source cartridge with two files, and a second cartridge
// mounted as the target of its copy.
class CopyOverRealMount : public OverRealMount {
 protected:
  void SetUp() override {
    OverRealMount::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(session([&](const fs::path& m) {
      fs::create_directories(m / "docs");
      std::ofstream(m / "docs" / "big.bin", std::ios::binary) << big;
      std::ofstream(m / "top.txt") << "top";
    }));
    ASSERT_EQ(WqdUtilityLib::DriveCtrl(device(), false, nullptr).setVolumeLabel("ORIGIN"), 0u);
    jex::sim::VirtualDrive::Options o;
    o.block_node = true;
    o.spec.serial = "VD000002";
    second = std::make_unique<jex::sim::VirtualDrive>(o);
    target = std::make_unique<WqdUtilityLib::DriveCtrl>(second->block_device(), false, nullptr);
    ASSERT_EQ(target->mount({}, true), 0u);
  }
  void TearDown() override {
    if (target) target->unmount(false);
    target.reset();
    OverRealMount::TearDown();
    second.reset();
  }
  // The second cartridge read afresh: the files and the source's label.
  void expectTheCopyOnTheSecondCartridge() {
    target->unmount(false);
    ASSERT_EQ(target->mount({"noedit"}, true), 0u);
    EXPECT_EQ(readFile(fs::path(target->mountPath()) / "docs" / "big.bin"), big);
    EXPECT_EQ(readFile(fs::path(target->mountPath()) / "top.txt"), "top");
    std::string label;
    EXPECT_TRUE(target->getVolumeLabel(label));
    EXPECT_EQ(label, "ORIGIN");
  }

  const std::string big = std::string(3 * 65536 + 77, 'q');
  std::unique_ptr<jex::sim::VirtualDrive> second;
  std::unique_ptr<WqdUtilityLib::DriveCtrl> target;
};

// The developer console's copy of a mounted cartridge, with its own
// progress and cancel callbacks, onto a second cartridge (asking for no disc
// spanning, with the RETRY policy and the volume's attributes), into a folder
// (with the END policy) and through a temporary folder onto the second
// cartridge, the temporary files removed after: every file arrives whole.
TEST_F(CopyOverRealMount, TheDeveloperConsoleCopiesACartridgeOntoAnotherAndIntoAFolder) {
  const std::string d = device();
  const fs::path folder = rig->root.path() / "copy";
  const fs::path temp = rig->root.path() / "temp";
  const fs::path viaTemp = fs::path(target->mountPath()) / "viaTemp";
  for (const auto& f : {folder, temp, viaTemp}) fs::create_directories(f);
  struct Case {
    std::string kind;  // 1: another drive, 2: a temporary folder first, 3: a folder
    std::string endPolicy;
    std::string attributes;
    std::string destination;
    std::string then;  // after a temporary folder: the final destination
  };
  for (const Case& c : std::vector<Case>{{"1", "n", "y", target->mountPath(), ""},
                                         {"3", "y", "n", folder.string(), ""},
                                         {"2", "y", "n", temp.string(), viaTemp.string()}}) {
    SCOPED_TRACE(c.destination);
    // The source as the desktop mounts it.
    ASSERT_EQ(WqdUtilityLib::DriveCtrl(d, false, nullptr).mount({}, true), 0u);
    RunOptions run = english();
    run.input = "duplicate\n" + d + "\n/\n" + c.attributes + "\n" + c.kind + "\n" + c.endPolicy + "\n" +
                c.destination + "\n" + (c.then.empty() ? "" : "n\nn\n" + c.then + "\ny\n") + "end\n";
    const RunResult r = runProgram({kTool, "testMode"}, run);
    WqdUtilityLib::DriveCtrl(d, false, nullptr).unmount(false);
    EXPECT_EQ(r.status, 0) << r.out;
    const auto count = [&](const std::string& text) {
      size_t n = 0;
      for (size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) ++n;
      return n;
    };
    const size_t passes = c.then.empty() ? 1 : 2;
    EXPECT_EQ(count("getFilesDuplicateMedia success\n fileNum = 2\n"), 1u) << r.out;
    EXPECT_EQ(count("checkReadonly success\ncheckDuplicateMedia success: result=0\n"), passes) << r.out;
    EXPECT_EQ(count("processed files=2 bytes=" + std::to_string(big.size() + 3) + "\n"), passes) << r.out;
    EXPECT_EQ(count("doDuplicateMedia success\n"), passes) << r.out;
    EXPECT_EQ(count("Successfully completed          = 2\n"), passes) << r.out;
    EXPECT_EQ(count("Failure due to write error      = 0\n"), passes) << r.out;
    EXPECT_EQ(count("closeDuplicateMedia success\n"), 1u) << r.out;
  }
  EXPECT_EQ(readFile(folder / "docs" / "big.bin"), big);
  EXPECT_EQ(readFile(folder / "top.txt"), "top");
  EXPECT_TRUE(fs::is_empty(temp)) << "the temporary files are removed";
  expectTheCopyOnTheSecondCartridge();
  EXPECT_EQ(readFile(fs::path(target->mountPath()) / "viaTemp" / "docs" / "big.bin"), big);
  EXPECT_EQ(readFile(fs::path(target->mountPath()) / "viaTemp" / "top.txt"), "top");
}

// The operations program's copy onto a second cartridge as the daemon's
// client drives it: RETRY policy, with the volume's attributes, the files
// reported one by one and the copy carrying the source's label.
TEST_F(CopyOverRealMount, TheOperationsProgramCopiesACartridgeOntoAnother) {
  const std::string d = device();
  const std::string dest = target->mountPath();
  // The source as the desktop mounts it.
  ASSERT_EQ(WqdUtilityLib::DriveCtrl(d, false, nullptr).mount({}, true), 0u);
  jexshell_testing::Session s({kTool, "-jexdaemon", "duplicate", d, "/", "1", dest, "JEX"});
  const std::vector<std::string> lines = jexshell_testing::answerDuplicate(
      s, "function:START,policy:RETRY,type:SRC_TO_DEST,kind:JEX,destDir:" + dest);
  const int status = s.wait();
  WqdUtilityLib::DriveCtrl(d, false, nullptr).unmount(false);
  std::string seen;
  for (const auto& l : lines) seen += l + "\n";
  EXPECT_EQ(status, 0) << seen;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "success") << seen;
  EXPECT_NE(seen.find("totalFileNumber:\"2\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("spaceResult:\"OK\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("total:\"2\",success:\"2\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("writeError:\"0\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("destPath:\"" + dest + "/docs/big.bin\",status:\"0x01\""), std::string::npos) << seen;
  expectTheCopyOnTheSecondCartridge();
}

TEST_F(OverRealMount, ALabelThatDoesNotReachTheDiscIsAFailure) {
  ASSERT_NO_FATAL_FAILURE(session());
  // Every write to the discs fails: the flush that carries the label cannot
  // complete, so neither the disc nor the cartridge memory changes.
  rig->drive->inject_write_error(0, 0xFFFFFFFFu);
  const RunResult r = runProgram({kLabel, "-L", "NEVER", device()}, english());
  rig->drive->clear_faults();
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("The volume label was changed."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error code: 0x00121D00"), std::string::npos) << r.out;
  EXPECT_NE(mountedLabel(), "NEVER");

  // On a volume the desktop has mounted, the change is flushed and read back there.
  {
    WqdUtilityLib::DriveCtrl desktop(device(), false, nullptr);
    ASSERT_EQ(desktop.mount({}, true), 0u);
    const RunResult mounted = runProgram({kTool, "-jexdaemon", "setLabel", device(), "MOUNTED"});
    EXPECT_EQ(mounted.out, "success\n");
    EXPECT_EQ(mounted.status, 0);
    std::string label;
    EXPECT_TRUE(desktop.getVolumeLabel(label));
    EXPECT_EQ(label, "MOUNTED");
    desktop.unmount(false);
  }
  EXPECT_EQ(mountedLabel(), "MOUNTED");
}

// The daemon's client for any command word: every question is answered so
// that the command goes on to its drive or mount steps. The lines it saw.
std::vector<std::string> answerAll(jexshell_testing::Session& s, const std::string& device,
                                   const std::string& destination) {
  std::vector<std::string> lines;
  int starts = 0;
  while (auto l = s.readLine(std::chrono::seconds(90))) {
    lines.push_back(*l);
    const std::string& line = *l;
    if (line == "status:\"SEARCHING\"") {
      s.writeLine("function:SEARCHING");
    } else if (line == "status:\"SEARCH_FINISH\"") {
      s.writeLine("function:MOUNT,rollbackPointNo:0,salvagePointNo:0");
    } else if (line.rfind("status:\"MOUNT_WRITABLE\"", 0) == 0) {
      s.writeLine("function:WRITABLE,bBackTrack:false");
    } else if (line.rfind("status:\"MOUNT_", 0) == 0) {
      s.writeLine("function:CANCEL");
    } else if (line == "status:\"READY\"") {
      s.writeLine(starts++ == 0 ? "function:START,policy:END,type:SRC_TO_DEST,kind:OTHER,destDir:" + destination
                                : "function:END,delete:false");
    } else if (line == "status:\"FINISH\"" || line == "status:\"ERROR\"" || line == "status:\"CANCELED\"") {
      s.writeLine("function:END,delete:false");
    } else if (line == "status:\"COPYING\"") {
      s.writeLine("function:CONTINUE");
    } else if (line.rfind("notifyDiscNum:", 0) == 0) {
      s.writeLine("function:OK");
    } else if (line.rfind("userModeCommand=", 0) == 0) {
      WqdUtilityLib::DriveCtrl(device, false, nullptr).mount({}, true);
      s.writeLine("userModeCommand:done");
    } else if (line.rfind("notifyCloseOther:", 0) == 0 || line.rfind("notifySalvageCloseOther:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s.writeLine("");
    }
  }
  return lines;
}

// Every command word that changes or reads out the drive or mounts the
// volume, with its drive commands or its mount failing: the last line is the
// error and the exit status is not 0. (The information queries answer what a
// drive that is not ready has to say.)
TEST_F(OverRealMount, NoCommandWordEndsWithSuccessAfterAFailedDriveOrMountStep) {
  ASSERT_NO_FATAL_FAILURE(session([](const fs::path& m) { std::ofstream(m / "a.txt") << "a"; }));
  // A destination the copy cannot write into: a folder below a plain file.
  const fs::path plain = rig->root.path() / "plain";
  std::ofstream(plain) << "x";
  const std::string unwritable = (plain / "copy").string();
  struct Case {
    std::vector<std::string> words;
    bool mountFails;  // otherwise the drive answers no command
  };
  const std::string d = device();
  const std::vector<Case> cases = {
      {{"eject", d}, false},
      {{"clearAlarm", d}, false},
      {{"cmWrite", d, "1"}, false},
      {{"getDriveLog", d}, false},
      {{"format", d}, true},
      {{"setLabel", d, "NEW"}, true},
      {{"finalize", d}, true},
      {{"rollback", d}, true},
      {{"salvage", d}, true},
      {{"mediaCheck", d, "0"}, true},
      {{"getRecoveryRequiredFile", d}, true},
      {{"getSalvageRequiredFile", d}, true},
      {{"recoveryFile", d, "/a.txt", (rig->root.path() / "out").string(), "0"}, true},
      {{"duplicate", d, "/", "0", (rig->root.path() / "copy").string(), "OTHER"}, true},
  };
  const fs::path program = rig->root.path() / "sbin/mount.jexudf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    WqdUtilityLib::DriveCtrl(d, false, nullptr).unmount(false);
    if (c.mountFails) {
      fs::remove(program);
      std::ofstream(program) << "#!/bin/sh\necho 'mount refused' >&2\nexit 32\n";
      fs::permissions(program, fs::perms(0755));
    } else {
      rig->drive->inject_not_ready(1000000);
    }
    std::vector<std::string> argv = {kTool, "-jexdaemon"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    jexshell_testing::Session s(argv);
    const auto lines = answerAll(s, d, unwritable);
    const int status = s.wait();
    rig->drive->clear_faults();
    fs::remove(program);
    fs::create_symlink(JEX_MOUNT_PROGRAM, program);
    std::string seen;
    for (const auto& l : lines) seen += l + "\n";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("error=0x", 0), 0u) << seen;
    EXPECT_NE(status, 0) << seen;
  }

  // A copy whose start fails ends with that failure, not with the clean-up's success.
  const fs::path writable = rig->root.path() / "copy";
  fs::create_directories(writable);
  // The source as the desktop has mounted it.
  ASSERT_EQ(WqdUtilityLib::DriveCtrl(d, false, nullptr).mount({}, true), 0u);
  jexshell_testing::Session copy({kTool, "-jexdaemon", "duplicate", d, "/", "0", writable.string(), "OTHER"});
  const auto lines = answerAll(copy, d, unwritable);
  const int status = copy.wait();
  std::string seen;
  for (const auto& l : lines) seen += l + "\n";
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(seen.find("status:\"READY\""), std::string::npos) << seen;
  EXPECT_EQ(lines.back().rfind("error=0x", 0), 0u) << seen;
  EXPECT_NE(status, 0) << seen;
  WqdUtilityLib::DriveCtrl(d, false, nullptr).unmount(false);
}

TEST_F(OverRealMount, ConsoleProgramsWhoseMountFailsEndWithTheirCodeAndItsMessage) {
  ASSERT_NO_FATAL_FAILURE(session());
  const fs::path program = rig->root.path() / "sbin/mount.jexudf";
  fs::remove(program);
  std::ofstream(program) << "#!/bin/sh\necho 'mount.jexudf: the drive is on fire' >&2\nexit 32\n";
  fs::permissions(program, fs::perms(0755));
  // The code's message, and on the next line why: what the mount program said.
  const std::string cause = "Cause: the mount program ended with status 32: mount.jexudf: the drive is on fire.\n";
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{kMkfs, "-f", device()}, "Error code: 0x00210006"},
           {{kLabel, "-L", "NEW", device()}, "Error code: 0x00210006"},
           {{kFinalize, device()}, "Error code: 0x00210006"},
       }) {
    const RunResult r = runProgram(c.argv, english());
    EXPECT_EQ(r.status, 6) << c.argv[0] << r.out;
    EXPECT_NE(r.out.find(c.message + "\n" + cause), std::string::npos) << c.argv[0] << r.out;
  }
  // The operations program hands the same cause to its caller, just before the final line.
  const RunResult machine = runProgram({kTool, "-jexdaemon", "setLabel", device(), "NEW"});
  const auto lines = machine.lines();
  ASSERT_GE(lines.size(), 2u) << machine.out;
  EXPECT_EQ(lines.back(), "error=0x00210006");
  EXPECT_EQ(lines[lines.size() - 2],
            "errorCause:\"the mount program ended with status 32: mount.jexudf: the drive is on fire\"");
  fs::remove(program);
  fs::create_symlink(JEX_MOUNT_PROGRAM, program);
}

TEST_F(OverRealMount, AFinalizedCartridgeSaysSoAndOffersNoMediaCheck) {
  ASSERT_NO_FATAL_FAILURE(session());
  const RunResult first = runProgram({kFinalize, device()}, english());
  ASSERT_EQ(first.status, 0) << first.out;
  const RunResult again = runProgram({kFinalize, device()}, english());
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.out.find("jexudf.finalize: Recording is inhibited.\n"
                           "jexudf.finalize: The medium has already been finalized.\n"),
            std::string::npos)
      << again.out;
  const RunResult info = runProgram({kTool, "-jexdaemon", "getinfo", device()});
  EXPECT_NE(info.out.find("\nenableMediaCheck:\"false\"\n"), std::string::npos) << info.out;
  // The protocol refuses an empty label as a missing parameter.
  const RunResult empty = runProgram({kTool, "-jexdaemon", "setLabel", device(), ""});
  EXPECT_EQ(empty.out, "error=0x00000101\n");
}

// A rewritable cartridge, whose capacity a format can restore.
class OverRewritableMount : public OverRealMount {
 protected:
  jex::sim::DriveSpec driveSpec() const override {
    jex::sim::DriveSpec spec;
    spec.medium_type = 0xE2;
    return spec;
  }
  void SetUp() override {
    OverRealMount::SetUp();
    if (rig) {
      ASSERT_NO_FATAL_FAILURE(session());
    }
  }
};

// The daemon's client answers the disc count and mounts the volume for the
// desktop when asked, as the graphical program does; the lines it saw.
std::vector<std::string> converse(jexshell_testing::Session& s, const std::string& device,
                                  const std::string& discReply) {
  std::vector<std::string> lines;
  while (auto l = s.readLine(std::chrono::seconds(90))) {
    lines.push_back(*l);
    if (l->rfind("notifyDiscNum:", 0) == 0) s.writeLine(discReply);
    if (l->rfind("userModeCommand=", 0) == 0) {
      EXPECT_EQ(*l, "userModeCommand=/usr/bin/udisksctl mount -b " + device);
      WqdUtilityLib::DriveCtrl desktop(device, false, nullptr);
      desktop.mount({}, true);
      s.writeLine("userModeCommand:done");
    }
  }
  return lines;
}

TEST_F(OverRewritableMount, CapacityRestoreAsksTheDaemonsClientForTheDiscCountAndCanBeCancelled) {
  {
    jexshell_testing::Session cancel({kTool, "-jexdaemon", "format", device(), "1", "0"});
    const auto lines = converse(cancel, device(), "function:CANCEL");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("notifyDiscNum:\"", 0), 0u) << cancel.seen();
    EXPECT_EQ(lines.back().rfind("error=0x", 0), 0u) << cancel.seen();
    EXPECT_EQ(cancel.seen().find("nortifyProgress"), std::string::npos) << cancel.seen();
    EXPECT_NE(cancel.wait(), 0);
  }
  {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ctrl.unmount(false);
  }
  // A reply with more than the one pair goes on.
  jexshell_testing::Session goes({kTool, "-jexdaemon", "format", device(), "1", "0"});
  const auto lines = converse(goes, device(), "function:CANCEL,x:y");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "success") << goes.seen();
  EXPECT_EQ(goes.wait(), 0);
  EXPECT_NE(goes.seen().find("nortifyProgress:\"0\"\n"), std::string::npos) << goes.seen();
}

TEST_F(OverRealMount, FinalizedCartridgeMountsReadOnlyNextTime) {
  {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  const RunResult r = runProgram({kFinalize, device()}, english());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Medium finalized successfully."), std::string::npos) << r.out;
  WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  const std::string dir = ctrl.mountPath() + "/newdir";
  EXPECT_NE(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);
  ctrl.unmount(false);
}

TEST_F(OverRealMount, AMountedVolumeIsRefusedBeforeTheOperation) {
  WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  const RunResult mkfs = runProgram({kMkfs, "-f", device()}, english());
  const RunResult label = runProgram({kLabel, "-L", "X", device()}, english());
  const RunResult fin = runProgram({kFinalize, device()}, english());
  ctrl.unmount(false);
  EXPECT_EQ(mkfs.status, 2);
  EXPECT_NE(mkfs.out.find("mkfs.jexudf: device: The volume is mounted."), std::string::npos) << mkfs.out;
  EXPECT_EQ(label.status, 2);
  EXPECT_NE(label.out.find("jexudf.label: device: The volume is mounted."), std::string::npos) << label.out;
  EXPECT_EQ(fin.status, 2);
  EXPECT_NE(fin.out.find("jexudf.finalize: device: The volume is mounted."), std::string::npos) << fin.out;
}

}  // namespace
