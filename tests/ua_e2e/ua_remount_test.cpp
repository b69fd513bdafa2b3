// The same cartridge detached lazily and mounted again, several times in a
// row: each new mount process starts its agent afresh and every file copied
// by an earlier one reads back the same.
#include "real_mount.h"

namespace ua_e2e {
namespace {

namespace fs = std::filesystem;
using namespace jex::testing;

class UaE2ERemount : public RealMountTest {};

TEST_F(UaE2ERemount, LazyUnmountAndRemountThreeTimes) {
  start_drive();
  const fs::path src = root_.path() / "src";
  struct Expected {
    std::string name, data;
  };
  std::vector<Expected> copied;
  constexpr int kCycles = 3;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(mount_volume());
    const std::string folder = "c" + std::to_string(cycle);
    const fs::path from = src / folder;
    fs::create_directories(from);
    const std::vector<size_t> sizes = {0, 1, 70000, 300000};
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string data = pattern(sizes[i], static_cast<uint32_t>(cycle * 10 + i));
      ASSERT_TRUE(write_file(from / name, data));
      copied.push_back({folder + "/" + name, data});
    }
    const ProgramRun cp = run_program("/bin/cp", {"cp", "-a", from.string(), mnt_ + "/"});
    ASSERT_EQ(cp.status, 0) << cp.err;

    // Detached at once; the mount process ends once it let go.
    const ProgramRun lazy = run_program("/bin/umount", {"umount", "-l", mnt_});
    ASSERT_EQ(lazy.status, 0) << lazy.err;
    ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(90)))
        << "the mount process did not end after umount -l";
    EXPECT_FALSE(mounted_at(mnt_));

    ASSERT_NO_FATAL_FAILURE(mount_volume());
    for (const auto& e : copied) EXPECT_TRUE(read_file(at(e.name)) == e.data) << e.name;
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
  }
}

}  // namespace
}  // namespace ua_e2e
