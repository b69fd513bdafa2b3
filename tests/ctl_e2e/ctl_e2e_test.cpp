// The control file of a real mount: a client opens <mountpoint>/$$ as an
// administration tool does and sends the control commands with ioctl, with
// the record size in the code; other processes of the client stand for a
// second tool.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jex/testing/forked_child.h"
#include "kvxfs_ctl.h"
#include "real_mount.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using jex::testing::mounted_at;
using jex::testing::ProgramRun;
using jex::testing::read_file;
using jex::testing::run_program;
using jex::testing::serving_processes;
using jex::testing::wait_until;

// The errno of one command on an open descriptor (0 on success).
int send(int fd, uint32_t code, void* record = nullptr) { return ioctl(fd, code, record) == 0 ? 0 : errno; }

// The same command from another process of this client: its errno. The
// child makes system calls only, on a name made before the fork.
int send_from_other(const std::string& path, uint32_t code, void* record = nullptr) {
  const char* name = path.c_str();
  return jex::testing::runInChild([name, code, record] {
    const int fd = open(name, O_RDONLY);
    if (fd < 0) return 255;
    return send(fd, code, record) & 0xFF;
  });
}

class ControlFile : public jex::testing::RealMountTest {
 protected:
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    RealMount::TearDown();
  }

  // A cartridge in the virtual drive, mounted; $$ opened as a tool opens it.
  // The control cases mount without the user agent ("nozorm"), so that no
  // process but the client's takes the privileged modes.
  void mount_volume(jex::sim::DriveSpec spec = {}, const std::string& options = "nozorm") {
    start_drive(spec);
    mount_again(options);
  }
  // The same cartridge mounted once more.
  // On a fresh volume of each medium kind: the folders `before` are made, a
  // privileged session's dirty mark of `policy` must answer `answer`, and the
  // folders `during` are made after it. The next mount must be writable and
  // hold every folder; `after` then checks more on it.
  void run_mark_on_each_medium(int32_t policy_code, int answer, const std::vector<std::string>& before,
                               const std::vector<std::string>& during, const std::function<void()>& after) {
    struct Case {
      const char* name;
      uint8_t medium;
    };
    for (const Case c : {Case{"write-once", 0xE1}, Case{"rewritable", 0xE2}}) {
      SCOPED_TRACE(c.name);
      jex::sim::DriveSpec spec;
      spec.medium_type = c.medium;
      mount_volume(spec);
      for (const auto& f : before) {
        ASSERT_EQ(::mkdir((mnt_ + "/" + f).c_str(), 0755), 0) << std::strerror(errno);
      }
      ASSERT_EQ(send(fd_, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), 0);
      ASSERT_EQ(send(fd_, KVXFSCTL_ENTER_PRIVILEGED_MODE), 0);
      KVXFS_FLUSH_POLICY policy{};
      policy.FsFlushPolicy = policy_code;
      EXPECT_EQ(send(fd_, KVXFSCTL_MARK_VOLUME_DIRTY, &policy), answer);
      for (const auto& f : during) {
        ASSERT_EQ(::mkdir((mnt_ + "/" + f).c_str(), 0755), 0) << std::strerror(errno);
      }
      EXPECT_EQ(send(fd_, KVXFSCTL_EXIT_PRIVILEGED_MODE), 0);
      ASSERT_TRUE(unmount());
      mount_again();
      KVXFS_MOUNT_INFORMATION info{};
      ASSERT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info), 0);
      EXPECT_EQ(info.WriteProtectReasonFlags, 0u) << std::hex << info.WriteProtectReasonFlags;
      struct stat st {};
      for (const auto& f : before) {
        EXPECT_EQ(::stat((mnt_ + "/" + f).c_str(), &st), 0) << f;
      }
      for (const auto& f : during) {
        EXPECT_EQ(::stat((mnt_ + "/" + f).c_str(), &st), 0) << f;
      }
      after();
      EXPECT_TRUE(unmount());
      cleanup();
    }
  }

  void mount_again(const std::string& options = "nozorm") {
    std::vector<std::string> args = {device(), mnt_};
    if (!options.empty()) args.insert(args.end(), {"-o", options});
    ProgramRun r = run_mount(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(mounted_at(mnt_));
    fd_ = open(ctl().c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }

  std::string ctl() const { return mnt_ + "/$$"; }
  bool unmount() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // The release of a file just closed reaches the mount program after
    // close() returned; until it is served the volume is busy.
    const ProgramRun u = umount_retrying(std::chrono::seconds(120), jex::testing::UmountRetry::kWhileBusy);
    EXPECT_EQ(u.status, 0) << u.err;
    return wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(120));
  }

  int fd_ = -1;
};

