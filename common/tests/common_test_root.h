// A private system root per test, short enough for socket paths.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TestRoot {
 public:
  TestRoot() {
    char tmpl[] = "/tmp/jexc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::setenv("JEX_ROOT", path_.c_str(), 1);
    for (const char* d : {"/tmp", "/var", "/var/log", "/var/log/qorv", "/var/log/qorv/jexudf", "/etc", "/etc/qorv",
                          "/etc/qorv/jexudf"})
      ::mkdir((path_ + d).c_str(), 0755);
    // Detail lines too, so tests can read what the layer logged.
    std::ofstream(path_ + "/etc/qorv/jexudf/jexudf-utility.conf") << "LogLevel=2\n";
  }
  ~TestRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Everything the process logged so far.
  std::string log_text() const {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(path_ + "/var/log/qorv/jexudf")) {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

 private:
  std::string path_;
};
