// File recovery and volume duplication as the daemon's client asks for them:
// files are read from a real mount and written through the desktop user's
// file server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "FileOperationServer.h"
#include "SocketFrame.h"
#include "program_run.h"
#include "jex/testing/temp_root.h"
#include "posix_files.h"
#include "volume_fixture.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using jexshell_testing::RunResult;
using jexshell_testing::runProgram;
using W = WqdUtilityLib::WQDUtility;

const std::string kTool = JEX_TOOL_PATH;

// The file server on its own thread, stopped and joined however the test ends.
class FileServer {
 public:
  explicit FileServer(int port) : port_(port) {
    // The handlers go in before the thread starts, because an io_context's run() returns as soon
    // as it finds no work to wait for.
    jexcommon_testing::serve_files(server_, files, port);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return, so the join ends even while the server still waits for clients. The
  // thread has to be joined before its member is destroyed, or std::thread would call
  // std::terminate. The socket file goes last, once nothing serves it.
  ~FileServer() {
    io_.stop();
    thread_.join();
    JEXUtility::SocketServer::delete_socketfile(port_);
  }
  jexcommon_testing::PosixFiles files;

 private:
  int port_;
  // Declared before server_, which is built on it, and so destroyed after it.
  boost::asio::io_context io_;
  JEXUtility::FileOperationServer server_{io_};
  std::thread thread_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up in the callers
// as a content mismatch and not as an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecoveryOverFileServer : public jexshell_testing::OverVolume {
 protected:
  // Fills the cartridge in one session and mounts it again, as the desktop
  // leaves it.
  void fillVolume(const std::function<void(const fs::path&)>& fill) {
    ASSERT_NO_FATAL_FAILURE(session(fill));
    ASSERT_EQ(WqdUtilityLib::DriveCtrl(device(), false, nullptr).mount({}, true), 0u);
  }
};

TEST_F(RecoveryOverFileServer, TheListedFileIsWrittenThroughTheServerAndLeavesTheList) {
  const std::string device = rig->device();
  // 196685 bytes: three full 64 KiB pieces and a tail of 77, so the length is no round multiple.
  // The fixed seed gives the same bytes on each run.
  std::string data(3 * 65536 + 77, '\0');
  std::mt19937 rng(5);
  for (auto& c : data) c = static_cast<char>(rng());
  ASSERT_NO_FATAL_FAILURE(fillVolume([&](const fs::path& mnt) {
    ASSERT_EQ(::mkdir((mnt / "docs").c_str(), 0755), 0);
    std::ofstream(mnt / "docs/data.bin", std::ios::binary) << data;
  }));
  {
    // The file is marked as one to recover, as a media check does on read errors.
    WqdUtilityLib::DriveCtrl marker(device, false, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(marker.getFileNodeListNum("/", count), 0u);
    // The buffer has four spare entries. count goes into getFileNodeList as the capacity and is
    // then used as the number of nodes filled in.
    std::vector<KVXFS_FILE_NODE_INFO> nodes(count + 4);
    count = static_cast<uint32_t>(nodes.size());
    ASSERT_EQ(marker.getFileNodeList("/", nodes.data(), count), 0u);
    uint64_t id = 0;
    // The listing asked for at "/" is searched by bare name, although the file lies in docs. id
    // stays 0 when nothing matches, which the next assertion catches.
    for (uint32_t i = 0; i < count; ++i)
      if (std::string(nodes[i].Name) == "data.bin") id = nodes[i].UniqueId;
    ASSERT_NE(id, 0u);
    ASSERT_EQ(marker.registerRecoveryRequiredFile(id), 0u);
  }
  const RunResult listed = runProgram({kTool, "-jexdaemon", "getRecoveryRequiredFile", device});
  EXPECT_EQ(listed.status, 0);
  const auto lines = listed.lines();
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  EXPECT_EQ(lines[0], "recoveryRequiredFiles:[");
  EXPECT_NE(lines[1].find(",fileName:\"/docs/data.bin\""), std::string::npos) << listed.out;
  EXPECT_EQ(lines[3], "success");

  // The server's socket lies under the test's own root; the port only names it.
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  const fs::path out = rig->root.path() / "home" / "user";
  fs::create_directories(out);
  // Has to be running before the tool is started, since the tool is handed its port.
  FileServer server(port);
  const RunResult r = runProgram(
      {kTool, "-jexdaemon", "recoveryFile", device, "/docs/data.bin", out.string(), std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.out;
  const auto done = r.lines();
  ASSERT_GE(done.size(), 2u) << r.out;
  EXPECT_EQ(done.back(), "success") << r.out;
  const std::string& named = done[done.size() - 2];
  ASSERT_EQ(named.rfind("recoveredFileName:\"", 0), 0u) << r.out;
  // For recoveredFileName:"data.bin" the quotes are at 18 and 27, which leaves 8 characters
  // between them. A line with a single quote gives open == close and stops at the assertion.
  const size_t open = named.find('"'), close = named.rfind('"');
  ASSERT_LT(open, close);
  const std::string written = named.substr(open + 1, close - open - 1);
  // The tool may name the file by its full path or relative to the output folder; both are
  // accepted.
  const fs::path file = fs::path(written).is_absolute() ? fs::path(written) : out / written;
  EXPECT_GE(server.files.opened.load(), 1) << "the file went through the server";
  // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the binary contents.
  EXPECT_TRUE(readAll(file) == data) << file;

  const RunResult after = runProgram({kTool, "-jexdaemon", "getRecoveryRequiredFile", device});
  EXPECT_EQ(after.out, "recoveryRequiredFiles:[\n]\nsuccess\n");
  WqdUtilityLib::DriveCtrl(device, false, nullptr).unmount(false);
}

TEST_F(RecoveryOverFileServer, DuplicationCopiesTheVolumeIntoAFolderThroughTheServer) {
  const std::string device = rig->device();
  const std::string one(70000, 'a'), two = "second file\n";
  ASSERT_NO_FATAL_FAILURE(fillVolume([&](const fs::path& mnt) {
    ASSERT_EQ(::mkdir((mnt / "sub").c_str(), 0755), 0);
    std::ofstream(mnt / "one.bin", std::ios::binary) << one;
    std::ofstream(mnt / "sub/two.txt", std::ios::binary) << two;
  }));
  // The offset of 7 keeps this port apart from the one the recovery test takes in the same
  // process.
  const int port = 20000 + static_cast<int>((::getpid() + 7) % 20000);
  const fs::path dest = rig->root.path() / "home" / "user" / "copy";
  fs::create_directories(dest);
  FileServer server(port);

  // The tool asks questions while it copies, so it runs as a session that can be answered, not as
  // a single runProgram call.
  jexshell_testing::Session s(
      {kTool, "-jexdaemon", "duplicate", device, "/", "0", dest.string(), "OTHER", std::to_string(port)});
  const std::vector<std::string> lines = jexshell_testing::answerDuplicate(
      s, "function:START,policy:END,type:SRC_TO_DEST,kind:OTHER,destDir:" + dest.string(),
      // The desktop mounts the source volume again.
      [&] { WqdUtilityLib::DriveCtrl(device, false, nullptr).mount({}, true); });
  std::string seen;
  for (const auto& l : lines) seen += l + "\n";
  EXPECT_EQ(s.wait(), 0) << seen;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "success") << seen;
  EXPECT_NE(seen.find("totalFileNumber:\"2\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("status:\"FINISH\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("total:\"2\",success:\"2\""), std::string::npos) << seen;
  EXPECT_GE(server.files.opened.load(), 2) << "the files went through the server";
  // The copy lands in the destination folder, under whatever folder the copy names.
  std::map<std::string, std::string> copied;
  // Keyed by file name alone, so the folders in between do not matter; this works because the two
  // names differ. A file that was not copied reads as an empty string below and fails the
  // comparison.
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (e.is_regular_file()) copied[e.path().filename().string()] = readAll(e.path());
  EXPECT_EQ(copied["one.bin"], one) << seen;
  EXPECT_EQ(copied["two.txt"], two) << seen;
  WqdUtilityLib::DriveCtrl(device, false, nullptr).unmount(false);
}

}  // namespace
