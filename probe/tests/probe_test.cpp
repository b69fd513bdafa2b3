// The probe program against the virtual drive: what udev reads on stdout
// and the exit status.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jex/platform/paths.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace {

// A status of -1 means that popen failed or the command did not exit normally; a probe stopped by
// timeout gives 124. Neither can pass for the 0 or 255 that the tests expect.
struct ProbeRun {
  int status = -1;
  std::string out;
};

// Bounded, so a probe that blocks ends the test instead of hanging it.
ProbeRun run_probe(const std::string& arg) {
  std::string cmd = std::string("timeout 30 '") + JEX_PROBE_PATH + "'";
  if (!arg.empty()) cmd += " '" + arg + "'";
  ProbeRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Shapes a serial as the attribute's 32 bytes, filled up with blanks and cut if longer. An empty
// text gives 32 blanks, which the probe trims to nothing.
std::vector<uint8_t> serial_bytes(const std::string& text) {
  std::vector<uint8_t> v(32, ' ');
  for (size_t i = 0; i < text.size() && i < 32; ++i) v[i] = static_cast<uint8_t>(text[i]);
  return v;
}

// The temporary root is declared before the drive, so it is there first and goes last. drive_ is
// null until a test calls start.
class ProbeTest : public ::testing::Test {
 protected:
  jex::testing::TempRoot root_;
  std::unique_ptr<jex::sim::VirtualDrive> drive_;

  void start(const std::string& product, bool cartridge = true, bool formatted = true) {
    jex::sim::VirtualDrive::Options o;
    o.spec.product = product;
    o.spec.capacity = 65536;
    o.spec.cartridge = cartridge;
    o.spec.formatted = formatted;
    drive_ = std::make_unique<jex::sim::VirtualDrive>(o);
  }
};

// %dev in the expected texts stands for the block name, which is known only once the drive has
// started.
struct LabelCase {
  const char* product;
  std::string serial;  // the attribute's text, padded with blanks
  std::string label;
  std::string label_enc;
};

class ProbeLabelTest : public ProbeTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(ProbeLabelTest, PrintsTheLabelLinesOfTheCartridge) {
  const LabelCase& c = GetParam();
  start(c.product);
  drive_->set_attribute(0x0401, serial_bytes(c.serial));
  ProbeRun r = run_probe(drive_->block_name());
  EXPECT_EQ(r.status, 0);
  const std::string name = drive_->block_name();
  auto fill = [&](std::string s) {
    for (size_t at; (at = s.find("%dev")) != std::string::npos;) s.replace(at, 4, name);
    return s;
  };
  EXPECT_EQ(r.out, "ID_FS_LABEL=\"" + fill(c.label) + "\"\nID_FS_LABEL_ENC=\"" + fill(c.label_enc) +
                       "\"\nID_FS_TYPE=jexudf\nID_FS_USAGE=filesystem\n");
}

// Each refused serial meets a different rule of the probe: the leading dot, the slash, the control
// character, and nothing but blanks. For a drive sdb the default JEX(sdb) then shows as JEX_sdb_
// and JEX\x28sdb\x29.
INSTANTIATE_TEST_SUITE_P(
    Serials, ProbeLabelTest,
    ::testing::Values(
        // Read with the vendor attribute command and with READ ATTRIBUTE(16).
        LabelCase{"QRS-K850U", "CART0042", "CART0042", "CART0042"},
        LabelCase{"QRS-K740U", "CART0042", "CART0042", "CART0042"},
        // Blanks inside stay, in udev's forms.
        LabelCase{"QRS-K740U", "AB 12", "AB_12", "AB\\x2012"},
        // Refused serials fall back to the default label.
        LabelCase{"QRS-K740U", ".hidden", "JEX_%dev_", "JEX\\x28%dev\\x29"},
        LabelCase{"QRS-K740U", "a/b", "JEX_%dev_", "JEX\\x28%dev\\x29"},
        LabelCase{"QRS-K740U", std::string("ab\ncd"), "JEX_%dev_", "JEX\\x28%dev\\x29"},
        LabelCase{"QRS-K740U", "", "JEX_%dev_", "JEX\\x28%dev\\x29"}));

// The probe asks only for a ready medium and its serial, so an unformatted cartridge gets the same
// four lines.
TEST_F(ProbeTest, BlankCartridgeStillGetsItsLabelAndType) {
  start("QRS-K740U", true, false);
  drive_->set_attribute(0x0401, serial_bytes("BLANK01"));
  ProbeRun r = run_probe(drive_->block_name());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ID_FS_LABEL=\"BLANK01\"\nID_FS_LABEL_ENC=\"BLANK01\"\nID_FS_TYPE=jexudf\nID_FS_USAGE=filesystem\n");
}

