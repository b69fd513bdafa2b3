// A write either lasts or fails loudly: what write(), close() and fsync()
// answered 0 for is on the discs after a remount, and what could not be
// written is answered with an error to the program that wrote it.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "crash_mount.h"
#include "kvxfs_ctl.h"

namespace ua_crash {
namespace {

using jex::testing::Fd;
using jex::testing::write_file;

class UaDurability : public CrashMount {
 protected:
  // Writes a file smaller than the agent's buffer while the drive refuses
  // every write, and closes it with `close_it`: its result and errno.
  std::pair<int, int> close_of_refused_data(const std::string& path, const std::function<int(Fd&)>& close_it) {
    drive_->inject_write_error(drive_->nwa(drive_->loaded_slot()), 1u << 20, -1);
    const std::string b = pattern((5u << 20) + 3, 99);
    Fd fd(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.ok()) << std::strerror(errno);
    EXPECT_EQ(write(fd.get(), b.data(), b.size()), static_cast<ssize_t>(b.size())) << std::strerror(errno);
    const int closed = close_it(fd);
    const int err = errno;
    drive_->clear_faults();
    return {closed, err};
  }

  // Writes `data` in 1 MiB pieces and closes; 0 when every write and the
  // close answered success, else the first errno.
  int write_file_checked(const std::string& name, const std::string& data) {
    Fd fd(open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return errno;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t w = write(fd.get(), data.data() + done, std::min<size_t>(1u << 20, data.size() - done));
      if (w <= 0) return w < 0 ? errno : EIO;
      done += static_cast<size_t>(w);
    }
    return fd.close_now() == 0 ? 0 : errno;
  }

  // Small files packed into the agent's proxy file: writes them and waits
  // for the agent's closes; their ids in `ids_`.
  void write_packed() {
    constexpr unsigned long kSetFileControlOption = 0x40047086;
    const size_t closes = count(log(), "Closing the file finished.");
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string data = pattern(3000 + 1000 * i, static_cast<uint32_t>(60 + i));
      Fd fd(open(at(names_[i]).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd.ok()) << std::strerror(errno);
      uint32_t packed = 0x10;
      if (i == 0) {
        ASSERT_EQ(ioctl(fd.get(), kSetFileControlOption, &packed), 0) << std::strerror(errno);
      }
      ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
      uint64_t id = 0;
      ASSERT_EQ(ioctl(fd.get(), KVXFSCTL_GET_UNIQUE_ID, &id), 0) << std::strerror(errno);
      ids_.push_back(id);
      ASSERT_EQ(fd.close_now(), 0) << names_[i] << ": " << std::strerror(errno);
    }
    ASSERT_TRUE(wait_until([&] { return count(log(), "Closing the file finished.") >= closes + names_.size(); },
                           seconds(4)));
  }

