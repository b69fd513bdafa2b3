// The host checks: release, word size, memory, cache space, power settings
// and the block layer's transfer size.
#include "SystemCheck.h"

#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "PathResolution.h"
#include "SystemCheckLog.h"
#include "UtilitySettings.h"

namespace WqdUtilityLib {

using syscheck::hostFile;
using syscheck::systemCmd;

// Filled by the first successful getOSVersion and kept for the life of the process; a failed read
// leaves it empty, so the next call tries the file again.
std::optional<SystemCheck::LinuxOSVersion> SystemCheck::m_osVersion;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

bool contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }

// Multiplier of a unit letter; 0 for the letters beyond TiB.
uint64_t unitFactor(char unit) {
  switch (unit) {
    case 'K':
    case 'k':
      return 1024;
    case 'M':
      return 1048576;
    case 'G':
      return 1073741824;
    case 'E':
    case 'P':
    case 'T':
    case 'Y':
    case 'Z':
      // Zero tells memory() to stop without a verdict. TiB itself is included, so a single "2 TB"
      // module ends the check.
      return 0;
    default:
      return 1;
  }
}

}  // namespace

// Leaves version untouched when it returns false. The first line holding the word "release"
// decides, and later lines are not read.
bool SystemCheck::getOSVersion(LinuxOSVersion& version) {
  if (m_osVersion) {
    version = *m_osVersion;
    return true;
  }
  std::ifstream in(hostFile("/etc/redhat-release"));
  if (!in) {
    SC_LOG(LEVEL_I, L"fopen(\"/etc/redhat-release\", \"r\") error errno=%d", errno);
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    SC_LOG(LEVEL_I, L"%hs", line.c_str());
    const size_t at = line.find("release");
    if (at == std::string::npos) continue;
    LinuxOSVersion v;
    // The blank before "release" stays in the name, and osVersion relies on it when it compares
    // with its expected text.
    v.name = line.substr(0, at);
    unsigned major = 0, minor = 0;
    // Skips the 7 letters of "release"; %u passes over the blank. "release 8.10 (Ootpa)" gives 8
    // and 10 as two integers, so 8.10 is not mixed up with 8.1. A number that is missing stays 0.
    std::sscanf(line.c_str() + at + 7, "%u.%u", &major, &minor);
    v.major = major;
    v.minor = minor;
    m_osVersion = v;
    SC_LOG(LEVEL_D, L"%hs ver=%u.%u", v.name.c_str(), v.major, v.minor);
    version = v;
    return true;
  }
  SC_LOG(LEVEL_I, L"version is not found");
  return false;
}

// Returns true when the host is not supported. Word size, release number and distribution name are
// each checked even after one has failed, so the log names every reason.
bool SystemCheck::osVersion(bool& is64) {
  is64 = false;
  bool unsupported = false;
  std::vector<std::string> lines;
  const int r = systemCmd({"/usr/bin/getconf", "LONG_BIT"}, lines);
  bool skip = false;
  if (r != 0) {
    // A getconf that fails proves nothing about the word size, so the host counts as 64-bit. A
    // getconf that succeeds must print 64, and empty output then counts as unsupported.
    is64 = true;
    skip = lines.empty();
  }
  if (!skip) {
    for (const auto& l : lines) {
      SC_LOG(LEVEL_I, L"%hs", l.c_str());
      unsigned bits = 0;
      if (std::sscanf(l.c_str(), "%u", &bits) == 1 && bits == 64) is64 = true;
    }
    if (!is64) {
      SC_LOG(LEVEL_I, L"not support OS Version");
      unsupported = true;
    }
  }
  LinuxOSVersion v;
  if (!getOSVersion(v)) {
    SC_LOG(LEVEL_I, L"version not found");
    unsupported = true;
  } else {
    SC_LOG(LEVEL_I, L"%hs ver=%u.%u", v.name.c_str(), v.major, v.minor);
    if (!(v.major == 8 && (v.minor == 8 || v.minor == 10))) {
      SC_LOG(LEVEL_I, L"not support OS Version %u.%u", v.major, v.minor);
      unsupported = true;
    }
    const std::string expected = "Red Hat Enterprise Linux ";
    // Compares only the start of the name; a shorter name such as "Other Linux " simply differs.
    if (v.name.compare(0, expected.size(), expected) != 0) {
      SC_LOG(LEVEL_I, L"not support OS \"%hs\" expected \"%hs\"", v.name.c_str(), expected.c_str());
      unsupported = true;
    }
  }
  if (!is64) {
    SC_LOG(LEVEL_I, L"not support 32bit");
    unsupported = true;
  }
  return unsupported;
}

