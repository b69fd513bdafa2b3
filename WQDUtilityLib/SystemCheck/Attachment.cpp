// How each USB and Fibre Channel drive is attached: link version and speed,
// hubs, the host adapter's maker and speed, the block layer's transfer size.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SystemCheck.h"
#include "SystemCheckLog.h"

namespace WqdUtilityLib {

using syscheck::systemCmd;

namespace {

// Judges how drives are connected by parsing the text of lsusb, lsscsi, lspci and a sysfs speed
// file. The USB check first collects the drives and their USB version from the verbose listing,
// then finds them again by bus and device number in the tree listing to detect hubs and slow
// links; a slow K850U gets a second look at its host controller before it is reported. The Fibre
// Channel check takes drives from lsscsi and follows each to its adapter's PCI slot, port speed
// and transfer size. A tool that fails ends a check without raising a warning for it.
const char* const csSubsystemPCI = "Subsystem: ASMedia Technology Inc. ASM2142 USB 3.1 Host Controller";
// Looked for in the controller's lspci header line, while the longer string above must appear in
// one of the indented lines below that header. Both have to match.
const char* const kAsm2142 = "ASMedia Technology Inc. ASM2142 USB 3.1 Host Controller";
const char* const SYSCHK_FibreChannel_maker_Emulex_cstr = "Emulex";
const char* const SYSCHK_FibreChannel_maker_QLogic_cstr = "QLogic";
const char* const SYSCHK_FibreChannel_maker_Marvell_cstr = "Marvell";

// One drive from lsusb -v. The bus and device numbers together are the key that finds it again in
// lsusb -t.
struct QRSProperty {
  int bus = 0;
  int device = 0;
  uint32_t productId = 0;
  bool requireUSB31G2 = false;
};

// One Fibre Channel drive as cut out of lsscsi -v: the device name without /dev/, the adapter's
// PCI address without its domain (05:00.0), and the host element (host6).
struct Scsi {
  std::string device, channel, host;
  bool needsTransferCheck = false;
};

// A string shorter than the prefix compares unequal, so short lines need no length check first.
bool startsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }
bool contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool isModel(uint32_t vendor, uint32_t product) {
  return vendor == SystemCheck::kUsbVendor &&
         (product == SystemCheck::kUsbK61U || product == SystemCheck::kUsbK62U || product == SystemCheck::kUsbK740U ||
          product == SystemCheck::kUsbK850U);
}

// "Dev N" as a whole number in the line: "Dev 2" is not found in "Dev 23".
bool hasDevice(const std::string& line, int device) {
  char text[16];
  std::snprintf(text, sizeof text, "Dev %d", device);
  for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) {
    // A match counts when the number ends here, at the end of the line or at a non-digit;
    // otherwise the search goes on to a later "Dev" in the same line.
    const size_t end = at + std::strlen(text);
    if (end >= line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return true;
  }
  return false;
}

// Keeps empty pieces and returns at least one element, so "/sys/a" gives "", "sys", "a", and an
// empty string gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string lspciProgram(uint32_t major) { return major >= 7 ? "/usr/sbin/lspci" : "/sbin/lspci"; }

}  // namespace

std::string SystemCheck::productNameByID(uint32_t id) {
  switch (id) {
    case kUsbK61U:
      return "QRS-K61U";
    case kUsbK62U:
      return "QRS-K62U";
    case kUsbK740U:
      return "QRS-K740U";
    case kUsbK850U:
      return "QRS-K850U";
    default:
      return {};
  }
}

// Adds a name once to a list separated by slashes. With both K61U and K62U present, the whole list
// becomes the short form, so names of other models must go to a different list, as usb does with
// L1 and L3. Adding K62U to the short form again appends it for a moment, after which the last
// line folds it back.
void SystemCheck::appendCausedDevice(std::string& list, const std::string& name) {
  for (const auto& n : split(list, '/'))
    if (n == name) return;
  if (list.empty()) {
    list = name;
    return;
  }
  list += "/" + name;
  SC_LOG(LEVEL_I, L"cur=[%hs]", list.c_str());
  if (contains(list, "QRS-K61U") && contains(list, "QRS-K62U")) list = "QRS-K61U/62U";
}

