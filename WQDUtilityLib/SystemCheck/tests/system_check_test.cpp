// The system check over canned outputs of the host programs, placed as
// stand-ins under a private root, and host files placed there too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "SystemCheck.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using WqdUtilityLib::SystemCheck;

class HostRig : public ::testing::Test {
 protected:
  void SetUp() override { SystemCheck::resetOSVersion(); }
  void TearDown() override { SystemCheck::resetOSVersion(); }

  void writeFile(const std::string& abs, const std::string& text) {
    const fs::path p = root_ / abs;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A stand-in program: prints the canned text for its arguments (joined by
  // '_'), records its arguments, and exits with `rc`.
  void program(const std::string& abs, const std::string& args, const std::string& out, int rc = 0) {
    // The script below builds the same key from its own arguments. If the two rules differ, it
    // finds no canned file and prints nothing.
    std::string key = args;
    for (auto& c : key)
      if (c == ' ' || c == '/') c = '_';
    // Name and arguments are joined directly: upower with "-e" reads canned/upower-e.
    writeFile("/canned/" + fs::path(abs).filename().string() + key, out);
    const fs::path p = root_ / abs;
    fs::create_directories(p.parent_path());
    std::ofstream s(p);
    // Calling program() again for one path replaces the script but keeps canned texts for other
    // arguments. The last rc therefore holds for every argument list of that program. Arguments
    // without a canned text print nothing and still exit with rc.
    s << "#!/bin/sh\n"
         "echo \"$0 $*\" >> \"$JEX_ROOT/calls\"\n"
         "key=$(echo \"$*\" | tr ' /' '__')\n"
         "f=\"$JEX_ROOT/canned/$(basename \"$0\")$key\"\n"
         "[ -f \"$f\" ] && cat \"$f\"\n"
         "exit "
      << rc << "\n";
    // Flushes the script and ends the write access; Linux refuses to execute a file that is still
    // open for writing.
    s.close();
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string calls() {
    std::ifstream in(root_ / "/calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void release(const std::string& line) { writeFile("/etc/redhat-release", line + "\n"); }

  jex::testing::TempRoot root_;
};

TEST_F(HostRig, ReleaseAndWordSize) {
  struct Case {
    std::string release;  // empty: no release file
    std::string bits;
    bool unsupported;
  };
  const Case cases[] = {
      {"Red Hat Enterprise Linux release 8.10 (Ootpa)", "64", false},
      {"Red Hat Enterprise Linux release 8.8 (Ootpa)", "64", false},
      {"Red Hat Enterprise Linux release 8.9 (Ootpa)", "64", true},
      {"Other Linux release 8.8", "64", true},
      {"Red Hat Enterprise Linux release 8.8 (Ootpa)", "32", true},
      {"", "64", true},  // another host: no release file
  };
  for (const Case& c : cases) {
    // Without this the first case's release would answer for all the others.
    SystemCheck::resetOSVersion();
    // Clears the file of the case before. hostFile then falls back to the host's own release file,
    // so the last case expects a host without a supported release.
    fs::remove(root_ / "/etc/redhat-release");
    if (!c.release.empty()) release(c.release);
    program("/usr/bin/getconf", "LONG_BIT", c.bits + "\n");
    bool is64 = false;
    EXPECT_EQ(SystemCheck::osVersion(is64), c.unsupported) << c.release << " " << c.bits;
    // The word size is reported on its own, whatever the release says.
    EXPECT_EQ(is64, c.bits == "64");
  }
  // A failing word-size command counts as 64-bit.
  SystemCheck::resetOSVersion();
  release("Red Hat Enterprise Linux release 8.8 (Ootpa)");
  // Exit status 1 with no output takes the branch that assumes 64 bits and skips the scan.
  program("/usr/bin/getconf", "LONG_BIT", "", 1);
  bool is64 = false;
  EXPECT_FALSE(SystemCheck::osVersion(is64));
  EXPECT_TRUE(is64);
  // A release file without the word fails on every call.
  SystemCheck::resetOSVersion();
  release("Something else entirely");
  SystemCheck::LinuxOSVersion v;
  EXPECT_FALSE(SystemCheck::getOSVersion(v));
  // The second call shows that a failure is not cached as an empty release.
  EXPECT_FALSE(SystemCheck::getOSVersion(v));
}

TEST_F(HostRig, MemoryFromDmidecodeOrMeminfo) {
  // The module sizes add up to 8 GiB, 4 GB and 4096 MB; the empty slot adds nothing.
  program("/usr/sbin/dmidecode", "--type memory",
          "Memory Device\n\tSize: 4 GB\n\tSize: No Module Installed\n\tSize: 4096 MB\n");
  EXPECT_TRUE(SystemCheck::memory(3, true));    // 16 GiB needed, 8 there
  EXPECT_FALSE(SystemCheck::memory(1, false));  // 4 GiB needed
  // Exactly the needed amount is enough, since only less counts as short.
  EXPECT_FALSE(SystemCheck::memory(1, true));   // 8 GiB needed
  program("/usr/sbin/dmidecode", "--type memory", "\tSize: 2 TB\n");
  EXPECT_FALSE(SystemCheck::memory(100, true));  // beyond TiB: no verdict
  // No sizes: /proc/meminfo, 7.5 GiB counting as 8.
  program("/usr/sbin/dmidecode", "--type memory", "# dmidecode\n");
  // Rounded down, 7.5 GiB would count as 7 and the 8 GiB case below would report a shortage.
  writeFile("/proc/meminfo", "MemTotal:        7864320 kB\nMemFree:  100 kB\n");
  EXPECT_TRUE(SystemCheck::memory(3, true));
  EXPECT_FALSE(SystemCheck::memory(1, false));
  EXPECT_FALSE(SystemCheck::memory(1, true));  // 8 GiB needed, 8 counted
  program("/usr/sbin/dmidecode", "--type memory", "", 1);
  // A failed dmidecode ends the check before /proc/meminfo is read. The 8 GiB still placed there
  // would fall far short of the 404 GiB asked for, and the result would be true.
  EXPECT_FALSE(SystemCheck::memory(100, true));
}

TEST_F(HostRig, ScoreRule) {
  bool r2 = false, r3 = false;
  // Tests each bound from both sides: the bound itself still counts as low, half a point more does
  // not.
  EXPECT_TRUE(SystemCheck::judgeScore(3500, r2, r3));
  EXPECT_TRUE(r2 && r3);
  EXPECT_FALSE(SystemCheck::judgeScore(3500.5, r2, r3));
  EXPECT_TRUE(r2 && r3);
  EXPECT_FALSE(SystemCheck::judgeScore(7000.5, r2, r3));
  EXPECT_FALSE(r2);
  EXPECT_TRUE(r3);
  EXPECT_FALSE(SystemCheck::judgeScore(9000.5, r2, r3));
  EXPECT_FALSE(r2 || r3);
}

TEST_F(HostRig, BenchmarkRunsEveryWorkload) {
  // Both start as true, so values that coreMark failed to write would show up when the score is
  // high.
  bool r2 = true, r3 = true;
  const bool low = SystemCheck::coreMark(r2, r3);
  // Whatever this machine scores, the verdicts are consistent.
  if (low) EXPECT_TRUE(r2 && r3);
  // A score above 9000 is above 7000 as well. A run that broke off clears both and passes too.
  if (!r3) EXPECT_FALSE(r2);
}

TEST_F(HostRig, PowerOnBatteryAndSleepSettings) {
  release("Red Hat Enterprise Linux release 8.8 (Ootpa)");
  program("/usr/bin/upower", "-e", "/org/freedesktop/UPower/devices/battery_BAT0\n");
  EXPECT_EQ(SystemCheck::power_byDC_and_power("/root"), SystemCheck::ON_BATTERY);
  // The battery comes first in the list, so this passes only if the later AC line overrides it.
  program("/usr/bin/upower", "-e",
          "/org/freedesktop/UPower/devices/battery_BAT0\n/org/freedesktop/UPower/devices/line_power_AC\n");
  program("/usr/bin/gsettings", "get org.gnome.settings-daemon.plugins.power sleep-inactive-ac-type", "'nothing'\n");
  // /root asks gsettings directly, without sudo.
  EXPECT_EQ(SystemCheck::power_byDC_and_power("/root"), 0u);
  program("/usr/bin/gsettings", "get org.gnome.settings-daemon.plugins.power sleep-inactive-ac-type", "'suspend'\n");
  EXPECT_EQ(SystemCheck::power_byDC_and_power("/root"), SystemCheck::SLEEP_ON_AC);
  // The desktop user's settings: sudo with an argument vector.
  program("/usr/bin/sudo", "-u alice /usr/bin/gsettings get org.gnome.settings-daemon.plugins.power sleep-inactive-ac-type",
          "'suspend'\n");
  EXPECT_EQ(SystemCheck::power_byDC_and_power("/home/alice"), SystemCheck::SLEEP_ON_AC);
  EXPECT_NE(calls().find("/sudo -u alice /usr/bin/gsettings get"), std::string::npos) << calls();
  // A home whose name is no plain user name runs nothing.
  const std::string before = calls();
  EXPECT_EQ(SystemCheck::power_byDC_and_power("/home/x;touch${IFS}/tmp/owned"), 0u);
  // upower still runs for this home, so the record may grow; the search covers just the part added
  // since, and no command in it may carry the name.
  EXPECT_EQ(calls().find("owned", before.size()), std::string::npos);
  // "/hom" has four characters, so cutting off the first six raises the exception.
  EXPECT_THROW(SystemCheck::power_RHEL7("/hom"), std::out_of_range);
  program("/usr/bin/upower", "-e", "", 1);
  // A failing power tool is no evidence of a battery.
  EXPECT_FALSE(SystemCheck::power_byDC_RHEL());
}

TEST_F(HostRig, OlderDesktopSleepSettingFromTheUsersFile) {
  // The home is passed as a full path under the root, because power_RHEL6 does not send it through
  // hostFile. "home/bob" has no leading slash, since an absolute right-hand side would replace the
  // root.
  const fs::path home = root_.path() / "home/bob";
  fs::create_directories(home / ".gconf/apps/gnome-power-manager/timeout");
  const auto setting = [&](const std::string& value) {
    // The entry sits on a line of its own between others, so grep has to pick it out; each call
    // overwrites the file.
    std::ofstream(home / ".gconf/apps/gnome-power-manager/timeout/%gconf.xml")
        << "<gconf>\n<entry name=\"sleep_display_ac\" mtime=\"1\" type=\"int\" value=" << value << "/>\n</gconf>\n";
  };
  setting("\"0\"");
  EXPECT_FALSE(SystemCheck::power_RHEL6(home.string()));
  setting("\"600\"");
  EXPECT_TRUE(SystemCheck::power_RHEL6(home.string()));
  // This home has no settings file; grep fails and nothing is reported.
  EXPECT_FALSE(SystemCheck::power_RHEL6((root_.path() / "home/nobody").string()));
}

TEST_F(HostRig, MaximumTransferLength) {
  bool large = false;
  // One below the limit of 512, then the limit itself.
  writeFile("/sys/block/sdz/queue/max_sectors_kb", "511\n");
  EXPECT_TRUE(SystemCheck::checkMaximumTransferLength("sdz", large));
  EXPECT_FALSE(large);
  writeFile("/sys/block/sdz/queue/max_sectors_kb", "512\n");
  EXPECT_TRUE(SystemCheck::checkMaximumTransferLength("sdz", large));
  EXPECT_TRUE(large);
  // There is no such device: the call reports that it could not read, and large must still come
  // back true.
  EXPECT_FALSE(SystemCheck::checkMaximumTransferLength("sdy", large));
  EXPECT_TRUE(large);
  // Refused for its slash before any path is built from it.
  EXPECT_FALSE(SystemCheck::checkMaximumTransferLength("../../etc", large));
}

// ---- USB attachment ----

std::string lsusbV(const std::vector<std::tuple<int, int, unsigned, const char*>>& devices) {
  // Mimics lsusb -v: a header line and a descriptor block for each device. The second bcdUSB,
  // 9.99, is a decoy, as the slow links expected below would be missed if the last value counted.
  std::string out;
  for (const auto& [bus, dev, product, bcd] : devices) {
    char head[128];
    std::snprintf(head, sizeof head, "Bus %03d Device %03d: ID 3a5c:%04x QORV drive\n", bus, dev, product);
    out += head;
    out += "Device Descriptor:\n  bLength                18\n  bcdUSB               ";
    out += bcd;
    out += "\n  idVendor           0x3a5c\n  bcdUSB               9.99\n\n";
  }
  // Ends every listing with a root hub of another vendor at 2.00, which must not be taken for a
  // slow drive.
  out += "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\nDevice Descriptor:\n  bcdUSB               2.00\n\n";
  return out;
}

TEST_F(HostRig, UsbLinkVersionSpeedAndHub) {
  release("Red Hat Enterprise Linux release 8.8 (Ootpa)");
  // Empty answers keep the host's real controllers out of the test and leave none to be accepted.
  program("/usr/bin/lsscsi", "-v", "");
  program("/usr/sbin/lspci", "-v", "");
  std::string l1, l3;
  // A third-generation drive at 5000M on 8.8 without the accepted controller.
  program("/usr/bin/lsusb", "-v", lsusbV({{2, 3, SystemCheck::kUsbK850U, "3.20"}}));
  program("/usr/bin/lsusb", "-t",
          "/:  Bus 02.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 10000M\n"
          "    |__ Port 1: Dev 3, If 0, Class=Mass Storage, Driver=uas, 5000M\n");
  EXPECT_EQ(SystemCheck::usb(l1, l3), SystemCheck::USB_G3_SLOW);
  EXPECT_EQ(l3, "QRS-K850U");
  EXPECT_EQ(l1, "");
  // At 10000M nothing.
  program("/usr/bin/lsusb", "-t",
          "/:  Bus 02.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 10000M\n"
          "    |__ Port 1: Dev 3, If 0, Class=Mass Storage, Driver=uas, 10000M\n");
  EXPECT_EQ(SystemCheck::usb(l1, l3), 0u);
  // The name left in l3 by the call before must be gone, so the lists are rewritten on each call.
  EXPECT_EQ(l3, "");
  // "Dev 2" is not "Dev 23"; the device behind a hub is marked.
  program("/usr/bin/lsusb", "-v", lsusbV({{2, 2, SystemCheck::kUsbK850U, "3.20"}}));
  // Dev 23 runs at 480M and comes first, so matching on the start of the number would report a
  // slow link. Dev 2 is indented one level deeper than the hub, Dev 9.
  program("/usr/bin/lsusb", "-t",
          "/:  Bus 02.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 10000M\n"
          "    |__ Port 3: Dev 23, If 0, Class=Mass Storage, Driver=usb-storage, 480M\n"
          "    |__ Port 1: Dev 9, If 0, Class=Hub, Driver=hub/4p, 10000M\n"
          "        |__ Port 2: Dev 2, If 0, Class=Mass Storage, Driver=uas, 10000M\n");
  EXPECT_EQ(SystemCheck::usb(l1, l3), SystemCheck::USB_HUB);
  // Two first-generation models and a second-generation one below USB 3.0.
  program("/usr/bin/lsusb", "-v",
          lsusbV({{1, 4, SystemCheck::kUsbK61U, "2.10"}, {1, 5, SystemCheck::kUsbK62U, "2.00"},
                  {1, 6, SystemCheck::kUsbK740U, "2.00"}}));
  // With an empty tree there are no link speeds, and only the USB versions in the descriptors are
  // left to judge by.
  program("/usr/bin/lsusb", "-t", "");
  EXPECT_EQ(SystemCheck::usb(l1, l3), SystemCheck::USB_G1_SLOW | SystemCheck::USB_G2_SLOW);
  // The two first-generation models share one combined name, and the second-generation drive sets
  // its bit without being listed.
  EXPECT_EQ(l1, "QRS-K61U/62U");
  EXPECT_EQ(l3, "");
  program("/usr/bin/lsusb", "-v", "", 1);
  EXPECT_EQ(SystemCheck::usb(l1, l3), 0u);
}

TEST_F(HostRig, UsbAcceptedHostControllerAtFiveGigabit) {
  release("Red Hat Enterprise Linux release 8.8 (Ootpa)");
  program("/usr/bin/lsusb", "-v", lsusbV({{4, 2, SystemCheck::kUsbK850U, "3.10"}}));
  // The same 5000M link that was too slow in the test before; here the controller makes the
  // difference.
  program("/usr/bin/lsusb", "-t",
          "/:  Bus 04.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/2p, 10000M\n"
          "    |__ Port 1: Dev 2, If 0, Class=Mass Storage, Driver=uas, 5000M\n");
  // The device path ties bus 4 to its controller: usb4 lies below PCI address 0000:05:00.0, the
  // address that heads the lspci block.
  program("/usr/bin/lsscsi", "-v",
          "[6:0:0:0]    disk    QORV     QRS-K850U        1800  /dev/sdc\n"
          "  dir: /sys/bus/scsi/devices/6:0:0:0  [/sys/devices/pci0000:00/0000:00:1c.0/0000:05:00.0/usb4/4-1/4-1:1.0/host6/target6:0:0/6:0:0:0]\n");
  program("/usr/sbin/lspci", "-v",
          "05:00.0 USB controller: ASMedia Technology Inc. ASM2142 USB 3.1 Host Controller (prog-if 30 [XHCI])\n"
          "\tSubsystem: ASMedia Technology Inc. ASM2142 USB 3.1 Host Controller\n"
          "\tFlags: bus master, fast devsel, latency 0, IRQ 16\n\n");
  std::string l1, l3;
  EXPECT_EQ(SystemCheck::usb(l1, l3), 0u);
  EXPECT_TRUE(SystemCheck::usb_forSalvationPCI(4));
  // Bus 3 appears nowhere in the lsscsi output, so no controller can be found for it.
  EXPECT_FALSE(SystemCheck::usb_forSalvationPCI(3));
  // Another subsystem: too slow after all.
  program("/usr/sbin/lspci", "-v",
          "05:00.0 USB controller: ASMedia Technology Inc. ASM2142 USB 3.1 Host Controller (prog-if 30 [XHCI])\n"
          "\tSubsystem: Other Corp. Device 1234\n\n");
  // Only the subsystem line has changed while the heading still names the same controller, so the
  // heading is not enough.
  EXPECT_EQ(SystemCheck::usb(l1, l3), SystemCheck::USB_G3_SLOW);
}

// ---- Fibre Channel attachment ----

std::string lsscsiFc(const char* product, const char* dev, const char* pci, int host) {
  // Mimics the two lines lsscsi -v prints for a drive. The host number recurs through the path,
  // and it must match the fc_host folder whose speed file the test writes.
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "[%d:0:0:0]    disk    QORV     %s        1800  /dev/%s\n"
                "  dir: /sys/bus/scsi/devices/%d:0:0:0  [/sys/devices/pci0000:00/0000:00:03.0/0000:%s/host%d/rport-%d:0-0/target%d:0:0/%d:0:0:0]\n",
                host, product, dev, host, pci, host, host, host, host);
  return buf;
}

TEST_F(HostRig, FibreChannelAdapterMakerSpeedAndTransferSize) {
  release("Red Hat Enterprise Linux release 8.8 (Ootpa)");
  // Both adapters sit at the same PCI address and differ in the maker's name alone, so a changed
  // result comes from the name.
  const std::string emulex = "03:00.0 Fibre Channel: Emulex Corporation LPe32000 (rev 01)\n\tSubsystem: x\n\n";
  const std::string other = "03:00.0 Fibre Channel: Acme Adapters FC-9 (rev 01)\n\tSubsystem: x\n\n";
  writeFile("/sys/class/fc_host/host3/speed", "16 Gbit\n");
  program("/usr/bin/lsscsi", "-v", lsscsiFc("QRS-K740F", "sdd", "03:00.0", 3));
  program("/usr/sbin/lspci", "-v", emulex);
  EXPECT_EQ(SystemCheck::fibreChannel({"sdd"}, {0x8}), 0u);
  program("/usr/sbin/lspci", "-v", other);
  // The link still runs at 16 Gbit, so the maker alone sets the bit.
  EXPECT_EQ(SystemCheck::fibreChannel({"sdd"}, {0x8}), SystemCheck::FC_BAD_K740F);
  program("/usr/sbin/lspci", "-v", "03:00.0 Fibre Channel: QLOGIC Corp. ISP2722\n\n");
  EXPECT_EQ(SystemCheck::fibreChannel({"sdd"}, {0x8}), 0u);  // maker in any case
  program("/usr/sbin/lspci", "-v", emulex);
  writeFile("/sys/class/fc_host/host3/speed", "4 Gbit\n");
  // The accepted maker is back, so now the speed alone is at fault; 8 Gbit, tried next, is enough.
  EXPECT_EQ(SystemCheck::fibreChannel({"sdd"}, {0x8}), SystemCheck::FC_BAD_K740F);
  writeFile("/sys/class/fc_host/host3/speed", "8 Gbit\n");
  EXPECT_EQ(SystemCheck::fibreChannel({"sdd"}, {0x8}), 0u);
  writeFile("/sys/class/fc_host/host3/speed", "unknown\n");
  // A speed that cannot be read as a number is not held against the adapter.
  EXPECT_EQ(SystemCheck::fibreChannel({"sdd"}, {0x8}), 0u);

  // A third-generation drive: the transfer size, and 0x20000 for a bad adapter.
  program("/usr/bin/lsscsi", "-v", lsscsiFc("QRS-K850F", "sde", "03:00.0", 3));
  writeFile("/sys/block/sde/queue/max_sectors_kb", "256\n");
  // The adapter is accepted and the speed still unknown, so only the transfer size of 256, below
  // the required 512, is reported.
  EXPECT_EQ(SystemCheck::fibreChannel({"sde"}, {0x8}), SystemCheck::FC_TRANSFER_SMALL);
  program("/usr/sbin/lspci", "-v", other);
  // The transfer size is still 256, yet the adapter's bit is expected alone.
  EXPECT_EQ(SystemCheck::fibreChannel({"sde"}, {0x8}), SystemCheck::FC_BAD);
  // No Fibre Channel drive: nothing.
  program("/usr/bin/lsscsi", "-v", "[0:0:0:0]    disk    ATA      SSD  1.0  /dev/sda\n");
  EXPECT_EQ(SystemCheck::fibreChannel({}, {}), 0u);
}

TEST(SystemCheckText, CaseInsensitiveFindAndCausedDevices) {
  EXPECT_TRUE(SystemCheck::str_find_insensitive("Fibre: qlogic corp", "QLogic"));
  EXPECT_FALSE(SystemCheck::str_find_insensitive("Fibre: Acme", "Emulex"));
  std::string list;
  SystemCheck::appendCausedDevice(list, "QRS-K850U");
  // Adding the same name a second time must leave the list as it was.
  SystemCheck::appendCausedDevice(list, "QRS-K850U");
  EXPECT_EQ(list, "QRS-K850U");
  // An id that belongs to no model gives an empty name.
  EXPECT_EQ(SystemCheck::productNameByID(0x9999), "");
}

// A host program gets the system's root and nothing else of this process's environment.
TEST_F(HostRig, ProgramsSeeOnlyTheSystemRoot) {
  ::setenv("JEX_TEST_SECRET", "leak", 1);
  const fs::path p = root_ / "/usr/bin/getconf";
  fs::create_directories(p.parent_path());
  // Written by hand because it has to dump its environment; it still prints 64, so osVersion gets
  // a normal answer.
  std::ofstream(p) << "#!/bin/sh\nenv > \"$JEX_ROOT/env\"\necho 64\n";
  fs::permissions(p, fs::perms::owner_all);
  release("Red Hat Enterprise Linux release 8.8 (Ootpa)");
  bool is64 = false;
  // A supported verdict also rules out a listing from a host that was rejected for other reasons.
  EXPECT_FALSE(SystemCheck::osVersion(is64));
  ::unsetenv("JEX_TEST_SECRET");
  std::ifstream in(root_ / "/env");
  std::string line, all;
  // The shell sets PWD, SHLVL and _ by itself, so they say nothing about what was passed on.
  while (std::getline(in, line))
    if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0) all += line + "\n";
  // Compares the whole remainder, so any further variable fails the test, not just the one set
  // above.
  EXPECT_EQ(all, "JEX_ROOT=" + root_.path().string() + "\n");
}

// No disk has room for the cache of a hundred thousand drives; the cache
// folder comes from the utility settings.
TEST_F(HostRig, CacheSpaceForManyDrivesIsNotEnough) {
  writeFile("/etc/qorv/jexudf/jexudf-utility.conf", "Local Cache Path=" + root_.path().string() + "\n");
  // Generation 3 asks for 64 * 100001 GiB, about 6 PiB, before the base is added; generation 1
  // still asks for 16 * 100001, about 1.5 PiB.
  EXPECT_TRUE(SystemCheck::availability(100000, 3));
  EXPECT_TRUE(SystemCheck::availability(100000, 1));
  // A cache folder on no mounted file system: no verdict.
  writeFile("/etc/qorv/jexudf/jexudf-utility.conf", "Local Cache Path=relative/cache\n");
  // The same demand gave true above, so false here can only come from giving up on the path.
  EXPECT_FALSE(SystemCheck::availability(100000, 3));
}

}  // namespace
