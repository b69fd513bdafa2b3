/*
 * Carries out file requests that reach it as JSON messages from one connected client, by calling a
 * file-access callback and answering on the same connection. An accepted connection is kept in
 * connection_ with this object as its handler; its messages then reach on_json_receive, which
 * finds the operation by name and runs a do_ method that reads the fields, makes the call and
 * fills the reply. Write also takes a binary frame after its request, and read sends one after its
 * reply. The callback must be set before requests arrive, since without it they are only logged.
 */
#include "FileOperationServer.h"

#include <poll.h>

#include <memory>
#include <vector>

namespace JEXUtility {
namespace {

using W = WqdUtilityLib::WQDUtility;

// Replies carry numbers as text; the unsigned twin keeps sizes above the int64_t maximum from
// turning negative.
std::wstring num(int64_t v) { return std::to_wstring(v); }
std::wstring unum(uint64_t v) { return std::to_wstring(v); }

// A client that closed its end, though its end of stream is still queued.
bool peer_has_gone(TcpConnection& c) {
  if (!c.socket().is_open()) return true;
  // POLLRDHUP has to be asked for, while POLLHUP and POLLERR are reported regardless. The zero
  // timeout makes this a look at the present state that never waits.
  struct pollfd p {c.socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// It does file work in its user's account: its socket is that user's own.
FileOperationServer::FileOperationServer(boost::asio::io_context& io) : SocketServer(io) {
  // The base class hands over accepted connections through this pointer; while it is null, it
  // stops accepting after the first one.
  accept_handler_ = this;
  // Must be set before start_accept, which chooses the socket's path and file mode by it.
  set_private_socket(true);
}

FileOperationServer::~FileOperationServer() {
  // Others may still share the connection, so its pointer back to this object is cleared before
  // the object goes.
  if (connection_) connection_->handler_ = nullptr;
  connection_.reset();
}

// Ends the session, if there is one. The handler is cleared before the receive loop is stopped, so
// that stopping cannot call back into this object.
void FileOperationServer::drop_connection() {
  if (!connection_) return;
  connection_->handler_ = nullptr;
  connection_->stop_recv_loop();
  connection_.reset();
}

bool FileOperationServer::on_accept(int port, std::shared_ptr<TcpConnection> connection) {
  JEXU_LOG(LEVEL_D, L"on_accept:port=%d", port);
  // A client may close and connect again before the end of its old stream has been handled here;
  // without this test its new connection would be refused.
  if (connection_ && peer_has_gone(*connection_)) drop_connection();
  if (connection_) {
    // The open session stays with its client; a second one does not take it.
    JEXU_LOG(LEVEL_I, L"a session is open: the new connection is refused. pid=%d",
             static_cast<int>(connection->peer().pid));
    connection->stop_recv_loop();
    // True even for a refused connection: the base class starts the next accept only on true, so
    // false would end listening.
    return true;
  }
  connection_ = connection;
  // The base class starts receiving after on_accept returns, so the handler is in place before the
  // first message.
  connection_->handler_ = this;
  return true;
}

void FileOperationServer::on_accept_error(int port, const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_E, L"accept error occured: port=%d, error=%s", port, error.message().c_str());
}

void FileOperationServer::on_socket_eof() {
  JEXU_LOG(LEVEL_D, L"socket has been disconnected.");
  drop_connection();
}

void FileOperationServer::on_receive_error(const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_E, L"receive error occured:%s", error.message().c_str());
  // The connection is out of step; ending it frees the session for a new one.
  drop_connection();
}

// The data of a write is fetched inside do_write, so a frame that gets here belongs to no running
// request, for instance one whose write request lacked its handle or size. It is dropped.
void FileOperationServer::on_binary_receive(std::shared_ptr<BinaryBuffer>) {}

// Completes and sends a reply, keeping the fields the operation has already put in it. The type is
// the request's name plus Result, so seek is answered by seekResult. Needs an open connection_.
void FileOperationServer::send_operation_status(PTREE_TYPE& reply, const std::wstring& op_type, bool ok) {
  reply.put(L"op_type", op_type + L"Result");
  reply.put(L"operationResult", ok ? L"true" : L"false");
  connection_->send_json_sync(reply);
}

void FileOperationServer::send_operation_status(const std::wstring& op_type, bool ok) {
  PTREE_TYPE reply;
  send_operation_status(reply, op_type, ok);
}

void FileOperationServer::on_json_receive(std::shared_ptr<PTREE_TYPE> json) {
  auto op = json->get_optional<std::wstring>(L"op_type");
  if (!op) {
    JEXU_LOG(LEVEL_E, L"%ls is not found in json message.", L"op_type");
    return;
  }
  const std::wstring& op_type = *op;
  JEXU_LOG(LEVEL_D, L"command type : %ls", op_type.c_str());
  if (file_operation_callback_ == nullptr) {
    JEXU_LOG(LEVEL_E, L"file operation callback has not been set.");
    return;
  }
  using Fn = bool (FileOperationServer::*)(const PTREE_TYPE&, PTREE_TYPE&);
  // A null entry is a known name without a method of this form: read is handled apart in the loop,
  // and getFileAttribute is answered as failed.
  static const std::pair<const wchar_t*, Fn> table[] = {
      {L"openFile", &FileOperationServer::do_create_file},
      {L"seek", &FileOperationServer::do_seek},
      {L"write", &FileOperationServer::do_write},
      {L"read", nullptr},
      {L"setEOF", &FileOperationServer::do_setEOF},
      {L"closeFile", &FileOperationServer::do_close_file},
      {L"getFileSize", &FileOperationServer::do_getFileSize},
      {L"getFileTime", &FileOperationServer::do_getFileTime},
      {L"setFileTime", &FileOperationServer::do_setFileTime},
      {L"deleteFile", &FileOperationServer::do_deleteFile},
      {L"getFileAttribute", nullptr},
      {L"setFileAttribute", &FileOperationServer::do_setFileAttribute},
      {L"createDirectory", &FileOperationServer::do_createDirectory},
      {L"deleteDirectory", &FileOperationServer::do_deleteDirectory},
  };
  PTREE_TYPE reply;
  for (const auto& [name, fn] : table) {
    if (op_type != name) continue;
    // Read sends its own reply, because its data frame has to come after it; the common path would
    // send a second one.
    if (op_type == L"read") {
      do_read(*json, reply);
      return;
    }
    // The reply is sent whether the method succeeds or not, so a request with missing fields is
    // still answered, with operationResult false.
    bool ok = fn != nullptr && (this->*fn)(*json, reply);
    send_operation_status(reply, op_type, ok);
    return;
  }
  JEXU_LOG(LEVEL_E, L"unknown type string : %ls", op_type.c_str());
}

bool FileOperationServer::do_create_file(const PTREE_TYPE& req, PTREE_TYPE& reply) {
  const std::wstring op = L"openFile";
  auto path = get_path(req, L"fileName", op);
  auto type = get_number<int>(req, L"FileOpenType", op);
  if (!path || !type) return false;
  // Stays -1 in the reply when the callback gives no handle.
  W::HandleType handle = -1;
  W::FileOpenStatus status = file_operation_callback_->open(*path, *type, handle);
  JEXU_LOG(LEVEL_D, L"open file: filename=%ls, FileOpenType=%d, result=%d, handle=%d", c2w(*path).c_str(), *type,
           status, handle);
  reply.put(L"FileOpenStatus", num(status));
  reply.put(L"handle", num(handle));
  // True says that the request was carried out, not that the file is open; the client has to look
  // at FileOpenStatus for that.
  return true;
}

bool FileOperationServer::do_seek(const PTREE_TYPE& req, PTREE_TYPE&) {
  const std::wstring op = L"seek";
  auto handle = get_number<int>(req, L"handle", op);
  auto offset = get_number<int64_t>(req, L"offset", op);
  if (!handle || !offset) return false;
  bool ok = file_operation_callback_->seek(*handle, *offset);
  JEXU_LOG(LEVEL_D, L"seek: result=%d, handle=%d, offset=%lld", ok, *handle, static_cast<long long>(*offset));
  return ok;
}

// The JSON part gives only handle and size; the bytes follow in a binary frame of their own, which
// is received here before the callback runs. With size 5, a 5-byte frame is awaited and passed on.
bool FileOperationServer::do_write(const PTREE_TYPE& req, PTREE_TYPE&) {
  const std::wstring op = L"write";
  auto handle = get_number<int>(req, L"handle", op);
  auto size = get_number<uint32_t>(req, L"size", op);
  if (!handle || !size) return false;
  std::shared_ptr<BinaryBuffer> data;
  // A write of zero bytes has no frame to wait for; the callback then gets a null data pointer
  // with size 0.
  if (*size > 0) {
    data = receive_binary_message(op);
    if (!data) return false;
    // The callback is told *size bytes, so a shorter frame would let it read past the end of the
    // buffer. On a mismatch nothing is written.
    if (data->length_ != *size) {
      JEXU_LOG(LEVEL_E, L"data->length_ != *size");
      return false;
    }
  }
  bool ok = file_operation_callback_->write(*handle, *size, data ? data->data_.get() : nullptr);
  JEXU_LOG(LEVEL_D, L"write: result=%d, handle=%d", ok, *handle);
  return ok;
}

void FileOperationServer::do_read(const PTREE_TYPE& req, PTREE_TYPE& reply) {
  const std::wstring op = L"read";
  auto handle = get_number<int>(req, L"handle", op);
  auto size = get_number<uint32_t>(req, L"size", op);
  if (!handle || !size) {
    send_operation_status(reply, op, false);
    return;
  }
  // No more than one binary frame the peer would take can carry.
  uint64_t most = connection_->max_frame_length() - type_string_length_with_terminator;
  // Tested before the buffer is allocated, so an oversized request costs no memory. The frame
  // limit also counts the 8-byte type element: with default_max_frame_length that leaves
  // 33,554,432 bytes of data.
  if (*size > most) {
    JEXU_LOG(LEVEL_E, L"size error. (size > limit): size=%u, limit=%llu", *size, static_cast<unsigned long long>(most));
    reply.put(L"readSize", unum(0));
    send_operation_status(reply, op, false);
    return;
  }
  std::vector<uint8_t> buffer(*size);
  uint32_t readSize = 0;
  bool ok = file_operation_callback_->read(*handle, *size, readSize, buffer.data());
  JEXU_LOG(LEVEL_D, L"read: result=%d, handle=%d, readSize=%d", ok, *handle, static_cast<int>(readSize));
  if (readSize > *size) {
    // A callback that claims more than was asked for is not believed.
    JEXU_LOG(LEVEL_E, L"size error. (size < readSize): size=%d, readSize=%d", static_cast<int>(*size),
             static_cast<int>(readSize));
    // With the claimed size kept, the copy below would run past the end of buffer.
    ok = false;
    readSize = 0;
  }
  reply.put(L"readSize", unum(readSize));
  // The reply goes first: its readSize tells the client whether a binary frame follows and how
  // long it is.
  send_operation_status(reply, op, ok);
  // A good read of zero bytes, as at the end of a file, sends no binary frame.
  if (ok && readSize > 0) {
    BinaryBuffer out(readSize);
    out.copy_data(0, buffer.data(), readSize);
    connection_->send_binary_sync(out);
  }
}

bool FileOperationServer::do_setEOF(const PTREE_TYPE& req, PTREE_TYPE&) {
  const std::wstring op = L"setEOF";
  auto handle = get_number<int>(req, L"handle", op);
  auto offset = get_number<int64_t>(req, L"offset", op);
  if (!handle || !offset) return false;
  bool ok = file_operation_callback_->setEOF(*handle, *offset);
  JEXU_LOG(LEVEL_D, L"%ls: result=%d, handle=%d, offset=%lld", op.c_str(), ok, *handle,
           static_cast<long long>(*offset));
  return ok;
}

bool FileOperationServer::do_close_file(const PTREE_TYPE& req, PTREE_TYPE&) {
  auto handle = get_number<int>(req, L"handle", L"closeFile");
  if (!handle) return false;
  // The callback's close reports no result, so the request counts as done whenever it names a
  // handle.
  file_operation_callback_->close(*handle);
  JEXU_LOG(LEVEL_D, L"close file: handle=%d", *handle);
  return true;
}

bool FileOperationServer::do_getFileSize(const PTREE_TYPE& req, PTREE_TYPE& reply) {
  auto handle = get_number<int>(req, L"handle", L"getFileSize");
  if (!handle) return false;
  uint64_t size = 0;
  bool ok = file_operation_callback_->getFileSize(*handle, size);
  JEXU_LOG(LEVEL_D, L"getFileSize: result=%d, handle=%d, fileSize=%lld", ok, *handle, static_cast<long long>(size));
  // Put in the reply even on failure, so the client must check operationResult before it uses the
  // size.
  reply.put(L"fileSize", unum(size));
  return ok;
}

bool FileOperationServer::do_getFileTime(const PTREE_TYPE& req, PTREE_TYPE& reply) {
  auto handle = get_number<int>(req, L"handle", L"getFileTime");
  if (!handle) return false;
  // Zeroed, so that the reply holds no stray values when the callback fails without filling it.
  W::FileTime t{};
  bool ok = file_operation_callback_->getFileTime(*handle, t);
  JEXU_LOG(LEVEL_D, L"getFileTime: result=%d, handle=%d", ok, *handle);
  reply.put(L"actime_sec", num(t.actime_sec));
  reply.put(L"actime_nsec", num(t.actime_nsec));
  reply.put(L"modtime_sec", num(t.modtime_sec));
  reply.put(L"modtime_nsec", num(t.modtime_nsec));
  return ok;
}

bool FileOperationServer::do_setFileTime(const PTREE_TYPE& req, PTREE_TYPE&) {
  const std::wstring op = L"setFileTime";
  auto a = get_number<int64_t>(req, L"actime_sec", op);
  auto an = get_number<int64_t>(req, L"actime_nsec", op);
  auto m = get_number<int64_t>(req, L"modtime_sec", op);
  auto mn = get_number<int64_t>(req, L"modtime_nsec", op);
  // The key is filename here and in the other path requests on files, but fileName in openFile;
  // both spellings are part of the messages.
  auto path = get_path(req, L"filename", op);
  if (!a || !an || !m || !mn || !path) return false;
  // The values are matched by position: access seconds and nanoseconds, then those of
  // modification. Reordering the fields of FileTime would swap them silently.
  bool ok = file_operation_callback_->setFileTime(*path, W::FileTime{*a, *an, *m, *mn});
  JEXU_LOG(LEVEL_D, L"%ls: result=%d, filename=%ls", op.c_str(), ok, c2w(*path).c_str());
  return ok;
}

bool FileOperationServer::do_deleteFile(const PTREE_TYPE& req, PTREE_TYPE&) {
  const std::wstring op = L"deleteFile";
  auto path = get_path(req, L"filename", op);
  if (!path) return false;
  bool ok = file_operation_callback_->deleteFile(*path);
  JEXU_LOG(LEVEL_D, L"%ls: result=%d, filename=%ls", op.c_str(), ok, c2w(*path).c_str());
  return ok;
}

bool FileOperationServer::do_setFileAttribute(const PTREE_TYPE& req, PTREE_TYPE&) {
  const std::wstring op = L"setFileAttribute";
  auto path = get_path(req, L"filename", op);
  auto attributes = get_number<uint32_t>(req, L"attributes", op);
  if (!path || !attributes) return false;
  bool ok = file_operation_callback_->setFileAttribute(*path, *attributes);
  JEXU_LOG(LEVEL_D, L"%ls: result=%d, filename=%ls", op.c_str(), ok, c2w(*path).c_str());
  return ok;
}

bool FileOperationServer::do_createDirectory(const PTREE_TYPE& req, PTREE_TYPE& reply) {
  const std::wstring op = L"createDirectory";
  auto path = get_path(req, L"dirName", op);
  if (!path) return false;
  W::CreateDirectoryResult r = file_operation_callback_->createDirectory(*path);
  JEXU_LOG(LEVEL_D, L"%ls: dir_result=%d, filename=%ls", op.c_str(), r, c2w(*path).c_str());
  // The outcome travels in dir_result; operationResult is true as soon as the callback has been
  // called.
  reply.put(L"dir_result", num(r));
  return true;
}

bool FileOperationServer::do_deleteDirectory(const PTREE_TYPE& req, PTREE_TYPE&) {
  const std::wstring op = L"deleteDirectory";
  auto path = get_path(req, L"dirName", op);
  if (!path) return false;
  bool ok = file_operation_callback_->deleteDirectory(*path);
  JEXU_LOG(LEVEL_D, L"%ls: result=%d, dirName=%ls", op.c_str(), ok, c2w(*path).c_str());
  // Unlike createDirectory, there is no separate result code: the callback's answer becomes
  // operationResult itself.
  return ok;
}

}  // namespace JEXUtility
