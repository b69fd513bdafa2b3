// jex-util as an administrator runs it. These tests share one lock in ctest:
// jex-util refuses to run beside another jex-util or the graphical program.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_run.h"
#include "volume_fixture.h"
#include "volume_rig.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/link_planter.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using jexshell_testing::english;
using jexshell_testing::RunOptions;
using jexshell_testing::RunResult;
using jexshell_testing::runProgram;

const std::string kUtil = JEX_UTIL_PATH;
// Used beside jex-util to store a setting that jex-util then has to read, and again as one of the
// programs in the table of EveryProgram.
const std::string kTool = JEX_TOOL_PATH;

// Takes the words by value because it puts the program in front of them: util({"media", "info"})
// runs kUtil with the two words media and info. The input is what the command reads as answers to
// its questions, so "y\nn\n" answers yes and then no. The terminal option is left unset here; the
// spinner test calls runProgram directly for that reason.
RunResult util(std::vector<std::string> words, const std::string& input = "") {
  words.insert(words.begin(), kUtil);
  RunOptions o;
  o.input = input;
  return runProgram(words, o);
}

// A file that cannot be opened gives an empty string and no error: the stream has nothing to
// insert, so s stays empty. A missing file thus shows up as a failed search for its text in the
// calling test. The content is copied unparsed, which also lets the tests look into a zip archive.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JexUtil, HelpVersionAndTopLevelErrors) {
  jex::testing::TempRoot root;
  const RunResult help = util({});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the output
  // begins with this text. The same idiom is used below wherever the start of an output is fixed
  // but the rest may vary.
  EXPECT_EQ(help.out.rfind("Usage: jex-util [OPTIONS] COMMAND\n\nLumivault Utility Command Line Interface\n\nOptions:\n", 0),
            0u)
      << help.out;
  EXPECT_NE(help.out.find("\nManagement Commands: \n  config                Manage the operation mode settings of the "
                          "Lumivault Utility.\n  drive                 Manage drives.\n  log                   Manage "
                          "logs.\n  media                 Manage media.\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("\nRun 'jex-util COMMAND --help' for more information on a command.\n"), std::string::npos);
  // With both options given, help wins and the version is not printed at all; the order of the two
  // words is not what decides, as -h would also have to yield if the last one counted.
  EXPECT_EQ(util({"-h", "-v"}).out, help.out);

  const RunResult version = util({"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Lumivault Utility Command Line Interface\nVersion 5.5.1\n");

  // Messages about wrong use are expected in r.out, on standard output, with exit status 1. The
  // table of EveryProgram relies on the same stream for jex-util.
  const RunResult foo = util({"--foo"});
  EXPECT_EQ(foo.status, 1);
  EXPECT_EQ(foo.out, "Invalid options are given.\nSee 'jex-util --help'.\n");
}

// The hint in each message names the level that was reached before the error: "disk" fails at the
// top and points to 'jex-util --help', "media eject" points to 'jex-util media --help', and a bad
// argument of "media label" to that command's own help. The words are judged before the device:
// "protect /dev/sdz maybe" complains of the argument and not of a missing device. The last two
// rows have correct words and fail on the path, and /tmp shows that an existing path is not
// enough.
TEST(JexUtil, CommandLineErrors) {
  jex::testing::TempRoot root;
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{"disk"}, "jex-util: 'disk' is an invalid command.\nSee 'jex-util --help'.\n"},
           {{"media", "eject"}, "jex-util: 'eject' is an invalid command.\nSee 'jex-util media --help'.\n"},
           {{"media", "--foo"}, "Invalid options are given.\nSee 'jex-util media --help'.\n"},
           {{"media", "label", "/dev/sdz"},
            "'jex-util media label' requires exactly 2 arguments.\nSee 'jex-util media label --help'.\n"},
           {{"media", "protect", "/dev/sdz", "maybe"},
            "Invalid argument was supplied to 'jex-util media protect'.\nSee 'jex-util media protect --help'.\n"},
           {{"media", "protect", "/dev/sdz", "1", "2"},
            "'jex-util media protect' requires exactly 1 argument.\nSee 'jex-util media protect --help'.\n"},
           {{"config", "sync", "on"},
            "Invalid argument was supplied to 'jex-util config sync'.\nSee 'jex-util config sync --help'.\n"},
           {{"config", "sync"}, "'jex-util config sync' requires exactly 1 argument.\nSee 'jex-util config sync --help'.\n"},
           {{"config", "sync", "--foo"}, "Invalid options are given.\nSee 'jex-util config sync --help'.\n"},
           {{"drive", "info", "/dev/a", "/dev/b"},
            "'jex-util drive info' requires exactly 1 argument.\nSee 'jex-util drive info --help'.\n"},
           {{"drive", "info", "--foo", "/dev/a"}, "Invalid options are given.\nSee 'jex-util drive info --help'.\n"},
           {{"media", "format", "-r", "2", "/dev/sdz"},
            "Invalid argument was supplied to the option '--restore'.\nSee 'jex-util media format --help'.\n"},
           {{"media", "format", "/dev/sdz", "-r"},
            "The option '--restore' requires an argument.\nSee 'jex-util media format --help'.\n"},
           {{"media", "format", "/no/such/device"}, "/no/such/device: No such device.\n"},
           {{"drive", "version", "/tmp"}, "/tmp: No such device.\n"},
       }) {
    const RunResult r = util(c.words);
    EXPECT_EQ(r.status, 1) << c.words.back();
    EXPECT_EQ(r.out, c.out) << c.words.back();
  }
}

