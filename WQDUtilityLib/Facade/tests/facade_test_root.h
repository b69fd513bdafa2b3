// A private root per test: the settings file and log folder of each test
// live under its own JEX_ROOT.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string makeFacadeTestRoot() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/facade-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  std::string root = ::mkdtemp(buf.data());
  ::setenv("JEX_ROOT", root.c_str(), 1);
  for (const char* d : {"/etc", "/etc/qorv", "/etc/qorv/jexudf", "/var", "/var/log", "/var/log/qorv",
                        "/var/log/qorv/jexudf", "/tmp"})
    ::mkdir((root + d).c_str(), 0755);
  return root;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
