// Every test process runs under its own temporary JEX_ROOT.
#include <gtest/gtest.h>

#include <memory>

#include <jex/testing/temp_root.h>

namespace {

class TempRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<jex::testing::TempRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<jex::testing::TempRoot> root_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TempRootEnvironment);

}  // namespace
