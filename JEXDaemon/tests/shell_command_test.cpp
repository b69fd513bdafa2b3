#include "ShellCommand.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "jex/testing/inherit_marker.h"
#include "jex/testing/temp_root.h"

namespace {

struct Lines : JEXUtility::ShellCommandHandler {
  std::vector<std::string> lines;
  int eof = 0, errors = 0;
  bool on_cout_receive(const std::string& l) override {
    lines.push_back(l);
    return true;
  }
  void on_command_error(const boost::system::error_code&) override { ++errors; }
  void on_command_eof() override { ++eof; }
};

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ShellCommand, LinesThenEndOfFileAndALastLineWithoutNewlineIsNotHandedOut) {
  jex::testing::TempRoot root;
  boost::asio::io_context io;
  Lines seen;
  auto r = boost::make_shared<JEXUtility::ShellCommand>(io);
  r->handler_ = &seen;
  r->send_signal(SIGINT);  // nothing started: nothing happens
  ASSERT_TRUE(r->exec_command(sh("printf 'a\\n\\nb\\nc'")));
  EXPECT_FALSE(r->exec_command(sh("true")));  // one command per runner
  io.run();
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.eof, 1);
  // The output ends before the child does: it is reaped once it has ended.
  for (int i = 0; i < 500 && r->pid() > 0 && !r->is_zombie(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LT(r->pid(), 0);
}

// The tool gets its two pipes as 0 and 1 and none of the daemon's other
// descriptors, and is told which user the request is for.
TEST(ShellCommand, ChildSeesOnlyItsPipesAndTheRequestingUser) {
  jex::testing::TempRoot root;
  jex::testing::InheritMarker marker(root.path().string());
  ASSERT_TRUE(marker.open());
  ::setenv("JEX_CLIENT_UID", "4321", 1);  // never passed on as it stands
  boost::asio::io_context io;
  Lines seen;
  auto r = boost::make_shared<JEXUtility::ShellCommand>(io);
  r->handler_ = &seen;
  r->set_client_uid(1234);
  ASSERT_TRUE(r->exec_command(sh(std::string(jex::testing::InheritMarker::kListing) + "; echo \"uid=$JEX_CLIENT_UID\"")));
  io.run();
  ::unsetenv("JEX_CLIENT_UID");
  std::string listing;
  for (const auto& l : seen.lines) listing += l + "\n";
  EXPECT_NE(listing.find(" 1 -> "), std::string::npos) << listing;
  EXPECT_FALSE(marker.seen_in(listing)) << listing;
  ASSERT_FALSE(seen.lines.empty());
  EXPECT_EQ(seen.lines.back(), "uid=1234");
}

TEST(ShellCommand, InputIsWrittenLineByLine) {
  jex::testing::TempRoot root;
  boost::asio::io_context io;
  Lines seen;
  auto r = boost::make_shared<JEXUtility::ShellCommand>(io);
  r->handler_ = &seen;
  ASSERT_TRUE(r->exec_command(sh("read x; echo got:$x")));
  r->write_string("yes");
  io.run();
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"got:yes"}));
}

TEST(ShellCommand, ASignalReachesTheProgramBehindTheShell) {
  jex::testing::TempRoot root;
  const std::string pidfile = root.path().string() + "/pid";
  boost::asio::io_context io;
  auto r = boost::make_shared<JEXUtility::ShellCommand>(io);
  // The outer shell waits on a program of its own, in the foreground.
  ASSERT_TRUE(r->exec_command(sh("sh -c 'echo $$ > " + pidfile + "; exec sleep 30'; true")));
  pid_t program = 0;
  for (int i = 0; i < 500 && program == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(pidfile) >> program;
  }
  ASSERT_GT(program, 0);
  r->send_signal(SIGINT);
  for (int i = 0; i < 500 && alive(program); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(program));
}

TEST(ShellCommand, ADestroyedRunnerKillsAndReapsAChildThatWillNotEnd) {
  jex::testing::TempRoot root;
  boost::asio::io_context io;
  auto r = boost::make_shared<JEXUtility::ShellCommand>(io);
  ASSERT_TRUE(r->exec_command(sh("trap '' INT TERM; while :; do sleep 0.1; done")));
  const pid_t shell = r->pid();
  r->handler_ = nullptr;
  r->cancelled_ = true;
  r->cancel_pipe();
  r.reset();
  io.run();  // the cancelled read lets go: the runner waits about two seconds, then kills the group
  // Reaped as well: the pid no longer exists, not even as a zombie.
  EXPECT_FALSE(alive(shell));
}

}  // namespace
