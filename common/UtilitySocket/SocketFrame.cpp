#include "SocketFrame.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "CommonLog.h"
#include "jex/platform/paths.h"

namespace JEXUtility {

const char* const local_socket_name_base = "/tmp/jex_socket";
const wchar_t* const terminate_string = L"\n";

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
