// Parts of the file API that need no volume: the last error and its
// message, the writer status verdict, the per-call guard of the engine's
// system errors, the volume tag and the date of the operation-log records,
// and the writer layer's refusals.

#include <gtest/gtest.h>

#include <cerrno>
#include <cwchar>

#include "kvxapi.h"
#include "kvxapi_log.h"
#include "volume_handle.h"
#include "win_shims.h"
#include "writer_file.h"

namespace {

TEST(KvxApiNoVolume, VolumeInformationBeforeAnyOpen) {
  VolumeHandle fresh;
  ZORM_ERROR error = 0;
  uint32_t flags = 9;
  ASSERT_EQ(fresh.getVolumeInformation(7, &error, &flags), ZORM_TRUE);
  EXPECT_EQ(error, ZORM_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(KVXAPI_GetVolumeInformation(0, nullptr, &flags), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_PARAMETER);
  // File calls without a volume.
  ASSERT_FALSE(g_VolumeHandle.opened());
  EXPECT_EQ(KVXAPI_WriteFile(1, "x", 1, nullptr), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(KVXAPI_CreateFile(0, L"/a", ZORM_GENERIC_WRITE, 0, nullptr, 1, 0, nullptr), -1);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(KVXAPI_CreateVolume(nullptr, nullptr), -1);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_PARAMETER);
}

TEST(KvxApiLastError, MessageIsCopiedCutAndSized) {
  KVXAPI_SetLastError(ZORM_ERROR_NO_SPACE);
  const std::wstring text = L"No free space on the disc";
  wchar_t buf[64];
  uint32_t needed = 0;
  EXPECT_EQ(KVXAPI_GetLastErrorWithMessage(buf, 64, &needed), ZORM_ERROR_NO_SPACE);
  EXPECT_EQ(std::wstring(buf), text);
  EXPECT_EQ(needed, text.size() + 1);

  wchar_t one[2] = {L'x', L'y'};
  needed = 0;
  KVXAPI_GetLastErrorWithMessage(one, 1, &needed);
  EXPECT_EQ(one[0], L'\0');
  EXPECT_EQ(one[1], L'y');
  EXPECT_EQ(needed, text.size() + 1);

  wchar_t four[4];
  KVXAPI_GetLastErrorWithMessage(four, 4, nullptr);
  EXPECT_EQ(std::wstring(four), L"No ");

  KVXAPI_SetLastError(-77);
  KVXAPI_GetLastErrorWithMessage(buf, 64, nullptr);
  EXPECT_EQ(std::wstring(buf), L"not defined error");
  EXPECT_EQ(KVXAPI_GetLastError(), -77);

  // A message longer than the buffer of 256 is kept to 255 characters.
  VolumeHandle::setLastErrorWithMessage(-1, std::wstring(300, L'm'));
  KVXAPI_GetLastErrorWithMessage(nullptr, 0, &needed);
  EXPECT_EQ(needed, 256u);
}

TEST(KvxApiVolumeHandle, OnlyPlainSuccessCountsAsSuccess) {
  VolumeHandle v;
  KVXAPI_SetLastError(-5);
  EXPECT_TRUE(v.checkStatus(WriterStatus(WriterStatus::SUCCESS)));
  EXPECT_EQ(KVXAPI_GetLastError(), -5);  // a success leaves the last error
  // A writer exception is a failure at every repair level.
  for (uint32_t repair : {0u, 1u, 2u, 3u}) {
    const ZORMWriterException x("w", 0x82000017u, L"f", "fn", 1, repair);
    KVXAPI_SetLastError(0);
    EXPECT_FALSE(v.checkStatus(WriterStatus(x))) << repair;
    EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_FILE_WRITE) << repair;
  }
  // Setting a file's time failed: an internal error, not a success.
  KVXAPI_SetLastError(0);
  EXPECT_FALSE(v.checkStatus(WriterStatus(0x82000022u, WriterStatus::FAILURE)));
  EXPECT_NE(KVXAPI_GetLastError(), 0);
}

TEST(KvxApiVolumeHandle, EngineSystemErrorOfACallReachesErrno) {
  VolumeHandle v;
  KVXAPI_SetLastError(ZORM_ERROR_FILE_WRITE);
  errno = 0;
  {
    VolumeHandle::UserDataError guard(v);
    ZORMWriterLastError::ZORMLastErrorManager::set(EACCES);
    ZORMWriterLastError::ZORMLastErrorManager::setWriteFailed();
    EXPECT_TRUE(guard.getWriteError());
  }
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(KVXAPI_GetLastError(), 0);
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::WriteFile, KVXAPI_GetLastError()), EACCES);

  // A new call starts from a clean record.
  KVXAPI_SetLastError(ZORM_ERROR_FILE_WRITE);
  errno = 0;
  {
    VolumeHandle::UserDataError guard(v);
    EXPECT_FALSE(guard.getWriteError());
  }
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_FILE_WRITE);
}

