/*
 * Converts between UTF-8 and 4-byte wide text through two iconv descriptors that are opened once,
 * on the first call of get(), and closed with the holder. Both directions take the same mutex,
 * because a descriptor carries state from call to call. A failed conversion gives an empty string,
 * just as empty input does.
 */
#include "IconvHolder.h"

#include <cstring>
#include <vector>

namespace JEXUtility {
namespace {
const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
}

IconvHolder& IconvHolder::get() {
  static IconvHolder holder;
  return holder;
}

IconvHolder::IconvHolder() : w2c_(iconv_open("UTF-8", "UCS-4LE")), c2w_(iconv_open("UCS-4LE", "UTF-8")) {}

IconvHolder::~IconvHolder() {
  if (w2c_ != kInvalid) iconv_close(w2c_);
  if (c2w_ != kInvalid) iconv_close(c2w_);
}

std::wstring IconvHolder::c2w(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  if (c2w_ == kInvalid) return {};
  size_t n = std::strlen(text.c_str());
  // Each UTF-8 byte yields at most one wide character, so n units suffice; the extra one stays
  // zero and ends the text.
  std::vector<wchar_t> out(n + 1, L'\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = n;
  char* o = reinterpret_cast<char*>(out.data());
  size_t out_left = n * sizeof(wchar_t);
  // Returns the descriptor to its initial state, so a conversion that failed midway cannot affect
  // this one.
  iconv(c2w_, nullptr, nullptr, nullptr, nullptr);
  if (iconv(c2w_, &in, &in_left, &o, &out_left) == static_cast<size_t>(-1) || in_left != 0) return {};
  return std::wstring(out.data());
}

std::string IconvHolder::w2c(const std::wstring& text) {
  std::lock_guard<std::mutex> g(mu_);
  if (w2c_ == kInvalid) return {};
  std::vector<char> out(6 * text.size() + 1, '\0');
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data()));
  size_t in_left = text.size() * sizeof(wchar_t);
  char* o = out.data();
  size_t out_left = 6 * text.size();
  iconv(w2c_, nullptr, nullptr, nullptr, nullptr);
  if (iconv(w2c_, &in, &in_left, &o, &out_left) == static_cast<size_t>(-1) || in_left != 0) return {};
  return std::string(out.data());
}

}  // namespace JEXUtility
