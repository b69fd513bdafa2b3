/*
 * Turns a volume label into the two forms printed for udev. Both functions walk the label from
 * left to right, copy plain bytes and whole valid UTF-8 characters as they are, and differ in the
 * rest: one writes '_' for such a byte, the other \xNN. An invalid sequence is given up one byte
 * at a time, so the walk resumes at the very next byte.
 */
#include "label_encoding.h"

#include <cstdio>
#include <cstring>

namespace jexprobe {
namespace {

bool plain(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("#+-.:=@_", c) != nullptr;
}

// Length of the valid UTF-8 multi-byte character at s[i], or 0.
size_t utf8_length(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A character cut off by the end of the label counts as invalid, so the loop below stays inside
  // the string.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past Unicode's end and surrogates. C3 A9 gives 0x03, then 0xE9,
  // which is at least 0x80, so 2; C0 80 gives 0, below 0x80, so 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string label_safe(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size();) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (plain(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = utf8_length(label, i); n != 0) {
      out.append(label, i, n);
      i += n;
    } else {
      out += '_';
      ++i;
    }
  }
  return out;
}

std::string label_encoded(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size();) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (plain(c) && c != '\\') {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = utf8_length(label, i); n != 0) {
      out.append(label, i, n);
      i += n;
    } else {
      // Room for the backslash, the x, two digits and the ending zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
    }
  }
  return out;
}

}  // namespace jexprobe
