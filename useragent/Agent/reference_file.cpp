#include "reference_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ua_log.h"

namespace {

// A new file is made here, exclusively; one left by an earlier mount is
// taken only when it is a plain file of ours (never a link, a FIFO or a
// file someone else planted).
int openReference(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_uid != geteuid()) {
    err = EPERM;
  }
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

bool CacheReferenceFile::OpenReferenceFileHandle(const std::string& path) {
  Close();
  m_fd = openReference(path);
  if (m_fd < 0) {
    const int err = errno;
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)open path=(%hs) errno=%d(%hs)", UaLog::threadTag(), path.c_str(), err,
                strerror(err));
    m_fd = -1;
    return false;
  }
  if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)flock path=%hs, err=%d(%hs)", UaLog::threadTag(), path.c_str(), err,
              strerror(err));
  close(m_fd);
  m_fd = -1;
  return false;
}

void CacheReferenceFile::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}
