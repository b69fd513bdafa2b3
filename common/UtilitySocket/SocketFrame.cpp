#include "SocketFrame.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CommonLog.h"
#include "jex/platform/paths.h"

namespace JEXUtility {

const char* const local_socket_name_base = "/tmp/jex_socket";
const wchar_t* const terminate_string = L"\n";

std::string user_socket_folder(uid_t owner) {
  return jex::platform::host_path("/tmp/jexudf-" + std::to_string(owner));
}

std::string make_user_socket_name(int port, uid_t owner) {
  const char* base = std::strrchr(local_socket_name_base, '/') + 1;
  return user_socket_folder(owner) + "/" + base + "_" + std::to_string(port);
}

bool prepare_user_socket_folder() {
  const uid_t me = ::geteuid();
  const std::string folder = user_socket_folder(me);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    JEXU_LOG(LEVEL_E, L"mkdir(%s) error. errno=%d", folder.c_str(), errno);
    return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) {
    JEXU_LOG(LEVEL_E, L"socket folder %s is not this user's", folder.c_str());
    return false;
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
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
    if (std::strncmp(e->d_name, base, std::strlen(base)) != 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) JEXU_LOG(LEVEL_D, L"remove socket:%s", path.c_str());
  }
  ::closedir(d);
}

}  // namespace JEXUtility