TEST_F(ControlFile, DebugNopTablesVersionAndThePrivilegedCycle) {
  mount_volume();
  ASSERT_EQ(::mkdir((mnt_ + "/dir").c_str(), 0755), 0) << std::strerror(errno);
  uint32_t magic = 0x4A455844;
  EXPECT_EQ(send(fd_, KVXFSCTL_DEBUG_NOP, &magic), 0);
  // On a folder of the volume too.
  const int dfd = open((mnt_ + "/dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0) << std::strerror(errno);
  EXPECT_EQ(send(dfd, KVXFSCTL_DEBUG_NOP, &magic), 0);
  uint64_t id = 0;
  EXPECT_EQ(send(dfd, KVXFSCTL_GET_UNIQUE_ID, &id), 0);
  EXPECT_EQ(send(fd_, KVXFSCTL_GET_UNIQUE_ID, &id), EINVAL);  // a file's command on the control file
  close(dfd);

  uint32_t version = 0;
  EXPECT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_FS_VERSION, &version), 0);
  EXPECT_EQ(version & 0xFFFF, 0x0B00u);

  // A code that declares less than its record: the mount program pads the
  // record, so the answer is cut to what was declared and nothing else moves.
  uint8_t short_record[8] = {0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(send(fd_, (KVXFSCTL_GET_FILE_COUNT & KVXFSCTL_CODE_MASK) | 1u << 16, short_record), 0);
  EXPECT_EQ(short_record[1], 0xEE);
  EXPECT_EQ(send(fd_, KVXFSCTL_DEBUG_NOP & KVXFSCTL_CODE_MASK, nullptr), 0);

  EXPECT_EQ(send(fd_, KVXFSCTL_ENTER_PRIVILEGED_MODE), EINVAL);  // nobody registered
  EXPECT_EQ(send(fd_, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), 0);
  EXPECT_EQ(send(fd_, KVXFSCTL_ENTER_PRIVILEGED_MODE), 0);
  EXPECT_EQ(send(fd_, KVXFSCTL_ENTER_PRIVILEGED_MODE), EPERM);
  uint32_t offset = 0;
  EXPECT_EQ(send_from_other(ctl(), KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &offset), EPERM);
  EXPECT_EQ(send_from_other(ctl(), KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), EPERM);
  EXPECT_EQ(send(fd_, KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &offset), 0);
  EXPECT_EQ(send(fd_, KVXFSCTL_EXIT_PRIVILEGED_MODE), 0);
  const std::string l = log();
  EXPECT_NE(l.find("<FS>ENTER_PRIVILEGED_MODE by Process="), std::string::npos);
  EXPECT_NE(l.find("<FS>EXIT_PRIVILEGED_MODE by Process="), std::string::npos);
  EXPECT_TRUE(unmount());
}

// UTF-16 label record of an ASCII text.
KVXFS_LOGICAL_VOLUME_IDENTIFIER label_of(const std::string& text) {
  KVXFS_LOGICAL_VOLUME_IDENTIFIER r{};
  const size_t n = std::min<size_t>(text.size(), KVXFS_LABEL_UNITS);
  for (size_t i = 0; i < n; ++i) r.Name[i] = static_cast<uint8_t>(text[i]);
  r.NameLen = static_cast<uint8_t>(n * 2);
  return r;
}

TEST_F(ControlFile, LabelRules) {
  mount_volume();
  KVXFS_LOGICAL_VOLUME_IDENTIFIER bad = label_of("a:b");
  EXPECT_EQ(send(fd_, KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER, &bad), EINVAL);
  bad = label_of(".hidden");
  EXPECT_EQ(send(fd_, KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER, &bad), EINVAL);
  // A length beyond the record is refused, not read past the field.
  bad = label_of("ok");
  bad.NameLen = 200;
  EXPECT_NE(send(fd_, KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER, &bad), 0);

  const std::string sixty_four(64, 'L');
  KVXFS_LOGICAL_VOLUME_IDENTIFIER good = label_of(sixty_four);
  ASSERT_EQ(send(fd_, KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER, &good), 0);
  // The label reaches the disc and the cartridge memory with the flush.
  ASSERT_TRUE(unmount());
  mount_again();
  KVXFS_LOGICAL_VOLUME_IDENTIFIER back{};
  ASSERT_EQ(send(fd_, KVXFSCTL_GET_LOGICAL_VOLUME_IDENTIFIER, &back), 0);
  EXPECT_EQ(back.NameLen, 126);  // 63 characters
  EXPECT_EQ(back.Name[62], 'L');
  EXPECT_EQ(back.Name[63], 0);
  const std::string l = log();
  if (l.find("Changing the volume label finished.") != std::string::npos)
    EXPECT_NE(l.find("Changing the volume label finished. -> " + std::string(63, 'L')), std::string::npos);
  else
    std::printf("no operation-log line for the label change\n");
  EXPECT_TRUE(unmount());
}

TEST_F(ControlFile, ProtectVolumeFromChange) {
  mount_volume();
  ASSERT_EQ(::mkdir((mnt_ + "/before").c_str(), 0755), 0);
  EXPECT_EQ(send_from_other(ctl(), KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE), 0);
  KVXFS_MOUNT_INFORMATION info{};
  const int got = send(fd_, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info);
  EXPECT_EQ(got, 0);
  if (got == 0) EXPECT_TRUE(info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_TEMPORAL_LOCK);
  // A second caller is refused; the volume no longer changes.
  EXPECT_EQ(send(fd_, KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE), EPERM);
  EXPECT_NE(::mkdir((mnt_ + "/after").c_str(), 0755), 0);
  EXPECT_TRUE(unmount());
}

// The mount a rollback or salvage applies its result with is a
// non-editing one, but the tool marks the volume dirty on it for the flush
// that writes the result: the mark must work there.
TEST_F(ControlFile, ApplyMountTakesTheDirtyMark) {
  mount_volume();
  ASSERT_EQ(::mkdir((mnt_ + "/kept").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(unmount());
  mount_again("noedit,execRB,mergeEFE");
  KVXFS_MOUNT_INFORMATION info{};
  ASSERT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info), 0);
  EXPECT_EQ(send(fd_, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), 0);
  EXPECT_EQ(send(fd_, KVXFSCTL_ENTER_PRIVILEGED_MODE), 0);
  KVXFS_FLUSH_POLICY policy{};
  policy.FsFlushPolicy = KVXFS_FLUSH_POLICY_FULL;
  EXPECT_EQ(send(fd_, KVXFSCTL_MARK_VOLUME_DIRTY, &policy), 0) << "mount status 0x" << std::hex << info.MountStatus
                                                              << " reasons 0x" << info.WriteProtectReasonFlags;
  EXPECT_EQ(send(fd_, KVXFSCTL_EXIT_PRIVILEGED_MODE), 0);
  EXPECT_TRUE(unmount());
  mount_again();
  struct stat st {};
  EXPECT_EQ(::stat((mnt_ + "/kept").c_str(), &st), 0);
  EXPECT_TRUE(unmount());
}

// A mark that asks for a backtrack on a mount with no rollback point is
// refused: nothing is recorded that a later mount would try to carry out
// (an empty target reads as the initial state there, and the volume would
// be erased), and the volume mounts writable again with what it held.
TEST_F(ControlFile, BacktrackMarkWithoutARollbackPointIsRefused) {
  struct stat st {};
  run_mark_on_each_medium(KVXFS_FLUSH_POLICY_BACKTRACK, EINVAL, {"kept"}, {}, [&] {
    EXPECT_EQ(::mkdir((mnt_ + "/later").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_TRUE(unmount());
    mount_again();
    EXPECT_EQ(::stat((mnt_ + "/later").c_str(), &st), 0);
  });
}

// A partial flush at the end of a privileged operation leaves the volume
// open for more writing: the next mount is writable and has every change.
TEST_F(ControlFile, PartialMarkLeavesTheVolumeWritable) {
  run_mark_on_each_medium(KVXFS_FLUSH_POLICY_PARTIAL, 0, {"before"}, {"during"}, [&] {
    EXPECT_EQ(::mkdir((mnt_ + "/after").c_str(), 0755), 0) << std::strerror(errno);
  });
}

// Changing discs too often trips the guard: with the default watch of this
// drive generation (10 samples of 6 steps: 60 counted changes within an
// hour), outside privileged mode and before any write, the volume becomes
// read-only under the system guard and later changes to another slot are
// refused with 22.
TEST_F(ControlFile, SlotChangeGuard) {
  mount_volume();
  drive_->set("load-time-ms", "0");
  KVXFS_SPACE_ENTRY range{};
  range.NumberOfBlocks = 32;
  int changes = 0;
  // Each reservation on the other disc, and the next one back on the first,
  // loads another slot; whether the reservation itself fits does not matter.
  for (; changes < 200 && log().find("Change disk system emergency guard mode.") == std::string::npos; ++changes) {
    range.ZoneId = static_cast<uint32_t>(changes % 2 == 0 ? 1 : 0);
    send(fd_, KVXFSCTL_RESERVE_WRITE_RANGE, &range);
  }
  ASSERT_NE(log().find("Change disk system emergency guard mode."), std::string::npos) << changes << " changes";
  EXPECT_EQ(changes, 60) << "one counted change per reservation";
  KVXFS_MOUNT_INFORMATION info{};
  ASSERT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info), 0);
  EXPECT_EQ(info.MountStatus, KVXFS_MOUNT_STATUS_SYSTEM_GUARD);
  EXPECT_TRUE(info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
  range.ZoneId = 1;
  EXPECT_EQ(send(fd_, KVXFSCTL_RESERVE_WRITE_RANGE, &range), EINVAL);
  range.ZoneId = 0;
  send(fd_, KVXFSCTL_RESERVE_WRITE_RANGE, &range);
  range.ZoneId = 1;
  EXPECT_EQ(send(fd_, KVXFSCTL_RESERVE_WRITE_RANGE, &range), EINVAL);
  EXPECT_NE(::mkdir((mnt_ + "/refused").c_str(), 0755), 0);
  EXPECT_TRUE(unmount());
}

// The privileged process moves the volume on disc by disc; on the last
// slot, with the disc's replacement resources used up, the volume is
// worn out, and no new track can follow the last slot.
TEST_F(ControlFile, WornOutLastSlotRefusesANewTrack) {
  jex::sim::DriveSpec spec;
  spec.capacity = 0x20000;  // small discs: each new track formats quickly
  mount_volume(spec);
  drive_->set("load-time-ms", "0");
  ASSERT_EQ(send(fd_, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), 0);
  ASSERT_EQ(send(fd_, KVXFSCTL_ENTER_PRIVILEGED_MODE), 0);
  // Twelve slots: the volume reaches the last one (a flush may move it on
  // by itself when a small disc fills), then the next track is refused.
  int tracks = 0, refused = 0;
  for (; tracks < 12; ++tracks) {
    refused = send(fd_, KVXFSCTL_CREATE_NEW_TRACK);
    if (refused != 0) break;
  }
  EXPECT_EQ(refused, EINVAL) << tracks << " new tracks";
  EXPECT_NE(log().find("LastWrittenSlot is Over slot:[11]"), std::string::npos);
  EXPECT_EQ(send(fd_, KVXFSCTL_EXIT_PRIVILEGED_MODE), 0);
  ASSERT_TRUE(unmount());
  drive_->set("pow-remaining", "0");  // the last written disc is loaded
  mount_again();
  KVXFS_MOUNT_INFORMATION info{};
  ASSERT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info), 0);
  EXPECT_TRUE(info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA) << std::hex << info.WriteProtectReasonFlags;
  EXPECT_NE(log().find("It is not possible to write because the media is worn-out."), std::string::npos);
  ASSERT_EQ(send(fd_, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS), 0);
  ASSERT_EQ(send(fd_, KVXFSCTL_ENTER_PRIVILEGED_MODE), 0);
  EXPECT_EQ(send(fd_, KVXFSCTL_CREATE_NEW_TRACK), EINVAL);
  EXPECT_EQ(send(fd_, KVXFSCTL_EXIT_PRIVILEGED_MODE), 0);
  EXPECT_TRUE(unmount());
}

