// The option table, the control-file path and the device's generic node.
#define FUSE_USE_VERSION 29
#include <fuse.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuse_ops.h"
#include "jex/testing/temp_root.h"
#include "mount_options.h"

namespace {

// What one parse leaves behind. `out` holds copies of the words left for FUSE, so it outlives the
// argument list; the strings inside `o` are heap memory that each test frees itself.
struct Parsed {
  int result;
  FuseMountOptions o;
  std::vector<std::string> out;
};

Parsed parse(std::vector<std::string> words) {
  // Starts empty with no argv of its own: fuse_opt_add_arg() allocates the array and copies each
  // word, and fuse_opt_free_args() releases them again.
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  for (auto& w : words) fuse_opt_add_arg(&args, w.c_str());
  Parsed p{};
  std::memset(&p.o, 0, sizeof p.o);
  // Starts at 1 so that "nozorm" shows as a change to 0; the other flags start at 0 and show as 1.
  p.o.zorm = 1;
  p.result = fuse_opt_parse(&args, &p.o, g_mount_opt_table, opt_proc);
  for (int i = 0; i < args.argc; ++i) p.out.emplace_back(args.argv[i]);
  fuse_opt_free_args(&args);
  return p;
}

// Substring search, because options may come back joined in one word: "allow_other" is also found
// inside a longer "-o" list. For the EXPECT_FALSE checks this is the stricter test.
bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x.find(s) != std::string::npos) return true;
  return false;
}

TEST(MountOptions, FlagsOfTheTable) {
  jex::testing::TempRoot root;
  Parsed p = parse({"mount.jexudf", "/dev/sdq", "/", "-o",
                    "nozorm,execRB,checkEFE,mergeEFE,execBT,noedit,recover,ignoreLVID,ignoreIsolation,uhelper=x,allow_other"});
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.o.zorm, 0);
  // Each option stores 1 in its own field, so the eight add up to 8; one that was missed would
  // give 7.
  EXPECT_EQ(p.o.execRB + p.o.checkEFE + p.o.mergeEFE + p.o.execBT + p.o.noedit + p.o.recover + p.o.ignoreLVID +
                p.o.ignoreIsolation,
            8);
  EXPECT_STREQ(p.o.device, "/dev/sdq");
  EXPECT_STREQ(p.o.mount_point, "/");
  EXPECT_EQ(p.o.sg_name, nullptr);  // no sysfs entry for sdq
  // The device becomes the file-system name; unknown options go on to FUSE;
  // uhelper= is dropped.
  EXPECT_TRUE(has(p.out, "fsname=" + root.path().string() + "/dev/sdq"));
  EXPECT_TRUE(has(p.out, "allow_other"));
  EXPECT_FALSE(has(p.out, "uhelper"));
  EXPECT_FALSE(has(p.out, "execRB"));
  std::free(p.o.device);
  std::free(p.o.mount_point);
}

TEST(MountOptions, TuningNamesTakeNoValue) {
  Parsed p = parse({"mount.jexudf", "/dev/sdq", "/", "-o", "max_fs_meta_flg,kvxport_to_sec,max_fs_meta_flg=5"});
  ASSERT_EQ(p.result, 0);
  // The bare name stores 1. The later "max_fs_meta_flg=5" does not match the table entry, so the
  // field stays 1 instead of becoming 5.
  EXPECT_EQ(p.o.max_fs_meta_flg, 1);
  EXPECT_EQ(p.o.kvxport_to_sec, 1);
  EXPECT_TRUE(has(p.out, "max_fs_meta_flg=5"));  // passed on to FUSE
  std::free(p.o.device);
  std::free(p.o.mount_point);
}

TEST(MountOptions, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> refused = {
      {"mount.jexudf", "/dev/sdq", "/nonexistent-mount-point"},
      {"mount.jexudf", "/dev/sdq", "/", "third"},
      {"mount.jexudf", "/dev/sdq", "/", "-h"},
  };
  // The last word of each line is the one that causes the refusal, which is why words.back()
  // labels a failure. Fields the parse never reached are still null, and free() accepts that.
  for (const auto& words : refused) {
    Parsed p = parse(words);
    EXPECT_EQ(p.result, -1) << words.back();
    // What was taken before the refusal stays the caller's to free.
    std::free(p.o.device);
    std::free(p.o.sg_name);
    std::free(p.o.mount_point);
  }
}

