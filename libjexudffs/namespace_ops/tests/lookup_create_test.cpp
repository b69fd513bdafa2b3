// Lookup, readdir, create, mkdir, symlink and readlink over the node cache:
// the names the root refuses, the limits with their error records, the
// operation-log line of mkdir and the modes of new objects.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <jexkern/kern_uio.h>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/zorm_client.h"
#include "vnops_fixture.h"

namespace vnops_test {
namespace {

// Not an errno value: lookup returns it when the last component is absent and the operation is
// about to make that name.
constexpr int kJustReturn = -2;

using LookupTest = VnopsTest;

TEST_F(LookupTest, TrashFoldersAreHiddenAtTheRootOnly) {
  vnode_t sub = nullptr;
  ASSERT_EQ(mkdir(root_vp, "sub", &sub), 0);
  ASSERT_EQ(mkdir(root_vp, "Trash"), 0);
  // None of these names exists, so EOPNOTSUPP in place of ENOENT shows that the name alone is
  // refused. ".TRASHES" and ".trash" show that letter case does not matter.
  for (const char* name : {".Trash-1000", ".Trash-500", ".TRASHES", ".trash"})
    EXPECT_EQ(lookup(root_vp, name), EOPNOTSUPP) << name;
  EXPECT_EQ(lookup(root_vp, "Trash"), 0);
  // Below the root such a name is an ordinary one.
  EXPECT_EQ(lookup(sub, ".Trash-1000"), ENOENT);
  ASSERT_EQ(mkdir(sub, ".Trash-1000"), 0);
  EXPECT_EQ(lookup(sub, ".Trash-1000"), 0);
}

TEST_F(LookupTest, AbsentNamesByOperation) {
  struct Case {
    uint32_t op;
    uint32_t flags;
    int expected;
  };
  // Only the operations that would make the name get kJustReturn; looking up or deleting an absent
  // name is an ENOENT. The two LOOKUP rows differ only in ISLASTCN and must answer alike.
  const Case cases[] = {
      {CREATE, ISLASTCN, kJustReturn},
      {RENAME, ISLASTCN, kJustReturn},
      {LOOKUP, ISLASTCN | MAKEENTRY, ENOENT},
      {DELETE, ISLASTCN, ENOENT},
      {LOOKUP, MAKEENTRY, ENOENT},
  };
  for (const auto& c : cases) {
    // The fixture's lookup starts its own result at null and copies it out on failure too, so the
    // null checked below means that the operation handed back no vnode. The 1 only proves that the
    // copy took place.
    vnode_t vp = reinterpret_cast<vnode_t>(1);
    EXPECT_EQ(lookup(root_vp, "absent", &vp, c.op, c.flags), c.expected) << c.op << " " << c.flags;
    EXPECT_EQ(vp, nullptr);
  }
  // Names are found without regard to letter case.
  vnode_t made = nullptr;
  ASSERT_EQ(mkdir(root_vp, "Folder", &made), 0);
  vnode_t found = nullptr;
  EXPECT_EQ(lookup(root_vp, "FOLDER", &found), 0);
  // Comparing the vnodes shows that the other spelling leads to the same object, not merely to
  // some object.
  EXPECT_EQ(found, made);
}

TEST_F(LookupTest, ParityStreamsAreHiddenFromOutsideProcessesOnMedium242) {
  // This closes the volume that was open, so vnodes taken before this line must not be used after
  // it.
  open_volume(242, 0x02);
  const std::string parity = "data.bin#*ECC_Parity_V100_N=2064_K=2048";
  ASSERT_EQ(mkdir(root_vp, parity), 0);
  // Only the pid in the context changes between the two lookups. The second one finds the entry,
  // so the ENOENT of the first comes from hiding and not from a missing name.
  ctx.pid = getpid() + 100000;
  EXPECT_EQ(lookup(root_vp, parity), ENOENT);
  ctx.pid = getpid();
  EXPECT_EQ(lookup(root_vp, parity), 0);
}

TEST_F(LookupTest, RemovedFolderAnswersLookupAndReaddirWithENOENT) {
  vnode_t sub = nullptr;
  ASSERT_EQ(mkdir(root_vp, "gone", &sub), 0);
  // The vnode pointer is kept past the removal, so the calls below go through a folder that has
  // already left the tree.
  ASSERT_EQ(rmdir(root_vp, sub, "gone"), 0);
  EXPECT_EQ(lookup(sub, "x"), ENOENT);
  char buf[512];
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, buf, sizeof buf);
  int eof = -1, count = -1;
  // The extended flag is set so that the refusal can only be about the removed folder; without it
  // readdir answers EINVAL, as the next test shows.
  vnop_readdir_args a{nullptr, sub, uio, VNODE_READDIR_EXTENDED, &eof, &count, &ctx};
  EXPECT_EQ(kvxudfsr_vnop_readdir(&a), ENOENT);
  uio_free(uio);
}

TEST_F(LookupTest, ReaddirNeedsExtendedEntriesAndContinuesWhereItStopped) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(mkdir(root_vp, "entry" + std::to_string(i)), 0);
  std::vector<char> buf(4096);
  int eof = -1, count = -1;
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, buf.data(), buf.size());
  vnop_readdir_args plain{nullptr, root_vp, uio, 0, &eof, &count, &ctx};
  EXPECT_EQ(kvxudfsr_vnop_readdir(&plain), EINVAL);
  // The refused call must not have used up any of the buffer.
  EXPECT_EQ(uio_resid(uio), static_cast<int64_t>(buf.size()));
  uio_free(uio);

  // A small buffer: several calls, the last one at the end of the folder.
  int total = 0, calls = 0;
  off_t offset = 0;
  eof = 0;
  // The cap of 100 calls turns a listing that never reaches its end into a failed eof check
  // instead of a hang.
  while (!eof && calls < 100) {
    uio = uio_create(1, offset, UIO_SYSSPACE, UIO_READ);
    uio_addiov(uio, buf.data(), 300);
    vnop_readdir_args a{nullptr, root_vp, uio, VNODE_READDIR_EXTENDED, &eof, &count, &ctx};
    ASSERT_EQ(kvxudfsr_vnop_readdir(&a), 0);
    total += count;
    // The offset left in the uio is the only position carried from one call to the next. Starting
    // each call at 0 would return the first entries again and again.
    offset = uio_offset(uio);
    uio_free(uio);
    ++calls;
  }
  EXPECT_EQ(eof, 1);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(total, 22);  // ".", ".." and the twenty folders
}

