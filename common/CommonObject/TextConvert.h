// Text forms of messages: UTF-8 and wide, the hex form of wide text, and a
// tree as indented JSON.
#pragma once

#include <memory>
#include <string>

#include "JsonTree.h"

namespace JEXUtility {

static_assert(sizeof(wchar_t) == 4, "frames carry wide text as 4-byte units");

std::wstring c2w(const std::string& text);
std::string w2c(const std::wstring& text);
std::wstring w2hex(const std::wstring& text);
std::wstring hex2w(const std::wstring& hex);
// The tree as the writer puts it into a frame (indented, ending in a newline).
std::wstring json2wstring(const PTREE_TYPE& tree);
std::string json2string(const PTREE_TYPE& tree);
std::string json2string(const std::shared_ptr<PTREE_TYPE>& tree);

}  // namespace JEXUtility
