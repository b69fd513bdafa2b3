/*
 * Receives whole frames of an expected type and reads typed values out of a message tree. A frame
 * of the wrong type is logged and gives null, and a missing key is logged and gives nullopt,
 * whereas using the object before connection_ is set throws.
 */
#include "FileOperationBase.h"

#include <stdexcept>

namespace JEXUtility {

TcpConnection& FileOperationBase::connection() {
  if (!connection_) throw std::logic_error("not connected");
  return *connection_;
}

std::shared_ptr<PTREE_TYPE> FileOperationBase::receive_json_message(const std::wstring& label) {
  if (connection().receive_sync() != TYPE_JSON) {
    JEXU_LOG(LEVEL_E, L"### %ls : invalid message: type is not JSON.", label.c_str());
    return nullptr;
  }
  // connection() has already thrown if there is no connection, so connection_ can be used directly
  // here.
  return connection_->received_json_;
}

std::shared_ptr<BinaryBuffer> FileOperationBase::receive_binary_message(const std::wstring& label) {
  if (connection().receive_sync() != TYPE_BINARY) {
    JEXU_LOG(LEVEL_E, L"### %ls : invalid message: type is not BINARY.", label.c_str());
    return nullptr;
  }
  return connection_->received_binary_;
}

std::optional<std::wstring> FileOperationBase::get_text(const PTREE_TYPE& tree, const std::wstring& key,
                                                        const std::wstring& label) {
  // Passing a zero character as the path separator makes the whole key one name. With the default
  // separator, a key such as a.b would be looked up as b inside a.
  auto v = tree.get_optional<std::wstring>(PTREE_TYPE::path_type(key, L'\0'));
  if (!v) {
    JEXU_LOG(LEVEL_E, L"%ls: %ls is not found in json message.", label.c_str(), key.c_str());
    return std::nullopt;
  }
  return *v;
}

std::optional<bool> FileOperationBase::get_bool(const PTREE_TYPE& tree, const std::wstring& key,
                                                const std::wstring& label) {
  auto text = get_text(tree, key, label);
  // A missing key stays distinct from false, so callers can tell an incomplete message from a
  // refusal.
  if (!text) return std::nullopt;
  if (*text == L"true") return true;
  if (*text != L"false") JEXU_LOG(LEVEL_E, L"%ls is unknown message.", text->c_str());
  return false;
}

std::optional<std::string> FileOperationBase::get_path(const PTREE_TYPE& tree, const std::wstring& key,
                                                       const std::wstring& label) {
  auto text = get_text(tree, key, label);
  if (!text) return std::nullopt;
  // Undoes path_value. Text that cannot be converted to UTF-8 gives an empty path, not nullopt.
  return w2c(hex2w(*text));
}

}  // namespace JEXUtility
