// The desktop user's side of the file server in tests: every request done
// with plain POSIX calls on the host, counted, and the server that answers
// with it on a local socket. A last link in a name is never followed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "FileOperationServer.h"
#include "WQDUtility.h"

namespace jexcommon_testing {

class PosixFiles : public WqdUtilityLib::WQDUtility::FileOperationCallback {
 public:
  using W = WqdUtilityLib::WQDUtility;

  W::FileOpenStatus open(const std::string& path, W::FileOpenType type, W::HandleType& handle) override {
    const int flags = type <= 1 ? (O_RDWR | O_CREAT | O_EXCL) : O_RDONLY;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST ? 2 : errno == ENOENT ? 3 : errno == ENAMETOOLONG ? 4 : 1;
    handle = fd;
    ++opened;
    return 0;
  }
  bool seek(W::HandleType h, int64_t pos) override { return ::lseek(h, pos, SEEK_SET) == pos; }
  bool write(W::HandleType h, uint32_t size, const uint8_t* data) override {
    ++writes;
    return size == 0 || ::write(h, data, size) == static_cast<ssize_t>(size);
  }
  bool read(W::HandleType h, uint32_t size, uint32_t& got, uint8_t* buf) override {
    const ssize_t n = ::read(h, buf, size);
    if (n < 0) return false;
    got = static_cast<uint32_t>(n);
    return true;
  }
  bool setEOF(W::HandleType h, int64_t len) override { return ::ftruncate(h, len) == 0; }
  void close(W::HandleType h) override { ::close(h); }
  bool getFileSize(W::HandleType h, uint64_t& size) override {
    struct stat st {};
    if (::fstat(h, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  bool getFileTime(W::HandleType h, W::FileTime& t) override {
    struct stat st {};
    if (::fstat(h, &st) != 0) return false;
    t = {st.st_atim.tv_sec, st.st_atim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return true;
  }
  bool setFileTime(const std::string& path, const W::FileTime& t) override {
    struct timespec ts[2] = {{t.actime_sec, t.actime_nsec}, {t.modtime_sec, t.modtime_nsec}};
    return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
  }
  bool deleteFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
  bool setFileAttribute(const std::string& path, W::Attributes a) override {
    return ::chmod(path.c_str(), (a & 0x01) ? 0400 : 0600) == 0;
  }
  W::CreateDirectoryResult createDirectory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    return errno == EEXIST ? 2 : 1;
  }
  bool deleteDirectory(const std::string& path) override { return ::rmdir(path.c_str()) == 0; }

  std::atomic<int> opened{0};
  std::atomic<int> writes{0};
};

// Lets `server` answer with `files` on the local socket of `port`; a socket
// file left by an earlier run goes first. The caller runs the server's
// io_context.
inline void serve_files(JEXUtility::FileOperationServer& server, WqdUtilityLib::WQDUtility::FileOperationCallback& files,
                        int port) {
  server.file_operation_callback_ = &files;
  JEXUtility::SocketServer::delete_private_socketfile(port);
  server.start_accept(port);
}

}  // namespace jexcommon_testing