  // A full fsync through a descriptor opened for reading; 0 or its errno.
  int full_fsync() {
    Fd fd(open(at(names_[0]).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return errno;
    return fsync(fd.get()) == 0 ? 0 : errno;
  }

  // The cartridge's list of files to recover.
  std::vector<uint64_t> listed() {
    std::vector<uint64_t> out;
    Fd ctl(open(at("$$").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ctl.ok()) return out;
    for (uint32_t i = 0;; ++i) {
      kvxfs_rec_req_file_info info{};
      info.Index = i;
      if (ioctl(ctl.get(), KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION, &info) != 0 || info.TotalCount == 0) break;
      out.push_back(info.UniqueId);
      if (i + 1 >= info.TotalCount) break;
    }
    return out;
  }

  void expect_listed(const char* when) {
    const std::vector<uint64_t> list = listed();
    for (size_t i = 0; i < ids_.size(); ++i)
      EXPECT_NE(std::find(list.begin(), list.end(), ids_[i]), list.end()) << names_[i] << " is not listed " << when;
  }

  const std::vector<std::string> names_ = {"p1", "p2", "p3"};
  std::vector<uint64_t> ids_;
};

// Discs of 48 MiB: a file larger than what is left of the disc being
// written goes on to the next disc, within one file and for the next file.
TEST_F(UaDurability, FilesBeyondTheRestOfADiscGoOnToTheNextDisc) {
  jex::sim::DriveSpec spec;
  spec.capacity = 0x6000;
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string big = pattern((80u << 20) + 11, 91);
  const std::string near_full = pattern(40u << 20, 92);
  const std::string next = pattern((20u << 20) + 3, 93);
  for (const auto& [name, data] : {std::pair<const char*, const std::string*>{"big", &big},
                                   {"near_full", &near_full},
                                   {"next", &next}}) {
    const int err = write_file_checked(name, *data);
    EXPECT_EQ(err, 0) << name << ": " << std::strerror(err);
  }
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("big")) == big) << "big reads " << read_file(at("big")).size() << " bytes";
  EXPECT_TRUE(read_file(at("near_full")) == near_full);
  EXPECT_TRUE(read_file(at("next")) == next) << "next reads " << read_file(at("next")).size() << " bytes";
}

// Discs of 256 MiB, far smaller than the margin a full-size disc keeps
// free at its end: the first disc takes many files, not one each, and the
// space statvfs calls available shrinks with what is written, never by a
// whole disc at a time. (A disc counts a fixed start for its metadata until
// that much is written, and the volume keeps room for the metadata on each
// disc still to come, so a single file may take nothing or a little more.)
TEST_F(UaDurability, SmallDiscsTakeManyFilesAndStatvfsSaysWhatIsLeft) {
  jex::sim::DriveSpec spec;
  spec.capacity = 131072;
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  auto available = [&] {
    struct statvfs sv {};
    EXPECT_EQ(statvfs(mnt_.c_str(), &sv), 0) << std::strerror(errno);
    return uint64_t{sv.f_bavail} * sv.f_frsize;
  };
  constexpr size_t kFileBytes = (2u << 20) + 7;
  constexpr int kFiles = 16;
  const uint64_t first = available();
  ASSERT_GT(first, uint64_t{kFiles} * kFileBytes);
  uint64_t before = first;
  std::vector<std::string> data;
  for (int i = 0; i < kFiles; ++i) {
    data.push_back(pattern(kFileBytes + i, static_cast<uint32_t>(200 + i)));
    ASSERT_NO_FATAL_FAILURE(write_closed("s" + std::to_string(i), data.back()));
    ASSERT_NO_FATAL_FAILURE(wait_for_timed_flush());
    const uint64_t now = available();
    EXPECT_LE(now, before) << "file " << i << " gave room back";
    EXPECT_LE(before - std::min(before, now), uint64_t{32} << 20) << "file " << i << ": " << before << " -> " << now;
    before = now;
  }
  EXPECT_GE(first - std::min(first, before), uint64_t{kFiles} * kFileBytes / 2)
      << "available went from " << first << " to " << before << " for " << kFiles << " files of 2 MiB";
  EXPECT_EQ(drive_->disc_state(1), "blank") << kFiles << " files of 2 MiB spread beyond the first disc";
  ASSERT_NO_FATAL_FAILURE(remount());
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(read_file(at("s" + std::to_string(i))) == data[i]) << "s" << i;
}

// Discs of 48 MiB filled with files of 4 MiB: each full disc moves writing
// on to the next until the last one. There a file that no longer fits is
// refused for want of space, and small files and folders go on until the
// metadata reaches the room the disc keeps, where the volume becomes
// read-only. Every file created and closed before that stays.
TEST_F(UaDurability, SmallFilesUntilTheCartridgeIsReadOnlyAllStay) {
  jex::sim::DriveSpec spec;
  spec.capacity = 0x6000;
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  auto content = [](size_t i) { return pattern((4u << 20) + i, static_cast<uint32_t>(300 + i)); };
  std::vector<std::string> written;
  std::vector<size_t> index_of;  // of each written file; small files hold their name
  int refused = 0;
  bool small = false;
  for (size_t i = 0; i < 600 && refused == 0; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string data = small ? name + "\n" : content(i);
    const int err = write_file_checked(name, data);
    if (err == 0) {
      written.push_back(name);
      index_of.push_back(small ? SIZE_MAX : i);
    } else if (err == ENOSPC) {
      small = true;
      // Room for metadata only: a folder takes that.
      if (mkdir(at("d" + std::to_string(i)).c_str(), 0755) != 0 && errno != ENOSPC) refused = errno;
    } else {
      refused = err;
    }
  }
  EXPECT_EQ(refused, EROFS) << std::strerror(refused);
  ASSERT_GE(written.size(), 2u);
  // The mount says what the volume turned into: read-only in the mount
  // table and in statvfs, nothing left to write, and no more free than
  // there is in all.
  std::string options;
  EXPECT_TRUE(wait_until([&] { return mounted_at(mnt_, &options) && ("," + options + ",").find(",ro,") != std::string::npos; },
                         seconds(30)))
      << options;
  struct statvfs sv {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &sv), 0) << std::strerror(errno);
  EXPECT_NE(sv.f_flag & ST_RDONLY, 0u);
  EXPECT_EQ(sv.f_bavail, 0u) << "blocks " << sv.f_blocks << " free " << sv.f_bfree;
  EXPECT_LE(sv.f_bfree, sv.f_blocks);
  ASSERT_NO_FATAL_FAILURE(remount());
  for (size_t i = 0; i < written.size(); ++i)
    EXPECT_TRUE(read_file(at(written[i])) == (index_of[i] == SIZE_MAX ? written[i] + "\n" : content(index_of[i])))
        << written[i] << " of " << written.size();
}

// The agent's close of a file whose data the drive keeps refusing: the
// file goes on the cartridge's list of files to recover.
TEST_F(UaDurability, AFileTheAgentCouldNotWriteOutIsListedForRecovery) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const size_t closes = count(log(), " Closing the file ");
  drive_->inject_write_error(drive_->nwa(drive_->loaded_slot()), 1u << 20, -1);
  const std::string b = pattern((5u << 20) + 3, 95);
  (void)write_file_checked("B", b);
  ASSERT_TRUE(wait_until([&] { return count(log(), " Closing the file ") > closes; }, seconds(180)))
      << "the agent never closed B";
  const std::string l = log();
  const bool failed = l.find("Closing the file finished.", l.rfind(" Closing the file ")) == std::string::npos;
  if (failed)
    EXPECT_TRUE(log_has("[B] was not written out", seconds(30))) << "B failed at its close but is not listed";
  drive_->clear_faults();
}

// The file on the list of files to recover stays there across remounts until
// an administrator clears it, also when its entry never reached the disc
// (the flush after its failed close failed as well and the volume turned
// read-only): it is then listed by its id with an empty path, the tools show
// it, and no new file takes its id. Cleared, it is gone for good.
TEST_F(UaDurability, AListedFileStaysListedAcrossRemountsUntilCleared) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const size_t closes = count(log(), " Closing the file ");
  const size_t flushes_failed = count(log(), "Metadata flush failed. set readonly.");
  drive_->inject_write_error(drive_->nwa(drive_->loaded_slot()), 1u << 20, -1);
  uint64_t id = 0;
  {
    Fd fd(open(at("B").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    const std::string b = pattern((5u << 20) + 3, 97);
    (void)!write(fd.get(), b.data(), b.size());
    ASSERT_EQ(ioctl(fd.get(), KVXFSCTL_GET_UNIQUE_ID, &id), 0) << std::strerror(errno);
    (void)fd.close_now();
  }
  ASSERT_TRUE(wait_until([&] { return count(log(), " Closing the file ") > closes; }, seconds(180)))
      << "the agent never closed B";
  ASSERT_TRUE(log_has("[B] was not written out", seconds(30))) << "B's close did not fail";
  std::vector<uint64_t> list = listed();
  ASSERT_NE(std::find(list.begin(), list.end(), id), list.end()) << "B is not listed while mounted";
  ASSERT_TRUE(wait_until([&] { return count(log(), "Metadata flush failed. set readonly.") > flushes_failed; },
                         seconds(90)))
      << "the flush never failed";
  drive_->clear_faults();
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  ASSERT_NO_FATAL_FAILURE(mount_volume());

  list = listed();
  EXPECT_NE(std::find(list.begin(), list.end(), id), list.end()) << "B left the list at the remount";
  bool exists = false;
  (void)read_file(at("B"), &exists);
  const std::string path = exists ? "/B" : "";
  const ProgramRun shown = run_program(
      JEX_TOOL_PROGRAM, {"jexutility-tools", "-jexdaemon", "getRecoveryRequiredFile", drive_->block_device()},
      seconds(60));
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("fileIndex:\"" + std::to_string(id) + "\",fileName:\"" + path + "\""), std::string::npos)
      << shown.out << shown.err;
  // A file made now has an id of its own.
  {
    Fd fd(open(at("D").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), "d\n", 2), 2);
    uint64_t d = 0;
    ASSERT_EQ(ioctl(fd.get(), KVXFSCTL_GET_UNIQUE_ID, &d), 0) << std::strerror(errno);
    EXPECT_NE(d, id) << "a new file took the id of a listed one";
    ASSERT_EQ(fd.close_now(), 0) << std::strerror(errno);
  }
  ASSERT_NO_FATAL_FAILURE(remount());
  list = listed();
  EXPECT_NE(std::find(list.begin(), list.end(), id), list.end()) << "B left the list at the second remount";
  EXPECT_EQ(read_file(at("D")), "d\n");

