// Drive control over a real mount of a virtual cartridge: the mount program,
// the control file and umount are the real ones.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "jex/testing/forked_child.h"
#include "volume_rig.h"

namespace {

using namespace volumecontrol_testing;
using WqdUtilityLib::DriveCtrl;

// Arguments of the running mount program serving `dir`.
std::vector<std::string> mountArgs(const std::string& dir) {
  for (const auto& p : WqdUtilityLib::volume::listProcesses())
    if (p.comm == "mount.jexudf" && !p.zombie)
      for (const auto& a : p.args)
        if (a == dir) return p.args;
  return {};
}

TEST(VolumeMount, ExactCommandLineOwnDirectoryAndUnmount) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  // Directories and a link where an older tool would have mounted: unused.
  ASSERT_EQ(::mkdir(rig.tmpDir().c_str(), 0777), 0);
  const std::string elsewhere = (rig.root.path() / "elsewhere").string();
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, rig.tmpDir("_0"));

  DriveCtrl ctrl(rig.device(), false, nullptr);
  // An option that would bring options of its own is refused before anything is made.
  EXPECT_EQ(ctrl.mount({"noedit,suid"}, true), 0x00210006u);
  EXPECT_EQ(DriveCtrl::lastMountFailure(), "mount option \"noedit,suid\" refused");
  const fs::path parent = rig.root.path() / "run/jexudf";
  EXPECT_TRUE(!fs::exists(parent) || fs::is_empty(parent));
  ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
  EXPECT_EQ(DriveCtrl::lastMountFailure(), "");
  const std::string dir = ctrl.mountPath();
  // A name of its own below the tool's private folder.
  EXPECT_EQ(fs::path(dir).parent_path(), parent);
  EXPECT_EQ(fs::path(dir).filename().string().rfind("jexudfsg" + std::to_string(rig.drive->sg_number()) + "_", 0), 0u)
      << dir;
  struct stat pst {};
  ASSERT_EQ(::lstat(parent.c_str(), &pst), 0);
  // Others may pass through to a volume they are named, not list or create.
  EXPECT_EQ(pst.st_mode & 07777, 0711u);
  EXPECT_EQ(pst.st_uid, ::geteuid());
  EXPECT_FALSE(ctrl.unmounted());
  EXPECT_EQ(WqdUtilityLib::volume::mountTypeAt(dir), "fuseblk");
  EXPECT_TRUE(mountsBelow(elsewhere).empty());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);

  const std::string sg = rig.drive->block_name();
  const std::vector<std::string> expected = {
      (rig.root.path() / "sbin/mount.jexudf").string(), rig.hostDevice(), dir, "-o",
      "noedit,allow_other,fsname=" + sg + ",blkdev,blksize=2048"};
  EXPECT_EQ(mountArgs(dir), expected);

  // Mounted read-only for edits: the control file answers.
  KVXFS_MOUNT_INFORMATION info{};
  EXPECT_EQ(ctrl.getMountInformation(info), 0u);
  EXPECT_EQ(info.MediumType, 0xE1);

  ASSERT_EQ(ctrl.unmount(false), 0u);
  EXPECT_TRUE(ctrl.unmounted());
  EXPECT_TRUE(ctrl.mountPath().empty());
  EXPECT_TRUE(WqdUtilityLib::volume::mountTypeAt(dir).empty());
  EXPECT_TRUE(waitUntil([&] { return mountArgs(dir).empty(); }));
  // The tool's own directory goes with the controller, the others stay.
}

// Runs `body` as uid and gid 65534 in a forked child; its exit status.
int asNobody(const std::function<int()>& body) {
  return jex::testing::runInChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
    return body();
  });
}

TEST(VolumeMount, AnotherUserCanNeitherExhaustNorTakeTheMountDirectory) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  // The root as a host's: a shared, sticky /tmp and a /run that only root writes.
  fs::permissions(rig.root.path(), fs::perms(0755));
  fs::permissions(rig.root.path() / "tmp", fs::perms(01777));
  fs::create_directories(rig.root.path() / "run");
  fs::permissions(rig.root.path() / "run", fs::perms(0755));
  const std::string parent = (rig.root.path() / "run/jexudf").string();
  // The attacker takes every name the tool used to try, and tries the parent;
  // the names are made here, the child only calls mkdir.
  std::vector<std::string> names;
  for (int i = -1; i < 1024; ++i) names.push_back(rig.tmpDir(i < 0 ? "" : "_" + std::to_string(i)));
  const int taken = asNobody([&] {
    size_t made = 0;
    for (const auto& n : names) made += ::mkdir(n.c_str(), 0777) == 0;
    made += ::mkdir(parent.c_str(), 0777) == 0;
    return made == names.size() ? 0 : 1;
  });
  ASSERT_EQ(taken, 0) << "the attacker could not prepare its folders";
  EXPECT_FALSE(fs::exists(parent));

  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
  const std::string dir = ctrl.mountPath();
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(parent));
  EXPECT_EQ(WqdUtilityLib::volume::mountTypeAt(dir), "fuseblk");
  // The attacker cannot look into the parent, let alone place anything there.
  EXPECT_EQ(asNobody([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY) < 0 && errno == EACCES ? 0 : 1; }),
            0);
  ASSERT_EQ(ctrl.unmount(false), 0u);

  // A parent that belongs to someone else is not used; the cause is logged.
  {
    DriveCtrl again(rig.device(), false, nullptr);
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    EXPECT_EQ(again.mount({"noedit"}, true), 0x00210006u);
    EXPECT_EQ(DriveCtrl::lastMountFailure(), "no usable folder " + parent + " for the mount");
    EXPECT_TRUE(again.unmounted());
    EXPECT_TRUE(mountsBelow(rig.root.path().string()).empty());
    ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    // Its own again, it is narrowed back to passing through for others.
    ASSERT_EQ(again.mount({"noedit"}, true), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(again.unmount(false), 0u);
  }
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(rig.root.path() / "var/log")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("is not a folder of uid 0 (uid=65534"), std::string::npos);
}


