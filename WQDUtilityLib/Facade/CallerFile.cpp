/*
 * Writes a file on behalf of another user, with that user's rights deciding where it may go.
 * placeForCaller does the work directly when the process already runs under the wanted ids;
 * otherwise root forks a child that takes on the ids and groups and reports back through its exit
 * status. Both ways open the target folder first and create the name relative to that descriptor,
 * so the folder checked is the folder written to. Existing files are not replaced. Results are
 * errno values, with 0 for success. A small class beside this keeps a temporary folder that is
 * deleted with its object.
 */
#include "CallerFile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "FacadeLog.h"

namespace WqdUtilityLib {

namespace {

int copyAll(int from, int to) {
  // Starts from the beginning wherever the descriptor stands, since the source may have been read
  // before.
  if (::lseek(from, 0, SEEK_SET) < 0) return errno;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // End of input counts as success only once fsync has put the data on disk.
    if (n == 0) return ::fsync(to) == 0 ? 0 : errno;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
}

// Makes the new file: an unnamed file of the folder filled first and linked
// in at the end, so the name appears only complete; where the file system
// has no unnamed files, the name is created new and filled.
int placeHere(int from, const std::string& path, uid_t owner, mode_t mode) {
  std::string name;
  const int folder = openCallerFolder(path, owner, name);
  if (folder < 0) return errno;
  int e = 0;
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    e = copyAll(from, fd);
    // The mode given to openat is cut by the umask; fchmod sets it in full.
    if (e == 0 && ::fchmod(fd, mode) != 0) e = errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // An unnamed file gets its name through its /proc link, which AT_SYMLINK_FOLLOW resolves to
    // the file. linkat fails with EEXIST if the name is taken.
    if (e == 0 && ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) e = errno;
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    fd = createNewIn(folder, name, mode);
    if (fd < 0) {
      e = errno;
    } else {
      e = copyAll(from, fd);
      if (e == 0 && ::fchmod(fd, mode) != 0) e = errno;
      // createNewIn succeeds only for a new name, so this removes a half-filled file of our own
      // and not an older one.
      if (e != 0) ::unlinkat(folder, name.c_str(), 0);
    }
  } else {
    e = errno;
  }
  if (fd >= 0) ::close(fd);
  ::close(folder);
  return e;
}

}  // namespace

// Falls back to the primary group alone when the user has no passwd entry or the list cannot be
// read.
std::vector<gid_t> callerGroups(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups = {gid};
  const passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) return groups;
  int n = 64;
  std::vector<gid_t> list(static_cast<size_t>(n));
  if (::getgrouplist(pw->pw_name, gid, list.data(), &n) < 0) {
    // A list that is too short makes getgrouplist store the needed count in n: with 80 groups the
    // first call fails at 64 and the second gets room for 80.
    list.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw->pw_name, gid, list.data(), &n) < 0) n = 0;
  }
  list.resize(static_cast<size_t>(n));
  return list.empty() ? groups : list;
}

// Splits "/a/b" into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b". The
// folder must belong to root or the owner. The caller closes the returned descriptor; -1 comes
// with errno set.
int openCallerFolder(const std::string& path, uid_t owner, std::string& name) {
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return -1;
  struct stat st {};
  // No log here: a child that took the caller's ids runs this too.
  if (::fstat(folder, &st) != 0 || (st.st_uid != 0 && st.st_uid != owner)) {
    ::close(folder);
    errno = EPERM;
    return -1;
  }
  return folder;
}

int createNewIn(int folder, const std::string& name, mode_t mode) {
  return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int placeForCaller(int from, const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  if (uid == ::geteuid() && gid == ::getegid()) {
    const int e = placeHere(from, path, uid, mode);
    if (e != 0) UL_LOG(2, L"%hs not written errno=%d", path.c_str(), e);
    return e;
  }
  // Only root can take on another user's ids, so the request ends here without a fork.
  if (::geteuid() != 0) return EPERM;
  const std::vector<gid_t> groups = callerGroups(uid, gid);
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  // Groups and gid change before the uid, because giving up uid 0 takes away the right to change
  // them. _exit skips the parent's exit handlers and buffered output.
  if (pid == 0) {
    // The caller's own rights decide where the file may go.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(EPERM);
    ::_exit(placeHere(from, path, uid, mode));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return errno;
  // A child ended by a signal has no exit code and counts as EIO.
  const int e = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
  if (e != 0) UL_LOG(2, L"%hs not written for %d:%d errno=%d", path.c_str(), static_cast<int>(uid), static_cast<int>(gid), e);
  return e;
}

PrivateFolder::PrivateFolder(const std::string& parent) {
  // mkdtemp replaces the X characters in place and makes the folder with access for its owner
  // only.
  std::string tmpl = parent + "/jexudf-private.XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) {
    path_ = tmpl;
  } else {
    UL_LOG(2, L"mkdtemp(%hs) errno=%d", tmpl.c_str(), errno);
  }
}

PrivateFolder::~PrivateFolder() {
  // An empty path_ means that mkdtemp failed and there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace WqdUtilityLib
