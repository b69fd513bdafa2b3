/*
 * Exchanges messages over a local stream socket as frames of three elements: a length in decimal
 * text, a one-letter type, and a body of JSON text or raw bytes. Sending builds the whole frame in
 * memory and blocks until it is written. Receiving takes one element per read: receive_state_
 * tells which comes next, and body_size_ carries the length from the first to the third.
 * receive_sync runs the three steps in place, while start_async_receive leaves them to on_receive,
 * which starts the next read itself. Both ways share this state, so neither may begin in the
 * middle of the other's frame.
 */
#include "TcpConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/error.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/system/system_error.hpp>

#include "CommonLog.h"
#include "TextConvert.h"

namespace JEXUtility {
namespace {

// wide_of and the send methods copy wchar_t memory with no conversion, so another character size
// or byte order would change the bytes on the wire.
static_assert(sizeof(wchar_t) == 4 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the frame's UTF-32LE text is the in-memory wide text");

// Drops an incomplete character at the end: 10 bytes give two characters.
std::wstring wide_of(const boost::asio::streambuf& buf) {
  const char* p = static_cast<const char*>(buf.data().data());
  size_t n = buf.size() / sizeof(wchar_t);
  std::wstring w(n, L'\0');
  if (n != 0) std::memcpy(w.data(), p, n * sizeof(wchar_t));
  return w;
}

// The length text has eight digits; a longer frame would break the peer.
constexpr uint64_t kMaxLengthText = 99999999;

// Pads with spaces on the left, so 1234 becomes four spaces and 1234. The receiver reads a fixed
// number of bytes for this element, so its width must not vary.
std::wstring length_element(uint64_t length) {
  if (length > kMaxLengthText) throw std::length_error("frame too long for its length text");
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%8llu", static_cast<unsigned long long>(length));
  return std::wstring(buf) + terminate_string;
}

}  // namespace

TcpConnection::TcpConnection(boost::asio::io_context& io) : io_(io), socket_(io) {}

TcpConnection::~TcpConnection() {
  JEXU_LOG(LEVEL_D, L"~TcpConnection() start");
  destroying_ = true;
  handler_ = nullptr;
  cancel_socket();
  JEXU_LOG(LEVEL_D, L"~TcpConnection() exit");
}

void TcpConnection::write_all(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size != 0) {
    size_t chunk = std::min<size_t>(size, 65536);
    boost::system::error_code ec;
    // MSG_NOSIGNAL makes a closed peer an error code here instead of a SIGPIPE that could end the
    // process. send may take fewer bytes than offered, so the loop advances by n, not by chunk.
    size_t n = socket_.send(boost::asio::buffer(p, chunk), MSG_NOSIGNAL, ec);
    if (ec) throw boost::system::system_error(ec, "write");
    p += n;
    size -= n;
  }
}

void TcpConnection::send_json_sync(const PTREE_TYPE& json) {
  std::wstring rest = std::wstring(L"J") + terminate_string + json2wstring(json) + terminate_string;
  // The length is in bytes, not characters, and covers all that follows the length element: the
  // type, the JSON and both terminators.
  std::wstring frame = length_element(rest.size() * sizeof(wchar_t)) + rest;
  write_all(frame.data(), frame.size() * sizeof(wchar_t));
}

void TcpConnection::send_binary_sync(const BinaryBuffer& data) {
  std::wstring type = std::wstring(L"B") + terminate_string;
  // For 10 data bytes this is 10 plus the type element's size; the receiver subtracts that size
  // again and gets a body_size_ of 10.
  uint64_t length = data.length_ + type_string_length_with_terminator;
  std::wstring head = length_element(length) + type;
  BinaryBuffer frame(length_string_length_with_terminator + length);
  frame.copy_data(0, head.data(), head.size() * sizeof(wchar_t));
  frame.copy_data(head.size() * sizeof(wchar_t), data.data_.get(), data.length_);
  write_all(frame.data_.get(), frame.length_);
}

size_t TcpConnection::receive_buffer_size() const {
  switch (receive_state_) {
    case RECEIVE_LENGTH: return length_string_length_with_terminator;
    case RECEIVE_TYPE: return type_string_length_with_terminator;
    default: return body_size_;
  }
}

void TcpConnection::receive_one_element(bool asynchronous) {
  if (!recv_loop_enabled_) {
    JEXU_LOG(LEVEL_D, L"### receive loop has been canceled.");
    return;
  }
  if (!socket_.is_open()) {
    JEXU_LOG(LEVEL_D, L"### socket is alreadt closed.");
    return;
  }
  size_t n = receive_buffer_size();
  // Each element gets its own buffer, so the parsing step never sees bytes left from the one
  // before.
  receive_buff_ = std::make_shared<boost::asio::streambuf>(n);
  if (!asynchronous) {
    boost::system::error_code ec;
    boost::asio::read(socket_, *receive_buff_, boost::asio::transfer_exactly(n), ec);
    if (ec) throw boost::system::system_error(ec, "read");
    return;
  }
  // The captured pointer keeps the connection, and with it the buffer being filled, alive until
  // the read completes. It requires that the connection is owned by a shared_ptr.
  auto self = shared_from_this();
  boost::asio::async_read(socket_, *receive_buff_, boost::asio::transfer_exactly(n),
                          [self](const boost::system::error_code& ec, size_t bytes) { self->on_receive(ec, bytes); });
}

// Parses the element just read and moves on to the next state. Returns the state it started in, so
// RECEIVE_BODY means that a whole message is now stored. When it throws, the state has not
// advanced.
RECEIVE_CONDITION TcpConnection::receive_data_process() {
  RECEIVE_CONDITION was = receive_state_;
  switch (receive_state_) {
    case RECEIVE_LENGTH: {
      std::wstring text = wide_of(*receive_buff_);
      // Skips the padding, then reads digits up to the first other character. Text without digits
      // leaves value at 0, which the minimum check below refuses.
      size_t i = 0;
      while (i < text.size() && std::iswspace(text[i]) && text[i] != L'\0') ++i;
      uint64_t value = 0;
      for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        uint64_t d = static_cast<uint64_t>(text[i] - L'0');
        // Tested before the multiplication: value * 10 + d fits only if value is at most (max - d)
        // / 10. A wrapped result could look like a small, valid length.
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          JEXU_LOG(LEVEL_E, L"message_body_length out of range  data %ls", text.c_str());
          throw std::invalid_argument("message_body_length out of range");
        }
        value = value * 10 + d;
      }
      // Equality is refused too, so a frame needs at least one body byte, and the subtraction
      // below cannot wrap.
      if (value <= type_string_length_with_terminator) {
        JEXU_LOG(LEVEL_E, L"message_body_length(%d) is less equal type_string_length_with_terminator(%d).",
                 static_cast<int>(value), static_cast<int>(type_string_length_with_terminator));
        throw std::invalid_argument("message_body_length is less equal type_string_length_with_terminator(3).");
      }
      if (value > max_frame_length_) {
        JEXU_LOG(LEVEL_E, L"message_body_length(%llu) is over the frame limit(%llu).",
                 static_cast<unsigned long long>(value), static_cast<unsigned long long>(max_frame_length_));
        throw std::invalid_argument("message_body_length is over the frame limit.");
      }
      body_size_ = value - type_string_length_with_terminator;
      receive_state_ = RECEIVE_TYPE;
      break;
    }
    case RECEIVE_TYPE: {
      std::wstring text = wide_of(*receive_buff_);
      type_ = text.empty() ? std::wstring() : text.substr(0, 1);
      receive_state_ = RECEIVE_BODY;
      break;
    }
    case RECEIVE_BODY: {
      if (type_ == L"J") {
        auto tree = std::make_shared<PTREE_TYPE>();
        read_json_bounded(wide_of(*receive_buff_), *tree);
        received_json_ = tree;
      } else {
        size_t held = receive_buff_->size();
        // A read cut short by end of file still gets here through on_receive: with 40 bytes held
        // of a body of 100, this throws rather than copy past the buffer's data.
        if (held < body_size_) {
          JEXU_LOG(LEVEL_E, L"message_body_length(%d) is greater than receive_buff size(%d).",
                   static_cast<int>(body_size_), static_cast<int>(held));
          throw std::invalid_argument("message_body_length is greater than receive_buff size.");
        }
        auto data = std::make_shared<BinaryBuffer>(body_size_);
        data->copy_data(0, receive_buff_->data().data(), body_size_);
        received_binary_ = data;
      }
      receive_state_ = RECEIVE_LENGTH;
      break;
    }
  }
  return was;
}

