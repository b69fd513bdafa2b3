// Restarts, the child-process drive and the jex-vdrive program.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "jex/sim/drive_model.h"
#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace fs = std::filesystem;

namespace {

using vdt::cdb12;
using vdt::Scsi;

// Why this host cannot attach a loop device, or "" when it can: only then
// is a drive without its block node the drive's own failure.
std::string no_loop_devices() {
  // Both conditions are needed, and the first one missing becomes the text of the skipped test.
  if (::geteuid() != 0) return "a loop device needs root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "this host has no /dev/loop-control";
  return "";
}

// Builds a 16-byte READ ATTRIBUTE command with the attribute id at bytes 8 and 9 and the
// allocation length at 10 to 13.
std::vector<std::uint8_t> attr_cdb(std::uint16_t id, std::uint32_t alloc) {
  std::vector<std::uint8_t> c(16, 0);
  c[0] = 0x8C;
  vdt::put_be16(c, 8, id);
  vdt::put_be32(c, 10, alloc);
  return c;
}

// Runs the same story with the drive inside the test process and as a child process. Slot,
// contents, attribute and next writable address must come through the restart, while write
// enabling must not.
TEST(VdriveLifecycle, SurvivesARestartWithContentsAttributesAndSlot) {
  jex::testing::TempRoot root;
  for (auto mode : {jex::sim::VirtualDrive::Mode::InProcess, jex::sim::VirtualDrive::Mode::Child}) {
    auto o = vdt::small_drive("QRS-K740U", 0xE1, true);
    // The state directory lies outside the root, because the root must be empty once the drive is
    // gone. mkdtemp replaces the X characters in place, so it needs the writable string.
    std::string tmpl = (fs::temp_directory_path() / "vdlife.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    o.state_dir = fs::path(tmpl) / "drive";
    o.mode = mode;
    {
      jex::sim::VirtualDrive drive(o);
      Scsi s(drive.sg_node());
      ASSERT_TRUE(s.load(7).good());
      ASSERT_TRUE(s.enable_writes());
      ASSERT_TRUE(s.write10(0, vdt::sectors(64, 0x77)).good());
      // The first four bytes give the length of the rest, 8. Then come id 0x0D00, a format byte,
      // length 1 and the value 7, with two bytes of padding. Byte 13 of the command holds the full
      // 12.
      std::vector<std::uint8_t> l = {0, 0, 0, 8, 0x0D, 0x00, 0, 0, 1, 7, 0, 0};
      std::vector<std::uint8_t> c(16, 0);
      c[0] = 0x8D;
      c[13] = 12;
      ASSERT_TRUE(s.out(c, l).good());
      drive.restart();
      // Opens a new descriptor and asks for the node again, so the checks below run against the
      // restarted drive.
      Scsi again(drive.sg_node());
      auto m = again.in(cdb12({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 12}), 12);
      EXPECT_EQ(m.data[0] & 0x1F, 7);
      EXPECT_EQ(m.data[1] >> 5, 1);
      auto r = again.read10(0, 64);
      ASSERT_TRUE(r.good());
      EXPECT_EQ(r.data, vdt::sectors(64, 0x77));
      auto a = again.in(attr_cdb(0x0D00, 12), 12);
      // The reply has the same layout as the list written above, so the value is again at byte 9.
      EXPECT_EQ(a.data[9], 7);
      EXPECT_EQ(drive.nwa(7), 64u);
      // Writing needs a new exchange after a restart.
      EXPECT_EQ(again.write10(64, vdt::sectors(32, 1)).kcq(), "5/27/00");
    }
    EXPECT_TRUE(fs::is_empty(root.path()));
    fs::remove_all(tmpl);
  }
}

// Collects standard output until the command closes it, then reports the exit code, or -1 if a
// signal ended the command. If popen fails, the output is empty and the status keeps the caller's
// value.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(VdriveProgram, CreateStartControlExportStop) {
  jex::testing::TempRoot root;
  std::string tmpl = (fs::temp_directory_path() / "vdprog.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl + "/d";
  const std::string prog = jex::sim::VirtualDrive::program_path();
  // Starts at -1 so that a first command that can't be launched fails its check.
  int st = -1;
  run(prog + " create --dir " + dir + " --product QRS-K850F --serial VDPROG01 --medium-type 0xF1 --capacity 4096 --formatted",
      &st);
  ASSERT_EQ(st, 0);
  run(prog + " create --dir " + dir, &st);
  EXPECT_NE(st, 0);  // exists already

  // Offline changes to the stored state.
  run(prog + " protect --dir " + dir + " on", &st);
  EXPECT_EQ(st, 0);
  std::string started = run(prog + " start --dir " + dir, &st);
  ASSERT_EQ(st, 0) << started;
  // The program prints this line when the drive can be used; the sg number after it is needed
  // further down.
  EXPECT_EQ(started.rfind("ready /dev/sg", 0), 0u) << started;
  EXPECT_TRUE(fs::exists(root.path().string() + "/proc/scsi/sg/device_strs"));

  std::string inspect = run(prog + " inspect --dir " + dir, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(inspect.find("product QRS-K850F"), std::string::npos);
  EXPECT_NE(inspect.find("tab on"), std::string::npos);
  EXPECT_NE(inspect.find("slots 11"), std::string::npos);
  // With 11 slots the last one is number 10. The attribute 0x1102 shows the same count in
  // hexadecimal, 0b.
  EXPECT_NE(inspect.find("slot 10 type 0xF1 capacity 4096 formatted"), std::string::npos);
  EXPECT_NE(inspect.find("attr 0x1102 ro 0b"), std::string::npos);

  run(prog + " inject --dir " + dir + " not-ready 2", &st);
  EXPECT_EQ(st, 0);
  run(prog + " inject --dir " + dir + " bogus", &st);
  EXPECT_NE(st, 0);
  {
    // "ready /dev/sg" is 13 characters long, so the number runs from there to the next space. The
    // inner scope closes the descriptor before the cartridge is removed.
    Scsi s("/dev/sg" + started.substr(13, started.find(' ', 13) - 13));
    EXPECT_EQ(s.none(cdb12({0x00})).kcq(), "2/04/01");
  }
  run(prog + " remove --dir " + dir, &st);
  EXPECT_EQ(st, 0);
  run(prog + " insert --dir " + dir, &st);
  EXPECT_EQ(st, 0);

  // Export a slot image that ordinary tools read.
  run(prog + " export-slot --dir " + dir + " 3 " + tmpl + "/slot3.img", &st);
  EXPECT_EQ(st, 0);
  // The image has the full capacity, recorded or not: 4096 sectors of 2048 bytes are 8 MiB.
  EXPECT_EQ(fs::file_size(tmpl + "/slot3.img"), 4096u * 2048u);

  run(prog + " stop --dir " + dir, &st);
  EXPECT_EQ(st, 0);
  // Stopping clears the root, but the state directory stays and is removed separately at the end.
  EXPECT_TRUE(fs::is_empty(root.path()));
  run(prog + " inject --dir " + dir + " not-ready 2", &st);
  EXPECT_NE(st, 0);  // faults need a running drive
  fs::remove_all(tmpl);
}

TEST(VdriveProgram, CreateFromAnImage) {
  jex::testing::TempRoot root;
  std::string tmpl = (fs::temp_directory_path() / "vdimg.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  {
    std::ofstream img(tmpl + "/in.img", std::ios::binary);
    std::vector<char> sector(2048, 'Q');
    for (int i = 0; i < 40; ++i) img.write(sector.data(), 2048);
  }
  jex::sim::VirtualDrive::Options o = vdt::small_drive("QRS-K740U", 0xE1);
  o.spec.images[2] = tmpl + "/in.img";
  jex::sim::VirtualDrive drive(o);
  EXPECT_EQ(drive.disc_state(2), "formatted");
  EXPECT_EQ(drive.disc_state(1), "blank");
  // 40 sectors round up to two clusters of 32.
  EXPECT_EQ(drive.nwa(2), 64u);  // recorded up to the next whole cluster
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.load(2).good());
  auto r = s.read10(32, 32);
  ASSERT_TRUE(r.good());
  // The read starts at sector 32, so index 7 is sector 39, the last of the image, and index 8 is
  // sector 40, the zero padding of the cluster.
  EXPECT_EQ(r.data[7 * 2048], 'Q');
  EXPECT_EQ(r.data[8 * 2048], 0);
  fs::remove_all(tmpl);
}

TEST(VdriveProgram, ImageLoadsAsTheDiscItWasAndStaysSparse) {
  jex::testing::TempRoot root;
  std::string tmpl = (fs::temp_directory_path() / "vdimg.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  jex::sim::VirtualDrive::Options o = vdt::small_drive("QRS-K740U", 0xE1);
  const std::uint32_t cap = o.spec.capacity;
  {
    // Recorded: sectors 0-99 and the last 288 (a reserved last track);
    // between them a hole, as an exported slot keeps it.
    std::ofstream img(tmpl + "/two.img", std::ios::binary);
    std::vector<char> sector(2048, 'R');
    for (int i = 0; i < 100; ++i) img.write(sector.data(), 2048);
    // Seeking past the end leaves a hole from sector 100 up to the last 288. It reads as zeros but
    // takes no space on file systems with sparse files.
    img.seekp(std::streamoff{cap - 288} * 2048);
    for (int i = 0; i < 288; ++i) img.write(sector.data(), 2048);
  }
  o.spec.images[0] = tmpl + "/two.img";
  jex::sim::VirtualDrive drive(o);
  const auto tracks = drive.tracks(0);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].start, 0u);
  EXPECT_EQ(tracks[0].size, cap - 288);
  // 100 sectors round up to the next multiple of 32, which is 128. The last track is recorded in
  // full, so its address stands just past the end of the disc.
  EXPECT_EQ(tracks[0].nwa, 128u);
  EXPECT_EQ(tracks[1].start, cap - 288);
  EXPECT_EQ(tracks[1].nwa, cap);
  EXPECT_EQ(drive.read_image(0, cap - 1, 1)[0], 'R');
  EXPECT_EQ(drive.read_image(0, 100, 1)[0], 0);
  struct stat st {};
  ASSERT_EQ(::stat((drive.state_dir() / "slot00.img").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes actually allocated. The 388 recorded sectors need 776 KiB,
  // so 4 MiB leaves ample room for overhead and still shows a filled hole.
  EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t{4} << 20) << "the hole was written out";
  fs::remove_all(tmpl);
}

TEST(VdriveProgram, RealBlockNodeWhenRoot) {
  if (const std::string why = no_loop_devices(); !why.empty()) GTEST_SKIP() << why;
  jex::testing::TempRoot root;
  auto o = vdt::small_drive();
  o.block_node = true;
  jex::sim::VirtualDrive drive(o);
  ASSERT_TRUE(drive.has_block_node()) << "no loop device was attached";
  struct stat st {};
  ASSERT_EQ(::stat((root.path().string() + drive.block_device()).c_str(), &st), 0);
  // The type has to be checked, since the mere existence of the path wouldn't prove that it is a
  // block device.
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  drive.stop();
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// A drive killed without its stop (a test runner's time-out) must not leave
// its loop device attached: the kernel lets it go with the last descriptor.
TEST(VdriveProgram, AKilledDriveLeavesNoLoopDevice) {
  if (const std::string why = no_loop_devices(); !why.empty()) GTEST_SKIP() << why;
  jex::testing::TempRoot root;
  // Carries one number from the child to the parent once the child's drive is up.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto o = vdt::small_drive();
    o.block_node = true;
    o.state_dir = root.path() / "state";  // goes with the root, as the kill skips the drive's own clean-up
    jex::sim::VirtualDrive drive(o);
    struct stat st {};
    // The minor number is sent plus one, so 0 can mean that no loop device was attached: loop0 is
    // sent as 1.
    unsigned minor_number = 0;
    if (drive.has_block_node() && ::stat((root.path().string() + drive.block_device()).c_str(), &st) == 0)
      minor_number = ::minor(st.st_rdev) + 1;
    if (::write(ready[1], &minor_number, sizeof minor_number) != sizeof minor_number) ::_exit(1);
    // Keeps the drive alive until the parent kills the process, so its destructor never runs.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  unsigned minor_number = 0;
  // The parent has closed its own writing end, so a child that dies early gives a short read and
  // not a value.
  const bool got = jex::testing::readWithin(ready[0], &minor_number, sizeof minor_number) == sizeof minor_number;
  ::close(ready[0]);
  // Comes before the checks, as a failed one would return from the test and leave the child
  // waiting.
  jex::testing::killChild(child);
  ASSERT_TRUE(got);
  ASSERT_NE(minor_number, 0u) << "no loop device was attached";
  const std::string backing = "/sys/block/loop" + std::to_string(minor_number - 1) + "/loop/backing_file";
  // The kernel may detach the device a little after the process is gone, so this polls for up to
  // 100 times 100 ms, about 10 seconds.
  for (int i = 0; i < 100 && fs::exists(backing); ++i) ::usleep(100000);
  EXPECT_FALSE(fs::exists(backing)) << "loop" << minor_number - 1 << " is still attached";
}

// Creates no TempRoot, unlike the other tests: without JEX_ROOT the constructor must throw before
// it serves anything.
TEST(VdriveLifecycle, NeverServesOutsideAJexRoot) {
  const char* old = std::getenv("JEX_ROOT");
  // Copied because the pointer from getenv may no longer be valid after unsetenv; the copy
  // restores the variable for the tests that follow.
  std::string saved = old ? old : "";
  ::unsetenv("JEX_ROOT");
  EXPECT_THROW(jex::sim::VirtualDrive drive(vdt::small_drive()), std::runtime_error);
  if (old != nullptr) ::setenv("JEX_ROOT", saved.c_str(), 1);
}

}  // namespace
