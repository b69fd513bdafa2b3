// The desktop user's file server: performs each request of the connected
// operations program on a local file-access callback.
#pragma once

#include <boost/asio/io_context.hpp>

#include "FileOperationBase.h"
#include "SocketServer.h"
#include "WQDUtility.h"

namespace JEXUtility {

// Holds one client session at a time. As accept handler it decides whether a new connection
// becomes the session, and as connection handler it receives that session's messages and its end.
class FileOperationServer : public FileOperationBase,
                            public SocketServer,
                            public AcceptHandler,
                            public TcpConnectionHandler {
 public:
  explicit FileOperationServer(boost::asio::io_context& io);
  ~FileOperationServer() override;

  // Returns true in every case, so that listening goes on.
  bool on_accept(int port, std::shared_ptr<TcpConnection> connection) override;
  void on_accept_error(int port, const boost::system::error_code& error) override;
  void on_json_receive(std::shared_ptr<PTREE_TYPE> json) override;
  void on_binary_receive(std::shared_ptr<BinaryBuffer> data) override;
  void on_socket_eof() override;
  void on_receive_error(const boost::system::error_code& error) override;

  // Adds type and result to a reply that may already hold fields; the second form starts from an
  // empty one.
  void send_operation_status(PTREE_TYPE& reply, const std::wstring& op_type, bool ok);
  void send_operation_status(const std::wstring& op_type, bool ok);

  // Not owned: whoever sets it must keep it alive while requests can arrive.
  WqdUtilityLib::WQDUtility::FileOperationCallback* file_operation_callback_ = nullptr;

 private:
  // These methods fill the reply but do not send it; the value they return becomes
  // operationResult.
  bool do_create_file(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_seek(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_write(const PTREE_TYPE& req, PTREE_TYPE& reply);
  // Returns nothing because it sends its reply itself, followed by the data.
  void do_read(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_setEOF(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_close_file(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_getFileSize(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_getFileTime(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_setFileTime(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_deleteFile(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_setFileAttribute(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_createDirectory(const PTREE_TYPE& req, PTREE_TYPE& reply);
  bool do_deleteDirectory(const PTREE_TYPE& req, PTREE_TYPE& reply);
  // Does nothing when no session is open.
  void drop_connection();
};

}  // namespace JEXUtility
