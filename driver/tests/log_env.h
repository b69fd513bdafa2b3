// The log records a test wrote. The logger settles its directory once per
// process, so the whole program logs under one root fixed before the first
// test; a test reads back only what was written after its mark, whatever
// ran before it in the same process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace jex::driver::testing {

const std::filesystem::path& log_dir();

class LogMark {
 public:
  LogMark();
  // Everything logged since the mark was taken.
  std::string text_since() const;

 private:
  std::map<std::string, std::uintmax_t> sizes_;
};

}  // namespace jex::driver::testing
