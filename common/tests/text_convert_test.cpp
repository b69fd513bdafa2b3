/*
 * Pins down the text conversions, mostly with tables of input and expected result: the hex form of
 * wide strings, UTF-8, and JSON text with its depth limit and short excerpts. Bounds of
 * BinaryBuffer copies and the reading of reply values are checked as well.
 */
#include <gtest/gtest.h>

#include "BinaryBuffer.h"
#include "TextConvert.h"

using namespace JEXUtility;

TEST(HexForm, EncodesFourLittleEndianBytesPerCharacter) {
  EXPECT_EQ(w2hex(L"A"), L"41000000");
  EXPECT_EQ(w2hex(L""), L"");
  // The explicit length puts the zero inside the string; encoding stops there and drops the C.
  EXPECT_EQ(w2hex(std::wstring(L"AB\0C", 4)), L"4100000042000000");
  EXPECT_EQ(w2hex(L"\u3042"), L"42300000");
}

// Eight digits make a character. An odd last digit is dropped after a whole one, but a lone digit
// comes back unchanged.
TEST(HexForm, DecodesPairsUpToTheFirstZeroCharacter) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"41000000", L"A"},          {L"410000004", L"A"},           {L"4", L"4"},
      {L"", L""},                   {L"00000000", L""},             {L"0000000041000000", L""},
      {L"4100000042000000", L"AB"}, {L"410000004200", L"AB"},  // a trailing partial character, zero high bytes
  };
  for (const auto& c : cases) EXPECT_EQ(hex2w(c.in), c.out) << std::string(c.in.begin(), c.in.end());
}

TEST(HexForm, RoundTrips) {
  for (std::wstring t : {L"plain", L"\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb", L"\U0001F600 x", L"a\nb\"c"})
    EXPECT_EQ(hex2w(w2hex(t)), t);
}

// One invalid byte empties the whole result, the ab before it included; a zero character merely
// ends the text.
TEST(Utf8Text, ConvertsBothWaysAndRefusesBrokenText) {
  EXPECT_EQ(c2w("\xe6\x97\xa5 x"), L"\u65e5 x");
  EXPECT_EQ(w2c(L"\u65e5 x"), "\xe6\x97\xa5 x");
  EXPECT_EQ(c2w("ab\xff"), L"");
  EXPECT_EQ(c2w(std::string("ab\0cd", 5)), L"ab");
}

TEST(JsonText, TextIsIndentedJson) {
  PTREE_TYPE t;
  t.put(L"op_type", L"seek");
  EXPECT_EQ(json2string(t), "{\n    \"op_type\": \"seek\"\n}\n");
  EXPECT_EQ(json2string(std::make_shared<PTREE_TYPE>()), "{\n}\n");
}

TEST(JsonText, FramesNestingTooDeepAreRefusedBeforeParsing) {
  // Depth counts the objects around the inner text: depth 2 gives {"a":{"a":inner}}.
  const auto nested = [](size_t depth, const std::wstring& inner) {
    std::wstring t;
    for (size_t i = 0; i < depth; ++i) t += L"{\"a\":";
    t += inner;
    for (size_t i = 0; i < depth; ++i) t += L"}";
    return t;
  };
  struct Case {
    std::wstring text;
    bool parsed;
  } cases[] = {
      {nested(max_json_depth, L"\"x\""), true},
      {nested(max_json_depth + 1, L"\"x\""), false},
      {nested(8000, L"\"x\""), false},
      {std::wstring(100000, L'['), false},  // refused before the parser sees it is unclosed
      // Brackets inside strings, also after an escaped quote, are text.
      {L"{\"type\":\"" + std::wstring(200, L'{') + L"\\\"" + std::wstring(200, L'[') + L"\"}", true},
  };
  // A Boost property tree parse error is a std::runtime_error, so std::invalid_argument shows that
  // the depth check refused the text.
  for (const auto& c : cases) {
    PTREE_TYPE t;
    if (c.parsed)
      EXPECT_NO_THROW(read_json_bounded(c.text, t)) << c.text.size();
    else
      EXPECT_THROW(read_json_bounded(c.text, t), std::invalid_argument) << c.text.size();
  }
}