// Returns true only when too little memory was actually found. A failing command, an unreadable
// file or a unit of TiB and above gives false, the same as enough memory.
bool SystemCheck::memory(uint32_t drives, bool secondGenerationOrLater) {
  std::vector<std::string> lines;
  if (systemCmd({"/usr/sbin/dmidecode", "--type", "memory"}, lines) != 0) return false;
  uint64_t total = 0;
  for (const auto& l : lines) {
    SC_LOG(LEVEL_D, L"%hs", l.c_str());
    float size = 0;
    char unit = 0;
    const size_t at = l.find("Size:");
    // An empty slot reads "Size: No Module Installed"; %g fails on it and the line is skipped.
    // "Size: 4096 MB" gives 4096 and 'M', and the B after the unit does not affect the count of 2.
    if (at == std::string::npos || std::sscanf(l.c_str() + at, "Size: %g %cB", &size, &unit) != 2) continue;
    const uint64_t factor = unitFactor(unit);
    if (factor == 0) {
      SC_LOG(LEVEL_I, L"%hs over TiB", l.c_str());
      return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(static_cast<double>(size) * static_cast<double>(factor));
    SC_LOG(LEVEL_I, L"%hs %llubyte", l.c_str(), static_cast<unsigned long long>(bytes));
    total += bytes;
  }
  // dmidecode ran but named no module size, so the kernel's own total is used instead.
  if (total == 0) {
    std::ifstream in(hostFile("/proc/meminfo"));
    if (!in) {
      SC_LOG(LEVEL_I, L"fopen(\"/proc/meminfo\", \"r\") error errno=%d", errno);
      return false;
    }
    for (std::string l; std::getline(in, l);) {
      SC_LOG(LEVEL_I, L"%hs", l.c_str());
      const size_t at = l.find("MemTotal:");
      if (at == std::string::npos) continue;
      float size = 0;
      char unit = 0;
      if (std::sscanf(l.c_str() + at + 9, "%g %cB", &size, &unit) != 2) continue;
      const uint64_t factor = unitFactor(unit);
      if (factor == 0) return false;
      const uint64_t bytes = static_cast<uint64_t>(static_cast<double>(size) * static_cast<double>(factor));
      SC_LOG(LEVEL_I, L"%hs %llubyte", l.c_str(), static_cast<unsigned long long>(bytes));
      total += bytes;
    }
    // MemTotal leaves out what the kernel reserves, so it falls short of the installed size.
    // Rounding up to whole GiB makes 7864320 kB, which is 7.5 GiB, count as 8.
    total = (total + kGiB - 1) / kGiB * kGiB;
  }
  SC_LOG(LEVEL_I, L"memory=%llu(%lluGiB)", static_cast<unsigned long long>(total),
         static_cast<unsigned long long>(total >> 30));
  // One share for each drive and one more for the host: three drives with a second generation
  // among them need 4 * 4 = 16 GiB. Widening drives first keeps the + 1 from wrapping.
  const uint64_t required = (secondGenerationOrLater ? 4ull : 2ull) * (uint64_t{drives} + 1);
  if ((total >> 30) < required) {
    SC_LOG(LEVEL_I, L"memory not enough");
    return true;
  }
  return false;
}

namespace {

// The library's cache path: "Local Cache Path=" of the utility settings, "/tmp"
// without one; false when the settings file cannot be read.
bool currentCachePath(std::string& path) {
  path = "/tmp";
  int openError = 0;
  std::string value;
  if (readUtilitySetting("Local Cache Path=", value, &openError)) {
    path = value;
    return true;
  }
  // The file was readable but the lookup gave no value, so the "/tmp" set above stands.
  return openError == 0;
}

// A false return leaves errno from statvfs in place, and availability logs it.
bool freeBytes(const std::string& path, uint64_t& bytes) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  // f_bfree counts in units of f_frsize, not f_bsize; the cast makes the product 64 bits wide.
  bytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  return true;
}

}  // namespace

