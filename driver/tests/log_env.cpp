/*
 * Sends the logger's output to a temporary root and lets a test read back only what was logged
 * after a chosen moment. A global gtest environment owns the root for the whole run. LogMark
 * stores the size of each file in the log directory, and text_since reads on from those offsets.
 */
#include "log_env.h"

#include <gtest/gtest.h>
#include <jexlogger.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "jex/testing/temp_root.h"

namespace jex::driver::testing {
namespace {

class LogEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<jex::testing::TempRoot>();
    dir_ = *root_ / "/var/log/qorv/jexudf";
    // The first record settles the logger's directory under this root.
    WriteLogA(6, 1, 3, "SetUp", __LINE__, 0, "driver tests\n");
  }
  void TearDown() override { root_.reset(); }

  std::filesystem::path dir_;

 private:
  std::unique_ptr<jex::testing::TempRoot> root_;
};

// gtest takes ownership of the environment, so nothing here deletes it.
LogEnv* const g_env = static_cast<LogEnv*>(::testing::AddGlobalTestEnvironment(new LogEnv));

}  // namespace

const std::filesystem::path& log_dir() { return g_env->dir_; }

LogMark::LogMark() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_dir(), ec)) {
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(e.path(), size_ec);
    if (!size_ec) sizes_[e.path().string()] = size;
  }
}

std::string LogMark::text_since() const {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_dir(), ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    const auto it = sizes_.find(e.path().string());
    // A file created after the mark has no stored size and is read from its start.
    if (it != sizes_.end()) in.seekg(static_cast<std::streamoff>(it->second));
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

}  // namespace jex::driver::testing