// A group named without a command counts as a request for help and exits with 0, unlike an unknown
// command in that group, which exits with 1.
TEST(JexUtil, GroupAndCommandHelp) {
  jex::testing::TempRoot root;
  const RunResult media = util({"media"});
  EXPECT_EQ(media.status, 0);
  EXPECT_NE(media.out.find("\nCommands: \n  finalize              Finalize the media.\n  format                Format "
                           "the media.\n  info                  Show media information.\n  label                 Set "
                           "the volume label to the media.\n  protect               Set or unset write-protect to the "
                           "media.\n\nRun 'jex-util media COMMAND --help' for more information on a command.\n"),
            std::string::npos)
      << media.out;
  const RunResult format = util({"media", "format", "--help"});
  EXPECT_EQ(format.status, 0);
  EXPECT_EQ(format.out.rfind("Usage: jex-util media format [OPTIONS] DEVICE_PATH\n\nFormat the media.\n\nOptions:\n", 0),
            0u)
      << format.out;
  EXPECT_NE(format.out.find("-r [ --restore ] arg"), std::string::npos) << format.out;
  // The closing "Run '...'" hint belongs to levels that have commands below them. A single command
  // has none, so its help must end without it.
  EXPECT_EQ(format.out.find("Run '"), std::string::npos);
  const RunResult protect = util({"media", "protect", "-h"});
  EXPECT_EQ(protect.out.rfind("Usage: jex-util media protect [OPTIONS] DEVICE_PATH enable|disable\n       jex-util media "
                              "protect [OPTIONS] DEVICE_PATH 1|0\n",
                              0),
            0u)
      << protect.out;
}

