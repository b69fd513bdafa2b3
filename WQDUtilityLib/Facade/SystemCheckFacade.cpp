// The host system check: each check's verdict at its bit of one mask.
#include "FacadeLog.h"
#include "SystemCheck.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

namespace {
// One bit per finding, so verdicts can be joined with OR. The usb, fibreChannel and power checks
// return ready-made bits that are merged unchanged; a new constant must not overlap theirs.
constexpr uint32_t kManyDrives = 0x00000002;
constexpr uint32_t kSlowCpu = 0x00000008;
constexpr uint32_t kSmallMemory = 0x00000010;
constexpr uint32_t kLittleSpace = 0x00000020;
constexpr uint32_t kUnsupportedOs = 0x00000200;
constexpr uint32_t kCpuBelow7000 = 0x00000400;
constexpr uint32_t kCpuBelow9000 = 0x00010000;

// The power check works on the desktop user's home.
std::string homeOf(const std::string& user) {
  // Accepts a name or a path: "op1" becomes "/home/op1", while an absolute path is used as it
  // stands.
  if (user.empty() || user == "root") return "/root";
  if (user[0] == '/') return user;
  return "/home/" + user;
}
}  // namespace

UTIL_RESULT WQDUtilityImpl::systemCheck(uint32_t drives, uint32_t generation, const std::vector<STRING>& fcDrives,
                                        const std::vector<uint32_t>& fcValues, const STRING& user, bool skipBenchmark,
                                        STRING& causedDevice, STRING& causedDeviceG3, uint32_t& checkResult) {
  // Cleared first because everything below only adds bits. Five drives on an unsupported system
  // give at least 0x202. The function itself returns 0 whatever is found.
  checkResult = 0;
  bool is64 = false;
  if (SystemCheck::osVersion(is64)) checkResult |= kUnsupportedOs;
  checkResult |= SystemCheck::usb(causedDevice, causedDeviceG3);
  UL_LOG(1, L"causedDevice=[%hs], causedDeviceG3=[%hs]", causedDevice.c_str(), causedDeviceG3.c_str());
  checkResult |= SystemCheck::fibreChannel(fcDrives, fcValues);
  UL_LOG(1, L"drive connect %u", drives);
  if (drives >= 5) {
    UL_LOG(1, L"drive >= 5");
    checkResult |= kManyDrives;
  }
  if (SystemCheck::memory(drives, generation > 1)) checkResult |= kSmallMemory;
  if (SystemCheck::availability(drives, generation)) checkResult |= kLittleSpace;
  checkResult |= SystemCheck::power_byDC_and_power(homeOf(user));
  // With the benchmark skipped, the three processor bits stay clear, which then means not
  // measured.
  if (!skipBenchmark) {
    bool at7000 = false, at9000 = false;
    if (SystemCheck::coreMark(at7000, at9000)) checkResult |= kSlowCpu;
    if (at7000) checkResult |= kCpuBelow7000;
    if (at9000) checkResult |= kCpuBelow9000;
  }
  UL_LOG(1, L"checkResult=0x%08x", checkResult);
  return 0;
}

UTIL_RESULT WQDUtilityImpl::checkUSB() {
  std::string devices, devicesG3;
  // Here the mask itself is the result, so nonzero means a finding; the device names are dropped.
  return SystemCheck::usb(devices, devicesG3);
}

}  // namespace WqdUtilityLib