MESSAGE_TYPE TcpConnection::receive_sync() {
  // One pass each for length, type and body, starting from RECEIVE_LENGTH.
  for (int i = 0; i < 3; ++i) {
    // A stopped or closed connection has nothing to read: never take a stale element.
    if (!recv_loop_enabled_ || !socket_.is_open()) {
      // In these two cases the call only logs the reason and returns without reading, so the throw
      // has to tell the caller.
      receive_one_element(false);
      throw boost::system::system_error(boost::asio::error::not_connected, "read");
    }
    receive_one_element(false);
    receive_data_process();
  }
  // The type is judged after the body has been consumed, so the stream stands at the start of the
  // next frame even when this throws.
  if (type_ == L"J") return TYPE_JSON;
  if (type_ == L"B") return TYPE_BINARY;
  JEXU_LOG(LEVEL_E, L"invalid message type:%s", w2c(type_).c_str());
  throw std::invalid_argument("invalid message type.");
}

std::shared_ptr<PTREE_TYPE> TcpConnection::receive_json_sync() {
  MESSAGE_TYPE t = receive_sync();
  if (t != TYPE_JSON) {
    JEXU_LOG(LEVEL_E, L"invalid message type(not TYPE_JSON). : %d", static_cast<int>(t));
    throw std::invalid_argument("invalid message type(not TYPE_JSON).");
  }
  return received_json_;
}

