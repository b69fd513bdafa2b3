// A private root per test: the settings file, log folder and lock file of
// each test process live under its own JEX_ROOT.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Has to run before the logger first looks up its paths, because it sets JEX_ROOT for the whole
// process.
inline std::string make_test_root() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/zormlog-XXXXXX";
  // mkdtemp writes the chosen name over the X letters, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  std::string root = ::mkdtemp(buf.data());
  ::setenv("JEX_ROOT", root.c_str(), 1);
  // mkdir makes one level at a time, so each parent stands before its children.
  for (const char* d : {"/etc", "/etc/qorv", "/etc/qorv/jexudf", "/var", "/var/log", "/var/log/qorv",
                        "/var/log/qorv/jexudf", "/run", "/run/qorv", "/run/qorv/jexudf", "/tmp"})
    ::mkdir((root + d).c_str(), 0755);
  return root;
}

// Replaces the whole settings file. Tests call it before their first log line.
inline void write_settings(const std::string& root, const std::string& text) {
  std::ofstream(root + "/etc/qorv/jexudf/jexudf-utility.conf") << text;
}

inline std::string today_text() {
  time_t t = ::time(nullptr);
  struct tm lt {};
  ::localtime_r(&t, &lt);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  return buf;
}

// A file that cannot be opened gives an empty list, which the callers' size checks then report.
inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}