TEST(JsonText, AnExcerptIsShortWhateverTheMessage) {
  PTREE_TYPE deep;
  PTREE_TYPE* at = &deep;
  // add_child returns the new child, so each pass goes one level down; with the root that makes
  // 20001 values.
  for (int i = 0; i < 20000; ++i) at = &at->add_child(L"a", PTREE_TYPE());
  at->put_value(L"end");
  PTREE_TYPE wide;
  for (int i = 0; i < 20000; ++i) wide.add(L"k" + std::to_wstring(i), std::wstring(1000, L'v'));
  for (const PTREE_TYPE* t : {&deep, &wide}) {
    const std::wstring e = json_excerpt(*t, 100);
    EXPECT_LT(e.size(), 140u);
    EXPECT_NE(e.find(L"(20001 values) {\""), std::wstring::npos) << std::string(e.begin(), e.end());
  }
  PTREE_TYPE small;
  small.put(L"type", L"x\ny");
  EXPECT_EQ(json_excerpt(small), L"(2 values) {\"type\":\"x\\u000Ay\"}");
  // Levels close in order, arrays and objects alike, and a cut stops inside.
  PTREE_TYPE mixed;
  PTREE_TYPE list;
  list.push_back({L"", PTREE_TYPE(L"1")});
  list.push_back({L"", PTREE_TYPE(L"2")});
  mixed.add_child(L"a", list);
  // The dot separates path steps, giving b a child c. The 7 values are the root, a, its two items,
  // b, c and d.
  mixed.put(L"b.c", L"x");
  mixed.put(L"d", L"y");
  EXPECT_EQ(json_excerpt(mixed), L"(7 values) {\"a\":[\"1\",\"2\"],\"b\":{\"c\":\"x\"},\"d\":\"y\"}");
  // The limit of 12 covers the JSON characters kept, not the count in front or the dots.
  EXPECT_EQ(json_excerpt(mixed, 12), L"(7 values) {\"a\":[\"1\",\"2...");
}

// 1 + 3 fills the 4 bytes exactly and 1 + 4 passes the end; offset 5 is refused even with nothing
// to copy.
TEST(BinaryBufferCopy, StaysInsideTheBlock) {
  BinaryBuffer b(4);
  const char src[] = "abcde";
  EXPECT_NO_THROW(b.copy_data(1, src, 3));
  EXPECT_EQ(b.data_[3], 'c');
  try {
    b.copy_data(1, src, 4);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "BinaryBuffer::copy_data(): size over.");
  }
  EXPECT_THROW(b.copy_data(5, src, 0), std::length_error);
}

#include "FileOperationBase.h"

// A missing key gives no value, which callers can tell from false. Numbers may carry a sign, but
// 4x is rejected as a whole instead of being read as 4.
TEST(ReplyValues, OnlyTrueIsTrueAndNumbersMustBeNumbers) {
  PTREE_TYPE t;
  t.put(L"a", L"true");
  t.put(L"b", L"false");
  t.put(L"c", L"yes");
  t.put(L"n", L"+42");
  t.put(L"bad", L"4x");
  EXPECT_EQ(FileOperationBase::get_bool(t, L"a", L"op"), true);
  EXPECT_EQ(FileOperationBase::get_bool(t, L"b", L"op"), false);
  EXPECT_EQ(FileOperationBase::get_bool(t, L"c", L"op"), false);  // unknown text is no success
  EXPECT_FALSE(FileOperationBase::get_bool(t, L"missing", L"op").has_value());
  EXPECT_EQ(FileOperationBase::get_number<int>(t, L"n", L"op"), 42);
  EXPECT_THROW(FileOperationBase::get_number<int>(t, L"bad", L"op"), boost::bad_lexical_cast);
}
