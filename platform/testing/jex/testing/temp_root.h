// A private JEX_ROOT for one test: created empty, set in the environment,
// removed with everything below it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace jex::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jexroot.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    const char* old = std::getenv("JEX_ROOT");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("JEX_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_) ::setenv("JEX_ROOT", old_.c_str(), 1); else ::unsetenv("JEX_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The host location of an absolute system path under this root; a
  // relative name is taken from the root too, never beside it.
  std::filesystem::path operator/(const std::string& abs) const {
    return path_.string() + (abs.empty() || abs[0] == '/' ? "" : "/") + abs;
  }

 private:
  std::filesystem::path path_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace jex::testing
