// Log folders from the settings files, export to a zip archive, the system
// collection and the driver-log copy.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Util.h"
#include "WQDUtility.h"
#include "jex/testing/temp_root.h"

using namespace WqdUtilityLib;
namespace fs = std::filesystem;

namespace {

// Tests name files by their absolute system path. host() turns that into a place beneath the
// temporary root, and write() creates missing parent folders there first. The library is then
// asked with the plain system path, so each test needs its LogRoot before its first call.
struct LogRoot {
  jex::testing::TempRoot root;
  fs::path host(const std::string& abs) const { return root / abs; }
  void write(const std::string& abs, const std::string& text) const {
    fs::create_directories(host(abs).parent_path());
    std::ofstream(host(abs), std::ios::binary) << text;
  }
};

// unzip -Z1 prints one entry name per line. Sorting makes the comparisons independent of the order
// inside the archive. The exit status is not looked at, but runProgram also collects error output,
// so a broken archive shows up as unexpected names.
std::vector<std::string> zipNames(const fs::path& archive) {
  std::vector<std::string> lines, names;
  runProgram({"/usr/bin/unzip", "-Z1", archive.string()}, &lines);
  for (auto& l : lines)
    if (!l.empty()) names.push_back(l);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether uid 65534, in no group of ours, can open the file for reading.
bool readableByNobody(const fs::path& file) {
  // Taken before the child starts, so that the child has nothing left to do but plain system
  // calls.
  const char* name = file.c_str();
  return jex::testing::runInChild([name] {
           // The order matters: once the uid is given up, the process may no longer change its
           // groups or gid. Dropping them takes root, which the calling test has checked before.
           // Exit code 2 marks a failed drop and 1 a refused open.
           if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
           return ::open(name, O_RDONLY) >= 0 ? 0 : 1;
         }) == 0;
}

}  // namespace

// With neither settings file present, both kinds fall back to the built-in folder. The steps after
// that change one file at a time.
TEST(LogFolder, SettingsDefaultsAndAnUnreadableFile) {
  LogRoot r;
  const std::string def = "/var/log/qorv/jexudf";
  EXPECT_EQ(WQDUtility::getLogFolder(WQDUtility::LOG_FILESYSTEM), def);
  EXPECT_EQ(WQDUtility::getLogFolder(WQDUtility::LOG_UTILITY), def);
  // XLOG_PATH stands first to prove that the key is matched whole and not by its ending. The
  // carriage return must be cut off while the blank inside the value stays, giving "/var/log/fs
  // logs".
  r.write("/etc/qorv/jexudf/jexudf.conf", "[jex_property]\nXLOG_PATH=/no\nLOG_PATH=/var/log/fs logs\r\n");
  r.write("/etc/qorv/jexudf/jexudf-utility.conf", "Rec Inhibit=0x00000000\nLogFolder=/srv/tool logs\n");
  EXPECT_EQ(WQDUtility::getLogFolder(WQDUtility::LOG_FILESYSTEM), "/var/log/fs logs");
  // Only the file system's kind reads jexudf.conf; these four share the LogFolder of the utility's
  // file.
  for (auto k : {WQDUtility::LOG_USERAGENT, WQDUtility::LOG_LIBRARY, WQDUtility::LOG_UTILITY, WQDUtility::LOG_CLI})
    EXPECT_EQ(WQDUtility::getLogFolder(k), "/srv/tool logs");
  // 7 is none of the kinds used here, and it gets the default although both files name other
  // folders by now.
  EXPECT_EQ(WQDUtility::getLogFolder(static_cast<WQDUtility::LogKind>(7)), def);
  // An empty value counts as no setting at all.
  r.write("/etc/qorv/jexudf/jexudf-utility.conf", "LogFolder=\n");
  EXPECT_EQ(WQDUtility::getLogFolder(WQDUtility::LOG_UTILITY), def);
  // A settings file that cannot be read never gives an empty folder.
  fs::remove(r.host("/etc/qorv/jexudf/jexudf-utility.conf"));
  // A folder in the file's place makes reading fail even for root, whom permission bits would not
  // stop.
  fs::create_directory(r.host("/etc/qorv/jexudf/jexudf-utility.conf"));
  EXPECT_EQ(WQDUtility::getLogFolder(WQDUtility::LOG_UTILITY), def);
}

TEST(LogExport, PatternsAreExpandedWithoutAShellAndNamesStayWhole) {
  LogRoot r;
  r.write("/var/log/qorv/jexudf/LogMsg-20261201.log", "a");
  r.write("/var/log/qorv/jexudf/LogMsg-20261202.log", "b");
  r.write("/var/log/qorv/jexudf/JEXLIB_20261201.log", "c");
  r.write("/var/log/qorv/jexudf/odd name $(touch pwned);'x'.txt", "d");
  const fs::path out = r.root.path() / "export dir";
  fs::create_directories(out);
  // The archive's own path holds blanks and quotes as well, so it too must reach the zip program
  // as one argument.
  const std::string archive = (out / "logs 'q'.zip").string();
  // The first pattern expands to two files, the second must be taken literally despite its shell
  // characters, and the third matches nothing, which is no failure as long as others match.
  // JEXLIB_20261201.log fits none of them and must stay out.
  ASSERT_TRUE(WQDUtility::logExportImpl(
      archive, {"/var/log/qorv/jexudf/LogMsg-*.log", "/var/log/qorv/jexudf/odd name $(touch pwned);'x'.txt",
                "/var/log/qorv/jexudf/NOMATCH-*.log"},
      ::getuid(), ::getgid()));
  // Entries carry the bare file name, without the folder.
  EXPECT_EQ(zipNames(archive), (std::vector<std::string>{"LogMsg-20261201.log", "LogMsg-20261202.log",
                                                         "odd name $(touch pwned);'x'.txt"}));
  // The path is relative because a shell would have run the touch in the current folder.
  EXPECT_FALSE(fs::exists("pwned"));
  // Nothing to put in: no archive, failure.
  EXPECT_FALSE(WQDUtility::logExportImpl((out / "empty.zip").string(), {"/var/log/qorv/jexudf/NOMATCH-*.log"},
                                         ::getuid(), ::getgid()));
  EXPECT_FALSE(fs::exists(out / "empty.zip"));
}

TEST(LogExport, ALinkInTheArchivesPlaceIsRefused) {
  LogRoot r;
  r.write("/var/log/qorv/jexudf/LogMsg-20261201.log", "a");
  const fs::path victim = r.root.path() / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = r.root.path() / "export.zip";
  fs::create_symlink(victim, link);
  // The call would otherwise succeed, since the pattern matches a file; only the link makes it
  // fail.
  EXPECT_FALSE(WQDUtility::logExportImpl(link.string(), {"/var/log/qorv/jexudf/LogMsg-*.log"}, ::getuid(), ::getgid()));
  // Writing through the link would have replaced this text with archive data, so the target is
  // read directly.
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST(SystemLog, HostFactsAlwaysSystemLogsOnlyInAFolderRootAloneControls) {
  LogRoot r;
  const fs::path folder = r.root.path() / "collect";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  std::vector<std::string> files;
  // Without the private parts the collection has to succeed for any user, so this half runs before
  // the check for root.
  EXPECT_TRUE(WQDUtility::getSystemLog(folder.string(), files, false));
  EXPECT_TRUE(fs::exists(folder / "uname.txt"));
  EXPECT_GT(fs::file_size(folder / "uname.txt"), 0u);
  // A missing ps.txt fails here too: its status is perms::unknown, which has all bits set.
  EXPECT_EQ(fs::status(folder / "ps.txt").permissions() & fs::perms::others_read, fs::perms::none);
  for (auto& f : files) {
    EXPECT_EQ(f.find("messages.zip"), std::string::npos);
    EXPECT_EQ(f.find(".core"), std::string::npos);
  }
  // This one is listed under its own path instead of as a copy in the folder.
  EXPECT_NE(std::find(files.begin(), files.end(), "/proc/cpuinfo"), files.end());
  if (::geteuid() != 0) GTEST_SKIP() << "the private parts need a root-owned folder";
  // Running programs are listed by a stand-in: no other test's process is
  // ever stopped for a core image.
  fs::create_directories(r.host("/bin"));
  // Prints the header line only, so there is no pid to take a core image of.
  std::ofstream(r.host("/bin/ps")) << "#!/bin/sh\necho '  PID COMMAND COMMAND'\n";
  ::chmod(r.host("/bin/ps").c_str(), 0755);
  std::vector<std::string> withPrivate;
  WQDUtility::getSystemLog(folder.string(), withPrivate, true);
  EXPECT_NE(std::find(withPrivate.begin(), withPrivate.end(), (folder / "audit.zip").string()), withPrivate.end());
  // Core images of the daemon and the graphical program, by stand-ins.
  std::ofstream(r.host("/bin/ps")) << "#!/bin/sh\necho '  PID COMMAND COMMAND'\n"
                                   << "echo '  4242 jexutility /usr/bin/jexutility'\n"
                                   << "echo '  4343 jexutilityd /usr/sbin/jexutilityd -d'\n";
  fs::create_directories(r.host("/usr/bin"));
  // Writes to its second argument, a dot and its third, the way gcore -o PREFIX PID names its
  // output. Pid 4242 therefore first gives a name ending in .4242, and the collection has to bring
  // it to jexutility.core.
  std::ofstream(r.host("/usr/bin/gcore")) << "#!/bin/sh\necho core > \"$2.$3\"\n";
  ::chmod(r.host("/usr/bin/gcore").c_str(), 0755);
  std::vector<std::string> cores;
  WQDUtility::getSystemLog(folder.string(), cores, true);
  for (const char* name : {"jexutility.core", "jexutilityd.core"}) {
    EXPECT_NE(std::find(cores.begin(), cores.end(), (folder / name).string()), cores.end()) << name;
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "jexutility.core.4242"));
  // Never readable by others, also in a folder they may search; packed, then gone.
  ::chmod(r.root.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  // The images of the run before still lie in the folder, so this run also covers replacing them.
  std::vector<std::string> again;
  WQDUtility::getSystemLog(folder.string(), again, true);
  // Both folders can be searched by now, so their modes no longer explain a refused open; the
  // file's own mode has to do it.
  for (const char* name : {"jexutility.core", "jexutilityd.core"}) {
    EXPECT_EQ(fs::status(folder / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
    EXPECT_FALSE(readableByNobody(folder / name)) << name;
  }
  const fs::path archive = r.root.path() / "cores.zip";
  // Exporting is what removes the image: the one named here is gone from the folder afterwards,
  // and the archive that now holds its contents must be just as private.
  ASSERT_TRUE(WQDUtility::logExportImpl(archive.string(), {(folder / "jexutilityd.core").string()}, 0, 0));
  EXPECT_EQ(zipNames(archive), std::vector<std::string>{"jexutilityd.core"});
  EXPECT_FALSE(fs::exists(folder / "jexutilityd.core"));
  EXPECT_EQ(fs::status(archive).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A folder others may write to never gets them.
  ::chmod(folder.c_str(), 0777);
  std::vector<std::string> open;
  // Images of earlier runs may still lie in the folder, so the checks look at the returned list
  // and not at the files.
  WQDUtility::getSystemLog(folder.string(), open, true);
  EXPECT_EQ(std::find(open.begin(), open.end(), (folder / "audit.zip").string()), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), (folder / "jexutility.core").string()), open.end());
}

// The codes tell the causes apart: 0x0B001002 for a bad first argument, 0x0B001001 for a
// destination that is no folder, 0x0B001003 when there is nothing to copy.
TEST(DriverLog, CopiesTheFamiliesAndChecksItsArguments) {
  LogRoot r;
  r.write("/var/log/qorv/jexudf/LogMsg-20261201.log", "a");
  r.write("/var/log/qorv/jexudf/JEXUTILITY_20261201.log", "b");
  r.write("/var/log/qorv/jexudf/unrelated.txt", "c");
  const fs::path dest = r.root.path() / "dest";
  fs::create_directories(dest);
  // The destination is valid here, so the code can only be about the 2.
  EXPECT_EQ(WQDUtility::GetDriverLog(2, dest.string()), 0x0B001002u);
  EXPECT_EQ(WQDUtility::GetDriverLog(0, (r.root.path() / "nofolder").string()), 0x0B001001u);
  std::ofstream(r.root.path() / "afile") << "x";
  EXPECT_EQ(WQDUtility::GetDriverLog(0, (r.root.path() / "afile").string()), 0x0B001001u);
  ASSERT_EQ(WQDUtility::GetDriverLog(0, dest.string()), 0u);
  EXPECT_TRUE(fs::exists(dest / "LogMsg-20261201.log"));
  EXPECT_TRUE(fs::exists(dest / "JEXUTILITY_20261201.log"));
  // Files are chosen by the start of their names; others in the same folder stay behind.
  EXPECT_FALSE(fs::exists(dest / "unrelated.txt"));
  const fs::path empty = r.root.path() / "empty";
  fs::create_directories(empty);
  // With the whole source folder gone, the call must report that instead of succeeding with an
  // empty copy.
  fs::remove_all(r.host("/var/log/qorv"));
  EXPECT_EQ(WQDUtility::GetDriverLog(0, empty.string()), 0x0B001003u);
}
