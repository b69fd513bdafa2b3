/*
 * Checks text conversion at two levels: the C-style functions between UTF-8 and UTF-16, and the
 * UtfConvert singleton between UTF-8 and wide strings. The C-style ones need converters opened
 * beforehand, which the first fixture does around each test, and they report byte counts and error
 * codes. UtfConvert returns strings instead, so a failure shows as a shortened or empty result.
 * Some tests also read the captured log, because the message is part of what is expected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jexkern/kern_utf8.h"
#include "kif_env.h"

namespace {

class Utf8Str : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp keeps the test body from running, so no conversion is tried
  // without converters.
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
  void TearDown() override { stub_iconv_close(); }

  static std::vector<uint16_t> units(std::u16string s) { return {s.begin(), s.end()}; }
};

TEST_F(Utf8Str, EncodeCountsBytesWithoutTheInputsTerminator) {
  struct Case {
    const char* what;
    std::u16string in;
    bool with_nul;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", u"abc", false, "abc"},
      {"terminator carried", u"abc", true, "abc"},
      {"accented", u"caf\u00e9", false, "caf\xc3\xa9"},
      {"outside the BMP", u"\U0001F600!", false, "\xf0\x9f\x98\x80!"},
      {"empty", u"", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> in = units(c.in);
    // The terminator becomes a fourth input unit, yet the expected length stays 3: it is converted
    // but not counted.
    if (c.with_nul) in.push_back(0);
    uint8_t out[64];
    // The filler is not zero, so the later check of out[len] proves that a terminator was written.
    std::memset(out, 0x7f, sizeof out);
    size_t len = 999;
    const uint16_t none = 0;
    // An empty vector may give a null data pointer, and a null source is refused with 22; a real
    // address with length 0 tests empty input instead.
    const uint16_t* src = in.empty() ? &none : in.data();
    // Lengths are in bytes on both sides, hence two for each UTF-16 unit.
    ASSERT_EQ(utf8_encodestr(src, in.size() * 2, out, &len, sizeof out, 0, 2), 0) << c.what;
    EXPECT_EQ(len, c.out.size()) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.out) << c.what;
    if (!c.in.empty()) {
      EXPECT_EQ(out[len], 0) << c.what;
    }
  }
}

TEST_F(Utf8Str, EncodeRefusesBadInputAndFullBuffers) {
  std::vector<uint16_t> abc = units(u"abc");
  uint8_t out[64];
  size_t len = 0;
  // Exactly as long as the text and no terminator in the input: no room for one.
  EXPECT_EQ(utf8_encodestr(abc.data(), 6, out, &len, 3, 0, 0), 7);
  // A lone high surrogate.
  std::vector<uint16_t> lone = {0x61, 0xD800, 0x62};
  // 0xD800 must be followed by a low surrogate; 0x62 is not one, so the conversion stops with 84.
  EXPECT_EQ(utf8_encodestr(lone.data(), 6, out, &len, sizeof out, 0, 0), 84);
  // An odd byte count leaves half a unit unconverted.
  EXPECT_EQ(utf8_encodestr(abc.data(), 5, out, &len, sizeof out, 0, 0), 84);
  // Output too small for the whole input.
  EXPECT_EQ(utf8_encodestr(abc.data(), 6, out, &len, 2, 0, 0), 84);
  // One byte above the limit is refused before any conversion; the log line checked below gives
  // that size as 49153.
  EXPECT_EQ(utf8_encodestr(abc.data(), 6, out, &len, JEXKERN_UTF_BUFSIZE + 1, 0, 0), 22);
  EXPECT_EQ(utf8_encodestr(nullptr, 6, out, &len, sizeof out, 0, 0), 22);
  EXPECT_EQ(utf8_encodestr(abc.data(), 6, out, nullptr, sizeof out, 0, 0), 22);
  std::string log = kif_test::log_text();
  EXPECT_NE(log.find("Argument list too long"), std::string::npos);
  EXPECT_NE(log.find("Illegal byte sequence"), std::string::npos);
  EXPECT_NE(log.find("buflen Over 49153"), std::string::npos);
}

TEST_F(Utf8Str, DecodeToUtf16LittleEndian) {
  const char* in = "a\xc3\xa9\xf0\x9f\x98\x80";
  uint16_t out[16];
  size_t len = 0;
  ASSERT_EQ(utf8_decodestr(reinterpret_cast<const uint8_t*>(in), std::strlen(in), out, &len,
                           sizeof out, 0, 2),
            0);
  ASSERT_EQ(len, 8u);  // no BOM, no terminator
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out), len / 2), u"a\u00e9\U0001F600");
}

TEST_F(Utf8Str, DecodeRefusesInvalidUtf8) {
  struct Case {
    const char* what;
    std::string in;
  };
  // 0xC3 needs a continuation byte and 0x28 is none; 0xE2 announces three bytes but two are given;
  // 0xC0 0xAF spells "/" in two bytes where one is enough; 0x80 has no lead byte before it.
  const Case cases[] = {
      {"bad continuation", "a\xc3\x28"},
      {"truncated sequence", "a\xe2\x82"},
      {"overlong slash", "\xc0\xaf"},
      {"stray continuation", "\x80"},
  };
  for (const Case& c : cases) {
    uint16_t out[16];
    size_t len = 0;
    EXPECT_EQ(utf8_decodestr(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out,
                             &len, sizeof out, 0, 0),
              84)
        << c.what;
  }
  uint16_t out[4];
  size_t len;
  const uint8_t abc[] = "abc";
  EXPECT_EQ(utf8_decodestr(abc, 3, out, &len, JEXKERN_UTF_BUFSIZE + 2, 0, 0), 22);
  EXPECT_EQ(utf8_decodestr(abc, 3, nullptr, &len, sizeof out, 0, 0), 22);
}

TEST_F(Utf8Str, RoundTripThroughUtf16) {
  const std::string name = "Daten \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x80.txt";
  uint16_t wide[64];
  size_t wlen = 0;
  ASSERT_EQ(utf8_decodestr(reinterpret_cast<const uint8_t*>(name.data()), name.size(), wide,
                           &wlen, sizeof wide, 0, 2),
            0);
  uint8_t back[128];
  size_t blen = 0;
  // The decoder reports its length in bytes, which is the unit the encoder takes, so wlen passes
  // through without conversion.
  ASSERT_EQ(utf8_encodestr(wide, wlen, back, &blen, sizeof back, 0, 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), blen), name);
}

TEST(Utf8Closed, ConversionsWithoutConvertersFail) {
  // This test has no fixture and closes the converters itself, so its result does not depend on
  // which test ran before; closing them when they are already closed must do no harm.
  stub_iconv_close();
  uint16_t in[2] = {'a', 0};
  uint8_t out[8];
  size_t len;
  EXPECT_EQ(utf8_encodestr(in, 4, out, &len, sizeof out, 0, 0), 22);
  EXPECT_EQ(utf8_decodestr(out, 1, in, &len, sizeof in, 0, 0), 22);
  EXPECT_NE(kif_test::log_text().find("Convert error"), std::string::npos);
}

TEST(Utf8Normalize, CopiesUnchanged) {
  struct Case {
    const char* what;
    std::string in;
    size_t buflen;
    int result;
    std::string out;
  };
  // Despite the function's name no composition takes place: "e" plus a combining accent stays two
  // characters. The output needs one byte beyond the text, so "abc" fits in 4 and fails with 63 in
  // 3, while "ab" with its counted terminator fits in 3.
  const Case cases[] = {
      {"precomposed", "caf\xc3\xa9", 16, 0, "caf\xc3\xa9"},
      {"decomposed stays decomposed", "cafe\xcc\x81", 16, 0, "cafe\xcc\x81"},
      {"counted terminator dropped", std::string("ab\0", 3), 3, 0, "ab"},
      {"fits exactly with terminator", "abc", 4, 0, "abc"},
      {"no room for the terminator", "abc", 3, 63, ""},
      {"empty", "", 1, 0, ""},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // A missing terminator would let the filler run on into the compared string.
    std::memset(out, '#', sizeof out);
    size_t len = 999;
    int r = utf8_normalizestr(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out,
                              &len, c.buflen, 1);
    EXPECT_EQ(r, c.result) << c.what;
    // After a refusal neither the length nor the buffer is promised, so they are not compared.
    if (r != 0) continue;
    EXPECT_EQ(len, c.out.size()) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), c.out) << c.what;
  }
  size_t len;
  uint8_t out[4];
  EXPECT_EQ(utf8_normalizestr(nullptr, 1, out, &len, 4, 0), 22);
}

class UtfConvertTest : public ::testing::Test {
 protected:
  void TearDown() override { UtfConvert::deleteInstance(); }
  // The test framework builds a new fixture object for each test, so this fetches a new instance
  // after TearDown deleted the last one.
  UtfConvert* conv = UtfConvert::getInstance();
};

TEST_F(UtfConvertTest, IsOneInstanceUntilDeleted) {
  EXPECT_EQ(UtfConvert::getInstance(), conv);
  EXPECT_EQ(conv->toUTF8(L"x"), "x");
}

TEST_F(UtfConvertTest, RoundTrips) {
  const std::wstring wide = L"Cache \u00e9\u65e5 \U0001F600";
  const std::string utf8 = "Cache \xc3\xa9\xe6\x97\xa5 \xf0\x9f\x98\x80";
  EXPECT_EQ(conv->toUTF8(wide.c_str()), utf8);
  EXPECT_EQ(conv->toUCS4(utf8.c_str()), wide);
  EXPECT_EQ(conv->toUTF8(L""), "");
  EXPECT_EQ(conv->toUCS4(""), L"");
}

TEST_F(UtfConvertTest, InvalidInputGivesTheTextBeforeIt) {
  // Conversion ends at the bad byte pair and does not resume: the "zz" behind it is lost, and the
  // text before it is returned.
  EXPECT_EQ(conv->toUCS4("ab\xc3\x28zz"), L"ab");
  const wchar_t surrogate[] = {L'o', L'k', static_cast<wchar_t>(0xD800), L'x', 0};
  EXPECT_EQ(conv->toUTF8(surrogate), "ok");
  EXPECT_EQ(conv->toUTF8(nullptr), "");
  EXPECT_EQ(conv->toUCS4(nullptr), L"");
}

TEST_F(UtfConvertTest, LengthLimits) {
  // At the limit the result is complete; one character more gives an empty string and a log line,
  // not a cut-off text.
  std::wstring w8190(8190, L'w');
  EXPECT_EQ(conv->toUTF8(w8190.c_str()), std::string(8190, 'w'));
  std::wstring w8191(8191, L'w');
  EXPECT_EQ(conv->toUTF8(w8191.c_str()), "");
  EXPECT_NE(kif_test::log_text().find("Over outbytesleft"), std::string::npos);

  // The other direction has its own limit, again all or nothing: 12287 bytes convert and 12288
  // give an empty string.
  std::string s12287(12287, 's');
  EXPECT_EQ(conv->toUCS4(s12287.c_str()), std::wstring(12287, L's'));
  std::string s12288(12288, 's');
  EXPECT_EQ(conv->toUCS4(s12288.c_str()), L"");
}

}  // namespace