// The steps build on one another, since each run of jex-util is a new process that finds what the
// earlier ones stored in the root's configuration file. Three results are told apart: 0 for a
// change made, 2 for a setting that already has the value asked for, and text alone for -s, which
// shows the setting.
TEST(JexUtil, ConfigCommandsShowRefuseAndStoreOneSetting) {
  jex::testing::TempRoot root;
  const fs::path conf = root / "/etc/qorv/jexudf/jexudf-utility.conf";
  EXPECT_EQ(util({"config", "parity", "-s"}).out, "Current setting: Parity ON(Max: 60000 files)\n");
  const RunResult same = util({"config", "parity", "enable"});
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(same.out, "Current setting have been already Parity ON(Max: 60000 files).\n");
  const RunResult off = util({"config", "parity", "disable"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out,
            "Setting the default volume type to Parity OFF completed.\nReinject the cartridge to activate the mode "
            "newly set.\n");
  // The stored value is the reverse of the command's word: "parity disable" writes 1 under
  // Generate Parity. Rec Inhibit further down is not reversed, there 1 is written for enabling.
  // Code that reads or writes these entries has to keep the two senses apart.
  EXPECT_NE(readFile(conf).find("Generate Parity=0x00000001\n"), std::string::npos) << readFile(conf);
  EXPECT_EQ(util({"config", "parity", "-s"}).out, "Current setting: Parity OFF(Max: 240000 files)\n");

  EXPECT_EQ(util({"config", "inhibit", "1"}).out,
            "Setting completed.\nReinject the cartridge to activate the mode newly set.\n");
  EXPECT_NE(readFile(conf).find("Rec Inhibit=0x00000001\n"), std::string::npos);
  // Success here means that verify was enabled before, although this test had not set it. The next
  // call says "disable" where this one says "0" and gets status 2, which shows that both words
  // mean the same value.
  EXPECT_EQ(util({"config", "verify", "0"}).out,
            "Unsetting completed.\nReinject the cartridge to activate the mode newly set.\n");
  const RunResult verifyAgain = util({"config", "verify", "disable"});
  EXPECT_EQ(verifyAgain.status, 2);
  EXPECT_EQ(verifyAgain.out, "Current setting have been already disabled.\n");

  // The operator history: level-5 lines print the letter 1.
  bool logged = false;
  // With an error code passed, a missing log folder gives an empty range instead of an exception.
  // The flag then stays false and the test fails at the check after the loop. The file is searched
  // for by its prefix because the rest of its name is not fixed here.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "/var/log/qorv/jexudf", ec))
    if (e.path().filename().string().rfind("JEXCLI_", 0) == 0 &&
        readFile(e.path()).find("Operational mode setting has been changed.  Utility: ") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);

  // Any flush policy other than 0 counts as synchronised.
  ASSERT_EQ(runProgram({kTool, "setUserSetting", "0", "1", "0", "2"}).status, 0);
  // The value was stored by the other program and is read here by jex-util, so the two must agree
  // on the file. A comparison with 1 in place of "not 0" would show the 2 as disabled.
  EXPECT_EQ(util({"config", "sync", "-s"}).out, "Current setting: enabled\n");
}

TEST(JexUtil, RefusesToRunBesideTheGraphicalProgramButNotBesideItsUnreapedEnd) {
  jex::testing::TempRoot root;
  const fs::path fake = root / "/tmp/jexutility";
  fs::create_directories(fake.parent_path());
  // The kernel names a process after the file it executes, so a copy of sleep called jexutility
  // passes for the graphical program; changing argv[0] alone would not set that name. copy_file
  // takes the permissions along, so the copy can be executed at once.
  fs::copy_file("/bin/sleep", fake);
  const pid_t gui = ::fork();
  if (gui == 0) {
    ::execl(fake.c_str(), "jexutility", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Has to come before the guard and the kill below. A failed fork returns -1, and kill with -1
  // signals every process the caller may signal.
  ASSERT_GT(gui, 0);
  // Its destructor runs on each way out of the test, including the early return of a failed
  // ASSERT, so the child does not sleep on for its 60 seconds after the test.
  struct Reap {
    pid_t pid;
    ~Reap() { jex::testing::killChild(pid); }
  } reap{gui};
  // The child is named after the program once its exec is done.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Declared outside the loop so that the last result is still there for the checks after it.
  // Between fork and exec the child still carries the test program's name, and a first run may
  // well succeed; the loop repeats every 50 ms until a refusal comes or 30 seconds have passed.
  RunResult refused;
  do {
    // Even --help is refused, so the check for the other program comes before the options are
    // acted on.
    refused = util({"--help"});
    if (refused.status == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Unable to execute jex-util command because process of Lumivault Utility is running.\n");

  // Ended but not reaped (state Z): it no longer counts.
  ::kill(gui, SIGKILL);
  siginfo_t info{};
  // WEXITED waits until the child has really ended, and WNOWAIT leaves it uncollected, so it stays
  // in state Z for the next run. An ordinary waitpid would remove the entry, and nothing of the
  // case would be left to test.
  ASSERT_EQ(::waitid(P_PID, gui, &info, WEXITED | WNOWAIT), 0);
  const RunResult runs = util({"-v"});
  EXPECT_EQ(runs.status, 0) << runs.out;
}

TEST(JexUtil, LogExportAddsTheZipExtensionAsksAndWritesTheArchive) {
  jex::testing::TempRoot root;
  fs::create_directories(root / "/var/log/qorv/jexudf");
  std::ofstream(root / "/var/log/qorv/jexudf/JEXCLI_20241201_1.log") << "a line\n";
  const std::string target = (root / "/out").string();
  // Declined: nothing is written.
  const RunResult no = util({"log", "export", target}, "n\n");
  // Declining is a normal end and not an error, hence status 0. The output stops right after the
  // question, without a line end.
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(no.out, "Are you sure you want to export logs? [y/n]");
  EXPECT_FALSE(fs::exists(target + ".zip"));

  const RunResult yes = util({"log", "export", "-y", target});
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_NE(yes.out.find("Exporting logs.\n"), std::string::npos) << yes.out;
  EXPECT_NE(yes.out.find("Export completed.\n"), std::string::npos) << yes.out;
  // A zip archive keeps the names of its members uncompressed in its headers, so the name can be
  // found in the raw bytes. The log's text may be compressed and is not searched for.
  EXPECT_NE(readFile(target + ".zip").find("JEXCLI_20241201_1.log"), std::string::npos);

  const RunResult again = util({"log", "export", "-y", target});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, target + ".zip: File already exists.\n");
  const RunResult dir = util({"log", "export", "-y", root.path().string()});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.out, "Please input a file path of a log file to be output.\n");
  const RunResult noDir = util({"log", "export", "-y", (root / "/nowhere/x.zip").string()});
  EXPECT_EQ(noDir.status, 1);
  EXPECT_EQ(noDir.out, (root / "/nowhere").string() + ": No such directory.\n");

  // A path of the system's own /tmp is checked where zip writes it: below the root.
  fs::create_directories(root / "/tmp");
  // The name is passed to jex-util without the root in front. The process id keeps two test runs
  // from sharing a name, should a file ever land in the real /tmp.
  const std::string name = "/tmp/export-" + std::to_string(::getpid());
  std::ofstream(root / (name + ".zip")) << "not ours";
  const RunResult taken = util({"log", "export", "-y", name});
  EXPECT_EQ(taken.status, 1) << taken.out;
  EXPECT_NE(taken.out.find(": File already exists.\n"), std::string::npos) << taken.out;
  // The refused export must leave the existing file exactly as it was, not merely report that it
  // exists.
  EXPECT_EQ(readFile(root / (name + ".zip")), "not ours");
  fs::remove(root / (name + ".zip"));
  const RunResult sys = util({"log", "export", "-y", name});
  EXPECT_EQ(sys.status, 0) << sys.out;
  EXPECT_NE(readFile(root / (name + ".zip")).find("JEXCLI_20241201_1.log"), std::string::npos);
  // Checked without the root, so this is the system's own /tmp: the archive found just above must
  // be the only one written.
  EXPECT_FALSE(fs::exists(name + ".zip"));
}

// Root exports into the shared /tmp while another user watches it: a link
// planted at the archive's name the moment zip's temporary file appears must
// not lead root's write into a folder only root may write.
TEST(JexUtil, ALinkPlantedWhileTheArchiveIsBuiltLeadsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "the attacker is another user; run as root";
  jex::testing::TempRoot root;
  // Another user needs read and search rights on the root folder itself to reach the /tmp inside
  // it; the rights of the inner folder alone would not do.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root / "/var/log/qorv/jexudf");
  std::ofstream(root / "/var/log/qorv/jexudf/JEXCLI_20241201_1.log") << "a line\n";
  fs::create_directories(root / "/tmp");
  // The rights of a real /tmp, 1777: everybody may create files, and the sticky bit keeps users
  // from removing or renaming those of others.
  fs::permissions(root / "/tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(root / "/secret");
  // With rights for the owner alone, the other user cannot create the planted file directly. If it
  // exists after the run, it was written with root's rights.
  fs::permissions(root / "/secret", fs::perms::owner_all);
  const fs::path archive = root / "/tmp/root.zip", planted = root / "/secret/planted";
  jex::testing::LinkPlanter attacker((root / "/tmp").string(), "zi", archive.string(), planted.string());
  // The export must not start before the watcher is ready, or the test could pass simply because
  // nobody was looking.
  ASSERT_TRUE(attacker.ready());
  const RunResult r = util({"log", "export", "-y", "/tmp/root.zip"});
  const bool linked = attacker.planted();
  EXPECT_FALSE(fs::exists(planted)) << "root wrote through the planted link";
  // Unseen by the watcher, the archive is a new private file of root's.
  EXPECT_FALSE(linked);
  EXPECT_EQ(r.status, 0) << r.out;
  struct stat st {};
  // lstat describes the name itself, where stat would follow a link and report on its target. Only
  // so does the regular-file check below prove that no link stands there. The mask 07777 then cuts
  // off the file type and keeps the permission and special bits for the comparison with 0600.
  ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A revision is shown with a point after its first digit, so "1198" becomes 1.198 and "0107"
// becomes 0.107. Against a packaged 1200, both 1198 and the equal 1200 are offered the update, and
// 1201 is not. The fibre channel model is turned down with "---" as package version, while a model
// absent from the package ends with an error code; both exit with 1.
TEST(JexUtil, DriveVersionComparesTheDrivesRevisionWithThePackagedOne) {
  jex::testing::TempRoot root;
  fs::create_directories(root / "/opt/qorv/jexudf");
  std::ofstream(root / "/opt/qorv/jexudf/JEXUtility.dat") << "QRS-K61U Version = 1200\nQRS-K61UApl=fw.bin\n";
  std::ofstream(root / "/opt/qorv/jexudf/fw.bin") << "image";
  struct Case {
    std::string product, revision;
    int status;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"QRS-K61U", "1198", 0,
            "Current version: 1.198\nPackage version: 1.200\nFirmware update to 1.200 is available.\n"},
           {"QRS-K61U", "1200", 0,
            "Current version: 1.200\nPackage version: 1.200\nFirmware update to 1.200 is available.\n"},
           {"QRS-K61U", "1201", 0, "Current version: 1.201\nPackage version: 1.200\nNo firmware update is available.\n"},
           {"QRS-K850F", "0107", 1,
            "Current version: 0.107\nPackage version: ---\nUpdating Firmware of Lumivault fibre channel drive unit is "
            "not supported.\n"},
           // A model the package does not list: the code, then what is missing.
           {"QRS-K850U", "1800", 1,
            "Unexpected error occurred.\n(Error Code: 0x00000402)\nThe firmware package "
            "(/opt/qorv/jexudf/JEXUtility.dat) lists no firmware for the model QRS-K850U.\n"},
       }) {
    jex::sim::VirtualDrive::Options o;
    o.spec.product = c.product;
    o.spec.revision = c.revision;
    // A new drive for each row, made after its product and revision are set. It lives to the end
    // of the loop body, so its block device is there for as long as jex-util runs.
    jex::sim::VirtualDrive drive(o);
    const RunResult r = util({"drive", "version", drive.block_device()});
    EXPECT_EQ(r.status, c.status) << c.product << " " << c.revision;
    EXPECT_EQ(r.out, c.out) << c.product << " " << c.revision;
  }
}

const std::string kMkfs = JEX_MKFS_PATH;
const std::string kLabel = JEX_LABEL_PATH;
const std::string kFinalize = JEX_FINALIZE_PATH;
const std::string kProbe = JEX_PROBE_PATH;

// Every program, one convention (here, as jex-util is one of them and
// refuses to run beside the graphical program): --help prints its usage on standard output
// and exits 0; a wrong argument prints the usage line and exits with the
// program's usage status; a failure exits non-zero and says its cause.
// Standard output of the operations program is its protocol and that of the
// probe is udev's: their usage goes to standard error.
TEST(EveryProgram, AnswersHelpRefusesAWrongArgumentAndSaysTheCauseOfAFailure) {
  jex::testing::TempRoot root;
  fs::create_directories(root / "/tmp");
  // The daemon's lock folder is a file nobody can lock in.
  fs::create_directories(root / "/run");
  std::ofstream(root / "/run/jexudf") << "not a folder";
  // This local string hides the function util inside the test, so the programs here are started
  // through runProgram directly.
  const std::string util = kUtil, daemon = JEX_DAEMON_PATH;
  const std::string drives = std::string(JEX_DRIVE_PROGRAMS) + "/jex-drive.";
  enum Where { Out, Err };
  struct Run {
    std::vector<std::string> argv;
    int status;
    Where where;
    std::string text;  // found in that output
  };
  // One row per program, with three runs in a fixed order: help, a wrong argument, a failure. The
  // braces of the table are matched by position, so a swapped pair would compile and check the
  // wrong expectation.
  struct Program {
    Run help, wrong, failure;
  };
  // The statuses differ by program and have to be copied, not assumed: the probe answers wrong use
  // and failure with 255, which is what an exit with -1 becomes in the eight bits of a status. The
  // daemon's failure row depends on the file put at /run/jexudf above.
  std::vector<Program> table = {
      {{{kMkfs, "--help"}, 0, Out, "Usage: mkfs.jexudf -f [-L label] [-r volume type] device\n\nFormats"},
       {{kMkfs, "-f", "-x", "/dev/sdz"}, 1, Out, "Usage: mkfs.jexudf -f [-L label] [-r volume type] device\n"},
       {{kMkfs, "-f", "/dev/sdz"}, 1, Out, "Error code: 0x00220001\nCause: no archive drive was found at the device named.\n"}},
      {{{kLabel, "--help"}, 0, Out, "Usage: jexudf.label -L label device\n\nChanges"},
       {{kLabel, "-L", "A", "-q", "/dev/sdz"}, 1, Out, "Usage: jexudf.label -L label device\n"},
       {{kLabel, "-L", "A", "/dev/sdz"}, 1, Out, "Error code: 0x00220001\nCause: no archive drive was found at the device named.\n"}},
      {{{kFinalize, "--help"}, 0, Out, "Usage: jexudf.finalize device\n\nFinalizes"},
       {{kFinalize, "-y", "/dev/sdz"}, 1, Out, "Usage: jexudf.finalize device\n"},
       {{kFinalize, "/dev/sdz"}, 1, Out, "Error code: 0x00220001\nCause: no archive drive was found at the device named.\n"}},
      {{{kTool, "--help"}, 0, Out, "Usage: jexutility-tools [-jexdaemon] COMMAND [PARAMETER...]\n"},
       {{kTool, "-jexdaemon", "nosuchword"}, 1, Err,
        "jexutility-tools: a command is missing, unknown or lacks parameters.\nUsage: "},
       {{kTool, "-jexdaemon", "getDriveLog", "/dev/sdz"}, 1, Out,
        "notifyLogFilename:\"\"\nerrorCause:\"no archive drive was found at the device named\"\nerror=0x00220001\n"}},
      {{{util, "--help"}, 0, Out, "Usage: jex-util"},
       {{util, "--foo"}, 1, Out, "Invalid options are given."},
       {{util, "media", "info", "/dev/sdz"}, 1, Out, "/dev/sdz: No such device."}},
      {{{kProbe, "--help"}, 0, Out, "Usage: jexudf.probe DEVICE_NAME\n"},
       {{kProbe, "-x"}, 255, Err, "Usage: jexudf.probe DEVICE_NAME\n"},
       {{kProbe, "sdzz"}, 255, Err, "jexudf.probe: can't find scsi generic for sdzz\n"}},
      {{{daemon, "--help"}, 0, Out, "usage: jexutilityd [-debug]\n"},
       {{daemon, "--bogus"}, 1, Err, "usage: jexutilityd [-debug]\n"},
       {{daemon, "-debug"}, 1, Err, "jexutilityd: cannot take the instance lock\n"}},
  };
  // kind is a std::string and not a const char*, because "Usage: jex-drive." + kind would
  // otherwise try to add two pointers. These three need a device name, so leaving it out is the
  // wrong use with status 1, and a name without a drive is the failure with status 2.
  for (const std::string kind : {"add", "change", "remove"})
    table.push_back({{{drives + kind, "--help"}, 0, Out, "Usage: jex-drive." + kind + " DEVICE_NAME [-debug]\n"},
                     {{drives + kind}, 1, Err, "Usage: jex-drive." + kind + " DEVICE_NAME [-debug]\n"},
                     {{drives + kind, "sdzz"}, 2, Err, "jex-drive." + kind + ": "}});
  // These two take no device name. A run without arguments is therefore correct use, and serves as
  // the failure row with status 2; the wrong use has to be an unknown option.
  for (const std::string kind : {"update", "all"})
    table.push_back({{{drives + kind, "--help"}, 0, Out, "Usage: jex-drive." + kind + " [-debug]\n"},
                     {{drives + kind, "-x"}, 1, Err, "Usage: jex-drive." + kind + " [-debug]\n"},
                     {{drives + kind}, 2, Err, "jex-drive." + kind + ": "}});
  for (const Program& p : table) {
    for (const Run* run : {&p.help, &p.wrong, &p.failure}) {
      const RunResult r = runProgram(run->argv, english());
      std::string shown;
      // Shortens the command for the failure message by dropping folders: "/dev/sdz" becomes
      // "sdz". A word without a slash stays whole, since rfind then gives npos and adding 1 wraps
      // it round to 0.
      for (const auto& a : run->argv) shown += a.substr(a.rfind('/') + 1) + " ";
      const std::string& text = run->where == Out ? r.out : r.err;
      EXPECT_EQ(r.status, run->status) << shown << "\nout: " << r.out << "\nerr: " << r.err;
      // The text may stand anywhere in the chosen stream, because some programs print a reason
      // before their usage line. Both streams are shown on failure, so a text that went to the
      // wrong one is easily seen.
      EXPECT_NE(text.find(run->text), std::string::npos) << shown << "\nout: " << r.out << "\nerr: " << r.err;
    }
  }
}

// A virtual cartridge mounted for real by the mount program.
class JexUtilOverRealMount : public jexshell_testing::OverVolume {
 protected:
  // The base has to run first, as it provides the rig. A skip or a fatal failure inside it returns
  // from the base function only, so this code still runs and must test rig before using it. In the
  // same way a fatal failure inside session() would not stop this function without the macro
  // around the call.
  void SetUp() override {
    OverVolume::SetUp();
    if (rig) {
      ASSERT_NO_FATAL_FAILURE(session());
    }
  }
};

// Two different frames, "|" and "/", are looked for, since a single one would not prove that the
// spinner turns; the carriage return before each draws it over the last. The colon in "a:b" is
// refused with status 1. The new label is finally read from the mounted volume itself,
// independently of what jex-util printed.
TEST_F(JexUtilOverRealMount, MediaLabelTurnsTheSpinnerOnATerminalAndChecksTheLabel) {
  const std::string device = rig->device();
  RunOptions o;
  o.terminal = true;
  const RunResult bad = runProgram({kUtil, "media", "label", device, "a:b"}, o);
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("prohibition character"), std::string::npos) << bad.out;

  const RunResult r = runProgram({kUtil, "media", "label", device, "TERMLABEL"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Changing the volume label is started."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r| Processing..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r/ Processing..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The volume label was changed."), std::string::npos) << r.out;
  WqdUtilityLib::DriveCtrl ctrl(device, false, nullptr);
  ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
  std::string label;
  // EXPECT and not ASSERT, because a fatal failure would return here and leave the volume mounted
  // without the unmount below.
  EXPECT_TRUE(ctrl.getVolumeLabel(label));
  EXPECT_EQ(label, "TERMLABEL");
  ctrl.unmount(false);
}

TEST_F(JexUtilOverRealMount, MediaCommandsWhoseMountFailsEndWithTheirCode) {
  const std::string device = rig->device();
  const fs::path program = rig->root.path() / "sbin/mount.jexudf";
  // The entry is a link to the real mount program, as its restoration at the end shows. It must be
  // removed first, since opening it for writing would follow the link and overwrite that program.
  // The path above is joined with a relative "sbin/..." because std::filesystem drops the left
  // side when the right one is absolute.
  fs::remove(program);
  // The unnamed stream is closed at the end of the statement, so the script is complete before it
  // is executed. 32 is the status mount reports for a failed mount.
  std::ofstream(program) << "#!/bin/sh\nexit 32\n";
  fs::permissions(program, fs::perms(0755));
  for (const std::vector<std::string>& words : {std::vector<std::string>{"media", "label", device, "NEW"},
                                                std::vector<std::string>{"media", "format", "-y", device},
                                                std::vector<std::string>{"media", "finalize", "-y", device}}) {
    const RunResult r = util(words);
    // Checks that do not return keep the loop going through all three commands and let the link be
    // put back afterwards, even when one of them fails.
    EXPECT_NE(r.status, 0) << words[1] << r.out;
    EXPECT_NE(r.out.find("0x00210006"), std::string::npos) << words[1] << r.out;
  }
  fs::remove(program);
  fs::create_symlink(JEX_MOUNT_PROGRAM, program);
}

// The media report is taken while the volume is unmounted, and the label is read from the mounted
// volume afterwards. Mounting first would change what is tested, as the report could then draw on
// the volume and not on the cartridge memory.
TEST_F(JexUtilOverRealMount, DriveAndMediaInformationReports) {
  const RunResult drive = util({"drive", "info", rig->device()});
  EXPECT_EQ(drive.status, 0) << drive.out;
  EXPECT_EQ(drive.out.rfind("Model Name: QRS-K740U\n", 0), 0u) << drive.out;
  EXPECT_NE(drive.out.find("\nMount Path: ---\n"), std::string::npos) << drive.out;
  const RunResult media = util({"media", "info", rig->device()});
  EXPECT_EQ(media.status, 0) << media.out;
  EXPECT_NE(media.out.find("Media Type: Lumivault 1 Write-Once 300GB\n"), std::string::npos) << media.out;
  // Unmounted, the label is the one the cartridge memory keeps: the volume's own.
  std::string label;
  {
    WqdUtilityLib::DriveCtrl ctrl(rig->device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
    EXPECT_TRUE(ctrl.getVolumeLabel(label));
    ctrl.unmount(false);
  }
  // With an empty label the search below would match a report that had found none, so the
  // comparison would say nothing.
  ASSERT_FALSE(label.empty());
  EXPECT_NE(media.out.find("Volume Label: " + label + "\n"), std::string::npos) << media.out;
  // /dev/null exists and is a device, but it is no drive, so existence alone must not be enough
  // for a report.
  const RunResult notOurs = util({"media", "info", "/dev/null"});
  EXPECT_EQ(notOurs.status, 1) << notOurs.out;
}

}  // namespace

// A rewritable cartridge, whose capacity a format can restore.
class JexUtilOverRewritable : public JexUtilOverRealMount {
 protected:
  jex::sim::DriveSpec driveSpec() const override {
    jex::sim::DriveSpec spec;
    spec.medium_type = 0xE2;
    return spec;
  }
  // Calls OverVolume::SetUp directly and passes over that of its immediate base, which would
  // already run a session without the file. The function given to session() receives the mount
  // folder and leaves kept.txt there as the mark by which kept() recognises the old volume.
  void SetUp() override {
    OverVolume::SetUp();
    if (rig) {
      ASSERT_NO_FATAL_FAILURE(session([](const fs::path& m) { std::ofstream(m / "kept.txt") << "kept"; }));
    }
  }
  // Mounts the volume, looks for the file and unmounts again, so the drive is free for the next
  // jex-util run. The answer is stored before the unmount because the path is of use only while
  // mounted. A failed mount also gives false, so the caller needs the status of the format run to
  // tell the cases apart.
  bool kept() const {
    WqdUtilityLib::DriveCtrl ctrl(rig->device(), false, nullptr);
    if (ctrl.mount({"noedit"}, true) != 0) return false;
    const bool there = fs::exists(ctrl.mountPath() + "/kept.txt");
    ctrl.unmount(false);
    return there;
  }
};

// Capacity restore asks twice, so the input holds two answers. "y\nn\n" gets past the first
// question and declines the second, which must end with status 0 and leave kept.txt in place. The
// declined run has to come first, because the accepted one removes the file that it checks for.
TEST_F(JexUtilOverRewritable, CapacityRestoreTellsTheDiscCountAndANoLeavesTheVolume) {
  const std::string device = rig->device();
  const RunResult no = util({"media", "format", "-r", "0", device}, "y\nn\n");
  EXPECT_NE(no.out.find("It takes about 1 minutes.Do you want to format the media, and restore the capacity of the "
                        "media? [y/n]"),
            std::string::npos)
      << no.out;
  EXPECT_EQ(no.status, 0) << no.out;
  EXPECT_EQ(no.out.find("Medium formatted successfully."), std::string::npos) << no.out;
  EXPECT_TRUE(kept());

  const RunResult yes = util({"media", "format", "-r", "0", device}, "y\ny\n");
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_NE(yes.out.find("Formatting the media. Do not eject the cartridge"), std::string::npos) << yes.out;
  EXPECT_FALSE(kept()) << yes.out;
}
