// Who is at the other end of a local socket. The socket files are open to
// every local user, so each server decides from the kernel's credentials of
// its peer whether it serves it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>

namespace JEXUtility {

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

using PeerPolicy = std::function<bool(const PeerCredentials&)>;

// The kernel's credentials of the peer of a connected socket.
bool peer_credentials(int fd, PeerCredentials& out);

// Default policy, of servers and clients alike: this process's own user and root.
bool same_user_or_root(const PeerCredentials& peer);

// The environment variable in which the daemon names, to the programs it
// starts, the user whose request they carry out.
extern const char* const requesting_user_variable;  // "JEX_CLIENT_UID"

// That user: the variable's value, or this process's real user when it is
// missing or not a plain decimal number.
uid_t requesting_user();

}  // namespace JEXUtility
