// Writing goes on to the next disc of the cartridge on both kinds of media:
// a file whose data lie on two discs, and the files after it, read back
// whole after a remount.
#include "crash_mount.h"

namespace ua_crash {
namespace {

using jex::testing::Fd;

struct Medium {
  const char* name;
  uint8_t type;
  uint32_t capacity;  // sectors per disc
};

// Discs just large enough for a volume, so that the flush after a 30 MiB
// file finds the disc short of room and moves writing on: a rewritable disc
// must keep 512 MiB free, a write-once disc holds back its reserve.
const Medium kMedia[] = {
    {"WriteOnce", 0xE1, 0x6000},
    {"Rewritable", 0xE2, 0x41400},
};

class DiscCrossing : public CrashMount, public ::testing::WithParamInterface<Medium> {
 protected:
  void start_small_discs() {
    jex::sim::DriveSpec spec;
    spec.medium_type = GetParam().type;
    spec.capacity = GetParam().capacity;
    start_drive(spec);
  }

  // Appends `data` to a closed file and waits until the agent logged the
  // close of the file at its new size.
  void append_closed(const std::string& name, const std::string& data, size_t new_size) {
    const size_t before = close_records(new_size);
    Fd fd(open(at(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << name << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size())) << std::strerror(errno);
    ASSERT_EQ(fd.close_now(), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return close_records(new_size) > before; }, seconds(60)))
        << name << ": the agent never logged the close";
  }
};

// The flush after the first file moves writing to the next disc; the part
// appended to that file then lies there, and so does the file after it. A
// remount reads the grown file extent by extent across the two discs, and
// the later file whole: the metadata written after the crossing (the last
// file's size among it) is on the new disc.
TEST_P(DiscCrossing, AFileGrownOnTheNextDiscAndTheFilesAfterItReadBack) {
  start_small_discs();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string head = pattern((30u << 20) + 7, 41);
  const std::string tail = pattern((5u << 20) + 3, 42);
  const std::string next = pattern((3u << 20) + 1, 43);
  ASSERT_NO_FATAL_FAILURE(write_closed("grown", head));
  ASSERT_NE(drive_->disc_state(1), "blank") << "writing never went on to the next disc";
  ASSERT_NO_FATAL_FAILURE(append_closed("grown", tail, head.size() + tail.size()));
  ASSERT_NO_FATAL_FAILURE(write_closed("next", next));
  ASSERT_NO_FATAL_FAILURE(remount());

  const std::string whole = head + tail;
  const std::string grown = read_file(at("grown"));
  EXPECT_EQ(grown.size(), whole.size());
  EXPECT_TRUE(grown == whole) << "grown differs from what was written";
  const std::string back = read_file(at("next"));
  EXPECT_EQ(back.size(), next.size());
  EXPECT_TRUE(back == next) << "next differs from what was written";
  // Reads that start before the old end of the file and end past it.
  for (size_t from : {head.size() - 4096, head.size() - 1}) {
    Fd fd(open(at("grown").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    std::string buf(256u << 10, '\0');
    ASSERT_EQ(pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(from)), static_cast<ssize_t>(buf.size()));
    EXPECT_TRUE(buf == whole.substr(from, buf.size())) << "from " << from;
  }
}

// On rewritable media the volume writes its metadata at its own writable
// address. A write the drive refuses moves that address on past what the
// attempt used, and the flush tries again there: in the flush that starts
// the next disc, whose first unit (block 4352) refuses every write here,
// and in a later flush on that disc, which meets one refused write.
class RewritableFlush : public CrashMount {};

TEST_F(RewritableFlush, RefusedMetadataWritesAreTriedAgainFurtherOn) {
  jex::sim::DriveSpec spec;
  spec.medium_type = 0xE2;
  spec.capacity = 0x41400;  // see kMedia
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  constexpr const char* kRetried = "failed to metadata extent with status ";
  drive_->inject_write_error(4352, 32, -1);
  const std::string first = pattern((30u << 20) + 7, 51);
  ASSERT_NO_FATAL_FAILURE(write_closed("first", first));
  drive_->clear_faults();
  ASSERT_NE(drive_->disc_state(1), "blank") << "writing never went on to the next disc";
  const size_t retried_on_new_disc = count(log(), kRetried);
  EXPECT_GE(retried_on_new_disc, 1u) << "the new disc's first unit was never written";

  drive_->inject_write_error(4352, 0x20000, 1);
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(fsync_file("first"));
  EXPECT_GT(count(log(), kRetried), retried_on_new_disc) << "the flush met no refused write";
  drive_->clear_faults();

  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("first")) == first);
  EXPECT_TRUE(fs::is_directory(at("d")));
  // Still writable, on the new disc.
  const std::string after = pattern(100000, 52);
  ASSERT_NO_FATAL_FAILURE(write_closed("after", after));
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("after")) == after);
  EXPECT_TRUE(read_file(at("first")) == first);
}

INSTANTIATE_TEST_SUITE_P(Media, DiscCrossing, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<Medium>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ua_crash
