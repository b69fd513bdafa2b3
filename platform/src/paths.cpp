#include "jex/platform/paths.h"

#include <array>
#include <cstdlib>

namespace jex::platform {
namespace {

// Prefixes owned by the system. /tmp holds only the system's own sockets and
// lock files; /run/qorv and /run/jexudf the lock files and folders only root
// may open; /proc/scsi is the sg driver's table, not a process entry.
constexpr std::array<std::string_view, 15> kOwnedPrefixes = {
    "/etc/qorv/", "/var/log/qorv/", "/opt/qorv/", "/run/qorv/", "/run/jexudf/", "/tmp/", "/dev/", "/sys/",
    "/proc/scsi/",
    // The system's own programs.
    "/sbin/mount.jexudf", "/sbin/mkfs.jexudf", "/usr/bin/mkfs.jexudf", "/sbin/jex", "/usr/sbin/jex", "/usr/bin/jex",
};

// Host paths under /dev that stay the host's even with a root set.
constexpr std::array<std::string_view, 3> kHostDevices = {"/dev/fuse", "/dev/null", "/dev/loop"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string jex_root() {
  const char* r = std::getenv("JEX_ROOT");
  if (r == nullptr || *r == '\0') return {};
  std::string root(r);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool is_redirected(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (auto h : kHostDevices)
    if (starts_with(p, h)) return false;
  for (auto o : kOwnedPrefixes) {
    if (starts_with(p, o)) return true;
    // The directory itself, e.g. "/etc/qorv" without the slash.
    if (o.back() == '/' && p == o.substr(0, o.size() - 1)) return true;
  }
  return false;
}

std::string host_path(std::string_view p) {
  std::string root = jex_root();
  if (root.empty() || !is_redirected(p)) return std::string(p);
  // Already resolved: do not nest the root twice.
  if (starts_with(p, root) && (p.size() == root.size() || p[root.size()] == '/'))
    return std::string(p);
  return root + std::string(p);
}

std::string system_path(std::string_view host) {
  std::string root = jex_root();
  if (!root.empty() && starts_with(host, root) && host.size() > root.size() && host[root.size()] == '/')
    return std::string(host.substr(root.size()));
  return std::string(host);
}

std::string system_device(std::string_view node) {
  if (node.find("/../") != std::string_view::npos || node.find("/./") != std::string_view::npos) return {};
  const std::string root = jex_root();
  if (!root.empty()) {
    if (!starts_with(node, root) || !starts_with(node.substr(root.size()), "/dev/")) return {};
    node.remove_prefix(root.size());
  }
  if (!starts_with(node, "/dev/") || node.size() == 5) return {};
  return std::string(node);
}

}  // namespace jex::platform