  {
    Fd ctl(open(at("$$").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ctl.ok()) << std::strerror(errno);
    EXPECT_EQ(ioctl(ctl.get(), KVXFSCTL_CLEAR_RECOVERY_REQUIRED_FILE, &id), 0) << std::strerror(errno);
  }
  list = listed();
  EXPECT_EQ(std::find(list.begin(), list.end(), id), list.end()) << "B is still listed after it was cleared";
  ASSERT_NO_FATAL_FAILURE(remount());
  list = listed();
  EXPECT_EQ(std::find(list.begin(), list.end(), id), list.end()) << "B came back to the list after it was cleared";
}

// A file smaller than the agent's buffer goes to the disc only as it is
// closed, after every write() answered. When the drive refuses that data,
// the program hears it from close(): the release that follows has nobody
// to answer to.
TEST_F(UaDurability, DataLeftForTheCloseThatTheDriveRefusesFailsTheClose) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const auto [closed, err] = close_of_refused_data(at("B"), [](Fd& fd) { return fd.close_now(); });
  EXPECT_NE(closed, 0) << "close() answered 0 for data the drive refused";
  if (closed != 0) {
    EXPECT_EQ(err, EIO) << std::strerror(err);
  }
}

// The same, with the file closed by another thread of the program that
// wrote it: that close() is the writer's too.
TEST_F(UaDurability, DataLeftForTheCloseThatTheDriveRefusesFailsACloseFromAnotherThread) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const auto [closed, err] = close_of_refused_data(at("B"), [](Fd& fd) {
    std::pair<int, int> r;
    std::thread([&] { r = {fd.close_now(), errno}; }).join();
    errno = r.second;
    return r.first;
  });
  EXPECT_NE(closed, 0) << "close() from another thread answered 0 for data the drive refused";
  if (closed != 0) {
    EXPECT_EQ(err, EIO) << std::strerror(err);
  }
}

