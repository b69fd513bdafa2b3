#include "PeerCheck.h"

#include <unistd.h>

namespace JEXUtility {

bool peer_credentials(int fd, PeerCredentials& out) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out = {cred.pid, cred.uid, cred.gid};
  return true;
}

bool same_user_or_root(const PeerCredentials& peer) { return peer.uid == ::geteuid() || peer.uid == 0; }

}  // namespace JEXUtility