// Returns true only when space was measured and found short; a path that cannot be resolved or
// measured gives false. Cache and root are compared by device, because on one device both demands
// draw on the same free space.
bool SystemCheck::availability(uint32_t drives, uint32_t highestGeneration) {
  std::string cache;
  // Stays true when the settings cannot be read, so the root file system is then measured against
  // the whole demand.
  bool shared = true;
  uint64_t cacheFree = 0, rootFree = 0;
  if (currentCachePath(cache)) {
    std::string cacheDevice, rootDevice, type;
    if (!GetDevicePathFromFilename(cache, cacheDevice, type)) {
      SC_LOG(LEVEL_I, L"GetDevicePathFromFilename(%hs) error", cache.c_str());
      return false;
    }
    if (!GetDevicePathFromFilename("/", rootDevice, type)) {
      SC_LOG(LEVEL_I, L"GetDevicePathFromFilename(%hs) error", "/");
      return false;
    }
    shared = cacheDevice == rootDevice;
    if (!shared) {
      SC_LOG(LEVEL_I, L"cache=%hs %hs", cache.c_str(), cacheDevice.c_str());
      if (!freeBytes(cache, cacheFree)) {
        SC_LOG(LEVEL_I, L"statvfs(%hs) error errno=%u", cache.c_str(), static_cast<unsigned>(errno));
        return false;
      }
      SC_LOG(LEVEL_I, L"availability for Cache=%llu(%lluGiB)", static_cast<unsigned long long>(cacheFree),
             static_cast<unsigned long long>(cacheFree >> 30));
    }
  }
  if (!freeBytes("/", rootFree)) {
    SC_LOG(LEVEL_I, L"statvfs error errno=%u", static_cast<unsigned>(errno));
    return false;
  }
  SC_LOG(LEVEL_I, L"availability=%llu(%lluGiB)", static_cast<unsigned long long>(rootFree),
         static_cast<unsigned long long>(rootFree >> 30));
  const uint64_t base = highestGeneration == 3 ? 64 : 32;
  const uint64_t coefficient = highestGeneration == 3 ? 64 : highestGeneration == 2 ? 32 : 16;
  SC_LOG(LEVEL_I, L"maxGen=%d, baseSize=%llu GB, cacheSizeCoef=%llu GB ", static_cast<int>(highestGeneration),
         static_cast<unsigned long long>(base), static_cast<unsigned long long>(coefficient));
  const uint64_t required = coefficient * (uint64_t{drives} + 1);
  // For generation 3 and two drives, base is 64 and required is 64 * 3 = 192. On one device 256
  // GiB must be free; on two, 64 on the root and 192 on the cache. cacheFree is still 0 when
  // shared, and is not looked at then.
  const bool notEnough = shared ? (rootFree >> 30) < base + required
                                : (rootFree >> 30) < base || (cacheFree >> 30) < required;
  if (notEnough) {
    SC_LOG(LEVEL_I, L"availability not enough");
    return true;
  }
  return false;
}

// Gives at most one bit: on battery the sleep setting is not asked for at all. Without a known
// release there is no way to choose the desktop's settings store, so the result is 0.
uint32_t SystemCheck::power_byDC_and_power(const std::string& home) {
  if (power_byDC_RHEL()) return ON_BATTERY;
  LinuxOSVersion v;
  if (!getOSVersion(v)) {
    SC_LOG(LEVEL_I, L"version not found");
    return 0;
  }
  return (v.major >= 7 ? power_RHEL7(home) : power_RHEL6(home)) ? SLEEP_ON_AC : 0;
}

// Judges by the device names the power tool lists. Any AC line decides against battery, even when
// a battery was listed before it, so the loop has to go on after finding a battery.
bool SystemCheck::power_byDC_RHEL() {
  LinuxOSVersion v;
  if (!getOSVersion(v)) {
    SC_LOG(LEVEL_I, L"version not found");
    return false;
  }
  const std::string program = v.major >= 7 ? "/usr/bin/upower" : "/usr/bin/devkit-power";
  std::vector<std::string> lines;
  if (systemCmd({program, "-e"}, lines) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs -e] return not 0", program.c_str());
    return false;
  }
  if (lines.empty()) {
    SC_LOG(LEVEL_I, L"vecpower.size() is zero.");
    return false;
  }
  bool battery = false;
  for (const auto& l : lines) {
    SC_LOG(LEVEL_I, L"power_str=%hs\n", l.c_str());
    if (contains(l, "line_power_AC")) {
      SC_LOG(LEVEL_I, L"[line_power_AC] found.");
      return false;
    }
    if (contains(l, "battery_")) {
      SC_LOG(LEVEL_I, L"[battery_] found.");
      battery = true;
    }
  }
  if (battery) return true;
  SC_LOG(LEVEL_I, L"no battery, and no AC line. Recognized as desktop PC.");
  return false;
}

