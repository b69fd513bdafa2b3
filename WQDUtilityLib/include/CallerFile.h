// Files a tool writes at a path its caller names (log exports, recovered
// files, copies). The tool may run as root for a caller who is not: such a
// file is built where nobody else can reach it and then placed as a new file,
// never through a link and never over a file that is there, with the caller's
// own rights.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace WqdUtilityLib {

// The groups a user with these ids has: `gid` and the user's groups.
std::vector<gid_t> callerGroups(uid_t uid, gid_t gid);

// Opens the folder that is to hold `path` (a host path) and gives its last
// name: a real folder (not a link), owned by root or by `owner`. -1 with errno
// set otherwise (ELOOP or ENOTDIR for a link, EPERM for another owner).
int openCallerFolder(const std::string& path, uid_t owner, std::string& name);

// Creates `name` in the open `folder` as a new file of this process's:
// never through a link, never over an entry that is there (EEXIST).
int createNewIn(int folder, const std::string& name, mode_t mode);

// Copies the file open at `from` (read from its start) to `path` as a new
// file of uid:gid with `mode`. When the caller is not this process's user the
// file is made by a child that has taken the caller's ids and groups, so it
// lands only where the caller could write it. 0, or an errno value.
int placeForCaller(int from, const std::string& path, uid_t uid, gid_t gid, mode_t mode = 0600);

// A fresh folder of this process's user, mode 0700, for building a file
// nobody else may see or replace before it is placed; removed with what it
// holds when destroyed. path() is empty when it could not be made.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& parent);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace WqdUtilityLib
