#include "jex/platform/fnv1a.h"

#include <gtest/gtest.h>

namespace {

// Published FNV-1a 64 values: a state record's checksum written by one
// build must be read back by the next.
TEST(Fnv1a, KnownValuesAndTheStepFormAgree) {
  static_assert(jex::platform::fnv1a("") == 0xcbf29ce484222325ull);
  EXPECT_EQ(jex::platform::fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(jex::platform::fnv1a("foobar"), 0x85944171f73967e8ull);
  std::uint64_t h = jex::platform::kFnv1aBasis;
  for (char c : std::string_view("foobar")) h = jex::platform::fnv1a_step(h, static_cast<std::uint8_t>(c));
  EXPECT_EQ(h, jex::platform::fnv1a("foobar"));
}

}  // namespace
