// Collection of the host's facts and logs for an export, and the copy of the
// system's log families into a folder.
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "CallerFile.h"
#include "FacadeLog.h"
#include "ToolPath.h"
#include "Util.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace fs = std::filesystem;

namespace {

constexpr UTIL_RESULT kDriverLogNoFolder = 0x0B001001;
constexpr UTIL_RESULT kDriverLogBadMode = 0x0B001002;
constexpr UTIL_RESULT kDriverLogNothing = 0x0B001003;

// Tells a file made by this run from one left by an earlier run. Times are whole seconds: with
// start 1000, a file of 1000 counts as new and one of 999 as old. A file that cannot be examined
// counts as not new.
bool isNew(const std::string& path, time_t start) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    UL_LOG(2, L"stat(%hs) error errno=%d", path.c_str(), errno);
    return false;
  }
  if (st.st_mtime >= start) return true;
  UL_LOG(1, L"%hs is old", path.c_str());
  return false;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs the program and writes what it printed into `file` (a new private
// file; an existing one is replaced, a link in its place is not followed).
// The host facts take a moment each; one that hangs (df on a dead FUSE
// mount) is cut off and the export goes on without it.
constexpr int kFactTimeLimit = 30;

// Returns the program's status even when the file could not be written; callers learn about the
// file from isNew.
int runInto(const std::vector<std::string>& argv, const std::string& file) {
  std::vector<std::string> lines;
  const int status = runProgram(argv, &lines, kFactTimeLimit);
  ::unlink(file.c_str());
  // O_EXCL makes the open fail if something takes the name again after the unlink, so output goes
  // only into a file created here.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    UL_LOG(2, L"open(%hs) error errno=%d", file.c_str(), errno);
    return status;
  }
  for (const auto& l : lines) {
    const std::string text = l + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
  }
  ::close(fd);
  return status;
}

