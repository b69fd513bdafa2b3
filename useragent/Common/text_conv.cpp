// UTF-8 <-> UTF-32 of the agents' wide strings.
#include <cstdint>
#include <string>

#include "win_shims.h"

namespace zorm_conv {

// Converts between UTF-8 and wide strings that hold one code point in each wchar_t. Both
// directions stop at the first invalid element and return what was converted before it, without
// reporting an error; null gives an empty string. The xercesc_x overloads for string objects pass
// c_str(), so an embedded null character ends the text.
std::string to_utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // Unsigned, so a negative wchar_t becomes a huge value and ends the loop below instead of
    // passing as ASCII.
    const uint32_t c = static_cast<uint32_t>(*p);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the upper bits are 3, the lower six 0x29.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) break;  // not a character
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      break;
    }
  }
  return out;
}

std::wstring to_utf32(const char* text) {
  std::wstring out;
  if (text == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    uint32_t c = *p;
    int more = 0;
    // The smallest value that needs this length; anything lower is an overlong form.
    uint32_t min = 0;
    if (c < 0x80) {
      more = 0;
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F, more = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F, more = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07, more = 3, min = 0x10000;
    } else {
      return out;
    }
    ++p;
    for (int i = 0; i < more; ++i, ++p) {
      // The terminator fails this test too, so a sequence cut off at the end is never read past.
      if ((*p & 0xC0) != 0x80) return out;
      c = (c << 6) | (*p & 0x3F);
    }
    // C0 AF, for example, decodes to 0x2F, below the minimum 0x80, and is refused.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return out;
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

}  // namespace zorm_conv

namespace xercesc_x {
std::wstring c2w(const char* text) { return zorm_conv::to_utf32(text); }
std::wstring c2w(const std::string& text) { return zorm_conv::to_utf32(text.c_str()); }
std::string w2c(const wchar_t* text) { return zorm_conv::to_utf8(text); }
std::string w2c(const std::wstring& text) { return zorm_conv::to_utf8(text.c_str()); }
}  // namespace xercesc_x