// The writer's close() of one of two descriptors of a file ends its
// writing, as above; a write through the other one opens the file again
// and goes on after what is there.
TEST_F(UaDurability, AWriteAfterTheCloseOfADuplicateDescriptorGoesOnAfterIt) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string head = pattern((3u << 20) + 5, 100);
  const std::string tail = pattern((2u << 20) + 7, 101);
  Fd fd(open(at("C").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok()) << std::strerror(errno);
  ASSERT_EQ(write(fd.get(), head.data(), head.size()), static_cast<ssize_t>(head.size())) << std::strerror(errno);
  {
    Fd second(dup(fd.get()));
    ASSERT_TRUE(second.ok()) << std::strerror(errno);
    ASSERT_EQ(second.close_now(), 0) << std::strerror(errno);
  }
  ASSERT_EQ(write(fd.get(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size())) << std::strerror(errno);
  ASSERT_EQ(fd.close_now(), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(remount());
  const std::string back = read_file(at("C"));
  EXPECT_EQ(back.size(), head.size() + tail.size());
  EXPECT_TRUE(back == head + tail) << "C differs from what was written";
}

// Small files packed into the agent's proxy file, then every drive-cache
// sync fails while the proxy is written out: the files are emptied at its
// division. The full fsync that divided it hears the loss, and the files are
// on the cartridge's list of files to recover, also after a new mount.
TEST_F(UaDurability, AFullFsyncThatLostPackedFilesFailsAndListsThem) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  ASSERT_NO_FATAL_FAILURE(write_packed());
  // Before the proxy-close timer runs out: the fsync divides the proxy.
  drive_->inject_sense(0x35, 3, 0x0C, 0x00, -1);
  const int synced = full_fsync();
  drive_->clear_faults();
  ASSERT_TRUE(log_has("packed file emptied", seconds(30))) << "the division emptied no file; fsync answered " << synced;
  EXPECT_EQ(synced, EIO) << std::strerror(synced);
  expect_listed("after the fsync");
  ASSERT_NO_FATAL_FAILURE(remount());
  expect_listed("after a new mount");
}

// The same loss when nobody syncs: the volume's timed flush divides the
// proxy once its timer ran out, and its caller does not listen. The next
// full fsync answers the loss, once.
TEST_F(UaDurability, ATimedFlushThatLostPackedFilesFailsTheNextFsync) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  ASSERT_NO_FATAL_FAILURE(write_packed());
  drive_->inject_sense(0x35, 3, 0x0C, 0x00, -1);
  const bool emptied = log_has("packed file emptied", seconds(60));
  drive_->clear_faults();
  ASSERT_TRUE(emptied) << "no timed flush divided the proxy";
  expect_listed("after the timed flush");
  const int synced = full_fsync();
  EXPECT_EQ(synced, EIO) << std::strerror(synced);
  EXPECT_EQ(full_fsync(), 0) << "the loss was answered again";
  ASSERT_NO_FATAL_FAILURE(remount());
  expect_listed("after a new mount");
}

// Every drive-cache sync fails while the proxy is written out, and the core
// cannot empty two of its packed files by their index: p1 because the
// rebuild list no longer holds it (a rebuild of p2, sent here through the
// control file, took the entries before p2), p3 because a program saved
// over it the way editors and copy tools do (a file written under another
// name, then renamed over it). The agent then cuts them by name: p1 to 0
// bytes, at once and without waiting on itself, while the saved file under
// p3's name keeps its data and its parity. The fsync that divided the proxy
// answers the loss.
TEST_F(UaDurability, PackedFilesTheCoreCannotEmptyAreCutByNameButNotAFileSavedOverThem) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string saved = pattern(150000, 64);
  ASSERT_NO_FATAL_FAILURE(write_closed("saved", saved));
  ASSERT_NO_FATAL_FAILURE(fsync_file("saved"));
  const std::string kParity = "#*ECC_Parity_V100_N=2064_K=2048";
  const std::string saved_parity = read_file(at("saved" + kParity));
  ASSERT_FALSE(saved_parity.empty());
  ASSERT_NO_FATAL_FAILURE(write_packed());
  {
    Fd ctl(open(at("$$").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ctl.ok()) << std::strerror(errno);
    for (uint32_t stream : {0u, 1u}) {
      KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER empty{};
      empty.FileIndex = ids_[1];
      empty.StreamIndex = stream;
      ASSERT_EQ(ioctl(ctl.get(), KVXFSCTL_REBUILD_FILE_ALLOCATION, &empty), 0) << stream << ": " << std::strerror(errno);
    }
  }
  ASSERT_EQ(rename(at("saved").c_str(), at(names_[2]).c_str()), 0) << std::strerror(errno);
  drive_->inject_sense(0x35, 3, 0x0C, 0x00, -1);
  const int synced = full_fsync();
  drive_->clear_faults();
  ASSERT_TRUE(log_has("packed file emptied", seconds(30))) << "the division emptied no file; fsync answered " << synced;
  EXPECT_EQ(synced, EIO) << std::strerror(synced);
  auto expect_state = [&](const char* when) {
    for (const std::string& name : {names_[0], names_[1]}) {
      struct stat st {};
      ASSERT_EQ(stat(at(name).c_str(), &st), 0) << name << " " << when << ": " << std::strerror(errno);
      EXPECT_EQ(st.st_size, 0) << name << " " << when;
    }
    const std::string now = read_file(at(names_[2]));
    EXPECT_TRUE(now == saved) << names_[2] << " reads " << now.size() << " bytes " << when;
    EXPECT_TRUE(read_file(at(names_[2] + kParity)) == saved_parity) << names_[2] << "'s parity " << when;
  };
  expect_state("after the fsync");
  const std::vector<uint64_t> list = listed();
  EXPECT_NE(std::find(list.begin(), list.end(), ids_[0]), list.end()) << names_[0] << " is not listed for recovery";
  ASSERT_NO_FATAL_FAILURE(remount());
  expect_state("after a remount");
}

