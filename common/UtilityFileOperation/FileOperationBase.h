// What both ends of the remote file access share: the connection, whole-frame
// reads and the readers of request and reply values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/lexical_cast.hpp>

#include "BinaryBuffer.h"
#include "CommonLog.h"
#include "JsonTree.h"
#include "TcpConnection.h"
#include "TextConvert.h"

namespace JEXUtility {

class FileOperationBase {
 public:
  std::shared_ptr<PTREE_TYPE> receive_json_message(const std::wstring& label);
  std::shared_ptr<BinaryBuffer> receive_binary_message(const std::wstring& label);

  // A value of a received tree; missing keys are logged. Numbers that are not
  // numbers throw the conversion's bad_lexical_cast.
  static std::optional<std::wstring> get_text(const PTREE_TYPE& tree, const std::wstring& key, const std::wstring& label);
  template <typename T>
  static std::optional<T> get_number(const PTREE_TYPE& tree, const std::wstring& key, const std::wstring& label) {
    auto text = get_text(tree, key, label);
    if (!text) return std::nullopt;
    return boost::lexical_cast<T>(*text);
  }
  // "true" or "false"; anything else is logged and taken as a failure.
  static std::optional<bool> get_bool(const PTREE_TYPE& tree, const std::wstring& key, const std::wstring& label);
  // A path as it travels: the hex form of its wide text.
  static std::optional<std::string> get_path(const PTREE_TYPE& tree, const std::wstring& key, const std::wstring& label);
  static std::wstring path_value(const std::string& path) { return w2hex(c2w(path)); }

  // The connection; a call without one fails as a broken exchange would.
  TcpConnection& connection();

  std::shared_ptr<TcpConnection> connection_;
};

}  // namespace JEXUtility
