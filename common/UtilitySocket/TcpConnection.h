// One connected local socket: sends whole frames synchronously and receives
// them either synchronously or in a loop that hands them to a handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include "BinaryBuffer.h"
#include "CommonObject.h"
#include "JsonTree.h"
#include "PeerCheck.h"
#include "SocketFrame.h"

namespace JEXUtility {

class TcpConnection;

class TcpConnectionHandler {
 public:
  virtual void on_json_receive(std::shared_ptr<PTREE_TYPE> json) = 0;
  virtual void on_binary_receive(std::shared_ptr<BinaryBuffer> data) = 0;
  virtual void on_socket_eof() = 0;
  virtual void on_receive_error(const boost::system::error_code& error) = 0;

  // The connection making the current callback.
  std::weak_ptr<TcpConnection> calling_connection_;

 protected:
  ~TcpConnectionHandler() = default;
};

class TcpConnection : public CommonObject, public std::enable_shared_from_this<TcpConnection> {
 public:
  using socket_type = boost::asio::local::stream_protocol::socket;

  explicit TcpConnection(boost::asio::io_context& io);
  ~TcpConnection() override;

  void send_json_sync(const PTREE_TYPE& json);
  void send_binary_sync(const BinaryBuffer& data);
  MESSAGE_TYPE receive_sync();
  std::shared_ptr<PTREE_TYPE> receive_json_sync();

  void start_async_receive();
  void stop_recv_loop();
  void cancel_socket();

  size_t receive_buffer_size() const;
  void receive_one_element(bool asynchronous);
  RECEIVE_CONDITION receive_data_process();
  void on_receive(const boost::system::error_code& error, size_t bytes);

  socket_type& socket() { return socket_; }
  // Frames longer than this (bytes after the length element) are refused
  // before anything is allocated for them.
  void set_max_frame_length(uint64_t max) { max_frame_length_ = max; }
  uint64_t max_frame_length() const { return max_frame_length_; }
  // Credentials of the peer, read when the connection was made.
  const PeerCredentials& peer() const { return peer_; }
  void set_peer(const PeerCredentials& p) { peer_ = p; }

  TcpConnectionHandler* handler_ = nullptr;
  std::shared_ptr<PTREE_TYPE> received_json_;
  std::shared_ptr<BinaryBuffer> received_binary_;

 private:
  void write_all(const void* data, size_t size);

  boost::asio::io_context& io_;
  socket_type socket_;
  std::shared_ptr<boost::asio::streambuf> receive_buff_;
  RECEIVE_CONDITION receive_state_ = RECEIVE_LENGTH;
  uint64_t body_size_ = 0;
  std::wstring type_;
  bool recv_loop_enabled_ = true;
  bool destroying_ = false;
  uint64_t max_frame_length_ = default_max_frame_length;
  PeerCredentials peer_;
};

}  // namespace JEXUtility
