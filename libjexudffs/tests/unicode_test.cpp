// OSTA CS0 names to and from UTF-8 and UTF-16.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <jexkern/kern_utf8.h>

#include "kvxudfsr/unicode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The mount program opens the kernel interface's converters at its start.
class Cs0 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
};

// Compresses `utf8` with `space` bytes of room; returns the error and the bytes.
int to_cs0(const std::string& utf8, uint32_t space, Bytes* out) {
  out->assign(space + 8, 0xEE);
  uint32_t len = space;
  int err = kvxudfsr_unicode_utf82udf(utf8.data(), static_cast<uint32_t>(utf8.size()), out->data(), &len);
  out->resize(err ? 0 : len);
  return err;
}

int to_utf8(const Bytes& cs0, uint32_t space, std::string* out) {
  std::vector<char> buf(space + 8, '\x7f');
  uint32_t len = space;
  int err = kvxudfsr_unicode_udf2utf8(cs0.data(), static_cast<uint32_t>(cs0.size()), buf.data(), &len);
  if (err == 0) {
    out->assign(buf.data(), len);
    if (len < space) {
      EXPECT_EQ(buf[len], '\0');  // terminated when there is room
    }
  }
  return err;
}

TEST_F(Cs0, NamesRoundTripInTheirCompressedForm) {
  struct Case {
    const char* what;
    std::string utf8;
    Bytes cs0;
  } cases[] = {
      {"ASCII", "a.txt", {8, 'a', '.', 't', 'x', 't'}},
      {"Latin-1 stays 8-bit", "caf\xC3\xA9", {8, 'c', 'a', 'f', 0xE9}},
      {"one unit above 0xFF makes it 16-bit", "a\xE2\x82\xAC", {16, 0x00, 'a', 0x20, 0xAC}},
      {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC", {16, 0x65, 0xE5, 0x67, 0x2C}},
      {"outside the BMP as a surrogate pair", "\xF0\x9F\x98\x80", {16, 0xD8, 0x3D, 0xDE, 0x00}},
      {"empty", "", {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes cs0;
    ASSERT_EQ(to_cs0(c.utf8, 255, &cs0), 0);
    EXPECT_EQ(cs0, c.cs0);
    std::string back;
    ASSERT_EQ(to_utf8(cs0, 256, &back), 0);
    EXPECT_EQ(back, c.utf8);
  }
}

TEST_F(Cs0, SpaceMustExceedTheUnits) {
  Bytes cs0;
  // 8-bit: n units need n + 1 bytes.
  EXPECT_EQ(to_cs0("abcd", 5, &cs0), 0);
  EXPECT_EQ(to_cs0("abcd", 4, &cs0), ENAMETOOLONG);
  // 16-bit: n units need 2n + 1 bytes.
  EXPECT_EQ(to_cs0("\xE6\x97\xA5\xE6\x9C\xAC", 5, &cs0), 0);
  EXPECT_EQ(to_cs0("\xE6\x97\xA5\xE6\x9C\xAC", 4, &cs0), ENAMETOOLONG);
  EXPECT_EQ(to_cs0("", 1, &cs0), 0);
  EXPECT_EQ(to_cs0("", 0, &cs0), ENAMETOOLONG);
  // The longest file identifier: 254 units 8-bit, 127 units 16-bit, in 255 bytes.
  EXPECT_EQ(to_cs0(std::string(254, 'x'), 255, &cs0), 0);
  EXPECT_EQ(to_cs0(std::string(255, 'x'), 255, &cs0), ENAMETOOLONG);
}

TEST_F(Cs0, InvalidUtf8IsRefused) {
  const char* bad[] = {
      "\xFF",               // never a UTF-8 byte
      "a\x80",              // stray continuation byte
      "\xC3",               // truncated sequence
      "\xC0\xAF",           // overlong form
      "\xED\xA0\x80",       // encoded surrogate
      "\xF4\x90\x80\x80",   // above U+10FFFF
  };
  for (const char* s : bad) {
    SCOPED_TRACE(::testing::PrintToString(std::string(s)));
    Bytes cs0;
    EXPECT_EQ(to_cs0(s, 255, &cs0), 84);
  }
}

TEST_F(Cs0, InvalidCompressedStrings) {
  std::string out;
  EXPECT_EQ(to_utf8({0, 'a', 'b'}, 64, &out), EINVAL);
  EXPECT_EQ(to_utf8({0xFE, 'a', 'b'}, 64, &out), EINVAL);
  // A lone surrogate cannot become UTF-8.
  EXPECT_EQ(to_utf8({16, 0xD8, 0x3D}, 64, &out), 84);
  EXPECT_EQ(to_utf8({16, 0xDE, 0x00, 0x00, 'a'}, 64, &out), 84);
  // The text and its terminator must fit.
  EXPECT_EQ(to_utf8({8, 'a', 'b', 'c'}, 4, &out), 0);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(to_utf8({8, 'a', 'b', 'c'}, 3, &out), 7);   // no room for the terminator
  EXPECT_EQ(to_utf8({8, 'a', 'b', 'c'}, 2, &out), 84);  // the text itself does not fit
}

TEST_F(Cs0, Utf16Names) {
  const uint16_t label[] = {'V', 'O', 'L', 0x00E9};
  uint8_t out[16];
  uint32_t len = sizeof(out);
  ASSERT_EQ(kvxudfsr_unicode_utf162udf(label, 4, out, &len), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{8, 'V', 'O', 'L', 0xE9}));

  const uint16_t wide[] = {'V', 0x4E2D};
  len = 4;
  EXPECT_EQ(kvxudfsr_unicode_utf162udf(wide, 2, out, &len), ENAMETOOLONG);
  EXPECT_EQ(len, 4u);  // left as it was on failure
  len = 5;
  ASSERT_EQ(kvxudfsr_unicode_utf162udf(wide, 2, out, &len), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{16, 0x00, 'V', 0x4E, 0x2D}));
}

TEST_F(Cs0, ReferenceRoutines) {
  uint16_t units[8];
  const uint8_t odd[] = {16, 0x00, 'a', 0x4E};  // odd length: last unit has a zero low byte
  ASSERT_EQ(udf_UncompressUnicode(4, odd, units), 2);
  EXPECT_EQ(units[0], 'a');
  EXPECT_EQ(units[1], 0x4E00);
  const uint8_t eight[] = {8, 'x', 0xE9};
  ASSERT_EQ(udf_UncompressUnicode(3, eight, units), 2);
  EXPECT_EQ(units[1], 0xE9);
  const uint8_t bad[] = {7, 'x'};
  EXPECT_EQ(udf_UncompressUnicode(2, bad, units), -1);
  EXPECT_EQ(udf_UncompressUnicode(1, eight, units), 0);

  uint8_t bytes[8];
  ASSERT_EQ(udf_UncompressUnicodeByte(3, eight, bytes), 4);
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0, 'x', 0, 0xE9}));
  ASSERT_EQ(udf_UncompressUnicodeByte(4, odd, bytes), 4);
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x00, 'a', 0x4E, 0x00}));
  EXPECT_EQ(udf_UncompressUnicodeByte(2, bad, bytes), -1);

  const uint16_t in[] = {0x1234, 'z'};
  uint8_t comp[8];
  EXPECT_EQ(udf_CompressUnicode(2, 16, in, comp), 5);
  EXPECT_EQ(Bytes(comp, comp + 5), (Bytes{16, 0x12, 0x34, 0x00, 'z'}));
  EXPECT_EQ(udf_CompressUnicode(2, 8, in, comp), 3);  // id 8 keeps only the low bytes
  EXPECT_EQ(Bytes(comp, comp + 3), (Bytes{8, 0x34, 'z'}));
  EXPECT_EQ(udf_CompressUnicode(2, 9, in, comp), -1);

  const uint16_t s[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(kvxudfsr_strlen_uint16(s), 2u);
  EXPECT_EQ(kvxudfsr_strlen_uint16(nullptr), 0u);
}

}  // namespace