// The drive refuses every write of a file larger than the agent's buffer:
// the part handed to the disc before the close fails, and the program hears
// it from a write() or from its close(), not only the log.
TEST_F(UaDurability, WritesThatFailBeforeTheCloseAreAnsweredToTheWriter) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  drive_->inject_write_error(drive_->nwa(drive_->loaded_slot()), 1u << 20, -1);
  const int err = write_file_checked("big", pattern((40u << 20) + 1, 94));
  EXPECT_NE(err, 0) << "every write and the close of a file the drive refused answered 0";
  drive_->clear_faults();
}

// The drive goes away while the agent writes B's data: a full fsync after
// that either fails or leaves B whole on the disc.
TEST_F(UaDurability, AFullFsyncAfterTheDriveWentAwayFailsOrKeepsTheFile) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern((1u << 20) + 1, 96);
  ASSERT_NO_FATAL_FAILURE(write_closed("A", a));
  ASSERT_NO_FATAL_FAILURE(fsync_file("A"));
  const size_t closes = count(log(), " Closing the file ");
  drive_->inject_vanish(12);
  const std::string b = pattern((5u << 20) + 5, 97);
  (void)write_file_checked("B", b);
  ASSERT_TRUE(wait_until([&] { return count(log(), " Closing the file ") > closes; }, seconds(120)));
  int synced = -1;
  {
    Fd fd(open(at("A").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.ok()) synced = fsync(fd.get()) == 0 ? 0 : errno;
  }
  ASSERT_NO_FATAL_FAILURE(kill_mount());
  drive_->restart();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a);
  if (synced == 0) EXPECT_TRUE(read_file(at("B")) == b) << "a full fsync answered 0 but B is not whole";
}

// The metadata flush stages its clusters in a cache file; when the folder of
// that file is full the flush fails and the volume turns read-only. The
// files synced before stay, and once there is room again, the volume takes
// files that outlive the next remounts.
TEST_F(UaDurability, AFailedFlushKeepsTheSyncedFilesAndTheVolumeRecovers) {
  constexpr uint64_t kLeft = 96u << 10;
  const SmallCacheFolder small(cache_folder(), "16m");
  if (!small.error.empty()) GTEST_SKIP() << "no tmpfs for the cache folder: " << small.error;
  const fs::path& cache = small.path;
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern(100000, 98);
  ASSERT_NO_FATAL_FAILURE(write_closed("A", a));
  ASSERT_NO_FATAL_FAILURE(fsync_file("A"));
  ASSERT_NO_FATAL_FAILURE(remount());

  // The cache folder fills up but for a few blocks: B's flush opens its
  // cache file and starts on the disc, and cannot stage all its clusters.
  {
    struct statvfs sv {};
    ASSERT_EQ(statvfs(cache.c_str(), &sv), 0);
    const uint64_t room = uint64_t{sv.f_bavail} * sv.f_bsize;
    ASSERT_TRUE(write_file(cache / "filler", std::string(room > kLeft ? room - kLeft : 0, 'x')) || true);
  }
  (void)write_file_checked("B", pattern(5000, 99));
  ASSERT_TRUE(log_has("Metadata flush failed. set readonly.", seconds(60)));
  fs::remove(cache / "filler");
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("A")) == a) << "A was synced before the failed flush";

  for (const char* name : {"C", "D"}) {
    const std::string c = pattern(7000, static_cast<uint32_t>(name[0]));
    EXPECT_EQ(write_file_checked(name, c), 0) << name;
    ASSERT_NO_FATAL_FAILURE(remount());
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_TRUE(read_file(at("A")) == a);
    EXPECT_TRUE(read_file(at(name)) == c) << name << " was closed without error before two remounts";
  }
}

// A crash of the mount program on a write-once cartridge, then files
// written through the next mounts: each outlives the remounts after it.
TEST_F(UaDurability, FilesWrittenAfterACrashOutliveTheNextRemounts) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  ASSERT_NO_FATAL_FAILURE(write_closed("a", "a\n"));
  ASSERT_NO_FATAL_FAILURE(kill_mount());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  std::vector<std::string> kept;
  for (const char* name : {"b", "c"}) {
    ASSERT_NO_FATAL_FAILURE(write_closed(name, std::string(name) + "\n"));
    kept.push_back(name);
    ASSERT_NO_FATAL_FAILURE(remount());
    for (const std::string& k : kept) EXPECT_EQ(read_file(at(k)), k + "\n") << k << " after writing " << name;
  }
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  if (access("/usr/bin/udfinfo", X_OK) == 0) {
    const fs::path image = root_.path() / "disc.img";
    drive_->export_slot(drive_->loaded_slot(), image);
    const ProgramRun info = run_program("/usr/bin/udfinfo", {"udfinfo", image.string()});
    fs::remove(image);
    EXPECT_NE(info.out.find("integrity=closed"), std::string::npos) << info.out;
  }
}

// After a crash the next mount rebuilds the volume's descriptors, and a
// flush before the mount ends proves that the volume can be written. When
// that flush fails the volume is mounted read-only and says why: on the
// mount program's standard error, in the mount table, in the log and in the
// media information. Either way a file written once the volume is writable
// outlives the remount.
struct RepairCase {
  const char* name;
  bool refuse_flush;
};

const RepairCase kRepairCases[] = {{"FlushWritten", false}, {"FlushRefused", true}};

