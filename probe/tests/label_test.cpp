// Label forms handed to udev: no byte of a label can end or split a line.
#include <gtest/gtest.h>

#include "label_encoding.h"

namespace {

struct Case {
  std::string in, safe, enc;
};

class LabelEncodingTest : public ::testing::TestWithParam<Case> {};

TEST_P(LabelEncodingTest, SafeAndEncodedForms) {
  const Case& c = GetParam();
  EXPECT_EQ(jexprobe::label_safe(c.in), c.safe);
  EXPECT_EQ(jexprobe::label_encoded(c.in), c.enc);
  for (const std::string& s : {jexprobe::label_safe(c.in), jexprobe::label_encoded(c.in)}) {
    for (unsigned char ch : s) {
      EXPECT_GE(ch, 0x20);
      EXPECT_NE(ch, '"');
      EXPECT_NE(ch, 0x7f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Labels, LabelEncodingTest,
    ::testing::Values(Case{"CART-01_x.y", "CART-01_x.y", "CART-01_x.y"},
                      Case{"a b", "a_b", "a\\x20b"},
                      Case{"a\nb\rc", "a_b_c", "a\\x0ab\\x0dc"},
                      Case{"q\"uote\\", "q_uote_", "q\\x22uote\\x5c"},
                      Case{"JEX(sdb)", "JEX_sdb_", "JEX\\x28sdb\\x29"},
                      // Valid UTF-8 passes; stray high bytes do not.
                      Case{"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
                      Case{"x\xff\xc3", "x__", "x\\xff\\xc3"},
                      Case{"", "", ""}));

}  // namespace
