/*
 * Reads the kernel's credentials of a local socket's peer, gives the default rule for accepting
 * one, and finds the user a program works for from its environment.
 */
#include "PeerCheck.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace JEXUtility {

bool peer_credentials(int fd, PeerCredentials& out) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out = {cred.pid, cred.uid, cred.gid};
  return true;
}

bool same_user_or_root(const PeerCredentials& peer) { return peer.uid == ::geteuid() || peer.uid == 0; }

const char* const requesting_user_variable = "JEX_CLIENT_UID";

uid_t requesting_user() {
  const char* text = std::getenv(requesting_user_variable);
  // strtoul would also take leading blanks or a sign, so "-5" has to be stopped here.
  if (text == nullptr || *text < '0' || *text > '9') return ::getuid();
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  // 4294967295 is turned down as well: as a uid_t it is -1, which stands for no user.
  if (errno != 0 || *end != '\0' || v >= static_cast<unsigned long>(static_cast<uid_t>(-1))) return ::getuid();
  return static_cast<uid_t>(v);
}

}  // namespace JEXUtility