using MkdirTest = VnopsTest;

TEST_F(MkdirTest, WritesTheOperationLogAndMakesA0777Folder) {
  vnode_t vp = nullptr;
  ASSERT_EQ(mkdir(root_vp, "newdir", &vp, 0700), 0);
  ASSERT_NE(vp, nullptr);
  EXPECT_TRUE(vnode_isdir(vp));
  const auto log = oplog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Created the folder. File: " + record_path("/newdir")) << log[0];
  vnode_attr va{};
  ASSERT_EQ(getattr(vp, va, VNODE_ATTR_va_mode), 0);
  // 0700 was asked for, but the stored mode is the folder type 040000 with all the permission
  // bits, 0777.
  EXPECT_EQ(va.va_mode, 040777);
  // The folder and its parent wait for the flush; the session is open.
  EXPECT_TRUE(node_of(vp)->cache_dirty);
  EXPECT_TRUE(root()->cache_dirty);
  // An added entry leaves 1 here; after a removal or a move the remove and rename tests expect 2.
  EXPECT_EQ(root()->dir_change_kind, 1);
  EXPECT_NE(mp->mount_info.VolumeStatus & KVXUDFSR_VOLUME_STATUS_SESSION_OPEN, 0);
}

TEST_F(MkdirTest, RootRefusesTrashAndDollarNames) {
  struct Case {
    const char* name;
    size_t log_lines;  // failed operation-log lines
  };
  // ".Trash-500" is refused before anything is looked at; other trash names
  // and the control names after the name copy, with a failed line.
  const Case cases[] = {{".Trash-500", 0}, {".TRASH-500", 0}, {".Trash-1000", 1}, {"$", 1}, {"$$", 1}};
  for (const auto& c : cases) {
    // Emptied on each round so that the count belongs to this name alone. Both kinds of refusal
    // return the same error and differ only in the log.
    clear_log();
    EXPECT_EQ(mkdir(root_vp, c.name), EOPNOTSUPP) << c.name;
    EXPECT_EQ(oplog().size(), c.log_lines) << c.name;
  }
  for (const char* name : {"$", "$$", ".Trash"}) EXPECT_EQ(create(root_vp, name), EOPNOTSUPP) << name;
  // Elsewhere "$" is an ordinary name.
  vnode_t sub = nullptr;
  ASSERT_EQ(mkdir(root_vp, "sub", &sub), 0);
  EXPECT_EQ(mkdir(sub, "$"), 0);
  EXPECT_EQ(create(sub, "$$"), 0);
}