class UaRepairAfterCrash : public UaDurability, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(UaRepairAfterCrash, TheMountProvesTheRepairOrIsReadOnlyWithItsReason) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  ASSERT_NO_FATAL_FAILURE(write_closed("a", "a\n"));
  ASSERT_NO_FATAL_FAILURE(kill_mount());

  // The flush closes the integrity descriptor, the first block of the
  // integrity sequence at sector 320.
  if (GetParam().refuse_flush) drive_->inject_write_error(320, 32, -1);
  const size_t from = log().size();
  const ProgramRun r = run_mount({device(), mnt_});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string opts;
  ASSERT_TRUE(mounted_at(mnt_, &opts)) << r.err;
  const std::string l = log().substr(from);
  const size_t repaired = l.find("Start Repairing VDS");
  ASSERT_NE(repaired, std::string::npos) << "the crash left nothing to repair";
  const bool read_only = ("," + opts + ",").find(",ro,") != std::string::npos;
  if (!GetParam().refuse_flush) {
    EXPECT_NE(l.find(kFlushEnd, repaired), std::string::npos) << "no flush proved the repair";
    EXPECT_FALSE(read_only) << opts;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(l.find("repaired after a crash could not be written"), std::string::npos);
    EXPECT_TRUE(read_only) << opts;
    // The mount's status in words may come first; the drive's reason must be there.
    EXPECT_NE(r.err.find("is mounted read-only: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the drive's condition does not allow recording"), std::string::npos) << r.err;
    const ProgramRun info =
        run_program(JEX_UTIL_PROGRAM, {"jex-util", "media", "info", drive_->block_device()}, seconds(60));
    EXPECT_NE(info.out.find("It is not possible to write because some error occurred in the drive."),
              std::string::npos)
        << info.out << info.err;
    EXPECT_EQ(write_file_checked("b", "b\n"), EROFS);
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
    drive_->clear_faults();
    ASSERT_NO_FATAL_FAILURE(mount_volume());
  }
  ASSERT_NO_FATAL_FAILURE(write_closed("b", "b\n"));
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_EQ(read_file(at("b")), "b\n");
}

INSTANTIATE_TEST_SUITE_P(Kill, UaRepairAfterCrash, ::testing::ValuesIn(kRepairCases),
                         [](const ::testing::TestParamInfo<RepairCase>& i) { return std::string(i.param.name); });