// The host's system logs and core images of running programs may hold other
// users' data: they go only into a folder that root alone can change.
bool privateFolder(const std::string& folder) {
  struct stat st {};
  // lstat judges the name itself, so a link to a folder is refused. Of root's folders, mode 0755
  // passes and 0775 does not.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A pattern without a match gives an empty list, not the pattern itself, so callers can tell that
// there is nothing to pack.
std::vector<std::string> expand(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

// Packs the matches of pattern into archive. The archive is listed in files even when zip did not
// run; the return value tells whether a fresh one exists.
bool zipInto(const std::string& archive, const std::string& pattern, time_t start, std::vector<std::string>& files) {
  std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-j", "-y", archive};
  for (auto& f : expand(pattern)) argv.push_back(f);
  int status = -1;
  struct stat st {};
  // zip is not started on a name held by a link, folder or device. The status then stays -1, as it
  // does when nothing matched; five is the number of fixed arguments.
  if (::lstat(archive.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    UL_LOG(2, L"%hs is not a plain file", archive.c_str());
  else if (argv.size() > 5)
    status = runProgram(argv);
  UL_LOG(1, L"ret=%d %hs", status, joined(argv).c_str());
  files.push_back(archive);
  return isNew(archive, start);
}

// A core image holds what the program had in memory, other clients' command
// lines too: gcore writes it in a private folder, where it is closed to
// others before it gets its name beside the logs (the export then packs it
// and removes it).
bool coreImages(const std::string& folder, time_t start, std::vector<std::string>& files) {
  bool fresh = false;
  std::vector<std::string> lines;
  const int status = runProgram({volume::toolPath("/bin/ps"), "-eo", "pid,comm,args"}, &lines);
  if (status != 0) {
    UL_LOG(2, L"ps -eo pid,comm,args failed <errno=%d> ret=%d", errno, status);
    for (const auto& l : lines) UL_LOG(2, L"%hs", l.c_str());
  }
  // rename works only within one file system, so the private folder is requested for the log
  // folder and not for the temporary one.
  const PrivateFolder stage(folder);
  if (stage.path().empty()) return false;
  for (const auto& line : lines) {
    // The added blank lets a name at the end of the line match too. With blanks required on both
    // sides, " jexutility " does not match a line that has only "jexutilityd".
    const std::string padded = line + " ";
    std::string name;
    if (padded.find(" jexutilityd ") != std::string::npos)
      name = "jexutilityd.core";
    else if (padded.find(" jexutility ") != std::string::npos)
      name = "jexutility.core";
    else
      continue;
    UL_LOG(1, L"%hs", line.c_str());
    // ps pads short process numbers with blanks on the left, so parsing starts at the first other
    // character; a line that does not start with a digit there is skipped.
    const size_t digits = line.find_first_not_of(' ');
    if (digits == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[digits]))) continue;
    const unsigned long pid = std::strtoul(line.c_str() + digits, nullptr, 10);
    const std::string staged = stage.path() + "/" + name;
    const std::vector<std::string> argv = {volume::toolPath("/usr/bin/gcore"), "-o", staged, std::to_string(pid)};
    const int r = runProgram(argv);
    UL_LOG(1, L"ret=%d %hs", r, joined(argv).c_str());
    if (r == -1 || !WIFEXITED(r) || WEXITSTATUS(r) != 0) continue;
    // gcore appends the process number to the name it is given: "jexutility.core" for process 812
    // is written as "jexutility.core.812".
    const std::string written = staged + "." + std::to_string(pid);
    const std::string core = folder + "/" + name;
    // The mode is narrowed before the rename, so the image is not seen under its final name with
    // wider access. A missing old image (ENOENT) is the normal case and no error.
    if (::chmod(written.c_str(), 0600) != 0 || (::unlink(core.c_str()) != 0 && errno != ENOENT) ||
        ::rename(written.c_str(), core.c_str()) != 0) {
      UL_LOG(2, L"rename %hs to %hs errro %hs", written.c_str(), core.c_str(), std::strerror(errno));
      continue;
    }
    UL_LOG(1, L"rename %hs to %hs", written.c_str(), core.c_str());
    files.push_back(core);
    fresh = isNew(core, start) || fresh;
  }
  return fresh;
}

}  // namespace

// Adds to files without emptying it, and returns true when at least one file produced here is
// fresh. The installation log and the three system files are only listed by path and do not count
// towards that.
bool WQDUtilityImpl::getSystemLog(const STRING& folderArg, std::vector<STRING>& files, bool privateParts) {
  // Taken before anything is written, since every freshness test compares against it.
  const time_t start = std::time(nullptr);
  const std::string folder = jex::platform::host_path(folderArg);
  // Asking for the private parts is not enough; the folder must qualify as well. Otherwise only
  // the plain facts are gathered.
  const bool withPrivate = privateParts && privateFolder(folder);
  if (!withPrivate) UL_LOG(1, L"system logs and core images left out of %hs", folder.c_str());
  bool fresh = false;
  files.push_back(jex::platform::host_path("/var/log/qorv/jexudf/Install.log"));
  if (withPrivate) {
    // The call stands left of the || on purpose: the other way round, one fresh file would keep
    // the later ones from being collected.
    fresh = zipInto(folder + "/messages.zip", "/var/log/messages*", start, files) || fresh;
    fresh = zipInto(folder + "/audit.zip", "/var/log/audit/audit.log*", start, files) || fresh;
  }
  for (const char* p : {"/etc/redhat-release", "/proc/cpuinfo", "/proc/meminfo"}) files.emplace_back(p);
  const struct {
    const char* file;
    std::vector<std::string> argv;
  } facts[] = {
      {"/uname.txt", {"/bin/uname", "-a"}}, {"/mount.txt", {"/bin/mount"}},   {"/df.txt", {"/bin/df"}},
      {"/lsusb.txt", {"/usr/bin/lsusb"}},   {"/lscpu.txt", {"/usr/bin/lscpu"}}, {"/lsmod.txt", {"/sbin/lsmod"}},
      {"/lsblk.txt", {"/bin/lsblk"}},       {"/ps.txt", {"/bin/ps", "aux"}},
  };
  for (const auto& f : facts) {
    const std::string file = folder + f.file;
    const int status = runInto(f.argv, file);
    UL_LOG(1, L"ret=%d %hs > %hs", status, joined(f.argv).c_str(), file.c_str());
    files.push_back(file);
    fresh = isNew(file, start) || fresh;
  }
  if (withPrivate) fresh = coreImages(folder, start, files) || fresh;
  return fresh;
}

// Mode 0 copies the four log families; mode 1 first collects the host's facts into the destination
// and copies what lies elsewhere. Returns 0 once at least one file was copied or freshly made.
UTIL_RESULT WQDUtilityImpl::GetDriverLog(int mode, const STRING& destinationArg) {
  const std::string destination = jex::platform::host_path(destinationArg);
  std::error_code ec;
  if (!fs::is_directory(destination, ec)) {
    UL_LOG(2, L"%hs not directory", destination.c_str());
    return kDriverLogNoFolder;
  }
  if (mode != 0 && mode != 1) return kDriverLogBadMode;
  std::vector<std::string> entries = {
      getLogFolder(W::LOG_FILESYSTEM) + "/LogMsg-*.log", getLogFolder(W::LOG_USERAGENT) + "/JEXUSERAGENT_*.log",
      getLogFolder(W::LOG_LIBRARY) + "/JEXLIB_*.log", getLogFolder(W::LOG_UTILITY) + "/JEXUTILITY_*.log"};
  for (auto& e : entries) e = jex::platform::host_path(e);
  bool copied = false;
  if (mode == 1) {
    std::vector<std::string> collected;
    copied = getSystemLog(destinationArg, collected, true);
    // Added after the mapping loop, because these paths are already in the form this host uses and
    // must not be mapped again.
    entries.insert(entries.end(), collected.begin(), collected.end());
  }
  const fs::path dest = fs::weakly_canonical(destination, ec);
  for (const auto& entry : entries) {
    const fs::path p(entry);
    const fs::path parent = p.parent_path();
    // Files already in the destination are skipped: the removal below would delete such a file
    // before it could be copied onto itself. Canonical paths make different spellings of one
    // folder compare equal.
    if (fs::weakly_canonical(parent, ec) == dest) continue;
    fs::directory_iterator it(parent, ec), end;
    // A log folder that is missing or unreadable is passed over, so one absent family does not
    // stop the others.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // Links are not followed: only plain files of the folder are copied.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string name = it->path().filename().string();
      // Only the last path component acts as a pattern; a plain name such as "cpuinfo" matches
      // just itself.
      if (::fnmatch(p.filename().c_str(), name.c_str(), 0) != 0) continue;
      const fs::path target = fs::path(destination) / name;
      std::error_code rm;
      // copy_file refuses an existing target, so the old one goes first. symlink_status looks at
      // the name itself, so even a dangling link is found, and remove takes the link, not what it
      // points to.
      if (fs::exists(fs::symlink_status(target, rm)) && !fs::remove(target, rm))
        UL_LOG(2, L"remove file %hs error", target.c_str());
      std::error_code cp;
      if (fs::copy_file(it->path(), target, cp))
        copied = true;
      else
        UL_LOG(2, L"copy_file %hs to %hs errro %hs", it->path().c_str(), target.c_str(), cp.message().c_str());
    }
  }
  return copied ? 0 : kDriverLogNothing;
}

}  // namespace WqdUtilityLib
