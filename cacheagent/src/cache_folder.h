// One folder of the agent's cache, held open: files are opened, listed and
// removed relative to it by single names, never through a link, so nothing a
// request names can reach outside the folder.
#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace jexfsc {

class CacheFolder {
 public:
  struct Entry {
    std::string name;
    uint64_t size;
    timespec mtime;
  };

  // The folder `name` inside `parent` (created 0700 when `create` and
  // missing). Refused, with a log line naming the path: a link, anything
  // but a folder, a folder of another user or one open to others. Null and
  // `*err` on failure.
  static boost::shared_ptr<CacheFolder> open(const CacheFolder& parent, const std::string& name, bool create,
                                             int* err);
  // The cache path the administrator chose (links followed, any owner): the
  // agent's own folders are made inside it. Made, with its parents, when
  // missing.
  static boost::shared_ptr<CacheFolder> openPath(const std::string& path, bool create, int* err);

  ~CacheFolder();
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  const std::string& path() const { return m_path; }
  std::string pathOf(const std::string& name) const { return m_path + "/" + name; }

  // openat with O_NOFOLLOW; a new file gets mode 0600. Only regular files
  // are handed out. The descriptor, or -1 with errno set.
  int openFile(const std::string& name, int flags) const;
  // 0 exists, else the errno of the lookup (ENOENT when absent).
  int lookup(const std::string& name) const;
  // 0 or errno.
  int remove(const std::string& name) const;
  // Every entry that is not a folder, with its size and last write time.
  std::vector<Entry> files() const;

  // True for a name the agent may use: one component of visible characters.
  static bool isComponent(const std::string& name);

 private:
  CacheFolder(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  static boost::shared_ptr<CacheFolder> checked(int fd, const std::string& path, int* err);

  int m_fd;
  std::string m_path;
};

}  // namespace jexfsc