// Writers that create and close small files one after another, each with
// a full fsync after every fifth of its files, and a reader walking the
// folder: the flush of every fsync runs while other files are being made.
// The volume stays writable, and every file whose close answered 0 reads
// back whole after a clean remount. JEX_LOAD_WRITERS and JEX_LOAD_SECONDS
// make the run longer by hand.
TEST_F(UaDurability, FullFsyncsAmongConcurrentCreatesLoseNoClosedFile) {
  const auto knob = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
  };
  const int writers = knob("JEX_LOAD_WRITERS", 8);
  const auto length = seconds(knob("JEX_LOAD_SECONDS", 25));
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  ASSERT_EQ(mkdir(at("load").c_str(), 0755), 0) << std::strerror(errno);

  struct Closed {
    std::string name;
    uint32_t size, seed;
  };
  struct Writer {
    std::vector<Closed> closed;
    std::vector<std::string> errors;
    size_t syncs = 0, busy_syncs = 0;
  };
  std::vector<Writer> results(static_cast<size_t>(writers));
  std::atomic<bool> stop{false};
  // Mostly small files, every seventh up to 150 kB: many closes, many flushes.
  const auto size_of = [](int w, int i) {
    return static_cast<uint32_t>(1 + (w * 7919 + i * 104729) % (i % 7 == 6 ? 150000 : 6000));
  };
  const auto seed_of = [](int w, int i) { return static_cast<uint32_t>(w * 100000 + i); };
  // One file: open (again while another file is being written), write,
  // close; 0 or the errno of the step that failed. A create refused as busy
  // leaves no name behind, so only EBUSY is tried again.
  const auto write_one = [&](const std::string& path, const std::string& data, std::string* step) {
    int fd = -1;
    while ((fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
      if (errno != EBUSY) break;
      if (stop) return EBUSY;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) return *step = "open", errno;
    Fd file(fd);
    if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      return *step = "write", errno ? errno : EIO;
    return file.close_now() == 0 ? 0 : (*step = "close", errno);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Writer& me = results[static_cast<size_t>(w)];
      for (int i = 0; !stop; ++i) {
        const std::string name = "load/w" + std::to_string(w) + "_" + std::to_string(i);
        std::string step;
        const int err = write_one(at(name), pattern(size_of(w, i), seed_of(w, i)), &step);
        if (err == EBUSY && stop) break;
        if (err != 0) {
          me.errors.push_back(name + " " + step + ": " + std::strerror(err));
          break;
        }
        me.closed.push_back({name, size_of(w, i), seed_of(w, i)});
        if (i % 5 != 4) continue;
        // A full fsync: busy while another writer's file is open, else the
        // volume's metadata is on the disc when it answers 0.
        Fd fd(open(at(name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.ok()) {
          me.errors.push_back(name + " open for fsync: " + std::strerror(errno));
          break;
        }
        if (fsync(fd.get()) == 0) {
          ++me.syncs;
        } else if (errno == EBUSY) {
          ++me.busy_syncs;
        } else {
          me.errors.push_back(name + " fsync: " + std::strerror(errno));
          break;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(at("load"), ec)) (void)e.file_size(ec);
    }
  });
  std::this_thread::sleep_for(length);
  stop = true;
  for (std::thread& t : threads) t.join();
  reader.join();

  size_t closed = 0, syncs = 0, busy_syncs = 0;
  for (const Writer& w : results) {
    closed += w.closed.size();
    syncs += w.syncs;
    busy_syncs += w.busy_syncs;
    for (const std::string& e : w.errors) ADD_FAILURE() << e;
  }
  std::printf("%zu files closed, %zu full fsyncs answered 0, %zu busy\n", closed, syncs, busy_syncs);
  EXPECT_GT(syncs, 0u) << "no full fsync ran among the creates";
  {
    const std::string l = log();
    const size_t failed = l.find("Metadata flush failed");
    EXPECT_EQ(failed, std::string::npos) << "a metadata flush failed under the load:\n"
                                         << l.substr(failed > 6000 ? failed - 6000 : 0, 6200);
  }
  // Still writable.
  std::string step;
  EXPECT_EQ(write_one(at("after"), "after\n", &step), 0) << step;
  ASSERT_NO_FATAL_FAILURE(remount());
  // Where a file read back differs: its size, the first byte that differs,
  // and whose bytes stand there if another closed file's.
  const auto difference = [&](const Closed& c, const std::string& got) {
    const std::string want = pattern(c.size, c.seed);
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    std::string text = " differs: " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
                       ", first difference at " + std::to_string(at);
    const std::string piece = got.substr(at, 64);
    text += ", reading";
    for (size_t i = 0; i < piece.size() && i < 16; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(piece[i]));
      text += hex;
    }
    if (piece.size() < 16) return text;
    for (const Writer& w : results)
      for (const Closed& o : w.closed) {
        const std::string other = pattern(o.size, o.seed);
        const size_t found = other.find(piece);
        if (found != std::string::npos) return text + ", holding " + o.name + "'s bytes from " + std::to_string(found);
      }
    return text;
  };
  size_t missing = 0;
  for (const Writer& w : results) {
    for (const Closed& c : w.closed) {
      bool exists = false;
      const std::string got = read_file(at(c.name), &exists);
      if (!exists) ++missing;
      EXPECT_TRUE(got == pattern(c.size, c.seed)) << c.name << (exists ? difference(c, got) : " is missing");
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << closed << " closed files";
}

// The mount program killed at a few points of its work. Whatever was closed
// and synced before the kill reads back byte for byte after it, and a file
// written after the next mount outlives the remount after that.
enum class KillPoint { kDuringALargeWrite, kBetweenFiles, kInsideTheCloseFlush, kInsideARename };

struct KillCase {
  const char* name;
  KillPoint point;
};

const KillCase kKillCases[] = {
    {"DuringALargeWrite", KillPoint::kDuringALargeWrite},
    {"BetweenFiles", KillPoint::kBetweenFiles},
    {"InsideTheCloseFlush", KillPoint::kInsideTheCloseFlush},
    {"InsideARename", KillPoint::kInsideARename},
};

class UaCrashMatrix : public UaDurability, public ::testing::WithParamInterface<KillCase> {};

TEST_P(UaCrashMatrix, SyncedFilesAndLaterWritesSurvive) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern((2u << 20) + 21, 101);
  ASSERT_NO_FATAL_FAILURE(write_closed("A", a));
  ASSERT_NO_FATAL_FAILURE(fsync_file("A"));
  const std::string b = pattern(40u << 20, 102);
  switch (GetParam().point) {
    case KillPoint::kDuringALargeWrite: {
      BackgroundWriter writer(at("B"), b);
      ASSERT_TRUE(wait_until([&] { return writer.written() >= (10u << 20) || writer.done(); }, seconds(60)));
      ASSERT_NO_FATAL_FAILURE(kill_mount());
      break;
    }
    case KillPoint::kBetweenFiles:
      ASSERT_NO_FATAL_FAILURE(write_closed("B", b.substr(0, 3u << 20)));
      ASSERT_NO_FATAL_FAILURE(kill_mount());
      break;
    case KillPoint::kInsideTheCloseFlush: {
      // The kill comes as soon as the agent starts B's close: its data and
      // the flush that follows are on their way.
      const size_t before = count(log(), "Metadata and Descriptor Flush Start");
      EXPECT_EQ(write_file_checked("B", b.substr(0, 5u << 20)), 0);
      wait_until([&] { return count(log(), "Metadata and Descriptor Flush Start") > before; }, seconds(30));
      ASSERT_NO_FATAL_FAILURE(kill_mount());
      break;
    }
    case KillPoint::kInsideARename: {
      // R, synced, moves between the root and a folder, one rename right
      // after the other, while the kill comes: it lands inside one.
      ASSERT_NO_FATAL_FAILURE(write_closed("R", b.substr(0, 70000)));
      ASSERT_EQ(mkdir(at("m").c_str(), 0755), 0) << std::strerror(errno);
      ASSERT_NO_FATAL_FAILURE(fsync_file("R"));
      std::atomic<int> renames{0};
      std::atomic<bool> stop{false};
      int cut = 0;  // errno of the rename the kill cut off
      std::thread mover([&] {
        while (!stop) {
          const bool home = renames % 2 == 0;
          if (rename(at(home ? "R" : "m/R").c_str(), at(home ? "m/R" : "R").c_str()) != 0) {
            cut = errno;
            break;
          }
          ++renames;
        }
      });
      const bool moving = wait_until([&] { return renames >= 20; }, seconds(30));
      if (moving) kill_mount();
      stop = true;
      mover.join();
      ASSERT_TRUE(moving) << renames << " renames";
      std::printf("killed after %d renames; the one under way answered %s\n", renames.load(), std::strerror(cut));
      ASSERT_FALSE(HasFatalFailure());
      break;
    }
  }
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a) << "A was closed and synced before the kill";
  if (GetParam().point == KillPoint::kInsideARename) {
    // Under one of its two names, whole; never under both.
    bool home = false, moved = false;
    const std::string at_home = read_file(at("R"), &home);
    const std::string away = read_file(at("m/R"), &moved);
    EXPECT_NE(home, moved) << "R is " << (home ? "under both names" : "under neither name");
    EXPECT_TRUE((home ? at_home : away) == b.substr(0, 70000)) << "R was synced before its renames";
  }
  const std::string d = pattern(300000, 103);
  const int err = write_file_checked("D", d);
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("A")) == a);
  if (err == EROFS) {
    EXPECT_NE(log().find("read only"), std::string::npos) << "mounted read-only without its reason in the log";
    return;
  }
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_TRUE(read_file(at("D")) == d) << "D was written after the crash and closed without error";
}