// The same command from a process of uid and gid 65534: its errno (254
// when the file does not open).
int send_as_nobody(const std::string& path, uint32_t code, void* record = nullptr) {
  const char* name = path.c_str();
  return jex::testing::runInChild([name, code, record] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 253;
    const int fd = open(name, O_RDONLY);
    if (fd < 0) return 254;
    return send(fd, code, record) & 0xFF;
  });
}

// The volume set identifier is the primary volume descriptor's d-string
// after its compression byte: eight hexadecimal digits of the volume's
// initialisation value, "JEXFS   ", then perhaps the medium's serial
// number, and its length byte last.
TEST_F(ControlFile, VolumeSetIdentifierIsThePrimaryDescriptorsString) {
  mount_volume();
  KVXFS_VOLUME_SET_IDENTIFIER id;
  std::memset(&id, 0xEE, sizeof id);
  ASSERT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_SET_IDENTIFIER, &id), 0);
  const unsigned length = id.Identifier[126];  // characters and the compression byte
  ASSERT_GE(length, 17u);
  ASSERT_LE(length, 127u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(std::isxdigit(id.Identifier[i])) << i << ": " << int(id.Identifier[i]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.Identifier) + 8, 8), "JEXFS   ");
  for (unsigned i = length - 1; i < 126; ++i) EXPECT_EQ(id.Identifier[i], 0) << i;
  // The same on every mount of the volume.
  KVXFS_VOLUME_SET_IDENTIFIER again;
  std::memset(&again, 0xEE, sizeof again);
  ASSERT_TRUE(unmount());
  mount_again();
  ASSERT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_SET_IDENTIFIER, &again), 0);
  EXPECT_EQ(std::memcmp(&id, &again, sizeof id), 0);
  EXPECT_TRUE(unmount());
}

