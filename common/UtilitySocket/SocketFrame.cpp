/*
 * Works out the paths of the socket files and looks after the folders that hold them. Shared
 * sockets lie directly in /tmp, a user's private ones in a closed folder of that user's. A server
 * prepares its folder first, which is remembered in g_prepared; lookups try that one, then the
 * plain name, then the fresh folders.
 */
#include "SocketFrame.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "CommonLog.h"
#include "jex/platform/paths.h"

namespace JEXUtility {

const char* const local_socket_name_base = "/tmp/jex_socket";
const wchar_t* const terminate_string = L"\n";

namespace {

// Guards g_prepared. folder_for takes it too, so it must not be called with the lock held.
std::mutex g_folder_lock;
std::string g_prepared;  // this process's folder, once prepared

std::string plain_folder(uid_t owner) { return jex::platform::host_path("/tmp/jexudf-" + std::to_string(owner)); }

// The part after the last slash plus the port: jex_socket_5000 for port 5000.
std::string socket_base(int port) {
  return std::string(std::strrchr(local_socket_name_base, '/') + 1) + "_" + std::to_string(port);
}

// A real folder (not a link) of the owner's that nobody else may enter.
bool closed_folder_of(const std::string& folder, uid_t owner) {
  struct stat st {};
  // lstat sees a link as a link, so one pointing to a good folder fails. The mask 07777 includes
  // the setuid, setgid and sticky bits, so mode 01700 fails too.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 07777) == 0700;
}

// The owner's fresh folders ("jexudf-<uid>.XXXXXX"), by the newest socket of
// the port in them; any of them when no port is given.
std::string fresh_folder_of(uid_t owner, int port) {
  const std::string tmp = jex::platform::host_path("/tmp");
  // The closing dot keeps user 100 from matching the folders of user 1000.
  const std::string head = "jexudf-" + std::to_string(owner) + ".";
  std::string best;
  struct timespec newest {};
  DIR* d = ::opendir(tmp.c_str());
  if (d == nullptr) return best;
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, head.c_str(), head.size()) != 0) continue;
    const std::string folder = tmp + "/" + e->d_name;
    if (!closed_folder_of(folder, owner)) continue;
    struct stat st {};
    // With a port, st ends up holding the socket's times, so the newest socket wins; without one,
    // the folder's own times are compared.
    if (port >= 0) {
      if (::lstat((folder + "/" + socket_base(port)).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
          st.st_uid != owner)
        continue;
    } else if (::lstat(folder.c_str(), &st) != 0) {
      continue;
    }
    if (best.empty() || st.st_mtim.tv_sec > newest.tv_sec ||
        (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
      best = folder;
      newest = st.st_mtim;
    }
  }
  ::closedir(d);
  return best;
}

std::string folder_for(uid_t owner, int port) {
  if (owner == ::geteuid()) {
    std::lock_guard<std::mutex> g(g_folder_lock);
    // Checked again at each use, since the folder may have been removed or changed after it was
    // prepared.
    if (!g_prepared.empty() && closed_folder_of(g_prepared, owner)) return g_prepared;
  }
  const std::string plain = plain_folder(owner);
  if (closed_folder_of(plain, owner)) return plain;
  return fresh_folder_of(owner, port);
}

}  // namespace

std::string user_socket_folder(uid_t owner) { return folder_for(owner, -1); }

std::string make_user_socket_name(int port, uid_t owner) {
  const std::string folder = folder_for(owner, port);
  // Without a folder the result stays empty, rather than a path in the root directory.
  return folder.empty() ? std::string() : folder + "/" + socket_base(port);
}

bool prepare_user_socket_folder() {
  const uid_t me = ::geteuid();
  std::lock_guard<std::mutex> g(g_folder_lock);
  if (!g_prepared.empty() && closed_folder_of(g_prepared, me)) return true;
  const std::string plain = plain_folder(me);
  // An existing name is no error yet: it may be this user's folder from an earlier run, which the
  // next check decides.
  if (::mkdir(plain.c_str(), 0700) != 0 && errno != EEXIST)
    JEXU_LOG(LEVEL_E, L"mkdir(%s) error. errno=%d", plain.c_str(), errno);
  if (closed_folder_of(plain, me)) {
    g_prepared = plain;
    return true;
  }
  // The name is held by someone else, or is not closed: a fresh folder
  // nobody can have made before.
  std::string fresh = plain + ".XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so fresh then holds the real
  // path. It creates the folder with mode 0700.
  if (::mkdtemp(fresh.data()) == nullptr) {
    JEXU_LOG(LEVEL_E, L"mkdtemp(%s) error. errno=%d", fresh.c_str(), errno);
    return false;
  }
  JEXU_LOG(LEVEL_I, L"socket folder %s is not this user's; sockets are in %s", plain.c_str(), fresh.c_str());
  g_prepared = fresh;
  return true;
}

void release_user_socket_folder() {
  std::lock_guard<std::mutex> g(g_folder_lock);
  // rmdir removes only an empty folder, so the socket has to be unlinked first. The plain folder
  // is left for the next start.
  if (!g_prepared.empty() && g_prepared != plain_folder(::geteuid())) ::rmdir(g_prepared.c_str());
  g_prepared.clear();
}

std::string make_local_socket_name(int port) {
  return jex::platform::host_path(std::string(local_socket_name_base) + "_" + std::to_string(port));
}

void remove_jex_socket() {
  std::string dir = jex::platform::host_path("/tmp");
  const char* base = std::strrchr(local_socket_name_base, '/') + 1;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    // Compares only the beginning of the name, so the sockets of all ports match, while the
    // jexudf- folders do not.
    if (std::strncmp(e->d_name, base, std::strlen(base)) != 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st {};
    // Because of lstat, a link is judged and removed itself, not its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) JEXU_LOG(LEVEL_D, L"remove socket:%s", path.c_str());
  }
  ::closedir(d);
}

}  // namespace JEXUtility
