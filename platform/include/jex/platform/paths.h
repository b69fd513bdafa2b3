// The one seam between the system and the host's file-system namespace.
//
// Every absolute path of the system's own files, devices, sockets, lock files
// and programs goes through host_path(). When JEX_ROOT is set those paths
// resolve under it, so tests, the demo and the virtual drive never touch the
// real /etc, /var/log, /dev or /sys. Host-owned paths (/proc/mounts,
// /proc/<pid>, /bin/sh, umount, ...) are returned unchanged.
#pragma once

#include <string>
#include <string_view>

namespace jex::platform {

// The root under which the system's own paths live: JEX_ROOT, or "" when unset.
std::string jex_root();

// True when `abs_path` names something the system owns and so moves under JEX_ROOT.
bool is_redirected(std::string_view abs_path);

// `abs_path` as seen on this host: "$JEX_ROOT/abs_path" for the system's own
// paths when JEX_ROOT is set, otherwise `abs_path` unchanged.
std::string host_path(std::string_view abs_path);

// The inverse of host_path(): strips a JEX_ROOT prefix, if any.
std::string system_path(std::string_view host);

// The one resolver of device nodes named by the host (a mount table, a
// file system's source): the system's name of the node ("/dev/sdb"), or ""
// when it is none of the system's own devices: under JEX_ROOT a node outside
// that root's /dev (another root's, or the host's), and never a path that
// climbs out with "..".
std::string system_device(std::string_view host_node);

}  // namespace jex::platform