// The salvage status is the mount's flag; on a finalized write-once disc,
// which takes no more descriptors, it also goes to the cartridge memory
// (byte 124 of the volume attribute). Only root may change it.
TEST_F(ControlFile, SalvageStatusOnAnOpenAndAFinalizedVolume) {
  constexpr uint16_t kVolumeAttribute = 0x1500;
  constexpr size_t kSalvageByte = 124;
  auto salvage_byte = [&]() -> int {
    const auto v = drive_->attribute(kVolumeAttribute);
    return v && v->size() > kSalvageByte ? (*v)[kSalvageByte] : -1;
  };
  auto status = [&] {
    uint32_t s = 0xEEEEEEEE;
    EXPECT_EQ(send(fd_, KVXFSCTL_GET_CARTRIDGE_SVG_STATUS, &s), 0);
    return s;
  };
  mount_volume();
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);  // another user reaches the mount point
  const int before = salvage_byte();
  ASSERT_GE(before, 0) << "no volume attribute in the cartridge memory";
  EXPECT_EQ(status(), 0u);
  uint32_t value = 7;  // any value but 0 sets it
  ASSERT_EQ(send(fd_, KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, &value), 0);
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(salvage_byte(), before);  // not the cartridge memory: the entries the flush writes carry it
  value = 0;
  EXPECT_EQ(send_as_nobody(ctl(), KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, &value), EPERM);
  EXPECT_EQ(status(), 1u);
  ASSERT_EQ(send(fd_, KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, &value), 0);
  EXPECT_EQ(status(), 0u);
  ASSERT_TRUE(unmount());

  drive_->set_disc_state(drive_->loaded_slot(), "finalized");
  mount_again();
  KVXFS_MOUNT_INFORMATION info{};
  ASSERT_EQ(send(fd_, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info), 0);
  ASSERT_TRUE(info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA) << std::hex << info.WriteProtectReasonFlags;
  for (uint32_t v : {1u, 0u, 1u}) {
    value = v;
    ASSERT_EQ(send(fd_, KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, &value), 0) << v;
    EXPECT_EQ(status(), v);
    EXPECT_EQ(salvage_byte(), static_cast<int>(v));
  }
  value = 0;
  EXPECT_EQ(send_as_nobody(ctl(), KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, &value), EPERM);
  EXPECT_EQ(salvage_byte(), 1);
  // The cartridge memory cannot be read or refuses the write: the volume
  // answers EIO and the byte stays.
  const struct {
    const char* name;
    std::function<void()> inject;
    const char* logged;
  } faults[] = {
      {"read", [&] { drive_->inject_attribute_read_error(-1, kVolumeAttribute); }, "Read Attribute is failed err:"},
      {"write", [&] { drive_->inject_sense(0x8D, 0x05, 0x24, 0x00, -1); }, "Failed to WRITE ATTRIBUTE err ="},
  };
  for (const auto& f : faults) {
    f.inject();
    EXPECT_EQ(send(fd_, KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, &value), EIO) << f.name;
    drive_->clear_faults();
    EXPECT_EQ(salvage_byte(), 1) << f.name;
    EXPECT_NE(log().find(f.logged), std::string::npos) << f.name;
  }
  EXPECT_TRUE(unmount());
}

