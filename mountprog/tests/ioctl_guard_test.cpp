// Who may send which ioctl through the volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "ioctl_guard.h"
#include "wqd_ioctl.h"

namespace {

// A row of the table: one code and whether each of three callers gets it. In the rows below a
// plain user is never allowed what root is refused, and the mount process itself passes in each
// row.
struct Case {
  const char* what;
  uint32_t code;
  bool root_ok;    // root, another process
  bool user_ok;    // not root
  bool own_ok;     // root, the mount process itself
};

class IoctlGuardTest : public ::testing::TestWithParam<Case> {};

TEST_P(IoctlGuardTest, RootOwnAndOtherCallers) {
  const Case& c = GetParam();
  // One above our own pid, so it cannot equal getpid(). It is passed as a bare number; the test
  // starts no process for it.
  const pid_t other = getpid() + 1;
  EXPECT_EQ(jexmount::ioctl_permission(c.code, 0, other), c.root_ok ? 0 : EPERM) << c.what;
  EXPECT_EQ(jexmount::ioctl_permission(c.code, 1000, other), c.user_ok ? 0 : EPERM) << c.what;
  // Same uid as in the first call but with our own pid: for the defect bitmap the answer turns
  // from EPERM to 0, since an address in a record means something only inside the process that
  // owns the memory.
  EXPECT_EQ(jexmount::ioctl_permission(c.code, 0, getpid()), c.own_ok ? 0 : EPERM) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, IoctlGuardTest,
    ::testing::Values(
        // Drive commands: root only; records with addresses only in-process.
        Case{"reformat", WQDIOREFORMAT, true, false, true},
        Case{"write protect", WQDIOSETMEDIUMPROTECT, true, false, true},
        Case{"drive query", WQDIOGETMEDIUMTYPE, true, false, true},
        Case{"defect bitmap (address)", WQDIOGETDEFECTBITMAP, false, false, true},
        Case{"DFL (address)", WQDIOGETDFL, false, false, true},
        // Control codes: queries for everyone, changes for root.
        Case{"mount information", 0x80107014u, true, true, true},
        Case{"statistics", 0x80207063u, true, true, true},
        Case{"unique id", 0x8008704Cu, true, true, true},
        Case{"register privileged", 0x00007007u, true, false, true},
        Case{"enter privileged", 0x00007000u, true, false, true},
        Case{"mark dirty", 0x4004700Eu, true, false, true},
        Case{"move directory", 0x504270B0u, true, false, true},
        Case{"file allocation into shm", 0xC10C7082u, true, false, true},
        Case{"unknown code", 0x00007FFFu, true, false, true},
        // Control codes whose records carry addresses.
        Case{"add allocation (address)", 0x410C7083u, false, false, true},
        Case{"real file name (address)", 0xC00C7045u, false, false, true},
        Case{"volume set id (address)", 0xC00C7052u, false, false, true}));

TEST(IoctlGuard, DriveTableMarksTheAddressRecords) {
  wqd_ioctl_record_info info{};
  ASSERT_EQ(wqd_ioctl_record_lookup(WQDIOGETDEFECTBITMAP, &info), 0);
  // Tests the one bit and lets others be set beside it. The same code is a row above, where root
  // in another process is refused.
  EXPECT_NE(info.flags & WQD_IOCTL_F_POINTERS, 0u);
}

}  // namespace