TEST(KvxApiLog, VolumeTag) {
  struct Case {
    const wchar_t* path;
    const wchar_t* tag;
  };
  for (const Case& c : {Case{L"/mnt/.#disk3", L"disk3"}, Case{L"/mnt/.#a_b", L"b"}, Case{L"/mnt/disk3", L"disk3"},
                        Case{L"/mnt/a_b/.#disk3", L"b/.#disk3"}, Case{L"/tmp/.#jexudfsg3", L"jexudfsg3"},
                        Case{L"plain", L"plain"}})
    EXPECT_EQ(VolumeHandle::logTagOf(c.path), c.tag) << xercesc_x::w2c(c.path);
}

TEST(KvxApiLog, RecordPrefixIsUtcWithCentisecondsAndHundredsOfMicroseconds) {
  struct Case {
    time_t sec;
    long nsec;
    int kind;
    const wchar_t* text;
  };
  for (const Case& c : {
           Case{0, 0, 1, L"{ZEVUVOR_LOG}[1]{1970:01:01}[00:00:00:000.000]"},
           Case{951782400, 999999999, 3, L"{ZEVUVOR_LOG}[3]{2000:02:29}[00:00:00:099.099]"},
           Case{1735689599, 123456789, 1, L"{ZEVUVOR_LOG}[1]{2024:12:31}[23:59:59:012.034]"},
           Case{1798761600, 0, 1, L"{ZEVUVOR_LOG}[1]{2027:01:01}[00:00:00:000.000]"},
       }) {
    struct timespec ts {};
    ts.tv_sec = c.sec;
    ts.tv_nsec = c.nsec;
    EXPECT_EQ(KVXCOREAPI_LOG::recordPrefix(c.kind, ts), c.text) << c.sec;
  }
}

TEST(KvxApiLog, FieldTexts) {
  EXPECT_EQ(KVXCOREAPI_LOG::L_FILE_PATH(L"/mnt/.#v/w/name.txt"), L"File: name.txt");
  EXPECT_EQ(KVXCOREAPI_LOG::L_FILE_UNIQUE_ID(0x1A2b), L"UniqueID: 1a2b");
  EXPECT_EQ(KVXCOREAPI_LOG::L_HANDLE(3), L"Handle: 0x00000003");
  EXPECT_EQ(KVXCOREAPI_LOG::L_ERROR(-3003), L"Error: -3003");

}

TEST(KvxApiTime, FileApiScaleAndUnixTimes) {
  EXPECT_EQ(KvxTime::fromUnix(0, 0), 116444736000000000LL);
  EXPECT_EQ(KvxTime::fromUnix(1, 250), 116444736010000002LL);
  EXPECT_EQ(KvxTime::fromUnix(-5, 0), 116444736000000000LL);
  const int64_t t = KvxTime::fromUnix(981173106, 789012300);
  EXPECT_EQ(KvxTime::toUnixSeconds(t), 981173106);
  EXPECT_EQ(KvxTime::toUnixNanoseconds(t), 789012300);
  EXPECT_EQ(KvxTime::toUnixSeconds(5), 0);
  EXPECT_EQ(KvxTime::toUnixNanoseconds(-1), 0);
}

TEST(KvxApiWriterLayer, RefusalsWithoutTheEngine) {
  // A name of no type gets no file object.
  const FileNameManage relative(L"rel");
  auto [file, status] = WriterFile::createFile(nullptr, relative, ZORM_GENERIC_WRITE, 0, nullptr, 1, 0, nullptr);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(static_cast<int>(status.status()), 2);
  // User data has no file-size setting.
  auto userData = WriterFile::factory(FileNameManage(L"/f"));
  ASSERT_NE(userData, nullptr);
  EXPECT_EQ(static_cast<int>(userData->setFileSize(10).status()), 2);
  // A file object without an engine file reports a failure, not a crash.
  EXPECT_EQ(userData->writeFile("x", 1, nullptr).status(), WriterStatus::FAILURE);
  // The exception of a refused write.
  try {
    ZORMWriter::errorThrowFunc("UserDataFileIO::write", 0x82000033u, "fn", 7);
    FAIL();
  } catch (const ZORMWriterException& x) {
    EXPECT_STREQ(x.what(), "UserDataFileIO::write error : YWE_RESULT=0x82000033");
    EXPECT_EQ(x.writerStatus(), 0x82000033u);
    EXPECT_EQ(WriterStatus(x).error(), ZORM_ERROR_IO);
  }
}

}  // namespace
