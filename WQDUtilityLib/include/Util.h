// Small shared functions of the administration library: the shell runner,
// shell quoting, the working-directory guard, the sector buffer and the
// numeric reader of the utility settings file.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "WQDUtilityLibException.h"

namespace WqdUtilityLib {

// /bin/sh -c with an empty environment; the raw wait status, or a negative
// value when the shell could not be started or waited for.
int JEX_system(const char* cmd_line);
// The same with a pipe to the child's standard output ("r") or input ("w").
FILE* JEX_popen(const char* cmd_line, const char* mode);
// Closes a JEX_popen stream and waits for its child; -1 for other streams.
int JEX_pclose(FILE* fp);

// One single-quoted shell word holding `s` verbatim, whatever it contains.
std::string esc(const std::string& s);

// Runs a fixed program with an argument vector (no shell) and an empty
// environment; standard error joins standard output, whose lines are
// collected. The raw wait status, or -1 when the program could not run.
// A program still running after `limitSeconds` is killed (and logged): its
// status then tells SIGKILL, or it is -1 when even that did not end it.
constexpr int kProgramTimeLimit = 600;
int runProgram(const std::vector<std::string>& argv, std::vector<std::string>* lines = nullptr,
               int limitSeconds = kProgramTimeLimit);

// Remembers the working directory and returns to it when destroyed.
class cdutil {
 public:
  cdutil();
  virtual ~cdutil();
  cdutil(const cdutil&) = delete;
  cdutil& operator=(const cdutil&) = delete;

  // Enters the directory part of `path`, piece by piece when it is too long
  // for one chdir; `name` receives the last component.
  bool chdir(const std::string& path, std::string& name);

 private:
  std::string saved_;
};

// Bounds-checked byte buffer (drive sectors).
class DataArray {
 public:
  explicit DataArray(size_t size) : bytes_(size, 0) {}
  virtual ~DataArray() = default;

  void reset();
  // Address of `length` bytes at `offset`; throws 0x00FF0003 outside the buffer.
  uint8_t* getArray(ptrdiff_t offset, size_t length);
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

std::string trim(const std::string& text, char c);

int SPRINTF(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
template <size_t N>
  requires(N == 256 || N == 128 || N == 64)
int SPRINTF(char (&buffer)[N], const char* format, auto... args) {
  return SPRINTF(buffer, N, format, args...);
}

bool isAll0(const void* data, size_t length);

// True for the product IDs of the supported drives.
bool isJEX(const std::string& productId);

// One numeric key of the utility settings file ("MaxRcvryRdRetry=").
struct SettingFile {
  std::string key;
  uint32_t value = 0;
  bool found = false;
};

// Fills the slots from the utility settings file; false only when the file
// exists and cannot be opened.
bool getSetting(std::vector<SettingFile>& items);

}  // namespace WqdUtilityLib
