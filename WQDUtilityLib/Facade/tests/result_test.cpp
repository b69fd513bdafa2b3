/*
 * Covers how failures turn into result codes. UL_CONVERT runs a callable and returns its code, or
 * translates what it throws: the library's own exception gives the code it carries, while other
 * exceptions get one of two general codes. The cancel check looks at the detail part of a code and
 * ignores its group.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ConvertException.h"
#include "UtilResult.h"
#include "WQDUtilityLibException.h"
#include "facade_test_root.h"

using namespace WqdUtilityLib;

TEST(LibraryException, KeepsItsFourFieldsThroughACopy) {
  WQDUtilityLibException e(0x05000101, L"/src/rollback.cpp", "UTIL_RESULT Rollback::doRollback()", 42);
  WQDUtilityLibException copy = e;
  EXPECT_EQ(copy.getResult(), 0x05000101u);
  EXPECT_EQ(copy.getPath(), L"/src/rollback.cpp");
  EXPECT_EQ(copy.getFunction(), "UTIL_RESULT Rollback::doRollback()");
  EXPECT_EQ(copy.getLine(), 42);
  // A handler for std::exception does not catch this type, so it needs a handler of its own.
  static_assert(!std::is_base_of_v<std::exception, WQDUtilityLibException>);
  static_assert(std::has_virtual_destructor_v<WQDUtilityLibException>);
}

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override { makeFacadeTestRoot(); }
};

TEST_F(Conversion, EveryThrownKindBecomesItsCode) {
  // Returned codes pass through unchanged, failures as well as 0.
  EXPECT_EQ(UL_CONVERT([] () -> UTIL_RESULT { return 0x01000003; }), 0x01000003u);
  EXPECT_EQ(UL_CONVERT([] () -> UTIL_RESULT { return 0; }), 0u);
  EXPECT_EQ(UL_CONVERT([] () -> UTIL_RESULT {
              throw WQDUtilityLibException(0x05000101, L"w.cpp", "f()", 7);
            }),
            0x05000101u);
  EXPECT_EQ(UL_CONVERT([] () -> UTIL_RESULT { throw std::runtime_error("boom"); }), result::STD_EXCEPTION);
  // An int is no exception class at all, so only a catch-all handler can take it.
  EXPECT_EQ(UL_CONVERT([] () -> UTIL_RESULT { throw 17; }), result::UNKNOWN_EXCEPTION);
}

TEST(ResultCodes, CancelledIsTheDetailFFFFOfAnyGroup) {
  // Five groups that differ in the upper half of the code and share FFFF in the lower.
  for (UTIL_RESULT r : {result::RECOVERY_CANCELLED, result::ROLLBACK_CANCELLED, result::DUPLICATE_CANCELLED,
                        result::MEDIA_CHECK_CANCELLED, result::SALVAGE_CANCELLED})
    EXPECT_TRUE(result::isCancelled(r)) << std::hex << r;
  EXPECT_FALSE(result::isCancelled(0));
  // One below FFFF in the same group is an ordinary failure.
  EXPECT_FALSE(result::isCancelled(0x0500FFFE));
}
