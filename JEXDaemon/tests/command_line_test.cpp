/*
 * Checks two decisions about a client's command: which lines become an argument vector at all, and
 * where a client may have a file created. tool_arguments() takes the line with the client's uid
 * and gid and gives nothing for a refused line; client_may_create() judges one path for one user.
 * The folder cases need real owners and modes, so they build them under a private root.
 */
#include "CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jex/testing/temp_root.h"

using JEXDaemon::tool_arguments;
using Words = std::vector<std::string>;

// The refused lines differ from a good one in a single point each, such as the case of the command
// word, a longer program name, a relative path or an unquoted semicolon.
TEST(CommandLine, OnlyTheToolWithAKnownCommandWord) {
  EXPECT_TRUE(tool_arguments("/usr/sbin/jexutility-tools -jexdaemon getinfo '/dev/sg2'", 0, 0));
  EXPECT_TRUE(tool_arguments("/usr/sbin/jexutility-tools -x -jexdaemon getLogDateList", 0, 0));
  for (const char* refused : {
           "/usr/sbin/jexutility-tools -jexdaemon testMode",
           "/usr/sbin/jexutility-tools -jexdaemon GetInfo '/dev/sg2'",
           "/usr/sbin/jexutility-tools -jexdaemon",
           "/bin/sh -c 'id'",
           "/usr/sbin/jexutility-tools2 -jexdaemon getinfo",
           "jexutility-tools -jexdaemon getinfo",
           "/usr/sbin/jexutility-tools -jexdaemon getinfo x; reboot",
       })
    EXPECT_FALSE(tool_arguments(refused, 0, 0)) << refused;
}

TEST(CommandLine, LogExportGoesToTheClientWhateverTheLineSays) {
  // The archive's folder, open to every user as a host's /tmp is.
  jex::testing::TempRoot root;
  std::filesystem::create_directories(root / "/tmp");
  ::chmod((root / "/tmp").c_str(), 01777);
  ::chmod(root.path().c_str(), 0755);
  auto w = tool_arguments("/usr/sbin/jexutility-tools -jexdaemon logExport '/tmp/x.zip' '0' '0' '/home/u/x.zip'", 1000,
                          1001);
  ASSERT_TRUE(w);
  // The two '0' words of the line give way to 1000 and 1001, the ids passed as arguments.
  EXPECT_EQ(*w, (Words{"/usr/sbin/jexutility-tools", "-jexdaemon", "logExport", "/tmp/x.zip", "1000", "1001",
                       "/home/u/x.zip"}));
}

TEST(CommandLine, AClientMayCreateOnlyWhereItCouldItselfThroughFoldersNobodyElseCanSwap) {
  if (geteuid() != 0) GTEST_SKIP() << "needs folders of several owners; run as root";
  namespace fs = std::filesystem;
  jex::testing::TempRoot root;
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  // The mode is set after creation because the umask would cut it there.
  const auto dir = [&](const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    const fs::path p = root.path() / name;
    fs::create_directories(p);
    ::chown(p.c_str(), uid, gid);
    ::chmod(p.c_str(), mode);
  };
  ::chmod(root.path().c_str(), 0755);
  dir("mine", 0755, nobody, nogroup);
  std::ofstream(root.path() / "mine/exists") << "x";
  dir("rootonly", 0700);
  dir("rootdir", 0755);
  dir("shared", 0777);
  dir("shared/sub", 0777);
  dir("sticky", 01777);
  dir("sticky/other", 0777);
  dir("sticky/own", 0755, nobody, nogroup);
  dir("group", 0770, 0, nogroup);
  dir("othergroup", 0770, 0, 12345);
  fs::create_directory_symlink(root.path() / "mine", root.path() / "link");
  const std::string r = root.path().string();
  // shared/sub is refused because anyone can rename a folder inside shared. sticky/other passes,
  // since the sticky bit leaves renaming to root here, but sticky/own belongs to the client, who
  // could swap it.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {r + "/mine/new", true},          {r + "/mine/exists", false},      {r + "/rootonly/new", false},
      {r + "/rootdir/new", false},      {r + "/shared/new", true},        {r + "/shared/sub/new", false},
      {r + "/sticky/other/new", true},  {r + "/sticky/own/new", false},   {r + "/group/new", true},
      {r + "/link/new", false},         {r + "/mine/../rootdir/new", false}, {r + "/mine/./new", false},
      {r + "/mine/", false},            {"mine/new", false},              {"", false},
      {r + "/othergroup/new", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JEXDaemon::client_may_create(c.path, nobody, nogroup), c.allowed) << c.path;
}
