// Children started through the seam see only 0, 1 and 2.
#include "jex/platform/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include <string>

#include "jex/testing/inherit_marker.h"
#include "jex/testing/temp_root.h"

extern char** environ;

namespace {

// Reads to end of file or a read error, so on a pipe it returns only after the last write end is
// closed.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Both roads: a forked child that drops its descriptors before exec, and
// posix_spawn with the closing action (its output sent to a file by a shell).
TEST(Spawn, ChildrenSeeOnlyTheStandardDescriptors) {
  jex::testing::TempRoot root;
  jex::testing::InheritMarker marker(root.path().string());
  ASSERT_TRUE(marker.open());

  int out[2];
  // The flag closes both pipe ends at exec; the copy that dup2 puts on descriptor 1 does not carry
  // it, so ls still has its output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    ::dup2(out[1], 1);
    jex::platform::close_inherited_descriptors();
    ::execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Read before reaping: a child that filled the pipe would block on its write while the parent
  // waited for it.
  const std::string by_fork = read_all(out[0]);
  ::close(out[0]);
  EXPECT_EQ(jex::testing::reapChild(forked), 0);
  // Shows that the listing ran and has its usual form; without this an empty output would pass the
  // marker check below.
  EXPECT_NE(by_fork.find(" 2 -> "), std::string::npos) << by_fork;
  EXPECT_FALSE(marker.seen_in(by_fork)) << by_fork;

  const std::string file = root.path().string() + "/listing";
  // The shell's redirection opens the file as descriptor 1, so that is the entry looked for in the
  // listing.
  const std::string script = std::string(jex::testing::InheritMarker::kListing) + " > '" + file + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t spawned = -1;
  ASSERT_EQ(jex::platform::spawn_program(&spawned, "/bin/sh", const_cast<char* const*>(argv), environ), 0);
  EXPECT_EQ(jex::testing::reapChild(spawned), 0);
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string by_spawn = read_all(fd);
  ::close(fd);
  EXPECT_NE(by_spawn.find(" 1 -> "), std::string::npos) << by_spawn;
  EXPECT_FALSE(marker.seen_in(by_spawn)) << by_spawn;
}

}  // namespace
