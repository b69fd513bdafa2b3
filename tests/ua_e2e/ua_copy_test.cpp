// Files copied into a mount read back byte for byte, before and after a new
// mount.
#include <sys/stat.h>

#include "real_mount.h"

namespace ua_e2e {
namespace {

namespace fs = std::filesystem;
using namespace jex::testing;

class UaE2ECopy : public RealMountTest {};

TEST_F(UaE2ECopy, MixedSizesReadBackBeforeAndAfterANewMount) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const fs::path src = root_.path() / "src";
  fs::create_directories(src);
  const std::vector<size_t> sizes = {0, 1, 100, 2048, 65535, 65536, 65537, (1u << 20) + 3, 3u << 20};
  std::vector<std::string> names;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + "_" + std::to_string(sizes[i]);
    ASSERT_TRUE(write_file(src / name, pattern(sizes[i], static_cast<uint32_t>(i + 1))));
    names.push_back(name);
  }
  for (const auto& name : names) {
    const ProgramRun cp = run_program("/bin/cp", {"cp", (src / name).string(), at(name)});
    ASSERT_EQ(cp.status, 0) << name << ": " << cp.err;
  }
  for (const auto& name : names) EXPECT_TRUE(read_file(at(name)) == read_file(src / name)) << name;
  ASSERT_NO_FATAL_FAILURE(remount());
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(stat(at(name).c_str(), &st), 0) << name;
    EXPECT_EQ(static_cast<size_t>(st.st_size), fs::file_size(src / name)) << name;
    EXPECT_TRUE(read_file(at(name)) == read_file(src / name)) << name;
  }
}

// dd with conv=fsync syncs the file it writes before closing it: refused
// as busy, and the file is whole once dd closed it.
TEST_F(UaE2ECopy, DdWithFsyncWritesAndReadsBack) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const fs::path src = root_.path() / "dd.src";
  const std::string data = pattern((1u << 20) + 777, 31);
  ASSERT_TRUE(write_file(src, data));
  const ProgramRun dd =
      run_program("/bin/dd", {"dd", "if=" + src.string(), "of=" + at("dd.bin"), "bs=64k", "conv=fsync"});
  // Its writer's fsync cannot make the file durable before its close: dd
  // hears busy, never a 0 that a crash would undo; the data is all written.
  EXPECT_NE(dd.status, 0);
  EXPECT_NE(dd.err.find("busy"), std::string::npos) << dd.err;
  EXPECT_TRUE(read_file(at("dd.bin")) == data);
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("dd.bin")) == data);
}

}  // namespace
}  // namespace ua_e2e