void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The node-list entry named `name`, or null.
const KVXFS_FILE_NODE_INFO* findNode(const std::vector<KVXFS_FILE_NODE_INFO>& nodes, uint32_t count,
                                     const std::string& name) {
  for (uint32_t i = 0; i < count && i < nodes.size(); ++i)
    if (name == nodes[i].Name) return &nodes[i];
  return nullptr;
}

TEST(VolumeControlFile, CommandsListsAndAttributesOnAWritableMount) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  const std::string mnt = ctrl.mountPath();
  ASSERT_EQ(::mkdir((mnt + "/docs").c_str(), 0755), 0) << std::strerror(errno);
  writeFile(mnt + "/docs/a.txt", std::string(5000, 'a'));
  writeFile(mnt + "/top.bin", "top");

  KVXFS_RESERVE_FILE_CREATION fc{};
  ASSERT_EQ(ctrl.getFileCount(fc), 0u);
  EXPECT_GE(fc.NumberOfFiles, 2u);
  EXPECT_GE(fc.NumberOfDirectories, 1u);

  // Node list: the count ignores the path; the entries come through shared memory.
  uint32_t all = 0;
  ASSERT_EQ(ctrl.getFileNodeListNum("/docs", all), 0u);
  EXPECT_GE(all, 3u);
  std::vector<KVXFS_FILE_NODE_INFO> nodes(all + 4);
  uint32_t count = static_cast<uint32_t>(nodes.size());
  ASSERT_EQ(ctrl.getFileNodeList("/docs", nodes.data(), count), 0u);
  const KVXFS_FILE_NODE_INFO* a = findNode(nodes, count, "a.txt");
  ASSERT_NE(a, nullptr);
  // Packed records: fields are compared as copies, never bound to references.
  EXPECT_EQ(uint64_t{a->FileSize}, 5000u);
  // A capacity of one: the region holds one entry and nothing spills past it.
  std::vector<KVXFS_FILE_NODE_INFO> one(2);
  std::memset(one.data(), 0xAB, sizeof(KVXFS_FILE_NODE_INFO) * 2);
  uint32_t small = 1;
  ASSERT_EQ(ctrl.getFileNodeList("/", one.data(), small), 0u);
  EXPECT_EQ(small, 1u);
  EXPECT_STREQ(one[0].Name, "/");
  EXPECT_EQ(uint64_t{one[1].UniqueId}, 0xABABABABABABABABull);

  // The recovery-required list, read in two steps; the path has no trailing zero.
  uint32_t n = 99;
  ASSERT_EQ(ctrl.getRecoveryRequiredFileInformationNumber(n), 0u);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(ctrl.registerRecoveryRequiredFile(a->UniqueId), 0u);
  ASSERT_EQ(ctrl.getRecoveryRequiredFileInformationNumber(n), 0u);
  ASSERT_EQ(n, 1u);
  DriveCtrl::RecoveryRequiredFile entry;
  ASSERT_EQ(ctrl.getRecoveryRequiredFileInformation(0, entry), 0u);
  EXPECT_EQ(entry.first, uint64_t{a->UniqueId});
  EXPECT_EQ(entry.second, "/docs/a.txt");
  EXPECT_EQ(ctrl.getRecoveryRequiredFileInformation(5, entry), 0x00120C00u);
  ASSERT_EQ(ctrl.clearRecoveryRequiredFileInformation(a->UniqueId), 0u);
  ASSERT_EQ(ctrl.getRecoveryRequiredFileInformationNumber(n), 0u);
  EXPECT_EQ(n, 0u);

  // Cartridge memory: an inline attribute and one through shared memory.
  std::vector<uint8_t> record(68);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(ctrl.writeCMAttribute(0x1505, 0, 68, record.data()), 0u);
  uint8_t format = 0xFF;
  std::vector<uint8_t> back;
  ASSERT_EQ(ctrl.readCMAttribute(0x1505, format, back), 0u);
  EXPECT_EQ(back, record);
  std::vector<uint8_t> big(400);  // past the inline area
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // The inline area is used whole; a longer value is refused, never cut.
  const std::vector<uint8_t> full(big.begin(), big.begin() + KVXFS_ATTR_INLINE_SIZE);
  ASSERT_EQ(ctrl.writeCMAttribute(0x1505, 0, static_cast<uint32_t>(full.size()), full.data()), 0u);
  ASSERT_EQ(ctrl.readCMAttribute(0x1505, format, back), 0u);
  EXPECT_EQ(back, full);
  EXPECT_EQ(ctrl.writeCMAttribute(0x1505, 0, static_cast<uint32_t>(big.size()), big.data()), 0x00121C00u);
  ASSERT_EQ(ctrl.writeCMAttribute(0x1505, 0, 68, record.data()), 0u);
  ASSERT_EQ(ctrl.writeCMAttribute(0x1580, 0, static_cast<uint32_t>(big.size()), big.data()), 0u);
  ASSERT_EQ(ctrl.readCMAttribute(0x1580, format, back), 0u);
  EXPECT_EQ(back, big);

  KVXFS_MOUNT_INFORMATION info{};
  ASSERT_EQ(ctrl.getMountInformation(info), 0u);
  EXPECT_EQ(info.MountStatus, 0u);
  EXPECT_EQ(info.VolumeStatus & 0x8F, 0x81);
  EXPECT_EQ(ctrl.getMediumType(), 0xE1);
  KVXFS_TRACK_INFORMATION_BUFFER track{};
  EXPECT_EQ(ctrl.getVolumeTrackInformation(track), 0u);
  KVXFS_DISC_USAGE_INFORMATION usage{};
  ASSERT_EQ(ctrl.getDiscUsageInformation(usage), 0u);
  EXPECT_GT(uint64_t{usage.DiscCapacityBytes}, 0u);
  KVXFS_VOLUME_IDENTITY_INFORMATION identity{};
  EXPECT_EQ(ctrl.getVolumeIdentityInformation(identity), 0u);
  uint64_t total = 0, free = 0;
  ASSERT_TRUE(ctrl.getDiskFreeSpace(total, free));
  EXPECT_GT(total, 0u);
  EXPECT_TRUE(ctrl.flushVolumeBuffers());

  // The privileged cycle; a second enter from this process is refused.
  ASSERT_EQ(ctrl.doPrivilegedModeProcess(), 0u);
  ASSERT_EQ(ctrl.doEnterPrivilegedMode(), 0u);
  EXPECT_TRUE(ctrl.privilegedMode());
  EXPECT_EQ(ctrl.markVolumeDirty(KVXFS_FLUSH_POLICY_POSTPONE, 0), 0u);
  ASSERT_EQ(ctrl.doExitPrivilegedMode(), 0u);
  EXPECT_FALSE(ctrl.privilegedMode());
  EXPECT_EQ(ctrl.markVolumeDirty(KVXFS_FLUSH_POLICY_POSTPONE, 0), 0x00120600u);  // privileged only

  // Protection: the volume no longer changes. The user agent may hold the
  // privileged mode for a moment (EPERM, 0x00121601): asked again until it
  // is free.
  WqdUtilityLib::UTIL_RESULT protectResult = 0;
  for (int i = 0; i < 300; ++i) {
    protectResult = ctrl.protectVolumeFromChange();
    if (protectResult != 0x00121601u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(protectResult, 0u);
  EXPECT_TRUE(ctrl.isProtected());
  EXPECT_NE(::mkdir((mnt + "/after").c_str(), 0755), 0);
  ASSERT_EQ(ctrl.unprotectVolumeFromChange(), 0u);
  EXPECT_FALSE(ctrl.isProtected());
  EXPECT_TRUE(ctrl.unmounted());

  // A file command on a new file of the volume, mounted again in the same directory.
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_EQ(ctrl.mountPath(), mnt);
  const int fd = ::open((mnt + "/new.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(DriveCtrl::setFileControlOption(fd, KVXFS_FILE_CONTROL_VERIFY_ON), 0u);
  ::close(fd);
  EXPECT_EQ(ctrl.unmount(false), 0u);
}

TEST(VolumeControlFile, LabelRoundTripThroughThePrivilegedCycle) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  const std::string label = "Archiv \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";  // UTF-8
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    // Unmounted: mounted "noedit" for the change and unmounted again.
    ASSERT_EQ(ctrl.setVolumeLabel(label), 0u);
    EXPECT_TRUE(ctrl.unmounted());
    EXPECT_FALSE(ctrl.privilegedMode());
  }
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
  std::string back;
  ASSERT_TRUE(ctrl.getVolumeLabel(back));
  EXPECT_EQ(back, label);
  // 64 UTF-16 units do not fit: refused before anything is sent.
  EXPECT_EQ(ctrl.setLogicalVolumeIdentifier(std::string(64, 'x')), 0x0D000002u);
  EXPECT_EQ(ctrl.setLogicalVolumeIdentifier("bad\xff"), 0x0D000002u);
  ASSERT_EQ(ctrl.unmount(false), 0u);
}

}  // namespace
