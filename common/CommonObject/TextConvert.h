// Text forms of messages: UTF-8 and wide, the hex form of wide text, and a
// tree as indented JSON.
#pragma once

#include <cstddef>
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

// Most levels of objects and arrays a received message may nest (the
// messages of the system nest three). The parser recurses per level.
constexpr size_t max_json_depth = 32;

// Parses a received frame's JSON text. Text that nests deeper than
// max_depth is refused (std::invalid_argument) before it is parsed, and
// logged by its size and first characters.
void read_json_bounded(const std::wstring& text, PTREE_TYPE& tree, size_t max_depth = max_json_depth);

// A message for a log line: its size in values and its first characters in
// compact JSON, at most max_chars of them, without rendering the rest.
std::wstring json_excerpt(const PTREE_TYPE& tree, size_t max_chars = 512);

// A received text for a log line: its size in characters and its first
// characters (control characters escaped), at most max_chars of them.
std::wstring text_excerpt(const std::wstring& text, size_t max_chars = 128);

}  // namespace JEXUtility
