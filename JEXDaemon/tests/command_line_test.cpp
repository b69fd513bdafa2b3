#include "CommandLine.h"

#include <gtest/gtest.h>

using JEXDaemon::tool_arguments;
using Words = std::vector<std::string>;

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
  auto w = tool_arguments("/usr/sbin/jexutility-tools -jexdaemon logExport '/tmp/x.zip' '0' '0' '/home/u/x.zip'", 1000,
                          1001);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Words{"/usr/sbin/jexutility-tools", "-jexdaemon", "logExport", "/tmp/x.zip", "1000", "1001",
                       "/home/u/x.zip"}));
}