std::vector<uint8_t> pattern_of(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

bool write_whole(const std::string& path, const std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, std::min<size_t>(data.size() - at, 1 << 20));
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

std::vector<uint8_t> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Whether the mounted volume takes data: the mount program starts the user
// agent that writes it.
bool takes_data(const std::string& mnt) {
  // The agent attaches to the volume shortly after the mount.
  int fd = -1;
  wait_until(
      [&] {
        fd = ::open((mnt + "/.probe").c_str(), O_CREAT | O_WRONLY, 0644);
        return fd >= 0 || errno != ENXIO;
      },
      std::chrono::seconds(30));
  if (fd < 0) return errno != ENXIO;
  ::close(fd);
  ::unlink((mnt + "/.probe").c_str());
  return true;
}

// On a cartridge of small discs the volume goes on writing on the next disc
// when one is full (here a first file fills it up to the room it keeps
// free); after a new mount every file of both discs reads back.
TEST_F(ControlFile, WritingGoesOnToTheNextDisc) {
  jex::sim::DriveSpec spec;
  spec.capacity = 0x20000;  // 256 MiB discs
  mount_volume(spec, "");
  ASSERT_TRUE(takes_data(mnt_)) << "the mount program started no user agent";
  std::vector<std::vector<uint8_t>> files;
  for (int i = 0; i < 20; ++i) {
    if (i == 0) {
      const std::string fill = filling_data(1);
      files.emplace_back(fill.begin(), fill.end());
    } else {
      files.push_back(pattern_of(1024 * 1024 + i, i + 1));
    }
    ASSERT_TRUE(write_whole(mnt_ + "/f" + std::to_string(i), files.back())) << i << " " << std::strerror(errno);
  }
  EXPECT_NE(log().find("Disc Change for WRITE_NEXT_TRACK Slot(0)=>(1)"), std::string::npos);
  ASSERT_TRUE(unmount());
  mount_again("");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(read_whole(mnt_ + "/f" + std::to_string(i)) == files[i]) << i;
  EXPECT_TRUE(unmount());
}

// Small files packed into the proxy: the first is marked before its first
// write, the others follow while the proxy is open; the proxy is divided
// once the writing stops, and every file reads back, also after a new mount.
TEST_F(ControlFile, PackedFilesReadBack) {
  mount_volume({}, "");
  ASSERT_TRUE(takes_data(mnt_)) << "the mount program started no user agent";
  std::vector<std::vector<uint8_t>> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(pattern_of(i == 3 ? 200000 : 1000 * (i + 1), 50 + i));
    const std::string path = mnt_ + "/p" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (i == 0) {
      uint32_t packed = 0x10;
      EXPECT_EQ(ioctl(fd, 0x40047086u, &packed), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::write(fd, files.back().data(), files.back().size()), static_cast<ssize_t>(files.back().size()));
    ASSERT_EQ(::close(fd), 0);
  }
  // The proxy goes once it is divided, some seconds after the last close.
  EXPECT_TRUE(wait_until([&] { return log().find("File: /$/@@proxy") != std::string::npos; }, std::chrono::seconds(90)));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(read_whole(mnt_ + "/p" + std::to_string(i)) == files[i]) << i;
  ASSERT_TRUE(unmount());
  mount_again("");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(read_whole(mnt_ + "/p" + std::to_string(i)) == files[i]) << i;
  EXPECT_TRUE(unmount());
}

// A packed file, then one that asks for the volume flush at its close: that
// close divides the proxy and removes it on the agent's side while the
// writer's release waits for the agent. Every file reads back, also after a
// new mount (a release that kept the agent waiting until its answer time ran
// out left the volume read-only, the files empty).
TEST_F(ControlFile, CloseThatDividesTheProxyKeepsTheFiles) {
  mount_volume({}, "");
  ASSERT_TRUE(takes_data(mnt_)) << "the mount program started no user agent";
  struct File {
    const char* name;
    uint32_t option;  // the file control option sent before the first write
    size_t size;
  };
  const File written[] = {{"packed", 0x10, 3000}, {"flushing", 0x8, 5000}};
  std::vector<std::vector<uint8_t>> files;
  for (const File& c : written) {
    files.push_back(pattern_of(c.size, 70 + static_cast<uint32_t>(files.size())));
    const int fd = ::open((mnt_ + "/" + c.name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << c.name << ": " << std::strerror(errno);
    uint32_t option = c.option;
    EXPECT_EQ(ioctl(fd, 0x40047086u, &option), 0) << c.name << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, files.back().data(), files.back().size()), static_cast<ssize_t>(c.size)) << c.name;
    ASSERT_EQ(::close(fd), 0) << c.name << ": " << std::strerror(errno);
  }
  EXPECT_TRUE(log_has("File: /$/@@proxy"));
  ASSERT_TRUE(unmount());
  EXPECT_EQ(log().find("User Agent did not answer"), std::string::npos);
  mount_again("");
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(read_whole(mnt_ + "/" + written[i].name) == files[i]) << written[i].name;
  EXPECT_TRUE(unmount());
}

// A timed sync soon after a change leaves the metadata alone ("flushtime <
// 5 Sec."); the volume is flushed once it stayed unchanged for the clean
// interval, and the change is there after a new mount. The log takes the
// sync's information lines here.
TEST_F(ControlFile, TimedSyncWaitsForTheVolumeToSettle) {
  fs::create_directories(root_.path() / "etc/qorv/jexudf");
  {
    std::ofstream conf(root_.path() / "etc/qorv/jexudf/jexudf.conf");
    conf << "[jex_property]\nLogLevel=0x01050106\n";
  }
  mount_volume({}, "");
  ASSERT_TRUE(takes_data(mnt_)) << "the mount program started no user agent";
  auto flushes = [&] {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = 0; (at = l.find("Metadata and Descriptor Flush End", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t seen = log().size();
  const size_t before = flushes();
  ASSERT_EQ(::mkdir((mnt_ + "/changed").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] { return log().find("flushtime < 5 Sec. no metadata flush", seen) != std::string::npos; },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(wait_until([&] { return flushes() > before; }, std::chrono::seconds(90)));
  ASSERT_TRUE(unmount());
  mount_again("");
  struct stat st {};
  EXPECT_EQ(::stat((mnt_ + "/changed").c_str(), &st), 0);
  EXPECT_TRUE(unmount());
}

}  // namespace
