// The file API's operation-log records and answers for the ways a write may
// go wrong: open and close of a new file, a write that is not sequential, a
// file that is not the last written one, two writers.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "real_mount.h"

namespace ua_e2e {
namespace {

namespace fs = std::filesystem;
using namespace jex::testing;

class UaE2EOpLog : public RealMountTest {
 protected:
  void SetUp() override {
    RealMountTest::SetUp();
    if (IsSkipped()) return;
    start_drive();
    ASSERT_NO_FATAL_FAILURE(mount_volume());
  }

  // Writes `data` into a new file `name` and closes it.
  void write_new(const std::string& name, const std::string& data) {
    Fd fd(open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
    ASSERT_TRUE(fd.ok()) << name << ": " << std::strerror(errno);
    if (!data.empty()) {
      ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(fd.close_now(), 0);
  }

  bool log_matches(const std::string& re) const {
    const std::regex r(re);
    return wait_until([&] { return std::regex_search(log(), r); }, std::chrono::seconds(30));
  }
};

const char* const kRecord = R"(\{ZEVUVOR_LOG\}\[[13]\]\{\d{4}:\d{2}:\d{2}\}\[\d{2}:\d{2}:\d{2}:\d{3}\.\d{3}\]mnt )";

TEST_F(UaE2EOpLog, OpenAndCloseOfANewFile) {
  ASSERT_NO_FATAL_FAILURE(write_new("new.bin", pattern(1000, 1)));
  ASSERT_NO_FATAL_FAILURE(write_new("empty.bin", ""));
  EXPECT_TRUE(log_matches(std::string(kRecord) +
                          R"(Opening the file started\. File: new\.bin UniqueID: [0-9a-f]+ Handle: 0x00000001)"))
      << log();
  EXPECT_TRUE(log_matches(std::string(kRecord) + R"(Closing the file finished\. Handle: 0x00000001 Size: 1000 FsSync: Yes)"));
  EXPECT_TRUE(log_matches(std::string(kRecord) + R"(Closing the file finished\. Handle: 0x[0-9A-F]{8} Size: 0 FsSync: No)"));
}

TEST_F(UaE2EOpLog, WriteThatIsNotSequentialAnswersEIO) {
  Fd fd(open(at("seq.bin").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_TRUE(fd.ok()) << std::strerror(errno);
  const std::string data = pattern(100, 2);
  ASSERT_EQ(write(fd.get(), data.data(), data.size()), 100);
  EXPECT_EQ(pwrite(fd.get(), data.data(), data.size(), 0), -1);
  EXPECT_EQ(errno, EIO);
  fd.close_now();
  EXPECT_TRUE(log_matches(std::string(kRecord) +
                          R"(Writing the file failed because non-sequential writing is not supported\. Handle: 0x[0-9A-F]{8} UniqueID: [0-9a-f]+ Error: -1000)"))
      << log();
}

TEST_F(UaE2EOpLog, OnlyTheLastWrittenFileMayBeWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(write_new("first.bin", pattern(500, 3)));
  ASSERT_NO_FATAL_FAILURE(write_new("second.bin", pattern(500, 4)));
  for (int flags : {O_WRONLY | O_APPEND, O_WRONLY | O_TRUNC}) {
    Fd fd(open(at("first.bin").c_str(), flags));
    EXPECT_FALSE(fd.ok()) << flags;
    EXPECT_EQ(errno, EINVAL) << flags;
  }
  EXPECT_TRUE(log_matches(std::string(kRecord) +
                          R"(Opening the file failed because the file is not last written file\. File: first\.bin Error: -1)"))
      << log();
  // The last written file may be appended to.
  {
    Fd fd(open(at("second.bin").c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), "tail", 4), 4);
  }
  EXPECT_TRUE(read_file(at("second.bin")) == pattern(500, 4) + "tail");
  EXPECT_TRUE(read_file(at("first.bin")) == pattern(500, 3));
}

TEST_F(UaE2EOpLog, OneFileIsWrittenAtATime) {
  Fd a(open(at("a.bin").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_TRUE(a.ok()) << std::strerror(errno);
  ASSERT_EQ(write(a.get(), "aaaa", 4), 4);
  {
    Fd b(open(at("b.bin").c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(errno, EBUSY);
    // The file being written is busy for every other open, writing or
    // reading, until its writer closes it.
    for (const int flags : {O_WRONLY, O_RDONLY}) {
      Fd again(open(at("a.bin").c_str(), flags));
      EXPECT_FALSE(again.ok()) << flags;
      EXPECT_EQ(errno, EBUSY) << flags << ": " << std::strerror(errno);
    }
  }
  ASSERT_EQ(a.close_now(), 0);
  EXPECT_EQ(read_file(at("a.bin")), "aaaa");
  EXPECT_TRUE(log_matches(R"(already opened exclusively\. File:)")) << log();
}

}  // namespace
}  // namespace ua_e2e