// The character repeated first is U+3042, three bytes in UTF-8 but one UTF-16 unit. 127 of them
// are 381 bytes and still pass, which shows that the limit counts units and not bytes.
TEST_F(MkdirTest, NameLengthAndCaseClash) {
  // 127 UTF-16 units pass; 128 are refused with the length sentence.
  EXPECT_EQ(mkdir(root_vp, repeat("\xE3\x81\x82", 127)), 0);
  clear_log();
  EXPECT_EQ(mkdir(root_vp, repeat("b", 128)), ENAMETOOLONG);
  auto log = oplog();
  ASSERT_EQ(log.size(), 1u);
  // A search with rfind from position 0 can match only at the start, so this and the similar
  // checks test a prefix and leave the rest of the line open.
  EXPECT_EQ(log[0].rfind("Failed to create the folder because the length of file names are over the limitation. File: " +
                             record_path("/" + repeat("b", 128)),
                         0),
            0u)
      << log[0];
  // The record carries the error in hexadecimal: 0x24 is 36, which is ENAMETOOLONG on Linux.
  EXPECT_NE(log[0].find("Error: 0x00000024"), std::string::npos) << log[0];
  clear_log();
  EXPECT_EQ(create(root_vp, repeat("c", 128)), ENAMETOOLONG);
  log = oplog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Creating the file failed because the length of file names are over the limitation. File:", 0),
            0u);
  // One folder name blocks both a folder and a file whose names differ from it only in letter
  // case.
  ASSERT_EQ(mkdir(root_vp, "Readme"), 0);
  EXPECT_EQ(mkdir(root_vp, "README"), EEXIST);
  EXPECT_EQ(create(root_vp, "readme"), EEXIST);
  EXPECT_EQ(mkdir(root_vp, "bad/name"), EINVAL);
}

TEST_F(MkdirTest, DepthLimitOf63Levels) {
  // The root is not counted: chain(62) ends at d62, so d63 and file63 sit on level 63 and pass,
  // while anything inside d63 would be on level 64.
  vnode_t level62 = chain(62);
  ASSERT_NE(level62, nullptr);
  vnode_t level63 = nullptr;
  ASSERT_EQ(mkdir(level62, "d63", &level63), 0);
  EXPECT_EQ(create(level62, "file63"), 0);
  clear_log();
  // An overlong name gives the same error number, so only the sentence in the log tells a depth
  // refusal from a length refusal.
  EXPECT_EQ(create(level63, "file64"), ENAMETOOLONG);
  EXPECT_EQ(mkdir(level63, "d64"), ENAMETOOLONG);
  const auto log = oplog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("Creating the file failed because the depth of folder hierarchy exceeds the limit. File:", 0),
            0u)
      << log[0];
  EXPECT_EQ(log[1].rfind("Failed to create the folder because the depth of folder hierarchy exceeds the limit. File:", 0),
            0u)
      << log[1];
}

TEST_F(MkdirTest, CountLimitLeavesTheReservationToThePrivilegedProcess) {
  // The counter is set directly instead of making the files. 479999 files and the root folder,
  // which open_volume counts in num_dirs, reach 480000, so one more object does not fit.
  mp->num_files = 480000 - 1;  // with the root: medium 241, volume type 0 holds 480000 objects
  clear_log();
  EXPECT_EQ(mkdir(root_vp, "full"), ENOSPC);
  const auto log = oplog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Failed to create the folder because the number of files/folders exceeds the limit. File:", 0),
            0u);
  EXPECT_EQ(create(root_vp, "full.txt"), ENOSPC);
}

using CreateTest = VnopsTest;

