// The process's UTF-8 <-> UTF-32 converters, shared under one mutex.
#pragma once

#include <iconv.h>

#include <mutex>
#include <string>

namespace JEXUtility {

class IconvHolder {
 public:
  static IconvHolder& get();
  virtual ~IconvHolder();

  std::wstring c2w(const std::string& text);
  std::string w2c(const std::wstring& text);

 private:
  IconvHolder();
  iconv_t w2c_;
  iconv_t c2w_;
  std::mutex mu_;
};

}  // namespace JEXUtility