void TcpConnection::start_async_receive() { receive_one_element(true); }

void TcpConnection::stop_recv_loop() {
  cancel_socket();
  recv_loop_enabled_ = false;
}

// An asynchronous read still pending completes with an error other than eof, so on_receive reports
// it to the handler and starts no further read.
void TcpConnection::cancel_socket() {
  if (!socket_.is_open()) return;
  try {
    JEXU_LOG(LEVEL_D, L"close socket...");
    socket_.cancel();
    JEXU_LOG(LEVEL_D, L"close socket done.");
    socket_.close();
    JEXU_LOG(LEVEL_D, L"cancel socket done.");
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_D, L"### exception occured:%s", e.what());
  }
}

void TcpConnection::on_receive(const boost::system::error_code& error, size_t bytes) {
  if (destroying_) return;
  bool in_error_callback = false;
  try {
    if (handler_ != nullptr) handler_->calling_connection_ = shared_from_this();
    if (error && error != boost::asio::error::eof) {
      JEXU_LOG(LEVEL_D, L"error != asio::error::eof");
      if (handler_ != nullptr) {
        in_error_callback = true;
        handler_->on_receive_error(error);
      }
      return;
    }
    // Bytes that arrived together with end of file are processed first, so on_socket_eof comes
    // after any message they complete.
    if (bytes > 0) {
      RECEIVE_CONDITION r = receive_data_process();
      if (r == RECEIVE_BODY && handler_ != nullptr) {
        if (type_ == L"J") {
          auto json = received_json_;
          handler_->on_json_receive(json);
        } else {
          auto data = received_binary_;
          handler_->on_binary_receive(data);
        }
      }
    }
    if (error == boost::asio::error::eof) {
      JEXU_LOG(LEVEL_D, L"error == asio::error::eof");
      if (handler_ != nullptr) handler_->on_socket_eof();
      return;
    }
    // If a callback has stopped or closed the connection, this returns without reading and the
    // loop ends.
    start_async_receive();
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_I, L"### exception occured:%s", e.what());
    // An exception thrown by on_receive_error itself is not reported to it again. No new read
    // follows an exception, so the loop ends here.
    if (handler_ != nullptr && !in_error_callback) handler_->on_receive_error(error);
  }
}

}  // namespace JEXUtility