TEST(MountOptions, MountPointThatIsAFileIsRefused) {
  jex::testing::TempRoot root;
  const std::string file = (root.path() / "file").string();
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before parse() looks at it.
  std::ofstream(file) << "x";
  Parsed p = parse({"mount.jexudf", "/dev/sdq", file});
  EXPECT_EQ(p.result, -1);
  EXPECT_EQ(opt_proc_failure_status(), 32);
  // The refused path is not stored, so unlike in the test above there is no mount point to free.
  EXPECT_EQ(p.o.mount_point, nullptr);
  std::free(p.o.device);
  std::free(p.o.sg_name);
}

TEST(MountOptions, WordsOfACommandLine) {
  // Null means the word is not expected on the line; EXPECT_STREQ takes two null pointers as
  // equal.
  struct Case {
    std::vector<std::string> words;
    const char* device;
    const char* mount_point;
    bool help;
  };
  // In the first row "-o" swallows "/dev/sdz,ro", so the device is /dev/sdb. "-oallow_other" and
  // "-n" swallow nothing. In the fourth row "-h" is the value of "-o" and not a call for help, and
  // after "--" it is an ordinary word, here the device.
  const Case cases[] = {
      {{"mount.jexudf", "-o", "/dev/sdz,ro", "/dev/sdb", "/mnt"}, "/dev/sdb", "/mnt", false},
      {{"mount.jexudf", "-oallow_other", "/dev/sdb", "-n", "/mnt", "--help"}, "/dev/sdb", "/mnt", true},
      {{"mount.jexudf", "-h"}, nullptr, nullptr, true},
      {{"mount.jexudf", "/dev/sdb", "-o", "-h"}, "/dev/sdb", nullptr, false},
      {{"mount.jexudf", "--", "-h", "/mnt"}, "-h", "/mnt", false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // A copy that can be written to, as argv needs char* and the case is const. It must not grow
    // once argv points into its strings. argv gets no closing null, so the count is its only
    // bound.
    std::vector<std::string> words = c.words;
    for (auto& w : words) argv.push_back(w.data());
    const CommandLine cl = scan_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(cl.device, c.device) << words.back();
    EXPECT_STREQ(cl.mount_point, c.mount_point) << words.back();
    EXPECT_EQ(cl.help, c.help) << words.back();
  }
}

TEST(MountOptions, GenericNodeOfTheDevice) {
  jex::testing::TempRoot root;
  // The answer is the name of the entry below scsi_generic, here "sg7".
  std::filesystem::create_directories(root / "/sys/block/sdx/device/scsi_generic/sg7");
  char* sg = get_generic_device("/dev/sdx");
  ASSERT_NE(sg, nullptr);
  EXPECT_STREQ(sg, "sg7");
  std::free(sg);
  // A partition has no generic node; names that are not one component and
  // paths outside /dev are refused.
  EXPECT_EQ(get_generic_device("/dev/sdx1"), nullptr);
  EXPECT_EQ(get_generic_device("/dev/../etc"), nullptr);
  EXPECT_EQ(get_generic_device("/tmp/sdx"), nullptr);
  EXPECT_EQ(get_generic_device(("/dev/" + std::string(300, 'a')).c_str()), nullptr);
}

TEST(ControlFile, FolderOfTheControlPath) {
  std::string folder;
  // Cutting "/$$" off leaves nothing here, so the root folder is given as "/".
  EXPECT_TRUE(jexmount::control_file_folder("/$$", folder));
  EXPECT_EQ(folder, "/");
  EXPECT_TRUE(jexmount::control_file_folder("/a/b/$$", folder));
  EXPECT_EQ(folder, "/a/b");
  // The suffix counts only as the whole last component: not in the middle of a path, and not as
  // the tail of a longer name such as "x$$".
  EXPECT_FALSE(jexmount::control_file_folder("/a/$$/b", folder));
  EXPECT_FALSE(jexmount::control_file_folder("/a/x$$", folder));
  EXPECT_FALSE(jexmount::control_file_folder("/a", folder));
  // Long paths are cut to 4101 characters before the suffix is looked for.
  std::string longpath = "/" + std::string(4097, 'd') + "/$$";
  // 1 + 4097 + 3: the longest path that the cut leaves whole. Without the three characters of
  // "/$$" the folder has 4098.
  ASSERT_EQ(longpath.size(), 4101u);
  EXPECT_TRUE(jexmount::control_file_folder(longpath.c_str(), folder));
  EXPECT_EQ(folder.size(), 4098u);
  std::string over = "/" + std::string(4999, 'd') + "/$$";
  // 5003 characters; the first 4101 are the slash and 4100 letters, so the suffix is already gone
  // when it is looked for.
  EXPECT_FALSE(jexmount::control_file_folder(over.c_str(), folder));
}

}  // namespace