INSTANTIATE_TEST_SUITE_P(Kill, UaCrashMatrix, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

// What the discs hold after each acknowledged close of a fixed workload, as
// one digest per step of every recorded sector, with what differs from run
// to run left out: the descriptors' time stamps and the checksum and CRC
// over them. The digests are those of the road before the work on its speed
// (disc_after_close.digests); a change to what is written, or to when it is
// on the disc, shows here. JEX_DISC_DIGESTS_OUT=FILE writes the digests of
// this build to FILE.
class UaDiscAfterClose : public UaDurability {
 protected:
  static uint64_t fnv(uint64_t h, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
  }
  static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

  // Clears the run-dependent fields of a sector that holds a descriptor.
  static void mask(uint8_t* s) {
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
      if (i != 4) sum = static_cast<uint8_t>(sum + s[i]);
    const uint16_t id = le16(s);
    if (sum != s[4] || !((id >= 1 && id <= 9) || (id >= 256 && id <= 266))) return;
    // (offset, length) of what is made of the time
    std::vector<std::pair<size_t, size_t>> fields;
    switch (id) {
      case 1: fields = {{72, 128}, {376, 12}}; break;           // primary volume: volume set id, recording time
      case 9: fields = {{16, 12}}; break;                       // integrity: recording time
      case 256: fields = {{16, 12}}; break;                     // file set: recording time
      case 261: fields = {{72, 36}}; break;                     // file entry: three times
      case 266: fields = {{80, 48}}; break;                     // extended file entry: four times
      default: break;
    }
    if (fields.empty()) return;
    s[4] = 0;
    s[8] = s[9] = 0;
    for (const auto& [at, n] : fields) std::memset(s + at, 0, n);
  }

  // Digest of every recorded sector of every disc, and their count.
  std::string digest() const {
    uint64_t h = 0xCBF29CE484222325ull;
    size_t sectors = 0;
    std::vector<fs::path> images;
    for (const auto& e : fs::directory_iterator(drive_->state_dir()))
      if (e.path().extension() == ".img") images.push_back(e.path());
    std::sort(images.begin(), images.end());
    std::vector<uint8_t> sector(jex::sim::kSectorSize);
    const std::vector<uint8_t> zero(sector.size(), 0);
    for (const fs::path& img : images) {
      const int fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      off_t at = 0;
      for (;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        for (off_t o = data / sector.size() * sector.size(); o < hole; o += sector.size()) {
          if (pread(fd, sector.data(), sector.size(), o) != static_cast<ssize_t>(sector.size())) break;
          if (sector == zero) continue;
          mask(sector.data());
          const std::string where = img.filename().string() + ":" + std::to_string(o / sector.size());
          h = fnv(h, where.data(), where.size());
          h = fnv(h, sector.data(), sector.size());
          ++sectors;
        }
        at = hole;
      }
      close(fd);
    }
    char out[64];
    std::snprintf(out, sizeof out, "%016llx %zu", static_cast<unsigned long long>(h), sectors);
    return out;
  }
};

TEST_F(UaDiscAfterClose, TheDiscsAfterEachCloseAreTheRecordedOnes) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0) << std::strerror(errno);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"d/a", pattern(64u << 10, 71)},
      {"d/b", pattern(1, 72)},
      {"d/c", pattern((200u << 10) + 5, 73)},
      {"d/d", pattern(64u << 10, 74)},
      {"e", pattern(3000, 75)},
  };
  std::vector<std::string> steps;
  for (const auto& [name, data] : files) {
    // The write-open waits until the file system has finished the release
    // of the file closed before it: the discs are then as that close left them.
    Fd fd(open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok()) << name << ": " << std::strerror(errno);
    steps.push_back("before " + name + ": " + digest());
    ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size())) << name;
    ASSERT_EQ(fd.close_now(), 0) << name << ": " << std::strerror(errno);
  }
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  steps.push_back("after the unmount: " + digest());
  std::string got;
  for (const auto& s : steps) got += s + "\n";
  if (const char* out = std::getenv("JEX_DISC_DIGESTS_OUT"); out != nullptr && *out) write_file(out, got);
  EXPECT_EQ(got, read_file(JEX_DISC_DIGESTS)) << "the discs after a close differ from the recorded ones";
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  for (const auto& [name, data] : files) EXPECT_TRUE(read_file(at(name)) == data) << name;
}

}  // namespace
}  // namespace ua_crash