TEST_F(CreateTest, ModesOfNewFilesAndTheAgentsCreateRequest) {
  struct Case {
    uint16_t asked;
    uint16_t stored;
  };
  // An execute bit in the asked mode gives 0777 and its absence 0666, on top of the regular file
  // type 0100000. 0100 has nothing but the owner's execute bit and is still stored as 0100777.
  const Case cases[] = {{0644, 0100666}, {0600, 0100666}, {0755, 0100777}, {0100, 0100777}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(i++);
    vnode_t vp = nullptr;
    ASSERT_EQ(create(root_vp, name, &vp, c.asked), 0) << name;
    ASSERT_NE(vp, nullptr);
    vnode_attr va{};
    ASSERT_EQ(getattr(vp, va, VNODE_ATTR_va_mode | VNODE_ATTR_va_nlink), 0);
    EXPECT_EQ(va.va_mode, c.stored) << std::oct << c.asked;
    EXPECT_EQ(va.va_nlink, 1u);
  }
  // Each of the four creates asks the agent once, in order, with a path that starts at the
  // volume's root and not at the mount point.
  const auto asked = agent.requests_of(KVX_ZORM_REQ_CREATE);
  ASSERT_EQ(asked.size(), 4u);
  ASSERT_EQ(asked[0].paths.size(), 1u);
  EXPECT_EQ(asked[0].paths[0], "/f0");
  // A file made without the agent's consent is not made.
  agent.fail(KVX_ZORM_REQ_CREATE, EACCES);
  // The agent's error number reaches the caller unchanged, and the lookup after it shows that no
  // entry stayed behind.
  EXPECT_EQ(create(root_vp, "refused"), EACCES);
  EXPECT_EQ(lookup(root_vp, "refused"), ENOENT);
}

using SymlinkTest = VnopsTest;

TEST_F(SymlinkTest, TargetIsKeptCleanedAndReadBackWithoutNul) {
  std::string name = "link";
  componentname cn{};
  cn.cn_nameiop = CREATE;
  cn.cn_flags = ISLASTCN;
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  char target[] = "a//b///c";
  vnode_attr va{};
  vnode_t vp = nullptr;
  vnop_symlink_args a{nullptr, root_vp, &vp, &cn, &va, target, &ctx};
  ASSERT_EQ(kvxudfsr_vnop_symlink(&a), 0);
  ASSERT_NE(vp, nullptr);
  EXPECT_TRUE(vnode_islnk(vp));
  char out[16];
  // The filler makes a byte written past the target visible in the comparison below.
  std::memset(out, 'x', sizeof out);
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, out, 4);  // one byte short of "a/b/c"
  vnop_readlink_args r{nullptr, vp, uio, &ctx};
  // A buffer that is too small is refused; the target is not cut to fit.
  EXPECT_EQ(kvxudfsr_vnop_readlink(&r), ENAMETOOLONG);
  uio_free(uio);
  uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, out, 5);
  r.a_uio = uio;
  EXPECT_EQ(kvxudfsr_vnop_readlink(&r), 0);
  // Five bytes of target and one of filler: a buffer of exactly the target's length is enough, and
  // no NUL was written after it.
  EXPECT_EQ(std::string(out, 6), "a/b/cx");
  uio_free(uio);
  // A link cannot be truncated.
  vnode_attr size{};
  size.va_active = VNODE_ATTR_va_data_size;
  EXPECT_EQ(setattr(vp, size), EPERM);
}

TEST_F(SymlinkTest, TargetTooLongForOneBlockIsRefused) {
  std::string name = "long";
  componentname cn{};
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  // 20 components of 100 characters: 2080 bytes of path components.
  std::string target;
  // Each component stays below the 127-unit name limit, so the refusal is about the whole target.
  // The text is 20 * 101 = 2020 bytes; the 2080 above counts 104 for each component.
  for (int i = 0; i < 20; ++i) target += "/" + repeat("x", 100);
  vnode_attr va{};
  vnode_t vp = nullptr;
  vnop_symlink_args a{nullptr, root_vp, &vp, &cn, &va, target.data(), &ctx};
  EXPECT_EQ(kvxudfsr_vnop_symlink(&a), EPERM);
  // The refused link must leave no entry under its name.
  EXPECT_EQ(lookup(root_vp, "long"), ENOENT);
}

}  // namespace
}  // namespace vnops_test
