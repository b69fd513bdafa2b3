/*
 * Reads and rewrites the utility settings file, a text file with one key and value per line. A
 * writer takes a semaphore, merges its values into the old lines, writes a temporary file and
 * renames it over the real one. Readers take no lock: thanks to the rename they open either the
 * old file or the new one, never a half-written one. Lines with unknown keys survive a rewrite.
 */
#include "UtilitySettings.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "FacadeLog.h"
#include "Util.h"
#include "jex/platform/paths.h"
#include "jex_safe_file.h"
#include "jex_sysv_sem.h"

namespace WqdUtilityLib {

namespace {

// How long a writer waits for another one before it gives up.
constexpr std::chrono::milliseconds kWriterWait{10000};

// "/a/b/file" gives "/a/b".
std::string settingsDir(const std::string& host) { return host.substr(0, host.rfind('/')); }

// The file's own inode changes at every rewrite, so writers key their
// semaphore on the folder that holds it.
class WriterLock {
 public:
  explicit WriterLock(const std::string& hostDir) {
    // ftok needs an existing folder, which is why the rewrite creates it before taking the lock.
    key_t key = ::ftok(hostDir.c_str(), 'U');
    if (key == -1) return;
    auto r = jex::sysv::open_set(key);
    if (r.id < 0) return;
    // id_ is set only once the lock is obtained, so the destructor never releases a semaphore that
    // another writer holds. Callers must ask held(), as the constructor reports no failure.
    if (jex::sysv::lock(r.id, kWriterWait) == jex::sysv::LockResult::ok) id_ = r.id;
  }
  ~WriterLock() {
    if (id_ >= 0) jex::sysv::unlock(id_);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  bool held() const { return id_ >= 0; }

 private:
  int id_ = -1;
};

// A line shorter than the key does not match.
bool startsWith(const std::string& line, const std::string& key) { return line.compare(0, key.size(), key) == 0; }

// Lines without their line feed; a NUL inside a line is kept.
bool readLines(FILE* fp, std::vector<std::string>& lines) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, fp)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  // getline returns -1 both at end of file and on an error; ferror tells them apart.
  const bool ok = !std::ferror(fp);
  std::free(buf);
  return ok;
}

// write may take fewer bytes than offered: if 4 of 10 are accepted, the next turn goes on at byte
// 4.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Replaces the given keys and keeps the other lines in their order. With key "A=" and value "1",
// the lines "B=2", "A=0", "A=5" become "B=2", "A=1": the first match is replaced, repeats are
// dropped, and a key not found is appended.
RewriteResult rewriteUtilitySettings(const std::vector<std::pair<std::string, std::string>>& values) {
  // A line break would let a value start a setting line of its own. The check through c_str()
  // stops at a NUL, hence the separate search for one.
  for (const auto& [key, value] : values) {
    if (jex::safefile::has_line_break(key.c_str()) || jex::safefile::has_line_break(value.c_str()) ||
        key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      UL_LOG(2, L"setting %s refused: a line break in the value", key.c_str());
      return RewriteResult::BAD_VALUE;
    }
  }
  const std::string file = jex::platform::host_path(kUtilitySettingsFile);
  // In the same folder, since rename cannot cross file systems. The fixed name is not shared by
  // two writers because the lock is held.
  const std::string temp = file + ".tmp";
  const std::string back = file + ".back";
  jex::safefile::make_dirs(settingsDir(file));

  // Held until the function returns, covering reading, merging and renaming; otherwise two writers
  // could start from the same old file and one would lose the other's change.
  WriterLock lock(settingsDir(file));
  if (!lock.held()) {
    UL_LOG(2, L"settings file lock(%s) error. errno=%d", file.c_str(), errno);
    return RewriteResult::LOCK_FAILED;
  }

  std::vector<std::string> old;
  bool hadFile = false;
  if (FILE* in = jex::safefile::open(file, "r")) {
    hadFile = true;
    const bool ok = readLines(in, old);
    std::fclose(in);
    // A half-read file must not be written back short.
    if (!ok) return RewriteResult::TEMP_FAILED;
  } else if (errno != ENOENT) {
    // A file that is there but cannot be read (a link, no access) would be
    // replaced by one without its other settings.
    UL_LOG(2, L"settings file open(%s) error. errno=%d", file.c_str(), errno);
    return RewriteResult::TEMP_FAILED;
  }

  std::string text;
  std::vector<bool> done(values.size(), false);
  for (const auto& line : old) {
    size_t i = 0;
    for (; i < values.size(); ++i)
      if (startsWith(line, values[i].first)) break;
    if (i == values.size()) {
      text += line + '\n';
    } else if (!done[i]) {
      text += values[i].first + values[i].second + '\n';
      done[i] = true;
    }
  }
  for (size_t i = 0; i < values.size(); ++i)
    if (!done[i]) text += values[i].first + values[i].second + '\n';

  // O_TRUNC discards what an interrupted earlier run may have left behind.
  int fd = jex::safefile::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    UL_LOG(2, L"WQDUtilityImpl::setUserSetting open temp file(%s) error. errno=%d", temp.c_str(), errno);
    return RewriteResult::TEMP_FAILED;
  }
  // The data must reach the disk before the rename, or a power loss could leave the real name on
  // an incomplete file.
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  // Saved because close may change errno.
  const int werr = errno;
  ::close(fd);
  if (!written) {
    UL_LOG(2, L"write temp file(%s) error. errno=%d", temp.c_str(), werr);
    return RewriteResult::TEMP_FAILED;
  }

