#include "CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "CallerFile.h"
#include "CommandWords.h"
#include "SocketFrame.h"
#include "jex/platform/paths.h"

namespace JEXDaemon {

namespace {

// The operations program's command words; its developer console is not one.
const char* const kCommandWords[] = {
    "getinfo",        "rollback",          "format",       "finalize",        "getRecoveryRequiredFile",
    "recoveryFile",   "duplicate",         "mediaCheck",   "cmWrite",         "getLogDateList",
    "getLogMessage",  "logExport",         "getLogExportDestination",         "isDriveLogVersion",
    "getDriveLog",    "logFileGC",         "getFWVersion", "firmwareUpdate",  "getUserSetting",
    "getDefaultSetting", "setUserSetting", "eject",        "setLabel",        "systemCheck",
    "clearAlarm",     "salvage",           "getSalvageRequiredFile",          "doChangeCachePath"};

bool known_word(const std::string& w) {
  for (const char* k : kCommandWords)
    if (w == k) return true;
  return false;
}

// The permission bits (4 read, 2 write, 1 search) the user has on a file.
unsigned rights(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups) {
  if (st.st_uid == uid) return (st.st_mode >> 6) & 7;
  for (gid_t g : groups)
    if (st.st_gid == g) return (st.st_mode >> 3) & 7;
  return st.st_mode & 7;
}

bool number_word(const std::string& w, int& out) {
  if (w.empty() || w.size() > 9) return false;
  out = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// A client other than root names its own file-access server for the files
// the tool writes for it; without one the tool would write them as root.
bool through_own_server(const std::vector<std::string>& words, size_t port_at, uid_t uid) {
  int port = 0;
  return port_at < words.size() && number_word(words[port_at], port) && port != 0 && client_file_server(port, uid);
}

}  // namespace

std::optional<std::vector<std::string>> tool_arguments(const std::string& line, uid_t client_uid, gid_t client_gid) {
  auto words = JEXUtility::split_command_line(line);
  if (!words || words->empty() || (*words)[0] != kToolProgram) return std::nullopt;
  // Options stand before the command word; the first other word is the command.
  size_t at = 1;
  while (at < words->size() && !(*words)[at].empty() && (*words)[at][0] == '-') ++at;
  if (at >= words->size() || !known_word((*words)[at])) return std::nullopt;
  const std::string& word = (*words)[at];
  if (word == "logExport") {
    // The archive is handed to the client, whoever the line names.
    if (words->size() > at + 2) (*words)[at + 2] = std::to_string(client_uid);
    if (words->size() > at + 3) (*words)[at + 3] = std::to_string(client_gid);
  }
  if (client_uid != 0) {
    if (word == "logExport" && (words->size() <= at + 1 || !client_may_create((*words)[at + 1], client_uid, client_gid)))
      return std::nullopt;
    // recoveryFile <drive> <file> <folder> <port>; duplicate <drive> <source> <attributes> <folder> <kind> [<port> ...]
    if (word == "recoveryFile" && !through_own_server(*words, at + 4, client_uid)) return std::nullopt;
    if (word == "duplicate" && !through_own_server(*words, at + 6, client_uid)) return std::nullopt;
  }
  return words;
}

bool client_may_create(const std::string& path, uid_t uid, gid_t gid) {
  if (path.empty() || path[0] != '/' || path.back() == '/') return false;
  std::vector<std::string> parts;
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    at = end + 1;
  }
  const std::vector<gid_t> groups = WqdUtilityLib::callerGroups(uid, gid);
  // The tool resolves the path as this does (under the system root when set).
  const std::string host = jex::platform::host_path(path);
  const std::string prefix = host.substr(0, host.size() - path.size());
  std::string folder = prefix.empty() ? "/" : prefix;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if ((rights(st, uid, groups) & 1) == 0) return false;  // not searchable
    const bool last = i + 1 == parts.size();
    const std::string next = (folder == "/" ? "" : folder) + "/" + parts[i];
    struct stat child {};
    if (last) {
      // The folder that gets the file: the client must be able to create in it.
      return (rights(st, uid, groups) & 2) != 0 && ::lstat(next.c_str(), &child) != 0 && errno == ENOENT;
    }
    if (::lstat(next.c_str(), &child) != 0 || !S_ISDIR(child.st_mode)) return false;
    // A folder the client may write holds the next one only when the client
    // cannot rename it: sticky, and the next folder is someone else's.
    if ((rights(st, uid, groups) & 2) != 0 && !((st.st_mode & S_ISVTX) != 0 && child.st_uid != uid)) return false;
    folder = next;
    st = child;
  }
  return false;
}

bool client_file_server(int port, uid_t uid) {
  // The socket file is made by the server's bind and carries its user; it
  // stands where the tool will connect for this client, in the client's own
  // folder, which nobody else can write.
  struct stat st {};
  const std::string path = JEXUtility::make_user_socket_name(port, uid);
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

}  // namespace JEXDaemon