// Returns the USB warning bits combined; L1 receives the names of slow K61U and K62U drives, L3
// those of slow K850U drives. Both are cleared first, so they are empty even when a listing fails.
uint32_t SystemCheck::usb(std::string& L1, std::string& L3) {
  L1.clear();
  L3.clear();
  std::vector<std::string> verbose, tree;
  if (systemCmd({"/usr/bin/lsusb", "-v"}, verbose) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[/usr/bin/lsusb -v] failed.");
    return 0;
  }
  if (systemCmd({"/usr/bin/lsusb", "-t"}, tree) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[/usr/bin/lsusb -t] failed.");
    return 0;
  }
  uint32_t bits = 0;
  std::vector<QRSProperty> units;
  bool inside = false, drive = false, bcdSeen = false;
  uint32_t product = 0;
  for (const auto& line : verbose) {
    // A device's block runs from its "Bus" line to the next blank line. Blocks of other devices
    // are walked through too, with drive false, so that their lines are skipped.
    if (!inside) {
      if (!startsWith(line, "Bus ")) continue;
      SC_LOG(LEVEL_I, L"%hs", line.c_str());
      unsigned vendor = 0, prod = 0;
      const size_t id = line.find("ID");
      drive = id != std::string::npos && std::sscanf(line.c_str() + id + 2, "%x:%x", &vendor, &prod) == 2 &&
              isModel(vendor, prod);
      if (drive) {
        product = prod;
        QRSProperty p;
        p.productId = prod;
        p.requireUSB31G2 = prod == kUsbK850U;
        // %d reads decimal despite leading zeros: "Bus 002 Device 013" gives 2 and 13, the same
        // values the tree lines are compared with.
        std::sscanf(line.c_str(), "Bus %d Device %d", &p.bus, &p.device);
        units.push_back(p);
        SC_LOG(LEVEL_I, L"QRSUnit=[m_bus=%d, m_device=%d, m_productID=%04x, m_requireUSB31G2=%d]", p.bus, p.device,
               p.productId, p.requireUSB31G2);
        bcdSeen = false;
      }
      inside = true;
      continue;
    }
    if (line == "\n" || line.empty()) {
      inside = false;
      continue;
    }
    if (!drive) continue;
    SC_LOG(LEVEL_I, L"%hs", line.c_str());
    // Takes the first bcdUSB line of the block, indented by exactly two spaces; the flag keeps
    // later ones from reporting the drive again.
    if (bcdSeen || !startsWith(line, "  bcdUSB")) continue;
    bcdSeen = true;
    // Stays 0 if no number follows, which then counts as below 3.0.
    float version = 0;
    std::sscanf(line.c_str() + 8, "%f", &version);
    SC_LOG(LEVEL_I, L"%.2f", static_cast<double>(version));
    if (version < 3.0f) {
      const std::string name = productNameByID(product);
      if (product == kUsbK850U) {
        SC_LOG(LEVEL_I, L"causedDevice(G3)=%hs", name.c_str());
        appendCausedDevice(L3, name);
        bits |= USB_G3_SLOW;
      } else if (product == kUsbK740U) {
        SC_LOG(LEVEL_I, L"causedDevice(G2)=%hs", name.c_str());
        bits |= USB_G2_SLOW;
      } else {
        SC_LOG(LEVEL_I, L"causedDevice(G1)=%hs", name.c_str());
        appendCausedDevice(L1, name);
        bits |= USB_G1_SLOW;
      }
      SC_LOG(LEVEL_I, L"under USB3.0");
    }
  }
  LinuxOSVersion v;
  // Without a version the layout of the tree listing is unknown, so the hub check is left out and
  // the findings so far are returned.
  if (!getOSVersion(v)) {
    SC_LOG(LEVEL_I, L"version not found");
    return bits;
  }
  // Releases before 7, except 6.9, are read in the older tree layout with "Dev#", "Vendor 0x" and
  // "Product 0x". So 6.8 goes in here, while 6.9 and 7 go on to the layout with "Port" and "Dev".
  if (v.major < 7 && !(v.major == 6 && v.minor == 9)) {
    SC_LOG(LEVEL_I, L"[major=%u, minor=%u]", v.major, v.minor);
    for (const auto& line : tree) {
      SC_LOG(LEVEL_I, L"%hs", line.c_str());
      const size_t p = line.find("Dev#");
      const size_t vAt = line.find("Vendor 0x"), pAt = line.find("Product 0x");
      unsigned vendor = 0, prod = 0;
      if (vAt == std::string::npos || pAt == std::string::npos ||
          std::sscanf(line.c_str() + vAt + 9, "%x", &vendor) != 1 ||
          std::sscanf(line.c_str() + pAt + 10, "%x", &prod) != 1 || !isModel(vendor, prod))
        continue;
      SC_LOG(LEVEL_D, L"posDev=%d", p == std::string::npos ? -1 : static_cast<int>(p));
      // Depth shows as indentation: "Dev#" in column 0 to 2 is a drive directly on the root,
      // further right it sits behind a hub.
      if (p == std::string::npos || p > 2) {
        bits |= USB_HUB;
        SC_LOG(LEVEL_I, L"use Hub [hexProduct=0x%04x]", prod);
      }
    }
    return bits;
  }
  // Negative means no usable root line has been read yet; lines are then skipped, since a device
  // number says nothing without its bus.
  int bus = -1;
  for (const auto& line : tree) {
    SC_LOG(LEVEL_I, L"%hs", line.c_str());
    if (startsWith(line, "/:  Bus ")) {
      const size_t end = line.find(".Port");
      // The prefix is 8 characters long, so "/:  Bus 02.Port 1" yields "02" and bus 2.
      const std::string number = line.substr(8, end == std::string::npos ? std::string::npos : end - 8);
      if (std::sscanf(number.c_str(), "%d", &bus) == 1) {
        SC_LOG(LEVEL_I, L"current_bus_no=%d", bus);
      } else {
        bus = -1;
        SC_LOG(LEVEL_I, L"sscanf[%hs] is failed. no [Bus] parameter is extracted.", line.c_str());
      }
      continue;
    }
    if (bus < 0) continue;
    const QRSProperty* unit = nullptr;
    for (const auto& u : units)
      if (u.bus == bus && hasDevice(line, u.device)) {
        unit = &u;
        break;
      }
    if (unit == nullptr) continue;
    SC_LOG(LEVEL_I, L"current_bus_no=%d, Dev %d", bus, unit->device);
    const size_t port = line.find("Port");
    // Directly below the root, four spaces and "|__ " put "Port" in column 8. Each further level
    // indents it more, so a higher column means a hub in between.
    if (port == std::string::npos || port > 8) {
      SC_LOG(LEVEL_I, L"curProduct(0x%04x) uses hub", unit->productId);
      bits |= USB_HUB;
    }
    // The link speed ends the line: "Driver=..., 5000M".
    int speed = 0;
    const size_t driver = line.find("Driver=");
    if (driver != std::string::npos) {
      // Skips the driver's name up to the first digit and reads as far as the M: "Driver=uas,
      // 5000M" gives 5000. A line without digits leaves speed at 0, which counts as slow.
      size_t digit = driver + 7;
      while (digit < line.size() && !std::isdigit(static_cast<unsigned char>(line[digit]))) ++digit;
      const size_t m = line.find('M', digit);
      if (digit < line.size()) std::sscanf(line.substr(digit, m == std::string::npos ? std::string::npos : m - digit).c_str(), "%d", &speed);
    }
    SC_LOG(LEVEL_I, L"m_requireUSB31G2=%d, speed=%d", unit->requireUSB31G2, speed);
    // Applies to the K850U on release 7 and later. The controller lookup stands last because it
    // runs more commands, and it is reached just for a link below 10000. The name may already be
    // in L3 from the first pass; appendCausedDevice drops the repeat.
    if (unit->requireUSB31G2 && v.major >= 7 && speed < 10000 && !usb_forSalvationPCI(bus)) {
      SC_LOG(LEVEL_I, L"curProduct(0x%04x) too slow", unit->productId);
      appendCausedDevice(L3, productNameByID(unit->productId));
      bits |= USB_G3_SLOW;
    }
  }
  return bits;
}