  // The back-up is a second name of the old file, so the file itself is
  // never missing: the rename below replaces it in one step.
  if (hadFile) {
    // link refuses an existing target, so the previous back-up goes first; having none is normal.
    // A failed back-up is logged but does not stop the rewrite.
    if ((::unlink(back.c_str()) != 0 && errno != ENOENT) || ::link(file.c_str(), back.c_str()) != 0)
      UL_LOG(2, L"setUserSetting rename backup file (%s, %s) error. errno=%d", file.c_str(), back.c_str(), errno);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    UL_LOG(2, L"setUserSetting rename temp file (%s, %s) error. errno=%d", temp.c_str(), file.c_str(), errno);
    return RewriteResult::RENAME_FAILED;
  }
  return RewriteResult::OK;
}

// False means no file, no such key or a read error. Only the last sets *openError, so the caller
// must set it to 0 beforehand to tell them apart. The first matching line wins.
bool readUtilitySetting(const std::string& key, std::string& value, int* openError) {
  const std::string file = jex::platform::host_path(kUtilitySettingsFile);
  FILE* in = jex::safefile::open(file, "r");
  if (in == nullptr) {
    if (errno != ENOENT && openError != nullptr) *openError = errno;
    return false;
  }
  std::vector<std::string> lines;
  const bool ok = readLines(in, lines);
  const int err = errno;
  std::fclose(in);
  if (!ok) {
    if (openError != nullptr) *openError = err;
    return false;
  }
  for (const auto& line : lines) {
    if (startsWith(line, key)) {
      value = line.substr(key.size());
      return true;
    }
  }
  return false;
}

// A missing file counts as success with nothing found, so callers keep their defaults. If a key
// occurs twice, the last line with a number wins.
bool getSetting(std::vector<SettingFile>& items) {
  const std::string file = jex::platform::host_path(kUtilitySettingsFile);
  FILE* in = jex::safefile::open(file, "r");
  if (in == nullptr) {
    if (errno == ENOENT) return true;
    UL_LOG(2, L"getUserSetting open(%s) error. errno:%d", file.c_str(), errno);
    return false;
  }
  std::vector<std::string> lines;
  const bool ok = readLines(in, lines);
  const int err = errno;
  std::fclose(in);
  if (!ok) {
    UL_LOG(2, L"getUserSetting open(%s) error. errno:%d", file.c_str(), err);
    return false;
  }
  for (const auto& line : lines) {
    for (auto& item : items) {
      if (!startsWith(line, item.key)) continue;
      const char* start = line.c_str() + item.key.size();
      char* end = nullptr;
      // Base 0 goes by the prefix: "0x10" is 16, "10" is 10 and "010" is 8. Without digits end
      // stays at start and the line is ignored.
      unsigned long long v = std::strtoull(start, &end, 0);
      if (end != start) {
        item.value = static_cast<uint32_t>(v);
        item.found = true;
      }
      // A line is given to the first item whose key matches, so a key that is the beginning of
      // another must come after it.
      break;
    }
  }
  return true;
}

}  // namespace WqdUtilityLib
