// The file-access server the operations program writes recovered and copied
// files through, in the desktop user's account; and the page's small file
// queries.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <QVariant>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "FileOperationCallbackImpl.h"

namespace JEXUtility {
class FileOperationServer;
}

class FileAccessServer : public QObject, public WqdUtilityLib::FileOperationCallbackImpl {
  Q_OBJECT
 public:
  static FileAccessServer& instance();
  bool initialize();
  void terminate();
  // True once the server listens (for callers that must wait for it).
  bool listening() const { return listening_; }
  // The port to hand to the operations program: the server's while it
  // listens, else -1, which names no server (the program then fails to
  // connect rather than write the user's files as itself).
  int port() const;
  ~FileAccessServer() override;

 public slots:
  void run();

 private:
  FileAccessServer();
  std::shared_ptr<JEXUtility::FileOperationServer> server_;
  QThread thread_;
  boost::asio::io_context io_;
  bool running_ = false;
  std::atomic<bool> listening_{false};
};

namespace JEXUtilityFileAccessor {
bool isEmptyDirectory(const QString& dirPath);
QVariant getVolumeSize(const QString& path);
QVariant getFileSize(const QString& path);
bool checkWritePermission(const QString& dirPath);
}  // namespace JEXUtilityFileAccessor