// Tells whether the K850U on this bus hangs on the one controller for which a slow reading is not
// reported. Any failed command, missing path or mismatch gives false, so the warning stands.
bool SystemCheck::usb_forSalvationPCI(int bus) {
  LinuxOSVersion v;
  if (!getOSVersion(v)) {
    SC_LOG(LEVEL_I, L"version not found");
    return false;
  }
  std::vector<std::string> scsi, pci;
  if (systemCmd({"/usr/bin/lsscsi", "-v"}, scsi) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs] failed.", "/usr/bin/lsscsi -v");
    return false;
  }
  const std::string lspci = lspciProgram(v.major);
  if (systemCmd({lspci, "-v"}, pci) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs] failed.", (lspci + " -v").c_str());
    return false;
  }
  char current[16];
  std::snprintf(current, sizeof current, "usb%d", bus);
  for (size_t i = 0; i < scsi.size(); ++i) {
    if (!contains(scsi[i], "QORV") || !contains(scsi[i], "QRS-K850U")) continue;
    SC_LOG(LEVEL_I, L"[%hs]", scsi[i].c_str());
    if (i + 1 >= scsi.size()) {
      SC_LOG(LEVEL_I, L"No PCI bus path information.");
      break;
    }
    // lsscsi -v prints the sysfs path, in brackets, on the line after the drive's own.
    const std::string& path = scsi[i + 1];
    const size_t open = path.find('[');
    if (open == std::string::npos) {
      SC_LOG(LEVEL_I, L"No PCI bus path information.");
      ++i;
      continue;
    }
    const std::string full = chomp(path.substr(open + 1));
    SC_LOG(LEVEL_I, L"[pci_fullpath=[%hs]]", full.c_str());
    SC_LOG(LEVEL_I, L"[current_usb=[%hs]", current);
    const auto elements = split(full, '/');
    std::string address;
    // The element before the bus is its controller: in .../0000:03:00.0/usb4/4-1 with bus 4,
    // "usb4" matches and 0000:03:00.0 is taken. Whole elements are compared, so usb4 does not
    // match usb40. Starting at 1 keeps k - 1 valid.
    for (size_t k = 1; k < elements.size(); ++k)
      if (elements[k] == current) {
        SC_LOG(LEVEL_I, L"[Match:path_elements[%d]=[%hs]]", static_cast<int>(k), elements[k].c_str());
        address = elements[k - 1];
        break;
      }
    // This K850U is on another bus; a later one may be on the right one.
    if (address.empty()) continue;
    const auto parts = split(address, ':');
    if (parts.size() < 3) {
      SC_LOG(LEVEL_I, L"pci_buselement[%hs] illegal", address.c_str());
      continue;
    }
    // Drops the domain, so 0000:03:00.0 becomes 03:00.0, the form that the start of an lspci line
    // is compared with.
    const std::string pciBus = parts[1] + ":" + parts[2];
    SC_LOG(LEVEL_I, L"[pci_bus=[%hs]]", pciBus.c_str());
    size_t at = 0;
    while (at < pci.size() && !startsWith(pci[at], pciBus.c_str())) ++at;
    if (at == pci.size()) {
      SC_LOG(LEVEL_I, L"pcibus unmatch.");
      return false;
    }
    if (!contains(pci[at], kAsm2142)) {
      SC_LOG(LEVEL_I, L"Chipset unmatch.[%hs]", pci[at].c_str());
      return false;
    }
    SC_LOG(LEVEL_I, L"[%hs] to match [%hs]", pci[at].c_str(), pciBus.c_str());
    // Indented lines belong to the header above. A blank line or the next header ends the loop, so
    // another device's subsystem is not mistaken for this one's.
    for (size_t k = at + 1; k < pci.size() && (pci[k][0] == '\t' || pci[k][0] == ' '); ++k)
      if (contains(pci[k], csSubsystemPCI)) {
        SC_LOG(LEVEL_I, L"[%hs], salvage to no-warning [%hs]", pci[k].c_str(), pciBus.c_str());
        return true;
      }
    SC_LOG(LEVEL_I, L"Subsystem: unmatch.");
    return false;
  }
  SC_LOG(LEVEL_I, L"K850 not found");
  return false;
}

