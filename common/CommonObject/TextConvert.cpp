/*
 * Turns messages into other text forms and back: UTF-8, hex, JSON, and short excerpts for the log.
 * Received JSON is scanned for nesting depth before the recursive parser sees it. The excerpts
 * bound how much text they produce, so that a large message does not flood the log.
 */
#include "TextConvert.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "CommonLog.h"
#include "IconvHolder.h"

namespace JEXUtility {

std::wstring c2w(const std::string& text) { return IconvHolder::get().c2w(text); }

std::string w2c(const std::wstring& text) { return IconvHolder::get().w2c(text); }

// Writes each character as four bytes, lowest first, two digits a byte: L"A" (0x41) becomes
// 41000000. A zero character ends the output.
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
  // Text too short to hold one byte is handed back as it is, not decoded.
  if (hex.size() < 2) return hex;
  std::vector<uint8_t> bytes;
  // Takes digits in pairs; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    wchar_t pair[3] = {hex[i], hex[i + 1], L'\0'};
    bytes.push_back(static_cast<uint8_t>(std::wcstoul(pair, nullptr, 16)));
  }
  // A trailing partial character is taken with zero high bytes.
  std::wstring out;
  // Rebuilds each character from four bytes, lowest first, so 41000000 gives 0x41 again. A zero
  // character ends the text, as in w2hex.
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

namespace {

// The first characters of a text, with control characters as \uXXXX.
std::wstring escaped_head(const std::wstring& text, size_t max_chars) {
  std::wstring out;
  // The limit is tested before each character, so a six-character escape at the end can run up to
  // five past it. ExcerptWriter::put cuts its text again for that reason.
  for (size_t i = 0; i < text.size() && out.size() < max_chars; ++i) {
    const wchar_t c = text[i];
    if (c < 0x20 || c == 0x7F) {
      wchar_t buf[8];
      std::swprintf(buf, 8, L"\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  if (text.size() > max_chars) out += L"...";
  return out;
}

// Nesting depth of JSON text, counting only brackets outside strings; stops
// counting once past `limit`.
size_t json_depth(const std::wstring& text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == L'\\')
        ++i;
      else if (c == L'"')
        in_string = false;
    } else if (c == L'"') {
      in_string = true;
    } else if (c == L'{' || c == L'[') {
      // Returns at the first bracket past the limit: with a limit of 32, the 33rd open level gives
      // 33 and the rest is not scanned.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == L'}' || c == L']') && depth > 0) {
      // The test for zero keeps an unmatched closing bracket from wrapping the unsigned depth.
      // Malformed text is left for the parser to report.
      --depth;
    }
  }
  return deepest;
}

// Renders a tree as compact JSON, dropping what exceeds max_chars, while values goes on counting
// to the end of the tree.
struct ExcerptWriter {
  std::wstring out;
  size_t max_chars;
  size_t values = 0;

  bool full() const { return out.size() >= max_chars; }
  void put(const std::wstring& s) {
    if (!full()) out.append(s, 0, max_chars - out.size());
  }
  void quoted(const std::wstring& s) {
    if (full()) return;
    put(L"\"");
    put(escaped_head(s, max_chars));
    put(L"\"");
  }
  // Counts every value; writes while there is room. The walk keeps its own
  // stack: a tree built in memory may nest far deeper than a received frame
  // may, and a call per level would overflow the thread's stack.
  void node(const PTREE_TYPE& root) {
    struct Level {
      PTREE_TYPE::const_iterator next, end;
      bool array;
      bool first;
    };
    std::vector<Level> open;
    // Writes a leaf, or opens a level for a value with children.
    const auto start = [&](const PTREE_TYPE& t) {
      ++values;
      if (t.empty()) {
        quoted(t.data());
        return;
      }
      // A property tree stores array elements under empty keys, so the first child's key tells an
      // array from an object.
      const bool array = t.front().first.empty();
      put(array ? L"[" : L"{");
      open.push_back({t.begin(), t.end(), array, true});
    };
    start(root);
    while (!open.empty()) {
      Level& at = open.back();
      if (at.next == at.end) {
        put(at.array ? L"]" : L"}");
        open.pop_back();
        continue;
      }
      if (!at.first) put(L",");
      at.first = false;
      // The iterator moves on before start(child), whose push_back may relocate the levels. key
      // and child refer to the tree itself, so they stay valid.
      const auto& [key, child] = *at.next++;
      if (!at.array) {
        quoted(key);
        put(L":");
      }
      start(child);  // `at` is not used after this
    }
  }
};

}  // namespace

void read_json_bounded(const std::wstring& text, PTREE_TYPE& tree, size_t max_depth) {
  // json_depth stops one past the limit, so the comparison is exact even though the full depth may
  // be unknown.
  if (json_depth(text, max_depth) > max_depth) {
    JEXU_LOG(LEVEL_E, L"refused JSON frame: %zu characters, nesting deeper than %zu: %ls", text.size(), max_depth,
             escaped_head(text, 80).c_str());
    throw std::invalid_argument("JSON frame nests too deep");
  }
  std::wistringstream in(text);
  boost::property_tree::read_json(in, tree);
}

std::wstring text_excerpt(const std::wstring& text, size_t max_chars) {
  wchar_t head[48];
  std::swprintf(head, 48, L"(%zu characters) ", text.size());
  return head + escaped_head(text, max_chars);
}

std::wstring json_excerpt(const PTREE_TYPE& tree, size_t max_chars) {
  ExcerptWriter w{std::wstring(), max_chars};
  // The root counts as a value too: an object with the single entry a = 1 gives (2 values)
  // {"a":"1"}.
  w.node(tree);
  wchar_t head[48];
  std::swprintf(head, 48, L"(%zu values) ", w.values);
  return head + w.out + (w.full() ? L"..." : L"");
}

}  // namespace JEXUtility