namespace {

// A user name as a home folder gives it: nothing a command could read as more.
bool plainUserName(const std::string& user) {
  // A leading '-' would make sudo take the name for an option.
  if (user.empty() || user[0] == '-') return false;
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (unsigned char c : user)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

// Returns true when the desktop is set to sleep on AC power. gsettings answers for the user it
// runs as, so for any home but /root it is started through sudo as the owner of that home.
bool SystemCheck::power_RHEL7(const std::string& home) {
  const std::vector<std::string> command = {"/usr/bin/gsettings", "get", "org.gnome.settings-daemon.plugins.power",
                                            "sleep-inactive-ac-type"};
  std::vector<std::string> argv = command;
  if (home != "/root") {
    const std::string user = home.substr(6);  // after "/home/"; shorter homes raise out_of_range
    SC_LOG(LEVEL_I, L"exec as user=[%hs]", user.c_str());
    // "/home/" alone leaves an empty name and "/home/a/b" leaves "a/b"; both are refused here,
    // before any command runs.
    if (!plainUserName(user)) {
      SC_LOG(LEVEL_I, L"systemCmd[%hs] return not 0", syscheck::shown(command).c_str());
      return false;
    }
    argv = {"/usr/bin/sudo", "-u", user};
    argv.insert(argv.end(), command.begin(), command.end());
  }
  std::vector<std::string> lines;
  if (systemCmd(argv, lines) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs] return not 0", syscheck::shown(command).c_str());
    return false;
  }
  if (lines.empty()) {
    SC_LOG(LEVEL_I, L"vecgsetting.size() is zero.");
    return false;
  }
  const std::string& first = lines.front();
  SC_LOG(LEVEL_I, L"sleep_inactive_ac_type_str=%hs\n", first.c_str());
  // systemCmd joins standard error to the output, so this message can arrive as the first line.
  // Without this test it would reach the end and count as a sleep setting.
  if (contains(first, "No schemas installed")) {
    SC_LOG(LEVEL_I, L"No schemas installed");
    return false;
  }
  if (contains(first, "nothing")) {
    SC_LOG(LEVEL_I, L"'nothing' found.");
    return false;
  }
  SC_LOG(LEVEL_I, L"'nothing' not found.");
  return true;
}

// Reads the older desktop's setting straight from the XML in the user's home. grep exits with 1
// when the entry is absent and 2 when the file is, so both end in false.
bool SystemCheck::power_RHEL6(const std::string& home) {
  const std::vector<std::string> argv = {"/bin/grep", "<entry name=\"sleep_display_ac\"",
                                         home + "/.gconf/apps/gnome-power-manager/timeout/%gconf.xml"};
  SC_LOG(LEVEL_D, L"[####]grepCmd[%hs]", syscheck::shown(argv).c_str());
  std::vector<std::string> lines;
  if (systemCmd(argv, lines) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs] return not 0", syscheck::shown(argv).c_str());
    return false;
  }
  if (lines.empty()) {
    SC_LOG(LEVEL_I, L"vecgconf.size() is zero.");
    return false;
  }
  std::string str = lines.front();
  // systemCmd puts a line break on every line, so a blank line has to lose it before the empty
  // test can see it.
  if (!str.empty() && str.back() == '\n') str.pop_back();
  if (str.empty()) {
    SC_LOG(LEVEL_I, L"str.length() is zero.");
    return false;
  }
  SC_LOG(LEVEL_I, L"str=%hs\n", str.c_str());
  const size_t v = str.find("value=");
  if (v == std::string::npos) {
    SC_LOG(LEVEL_I, L"\"value=\" not found.");
    return false;
  }
  const size_t end = str.find("/>", v + 6);
  if (end == std::string::npos) {
    SC_LOG(LEVEL_I, L"\"/>\" not found.");
    return false;
  }
  // v + 6 skips "value=", and the quotes stay in the result: value="600"/> yields "600" with its
  // quotes. That is why the comparison below includes quotes too.
  const std::string value = str.substr(v + 6, end - v - 6);
  SC_LOG(LEVEL_I, L"str_value_value=%hs\n", value.c_str());
  return value != "\"0\"";
}

// The return value tells whether the limit could be read, and largeEnough holds the finding. It is
// set to true first, so every failure leaves the drive without a complaint.
bool SystemCheck::checkMaximumTransferLength(const std::string& device, bool& largeEnough) {
  largeEnough = true;
  // A device name is one path element.
  if (device.empty() || device.find('/') != std::string::npos || device == "." || device == "..") return false;
  const std::string path = "/sys/block/" + device + "/queue/max_sectors_kb";
  SC_LOG(LEVEL_I, L"max_sector_full=%hs", path.c_str());
  std::vector<std::string> lines;
  // systemCmd redirects only the program's path, so the file argument goes through hostFile here.
  if (systemCmd({"/bin/cat", hostFile(path)}, lines) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs%hs] return not 0", "/bin/cat ", path.c_str());
    return false;
  }
  if (lines.empty()) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs%hs] return empty", "/bin/cat ", path.c_str());
    return false;
  }
  SC_LOG(LEVEL_I, L"str_max_sector=%hs", lines.front().c_str());
  int value = 0;
  if (std::sscanf(lines.front().c_str(), "%d", &value) != 1) return false;
  // The kernel gives this limit in KiB; exactly 512 is enough, 511 is not.
  if (value < 512) {
    largeEnough = false;
    SC_LOG(LEVEL_I, L"str_max_sector=%d < %d\n", value, 512);
  }
  return true;
}

// Takes both strings by value so it can raise them to upper case in place. An empty pattern is
// found in any text.
bool SystemCheck::str_find_insensitive(std::string text, std::string pattern) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text.find(pattern) != std::string::npos;
}

}  // namespace WqdUtilityLib
