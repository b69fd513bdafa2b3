// Error conversions, the writer status record, the writer exceptions and
// the per-thread first error.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "writer_errors.h"

namespace {

TEST(ErrorTablesTest, FileApiErrorsToErrno) {
  struct Case {
    int context;
    ZORM_ERROR error;
    int err;
  };
  // The errno depends on the pair of context and error, not on the error alone. A pair without a
  // row, such as WriteFile with -3012 or ReadFile with -9999, falls back to EIO.
  const Case cases[] = {
      {ZormContext::WriteFile, -3003, ENOSPC},
      {ZormContext::WriteFile, -3012, EIO},  // no row for the pair
      {ZormContext::CreateFile, -3008, EEXIST},
      {ZormContext::CreateFile, -8, EBUSY},
      {ZormContext::FlushVolumeBuffers, -3011, ENODATA},
      {ZormContext::FlushVolumeBuffers, -3004, EBUSY},
      {800000, -3002, EROFS},
      {100000, -3101, EPERM},
      {ZormContext::CloseHandle, -1, EPERM},
      {ZormContext::ReadFile, -9999, EIO},
  };
  for (const Case& c : cases) EXPECT_EQ(GetErrorZormToPosix(c.context, c.error), c.err) << c.context << c.error;
}

TEST(ErrorTablesTest, NoErrorAnswersErrno) {
  // Set first because error 0 is not looked up: the function hands back the current errno, and a
  // value left by an earlier call would show here.
  errno = 0;
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::WriteFile, 0), 0);
  errno = EACCES;
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::WriteFile, 0), EACCES);
}

TEST(ErrorTablesTest, WriterResultsToFileApiErrors) {
  EXPECT_EQ(writerError2ZORMError(0x82000033), -1000);
  // A writer result without a row becomes -1, so an unknown failure is still a failure.
  EXPECT_EQ(writerError2ZORMError(0x82000024), -1);  // no row
  EXPECT_EQ(writerError2ZORMError(0x86000014), -3003);
  EXPECT_EQ(writerError2ZORMError(0x8A000005), -3205);
  EXPECT_EQ(writerError2ZORMError(0x82000031), -3101);
  EXPECT_EQ(writerError2ZORMError(0x8B000007), -3209);
  // A failed time update is a failure, never success.
  EXPECT_NE(writerError2ZORMError(0x82000022), 0);
}

TEST(ErrorTablesTest, TextsAndReasons) {
  EXPECT_STREQ(getZormErrorMessage(-3003), L"No free space on the disc");
  // An unknown error gets a fallback text here, while getErrorReason below returns null, so its
  // callers must test the pointer.
  EXPECT_STREQ(getZormErrorMessage(-12345), L"not defined error");
  // Pins the table size; adding or removing a row means changing this number.
  EXPECT_EQ(error_item_count, 42u);
  EXPECT_STREQ(KVXCOREAPI_LOG::getErrorReason(-3003), L"The disc has no space to write.");
  EXPECT_STREQ(KVXCOREAPI_LOG::getErrorReason(1000), L"The file is not found.");
  EXPECT_EQ(KVXCOREAPI_LOG::getErrorReason(-1), nullptr);
}

TEST(WriterStatusTest, Constructors) {
  WriterStatus none;
  EXPECT_EQ(none.status(), WriterStatus::NOT_SET);
  // An unset status already carries -1, so it cannot be taken for success, whose error is 0.
  EXPECT_EQ(none.error(), -1);
  WriterStatus ok(WriterStatus::SUCCESS);
  EXPECT_EQ(ok.error(), 0);
  EXPECT_TRUE(ok.message().empty());
  WriterStatus failed(WriterStatus::FAILURE);
  EXPECT_EQ(failed.error(), -1);
  // With no error code given, FAILURE brings its own default text.
  EXPECT_EQ(failed.message(), L"Internal SDK error.");
  WriterStatus std_ex{std::runtime_error("x")};
  EXPECT_EQ(std_ex.status(), WriterStatus::FAILURE);
  EXPECT_EQ(std_ex.error(), -3);
  WriterStatus code(static_cast<ZORM_ERROR>(-3010));
  EXPECT_EQ(code.message(), L"file sharing violation");
  // The result is converted to -1000 and the text of that error gets the original value in hex
  // appended; writerStatus still returns the unconverted value.
  WriterStatus value(static_cast<YWE_RESULT>(0x82000033), WriterStatus::FAILURE);
  EXPECT_EQ(value.error(), -1000);
  EXPECT_EQ(value.message(), L"Input/output error. (0x82000033)");
  EXPECT_EQ(value.writerStatus(), 0x82000033u);
}