// Returns a single code rather than combined bits, 0 meaning nothing to report. The two arguments
// are just logged; the drives judged below come from lsscsi.
uint32_t SystemCheck::fibreChannel(const std::vector<std::string>& devices, const std::vector<uint32_t>& products) {
  for (size_t i = 0; i < devices.size() && i < products.size(); ++i)
    SC_LOG(LEVEL_I, L"Drive:0x%X %hs %hs", products[i], devices[i].c_str(), (products[i] & 0x8) ? "F" : "U");
  LinuxOSVersion v;
  if (!getOSVersion(v)) {
    SC_LOG(LEVEL_I, L"version not found");
    return 0;
  }
  std::vector<std::string> scsi;
  if (systemCmd({"/usr/bin/lsscsi", "-v"}, scsi) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs] return not 0", "/usr/bin/lsscsi -v");
    return 0;
  }
  SC_LOG(LEVEL_I, L"%hs return", "/usr/bin/lsscsi -v");
  std::vector<Scsi> drives;
  int k740f = 0, others = 0;
  for (size_t i = 0; i < scsi.size(); ++i) {
    const std::string& line = scsi[i];
    SC_LOG(LEVEL_I, L"%hs", line.c_str());
    if (!startsWith(line, "[")) continue;
    size_t at = line.find("QRS-K");
    if (at == std::string::npos) at = line.find("QLX-K");
    if (at == std::string::npos) continue;
    const size_t space = line.find(' ', at);
    const std::string product = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
    if (product != "QRS-K62F" && product != "QRS-K740F" && product != "QRS-K850F" && product != "QLX-K960F") continue;
    SC_LOG(LEVEL_I, L"JEX %hs is found", product.c_str());
    // Counted before the path is parsed, so a drive whose path cannot be used still decides
    // between the early return and the two codes at the end.
    if (product == "QRS-K740F") ++k740f; else ++others;
    const size_t dev = line.find("/dev/", at);
    std::string device;
    if (dev != std::string::npos) {
      const size_t end = line.find_first_of(" \n", dev + 5);
      device = line.substr(dev + 5, end == std::string::npos ? std::string::npos : end - dev - 5);
      SC_LOG(LEVEL_I, L"%hs's device is %hs%hs", product.c_str(), "/dev/", device.c_str());
    }
    if (i + 1 >= scsi.size()) {
      SC_LOG(LEVEL_I, L"unexpected end");
      break;
    }
    // Consumes the path line as well, so the loop's own step lands on the next drive.
    const std::string sys = chomp(scsi[++i]);
    SC_LOG(LEVEL_I, L"%hs", sys.c_str());
    const size_t open = sys.find('[');
    const size_t host = open == std::string::npos ? std::string::npos : sys.find("/host", open);
    if (device.empty() || host == std::string::npos) continue;
    // The element before /host is the adapter: in .../0000:05:00.0/host6/... the text between its
    // first colon and /host is 05:00.0, and the host is host6. If that element has no colon, the
    // one found lies beyond /host and the drive is skipped.
    const size_t slash = sys.rfind('/', host - 1);
    const size_t colon = slash == std::string::npos ? std::string::npos : sys.find(':', slash);
    if (colon == std::string::npos || colon > host) continue;
    Scsi s;
    s.device = device;
    s.channel = sys.substr(colon + 1, host - colon - 1);
    const size_t hostEnd = sys.find('/', host + 1);
    s.host = sys.substr(host + 1, hostEnd == std::string::npos ? std::string::npos : hostEnd - host - 1);
    s.needsTransferCheck = product == "QRS-K850F" || product == "QLX-K960F";
    SC_LOG(LEVEL_I, L"%hs's channel is %hs", product.c_str(), s.channel.c_str());
    SC_LOG(LEVEL_I, L"%hs's host is %hs", product.c_str(), s.host.c_str());
    drives.push_back(s);
  }
  if (k740f + others == 0) {
    SC_LOG(LEVEL_I, L"No FibreChannel bus on this system.");
    return 0;
  }
  std::vector<std::string> pci;
  const std::string lspci = lspciProgram(v.major);
  if (systemCmd({lspci, "-v"}, pci) != 0) {
    SC_LOG(LEVEL_I, L"systemCmd[%hs] return not 0", (lspci + " -v").c_str());
    return 0;
  }
  SC_LOG(LEVEL_I, L"%hs return", (lspci + " -v").c_str());
  bool bad = false;
  // True when the next line opens a device block. A blank line sets it again, so the indented
  // details are never taken for a slot.
  bool header = true;
  for (const auto& raw : pci) {
    const std::string line = chomp(raw);
    SC_LOG(LEVEL_I, L"%hs", line.c_str());
    if (line.empty()) {
      header = true;
      continue;
    }
    if (!header) continue;
    header = false;
    const size_t space = line.find(' ');
    const std::string slot = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    for (const auto& d : drives) {
      if (d.channel != slot) continue;
      SC_LOG(LEVEL_I, L"%hs found", slot.c_str());
      // One of the three makers in the header's text is enough. An adapter whose slot lspci does
      // not list is not judged here.
      if (!str_find_insensitive(rest, SYSCHK_FibreChannel_maker_Emulex_cstr) &&
          !str_find_insensitive(rest, SYSCHK_FibreChannel_maker_QLogic_cstr) &&
          !str_find_insensitive(rest, SYSCHK_FibreChannel_maker_Marvell_cstr)) {
        SC_LOG(LEVEL_I, L"Wrong Manufacture name[%hs]", rest.c_str());
        bad = true;
      }
    }
  }
  for (const auto& d : drives) {
    // The host name came from a listing: one path element only.
    if (d.host.empty() || d.host.find('/') != std::string::npos || d.host == "..") continue;
    const std::string path = "/sys/class/fc_host/" + d.host + "/speed";
    SC_LOG(LEVEL_I, L"speed_full=%hs\n", path.c_str());
    std::vector<std::string> lines;
    if (systemCmd({"/bin/cat", syscheck::hostFile(path)}, lines) != 0) {
      SC_LOG(LEVEL_I, L"systemCmd[%hs%hs] return not 0", "/bin/cat ", path.c_str());
      continue;
    }
    if (lines.empty()) {
      SC_LOG(LEVEL_I, L"systemCmd[%hs%hs] return empty", "/bin/cat ", path.c_str());
      continue;
    }
    SC_LOG(LEVEL_I, L"str_speed=%hs\n", lines.front().c_str());
    int number = 0;
    char unit[16] = {};
    // "16 Gbit" passes and "4 Gbit" is slow, as is any unit not starting with G. Text without a
    // leading number, such as "Unknown", fails to parse and is not held against the drive. The
    // width of 15 leaves room for the terminator in unit.
    if (std::sscanf(lines.front().c_str(), "%d %15s", &number, unit) == 2 && (unit[0] != 'G' || number < 8)) {
      SC_LOG(LEVEL_I, L"Slow Speed:speed[%hs]\n", lines.front().c_str());
      bad = true;
    }
  }
  uint32_t result = 0;
  for (const auto& d : drives) {
    if (!d.needsTransferCheck) continue;
    bool large = true;
    // A query that returns false leaves the result alone; it takes a successful one that clears
    // large to report a small transfer size.
    if (checkMaximumTransferLength(d.device, large) && !large) result = FC_TRANSFER_SMALL;
  }
  if (bad) {
    SC_LOG(LEVEL_D, L"*** wrong manufacture, or slow speed\n");
    // Replaces a small-transfer result instead of adding to it. The K740F code needs every counted
    // drive to be that model: one K740F beside one K62F gives FC_BAD.
    result = (k740f > 0 && others == 0) ? FC_BAD_K740F : FC_BAD;
  }
  return result;
}

}  // namespace WqdUtilityLib