// 255 is main's -1 cut to eight bits; without a medium main ends before its first line of output.
TEST_F(ProbeTest, EmptyDriveFailsWithoutOutput) {
  start("QRS-K740U", false);
  ProbeRun r = run_probe(drive_->block_name());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
}

TEST_F(ProbeTest, UnreadableSerialGivesTheDefaultLabel) {
  start("QRS-K740U");
  drive_->inject_attribute_read_error(-1, 0x0401);
  ProbeRun r = run_probe(drive_->block_name());
  EXPECT_EQ(r.status, 0);
  // The failed read leads to the default label, whose parentheses are 0x28 and 0x29 in the encoded
  // line.
  const std::string def = "JEX\\x28" + drive_->block_name() + "\\x29";
  EXPECT_NE(r.out.find("ID_FS_LABEL_ENC=\"" + def + "\"\n"), std::string::npos) << r.out;
}

TEST_F(ProbeTest, DeviceWithoutGenericNodeOrArgumentFails) {
  start("QRS-K740U");
  // The first two fail at the lookup of the generic node; the empty one is left off the command
  // line and fails at the argument check.
  for (const std::string& arg : {std::string("sdzz"), std::string("sdb1"), std::string("")}) {
    ProbeRun r = run_probe(arg);
    EXPECT_EQ(r.status, 255) << arg;
    EXPECT_EQ(r.out, "") << arg;
  }
}

// The name fails at the node lookup, before main would put it into the 256-byte label.
TEST_F(ProbeTest, OverlongDeviceNameFails) {
  start("QRS-K740U");
  ProbeRun r = run_probe(std::string(300, 'x'));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
}

// Another user plants the probe's semaphore set (same key, open to all,
// value 0) before the probe of that drive runs: the probe must neither wait
// on it nor leave it behind.
TEST_F(ProbeTest, ForeignSemaphoreSetDoesNotHoldTheProbe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant the set as another user";
  start("QRS-K740U");
  drive_->set_attribute(0x0401, serial_bytes("SEM01"));
  // Has to be built just as scsi_sem_create builds it, or the planted set would not stand in the
  // probe's way.
  const key_t key = ftok(jex::platform::host_path(drive_->sg_node()).c_str(), 'S');
  ASSERT_NE(key, -1);
  // Done in a child because the change of user cannot be undone; the group goes first, while the
  // process may still change it.
  const int planted_by = jex::testing::runInChild([key] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 2;
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    return id < 0 ? 3 : 0;  // a new set's value is 0: "held"
  });
  ASSERT_EQ(planted_by, 0) << "could not plant the set";
  // Asking for 0 semaphores opens the existing set without a demand on its size.
  const int planted = semget(key, 0, 0);
  ASSERT_GE(planted, 0);

  ProbeRun r = run_probe(drive_->block_name());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ID_FS_LABEL=\"SEM01\"\nID_FS_LABEL_ENC=\"SEM01\"\nID_FS_TYPE=jexudf\nID_FS_USAGE=filesystem\n");
  struct semid_ds ds {};
  // Asked by id, not by key, because the probe makes a set of its own under the same key.
  EXPECT_NE(semctl(planted, 0, IPC_STAT, &ds), 0) << "the planted set is still there";
  semctl(planted, 0, IPC_RMID);
  // Semaphore sets outlive their processes, so one left under the key would still be there for
  // later runs.
  if (int left = semget(key, 0, 0); left >= 0) semctl(left, 0, IPC_RMID);
}

}  // namespace
