/*
 * Serves file operations to root-run peers over a local socket, in a thread of its own, and
 * answers small questions about paths. initialize() moves the object to that thread and queues
 * run(), which sets up the socket and then stays in io_ until terminate() stops it. Other threads
 * see the server's state through the atomic listening_.
 */
#include "FileAccessServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <QDir>
#include <boost/system/system_error.hpp>

#include "FileOperationServer.h"
#include "GuiLog.h"
#include "Operators.h"
#include "SocketFrame.h"

FileAccessServer& FileAccessServer::instance() {
  static FileAccessServer server;
  return server;
}

FileAccessServer::FileAccessServer() : QObject(nullptr) {}

FileAccessServer::~FileAccessServer() { terminate(); }

bool FileAccessServer::initialize() {
  // The move must come before invokeMethod: run() is queued, instead of blocking the caller,
  // because the object then belongs to another thread. The returned true does not yet mean that
  // the server listens.
  moveToThread(&thread_);
  thread_.start(QThread::InheritPriority);
  running_ = true;
  QMetaObject::invokeMethod(this, "run", Qt::AutoConnection);
  return true;
}

namespace {
// The socket file must be the one this process made: a socket owned by us.
void checkSocketFileIsOwn(const JEXUtility::SocketServer& server, int port) {
  const std::string path = server.socket_path(port);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the socket's place fails the S_ISSOCK test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    throw std::runtime_error("socket file " + path + " is not this program's");
  ::chmod(path.c_str(), 0600);
}
}  // namespace

void FileAccessServer::run() {
  GUI_LOG(LEVEL_I, L"FileAccessServer thread start.");
  try {
    JEXUtility::SocketServer::delete_private_socketfile(kFileAccessPort);
    server_ = std::make_shared<JEXUtility::FileOperationServer>(io_);
    server_->file_operation_callback_ = this;
    // The operations program runs as root under the daemon; nobody else may
    // write the desktop user's files through this server.
    server_->set_peer_policy([](const JEXUtility::PeerCredentials& peer) { return peer.uid == 0; });
    server_->start_accept(kFileAccessPort);
    checkSocketFileIsOwn(*server_, kFileAccessPort);
    // Raised only after the socket file has passed its check; until then port() answers -1.
    listening_ = true;
    boost::system::error_code ec;
    io_.run(ec);
    if (ec) throw boost::system::system_error(ec);
  } catch (const std::exception& e) {
    GUI_LOG(LEVEL_E, L"exception occured:what=%s", e.what());
  }
  // Reached after a normal stop and after an exception alike. The flag falls first, so port()
  // stops naming a server about to be destroyed.
  listening_ = false;
  server_.reset();
  JEXUtility::SocketServer::delete_private_socketfile(kFileAccessPort);
  GUI_LOG(LEVEL_I, L"FileAccessServer thread exit.");
}

int FileAccessServer::port() const { return listening_ ? kFileAccessPort : -1; }

void FileAccessServer::terminate() {
  if (!running_) return;
  // Handlers run only in the server thread: stopping the context is enough.
  io_.stop();
  // run() occupies the thread, so its event loop can end only after io_ has been stopped above.
  thread_.quit();
  thread_.wait();
  running_ = false;
}

namespace JEXUtilityFileAccessor {

bool isEmptyDirectory(const QString& dirPath) {
  QDir dir(dirPath);
  const auto entries = dir.entryList(QDir::AllEntries | QDir::Drives | QDir::NoDotAndDotDot, QDir::Unsorted);
  if (entries.isEmpty()) return true;
  GUI_LOG(LEVEL_D, L"%s: is not empty directory", gui_u8(dirPath).c_str());
  return false;
}

QVariant getVolumeSize(const QString& path) {
  struct statfs st {};
  if (::statfs(gui_u8(path).c_str(), &st) != 0) return QVariant();
  // Space available to ordinary users, not the volume's total: 1000 blocks of 4096 bytes give
  // 4096000.
  return QVariant::fromValue<qulonglong>(static_cast<qulonglong>(st.f_bavail) * static_cast<qulonglong>(st.f_bsize));
}

QVariant getFileSize(const QString& path) {
  struct stat st {};
  if (::stat(gui_u8(path).c_str(), &st) != 0) return QVariant();
  // Moves up to the next multiple of 65536, even from an exact one: sizes 0 and 1 give 65536, and
  // 65536 gives 131072.
  return QVariant::fromValue<qulonglong>((static_cast<qulonglong>(st.st_size) + 65536) & ~qulonglong(0xFFFF));
}

bool checkWritePermission(const QString& dirPath) {
  QString probe = QStringLiteral("JEX_TEMP_%1").arg(::getpid());
  if (!dirPath.isEmpty()) probe = dirPath.endsWith(u'/') ? dirPath + probe : dirPath + u'/' + probe;
  const std::string path = gui_u8(probe);
  // Creating the file is the test, so read-only access is enough. With O_EXCL an existing file of
  // that name gives false and is not deleted.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

}  // namespace JEXUtilityFileAccessor