TEST(WriterStatusTest, FromAWriterException) {
  RQTKYWE::VolumeManagerStatus st{0x86000014, 2};
  try {
    ZORM_THROW_WRITER("reserve failed", st);
    // Reached only if the macro did not throw; without it the test would pass with no check made.
    FAIL();
  } catch (const ZORMWriterException& x) {
    // The macro appends both values of the status record to the caller's text, in hex.
    EXPECT_STREQ(x.what(), "reserve failed : YWE_RESULT=0x86000014 YWEREPAIR_STATUS=0x2");
    EXPECT_EQ(x.repairStatus(), 2u);
    EXPECT_GT(x.line(), 0);
    WriterStatus s(x);
    // This result gives the special status 5, while 0x82000020 further down gives plain FAILURE.
    EXPECT_EQ(s.status(), 5);
    EXPECT_EQ(s.error(), -3003);
    EXPECT_EQ(s.message(), L"No free space on the disc (0x86000014)");
    EXPECT_EQ(WriterStatus::getExceptionLogMessage(x),
              L"ZORMWriterException : writerStatus=0x86000014 ZORMREPAIR_STATUS=2 what=\"reserve failed : "
              L"YWE_RESULT=0x86000014 YWEREPAIR_STATUS=0x2\"");
  }
  try {
    ZORM_THROW_WRITER("seek", static_cast<YWE_RESULT>(0x82000020));
  } catch (const ZORMWriterException& x) {
    // Thrown from a bare result, the text has no repair part.
    EXPECT_STREQ(x.what(), "seek : YWE_RESULT=0x82000020");
    EXPECT_EQ(WriterStatus(x).status(), WriterStatus::FAILURE);
  }
  EXPECT_EQ(WriterStatus::getCppExceptionLogMessage(std::runtime_error("boom")), L"std::exception : what=\"boom\"");
  EXPECT_EQ(VolumeManagerWrapper::getVolumeManagerStatusMessage(st), L"yweresult=0x86000014 repairStatus=2");
  ZORMWriter::SDKException sdk("bad", -5);
  EXPECT_STREQ(sdk.what(), "bad (-5)");
  EXPECT_EQ(sdk.error(), -5);
}

TEST(LastErrorTest, FirstErrorOfEachThreadIsKept) {
  using ZORMWriterLastError::ZORMLastErrorManager;
  // Null until the thread sets its first error, so this holds only if nothing earlier on this
  // thread has set one.
  EXPECT_EQ(ZORMWriterLastError::lastError(), nullptr);
  ZORMLastErrorManager::set(-1400);
  ZORMLastErrorManager::set(-1500);
  ASSERT_NE(ZORMWriterLastError::lastError(), nullptr);
  // The second set does not replace the first: -1400 stays and -1500 is dropped.
  EXPECT_EQ(ZORMWriterLastError::lastError()->firstError, -1400);
  std::thread other([] {
    // The new thread starts without a record although the main thread has one, and its -1500
    // leaves the main thread's -1400 alone.
    EXPECT_EQ(ZORMWriterLastError::lastError(), nullptr);
    ZORMLastErrorManager::set(-1500);
    EXPECT_EQ(ZORMWriterLastError::lastError()->firstError, -1500);
  });
  other.join();
  ZORMLastErrorManager::setWriteFailed();
  // Only the low byte is checked here; clear must bring the whole word back to 0.
  EXPECT_EQ(ZORMWriterLastError::lastError()->writeErrorFlag & 0xFF, 1u);
  ZORMLastErrorManager::clear();
  EXPECT_EQ(ZORMWriterLastError::lastError()->firstError, 0);
  EXPECT_EQ(ZORMWriterLastError::lastError()->writeErrorFlag, 0u);
  ZORMLastErrorManager::set(5);
  // clear keeps the record but zeroes it, and a zero first error counts as free, so the next set
  // is stored.
  EXPECT_EQ(ZORMWriterLastError::lastError()->firstError, 5);
}

}  // namespace
