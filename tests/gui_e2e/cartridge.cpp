// Cartridge chores for the graphical program's end-to-end tests, run under
// the test's JEX_ROOT against a virtual drive's block device:
//   prepare DEV                     the first mount formats the blank cartridge
//   write DEV NAME BYTES SEED       one writable session that adds one file
//   mount DEV                       mounts as the desktop does (udisksctl's stand-in)
//   inspect DEV                     takes any mount back, mounts without editing and
//                                   prints "label=<label>" and one line per file:
//                                   "file=<path> size=<n> hash=<fnv-1a 64, hex>",
//                                   then "volumeStatus=0x<hex>" (low four bits 3: finalized)
// "write" prints the hash of the data it wrote, so a test can compare the
// volume after an operation with what it put there.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DriveCtrl.h"
#include "jex/platform/fnv1a.h"

namespace {

namespace fs = std::filesystem;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::UTIL_RESULT;

constexpr UTIL_RESULT kFilesInUse = 0x00210007;

std::string pattern(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return b;
}

// A file just closed can count as open for a moment: asked again while busy.
UTIL_RESULT unmountWhenFree(DriveCtrl& ctrl) {
  UTIL_RESULT r = ctrl.unmount(false);
  for (int i = 0; i < 300 && r == kFilesInUse; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = ctrl.unmount(false);
  }
  return r;
}

int fail(const char* what, UTIL_RESULT r) {
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, r);
  return 1;
}

int prepare(const std::string& dev) {
  DriveCtrl ctrl(dev, false, nullptr);
  if (UTIL_RESULT r = ctrl.mount({}, true)) return fail("mount", r);
  if (UTIL_RESULT r = unmountWhenFree(ctrl)) return fail("unmount", r);
  return 0;
}

int write(const std::string& dev, const std::string& name, size_t bytes, uint32_t seed) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    std::fprintf(stderr, "one plain file name, please\n");
    return 2;
  }
  const std::string data = pattern(bytes, seed);
  DriveCtrl ctrl(dev, false, nullptr);
  if (UTIL_RESULT r = ctrl.mount({}, true)) return fail("mount", r);
  {
    std::ofstream out(fs::path(ctrl.mountPath()) / name, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "writing %s failed\n", name.c_str());
      unmountWhenFree(ctrl);
      return 1;
    }
  }
  if (UTIL_RESULT r = unmountWhenFree(ctrl)) return fail("unmount", r);
  std::printf("hash=%016" PRIx64 "\n", jex::platform::fnv1a(data));
  return 0;
}

int desktopMount(const std::string& dev) {
  DriveCtrl ctrl(dev, false, nullptr);
  return ctrl.mount({}, true) == 0 ? 0 : 1;
}

// Names that belong to the file system itself, not to the user.
bool ownName(const fs::path& rel) {
  const std::string first = rel.begin()->string();
  return first == "$$" || first == "$" || first.rfind(".#", 0) == 0;
}

int inspect(const std::string& dev) {
  {
    // Whatever mounted the volume last (the desktop after an operation)
    // gives it back first.
    DriveCtrl ctrl(dev, false, nullptr);
    unmountWhenFree(ctrl);
  }
  DriveCtrl ctrl(dev, false, nullptr);
  if (UTIL_RESULT r = ctrl.mount({"noedit"}, true)) return fail("mount", r);
  std::string label;
  if (!ctrl.getVolumeLabel(label)) label = "<unreadable>";
  std::printf("label=%s\n", label.c_str());
  std::vector<std::string> lines;
  std::error_code ec;
  const fs::path root = ctrl.mountPath();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), root);
    if (ownName(rel)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    char line[64];
    std::snprintf(line, sizeof line, " size=%zu hash=%016" PRIx64, data.size(), jex::platform::fnv1a(data));
    lines.push_back("file=" + rel.string() + line);
  }
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  KVXFS_MOUNT_INFORMATION info{};
  if (ctrl.getMountInformation(info) == 0)
    std::printf("volumeStatus=0x%02X\n", static_cast<unsigned>(info.VolumeStatus));
  else
    std::printf("volumeStatus=<unreadable>\n");
  if (UTIL_RESULT r = unmountWhenFree(ctrl)) return fail("unmount", r);
  return ec ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "prepare") return prepare(a[1]);
  if (a.size() == 2 && a[0] == "mount") return desktopMount(a[1]);
  if (a.size() == 2 && a[0] == "inspect") return inspect(a[1]);
  if (a.size() == 5 && a[0] == "write")
    return write(a[1], a[2], std::strtoull(a[3].c_str(), nullptr, 10),
                 static_cast<uint32_t>(std::strtoul(a[4].c_str(), nullptr, 10)));
  std::fprintf(stderr,
               "usage: %s prepare DEV | write DEV NAME BYTES SEED | mount DEV | inspect DEV\n", argv[0]);
  return 2;
}
