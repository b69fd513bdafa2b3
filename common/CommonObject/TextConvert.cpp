#include "TextConvert.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "IconvHolder.h"

namespace JEXUtility {

std::wstring c2w(const std::string& text) { return IconvHolder::get().c2w(text); }

std::string w2c(const std::wstring& text) { return IconvHolder::get().w2c(text); }

std::wstring w2hex(const std::wstring& text) {
  static const wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\0') break;
    uint32_t v = static_cast<uint32_t>(c);
    for (int b = 0; b < 4; ++b) {
      uint8_t byte = static_cast<uint8_t>(v >> (8 * b));
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::wstring hex2w(const std::wstring& hex) {
  if (hex.size() < 2) return hex;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    wchar_t pair[3] = {hex[i], hex[i + 1], L'\0'};
    bytes.push_back(static_cast<uint8_t>(std::wcstoul(pair, nullptr, 16)));
  }
  // A trailing partial character is taken with zero high bytes.
  std::wstring out;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t v = 0;
    for (size_t b = 0; b < 4 && i + b < bytes.size(); ++b) v |= static_cast<uint32_t>(bytes[i + b]) << (8 * b);
    if (v == 0) break;
    out += static_cast<wchar_t>(v);
  }
  return out;
}

std::wstring json2wstring(const PTREE_TYPE& tree) {
  std::wostringstream s;
  boost::property_tree::write_json(s, tree, true);
  return s.str();
}

std::string json2string(const PTREE_TYPE& tree) { return w2c(json2wstring(tree)); }

std::string json2string(const std::shared_ptr<PTREE_TYPE>& tree) { return json2string(*tree); }

}  // namespace JEXUtility
