/*
 * Carries out file operations on a server by exchanging frames over one connection. A request is a
 * JSON tree naming the operation and the handle, and the call blocks until the JSON reply with its
 * operationResult arrives. write sends a binary block between request and reply, and read receives
 * one after the reply. Replies carry no request number that is checked here, so exchanges must run
 * one at a time and in order. connectServer has to succeed first; without a connection the
 * operations log the exception and fail.
 */
#include "FileOperationClient.h"

#include <cstring>

namespace JEXUtility {
namespace {

using W = WqdUtilityLib::WQDUtility;

std::wstring num(int64_t v) { return std::to_wstring(v); }
const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

// Replaces any existing session, and reports failure by its result instead of letting exceptions
// out. If connecting fails, connection_ stays empty, since the old session has already been given
// up.
bool FileOperationClient::connectServer(int port) {
  try {
    // The server serves one session: the old one ends before the new one starts.
    if (connection_) connection_->cancel_socket();
    connection_.reset();
    current_connection_.reset();
    const uid_t owner = requesting_user();
    // Accepts a peer running as the requesting user or as root (uid 0). The policy is set before
    // connect_path is called, and the same owner goes into the socket name.
    set_peer_policy([owner](const PeerCredentials& peer) { return peer.uid == owner || peer.uid == 0; });
    connection_ = connect_path(make_user_socket_name(port, owner));
    return true;
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### exception occured:%s", e.what());
    return false;
  }
}

// Performs one JSON exchange with three outcomes: null means the exchange failed or the reply
// lacked operationResult; a reply with ok false means the server reported failure; a reply with ok
// true means success.
std::shared_ptr<PTREE_TYPE> FileOperationClient::do_send_receive(const PTREE_TYPE& request,
                                                                 const std::wstring& op_type, bool& ok) {
  // Set first so that each early return and the catch below leave a failure behind. Callers that
  // look only at ok depend on this.
  ok = false;
  try {
    connection().send_json_sync(request);
    auto reply = receive_json_message(op_type);
    if (!reply) return nullptr;
    auto result = get_bool(*reply, L"operationResult", op_type);
    if (!result) return nullptr;
    ok = *result;
    JEXU_LOG(LEVEL_D, L"%ls: result=%s", op_type.c_str(), tf(ok));
    return reply;
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### %ls : exception occured:%s", op_type.c_str(), e.what());
    return nullptr;
  }
}

// Completes the caller's tree with the operation name and handle, then sends it. Values specific
// to the operation must already be in request; operations that work on a path pass 0 as the
// handle.
std::shared_ptr<PTREE_TYPE> FileOperationClient::do_simple_command(PTREE_TYPE& request, W::HandleType handle,
                                                                   const std::wstring& op_type, bool& ok) {
  request.put(L"op_type", op_type);
  request.put(L"handle", num(handle));
  return do_send_receive(request, op_type, ok);
}

W::FileOpenStatus FileOperationClient::open(const WqdUtilityLib::STRING& path, W::FileOpenType type,
                                            W::HandleType& handle) {
  // do_simple_command catches its own exceptions; this block is for get_number, which throws when
  // a value in the reply is not a number.
  try {
    PTREE_TYPE req;
    req.put(L"fileName", path_value(path));
    req.put(L"FileOpenType", num(type));
    bool ok = false;
    auto reply = do_simple_command(req, handle, L"openFile", ok);
    // 1 is the status for every failure found on this side, and also for a reply whose
    // operationResult is false.
    if (!reply) return 1;
    if (!ok) {
      JEXU_LOG(LEVEL_D, L"file open: filename=%s, status=%d, handle=%d", path.c_str(), 1, handle);
      return 1;
    }
    auto status = get_number<int>(*reply, L"FileOpenStatus", L"openFile");
    if (!status) return 1;
    auto h = get_number<int>(*reply, L"handle", L"openFile");
    if (!h) return 1;
    // Written only after both status and handle have been read, so a failed open leaves the
    // caller's handle as it was.
    handle = *h;
    JEXU_LOG(LEVEL_D, L"file open: filename=%s, status=%d, handle=%d", path.c_str(), *status, handle);
    return *status;
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### exception occured:%s", e.what());
    return 1;
  }
}

// The reply itself is not needed: ok is already false if the exchange failed. The other commands
// that return ok straight after do_simple_command work the same way.
bool FileOperationClient::seek(W::HandleType handle, int64_t position) {
  PTREE_TYPE req;
  req.put(L"offset", num(position));
  bool ok = false;
  do_simple_command(req, handle, L"seek", ok);
  return ok;
}

// Does not go through do_simple_command, because the data block has to be sent after the request
// and before the reply is awaited.
bool FileOperationClient::write(W::HandleType handle, uint32_t size, const uint8_t* data) {
  bool ok = false;
  try {
    PTREE_TYPE req;
    req.put(L"op_type", L"write");
    req.put(L"handle", num(handle));
    req.put(L"size", num(size));
    connection().send_json_sync(req);
    // An empty write sends no binary frame; the size of 0 in the request is what announces that.
    if (size > 0) {
      BinaryBuffer block(size);
      block.copy_data(0, data, size);
      connection().send_binary_sync(block);
    }
    auto reply = receive_json_message(L"write");
    // A missing operationResult counts as a failed write.
    if (reply) ok = get_bool(*reply, L"operationResult", L"write").value_or(false);
    JEXU_LOG(LEVEL_D, L"write file: handle=%d, result=%s", handle, tf(ok));
    return ok;
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### exception occured:%s", e.what());
    return false;
  }
}

// Gets the byte count in the JSON reply and then the bytes in a binary frame. For a request of
// 4096, a reply of 100 must be followed by a block of exactly 100 bytes. readSize is set only when
// the result is true.
bool FileOperationClient::read(W::HandleType handle, uint32_t size, uint32_t& readSize, uint8_t* buffer) {
  try {
    PTREE_TYPE req;
    req.put(L"size", num(size));
    bool ok = false;
    auto reply = do_simple_command(req, handle, L"read", ok);
    if (!reply || !ok) return false;
    auto got = get_number<uint32_t>(*reply, L"readSize", L"read");
    if (!got) return false;
    JEXU_LOG(LEVEL_D, L"read file: handle=%d, result=%s, readSize=%d", handle, tf(ok), static_cast<int>(*got));
    // Never more than the caller's buffer holds.
    if (*got > size) {
      JEXU_LOG(LEVEL_E, L"# buffer size=%d, readSize=%d", static_cast<int>(size), static_cast<int>(*got));
      return false;
    }
    // Reading nothing is a success. No binary frame is awaited in this case, and buffer is left
    // untouched.
    if (*got == 0) {
      readSize = 0;
      return true;
    }
    auto data = receive_binary_message(L"read");
    if (!data) return false;
    JEXU_LOG(LEVEL_D, L"read file: buffer size=%d", static_cast<int>(data->length_));
    // The copy below takes its length from the reply, so a shorter block would be read past its
    // end.
    if (data->length_ != *got) {
      JEXU_LOG(LEVEL_E, L"# buffer size=%d, readSize=%d", static_cast<int>(data->length_), static_cast<int>(*got));
      return false;
    }
    std::memcpy(buffer, data->data_.get(), *got);
    readSize = *got;
    return true;
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### exception occured:%s", e.what());
    return false;
  }
}

bool FileOperationClient::setEOF(W::HandleType handle, int64_t length) {
  PTREE_TYPE req;
  // The new length travels under the key offset, the same one seek uses for its position.
  req.put(L"offset", num(length));
  bool ok = false;
  do_simple_command(req, handle, L"setEOF", ok);
  return ok;
}

// Gives the caller no result; a failure shows up only in the log.
void FileOperationClient::close(W::HandleType handle) {
  PTREE_TYPE req;
  bool ok = false;
  do_simple_command(req, handle, L"closeFile", ok);
}

bool FileOperationClient::getFileSize(W::HandleType handle, uint64_t& size) {
  PTREE_TYPE req;
  bool ok = false;
  auto reply = do_simple_command(req, handle, L"getFileSize", ok);
  // A reply may exist with ok false, so both are tested before the size is looked up.
  if (!reply || !ok) return false;
  try {
    auto s = get_number<uint64_t>(*reply, L"fileSize", L"getFileSize");
    if (!s) return false;
    size = *s;
    JEXU_LOG(LEVEL_D, L"getFileSize: handle=%d, result=%s, fileSize=%lld", handle, tf(ok), static_cast<long long>(size));
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### exception occured:%s", e.what());
  }
  return ok;
}

bool FileOperationClient::getFileTime(W::HandleType handle, W::FileTime& times) {
  PTREE_TYPE req;
  bool ok = false;
  auto reply = do_simple_command(req, handle, L"getFileTime", ok);
  if (!reply || !ok) return false;
  try {
    const std::wstring op = L"getFileTime";
    auto a = get_number<int64_t>(*reply, L"actime_sec", op);
    auto an = get_number<int64_t>(*reply, L"actime_nsec", op);
    auto m = get_number<int64_t>(*reply, L"modtime_sec", op);
    auto mn = get_number<int64_t>(*reply, L"modtime_nsec", op);
    // All four parts must be present before times is assigned, so the caller never gets a mix of
    // old and new values.
    if (!a || !an || !m || !mn) return false;
    times = W::FileTime{*a, *an, *m, *mn};
    JEXU_LOG(LEVEL_D, L"getFileTime: handle=%d, result=%s", handle, tf(ok));
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### exception occured:%s", e.what());
  }
  return ok;
}

bool FileOperationClient::setFileTime(const WqdUtilityLib::STRING& path, const W::FileTime& times) {
  PTREE_TYPE req;
  req.put(L"actime_sec", num(times.actime_sec));
  req.put(L"actime_nsec", num(times.actime_nsec));
  req.put(L"modtime_sec", num(times.modtime_sec));
  req.put(L"modtime_nsec", num(times.modtime_nsec));
  // The key is filename here, in deleteFile and in setFileAttribute, but fileName in open. Tree
  // keys are case-sensitive, so each spelling is part of the message format.
  req.put(L"filename", path_value(path));
  bool ok = false;
  do_simple_command(req, 0, L"setFileTime", ok);
  return ok;
}

bool FileOperationClient::deleteFile(const WqdUtilityLib::STRING& path) {
  PTREE_TYPE req;
  req.put(L"filename", path_value(path));
  bool ok = false;
  do_simple_command(req, 0, L"deleteFile", ok);
  return ok;
}

bool FileOperationClient::setFileAttribute(const WqdUtilityLib::STRING& path, W::Attributes attributes) {
  PTREE_TYPE req;
  req.put(L"filename", path_value(path));
  // Attributes are sent as a decimal number, without being interpreted here.
  req.put(L"attributes", num(attributes));
  bool ok = false;
  do_simple_command(req, 0, L"setFileAttribute", ok);
  return ok;
}

W::CreateDirectoryResult FileOperationClient::createDirectory(const WqdUtilityLib::STRING& path) {
  try {
    PTREE_TYPE req;
    req.put(L"dirName", path_value(path));
    bool ok = false;
    auto reply = do_simple_command(req, 0, L"createDirectory", ok);
    // Starts as failure and is replaced only when the server reports success and sends dir_result;
    // a missing dir_result gives 1 as well.
    W::CreateDirectoryResult r = 1;
    if (reply && ok) r = get_number<int>(*reply, L"dir_result", L"createDirectory").value_or(1);
    JEXU_LOG(LEVEL_D, L"createDirectory: result=%s dir_result=%d", tf(ok), r);
    return r;
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"### exception occured:%s", e.what());
    return 1;
  }
}

bool FileOperationClient::deleteDirectory(const WqdUtilityLib::STRING& path) {
  PTREE_TYPE req;
  // Directory operations name their path dirName, in the same hex form as file paths.
  req.put(L"dirName", path_value(path));
  bool ok = false;
  do_simple_command(req, 0, L"deleteDirectory", ok);
  return ok;
}

}  // namespace JEXUtility
