// The file API over a mounted volume: data written through KVXAPI_* reads
// back through the volume with its parity, the open rules, the
// operation-log records of opens, closes and failed writes, and the times
// of a file kept across a new mount.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <regex>

#include "jexmount/fuse_calls.h"
#include "kvxapi_fixture.h"
#include "kvxapi_log.h"
#include "userdata_file_info.h"
#include "volume_handle.h"
#include "win_shims.h"
#include "writer_fixture.h"
#include "writer_volume.h"

namespace kvxapi_testing {
namespace {

using writer_testing::pattern;

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string tagOf(const std::wstring& volumePath) {
  return xercesc_x::w2c(VolumeHandle::logTagOf(volumePath));
}

class KvxApiTest : public KvxApiRigTest {};

TEST_F(KvxApiTest, WritesReadBackWithParityAndLogsOpenAndClose) {
  const auto data = pattern(300000, 1);
  const ZORM_HANDLE h = open("a");
  ASSERT_EQ(h, 1) << KVXAPI_GetLastError() << rig().log_text();
  ASSERT_TRUE(writeAll(h, data)) << KVXAPI_GetLastError();
  ASSERT_EQ(KVXAPI_CloseHandle(h), ZORM_TRUE) << KVXAPI_GetLastError();
  EXPECT_EQ(volumeFile("a"), data);
  EXPECT_EQ(parityStream("a"), referenceParity(data));

  const std::string tag = tagOf(volumePath_);
  const uint64_t id = uniqueIdOf("a");
  ASSERT_NE(id, 0u);
  const std::regex opened("\\{ZEVUVOR_LOG\\}\\[1\\]\\{\\d{4}:\\d{2}:\\d{2}\\}\\[\\d{2}:\\d{2}:\\d{2}:\\d{3}\\.\\d{3}\\]" + tag +
                          " Creating the file started\\. File: a UniqueID: " + hex(id) + " Handle: 0x00000001$");
  bool found = false;
  for (const auto& line : logLines("Creating the file started")) found = found || std::regex_search(line, opened);
  EXPECT_TRUE(found) << rig().log_text();
  EXPECT_EQ(logLines("]" + tag + " Closing the file finished. Handle: 0x00000001 Size: 300000 FsSync: Yes").size(), 1u)
      << rig().log_text();

  // The last written file reopened for appending: an open, not a creation.
  const auto more = pattern(70000, 2);
  const ZORM_HANDLE h2 = open("a", ZORM_GENERIC_READ | ZORM_GENERIC_WRITE, 4);
  ASSERT_EQ(h2, 2) << KVXAPI_GetLastError() << rig().log_text();
  int64_t end = 0;
  ASSERT_EQ(KVXAPI_SetFilePointer(h2, 0, &end, ZORM_FILE_END), ZORM_TRUE);
  EXPECT_EQ(end, 300000);
  ASSERT_TRUE(writeAll(h2, more));
  ASSERT_EQ(KVXAPI_CloseHandle(h2), ZORM_TRUE) << KVXAPI_GetLastError();
  // Each opening for writing makes a new version of the file, with its own id.
  EXPECT_EQ(logLines(tag + " Opening the file started. File: a UniqueID: " + hex(uniqueIdOf("a")) + " Handle: 0x00000002")
                .size(),
            1u);
  EXPECT_EQ(logLines("]" + tag + " Closing the file finished. Handle: 0x00000002 Size: 370000 FsSync: Yes").size(), 1u);
  auto all = data;
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_EQ(volumeFile("a"), all);
  EXPECT_EQ(parityStream("a"), referenceParity(all));
}

// The engine reaches the volume in process only: inside mount.jexudf a
// system call of its on the volume would come back into the process
// through the kernel, and a descriptor it held would be flushed at the
// process's exit to a connection nobody serves. Creation, writing with its
// parity, times set while writing, the close, and an append after a
// reopening.
TEST_F(KvxApiTest, TheEngineMakesNoSystemCallOnTheVolume) {
  const std::string rel = "/w/k";
  int fd = -1;
  const std::string proxy = applicationOpen(rel, &fd);  // the application's open goes through the kernel
  ASSERT_FALSE(proxy.empty());
  appFds_["k"] = fd;
  const size_t before = jexua::testing::kernel_route_calls();
  const std::wstring path = xercesc_x::c2w(proxy.substr(2));
  const auto data = pattern(300000, 7);
  const ZORM_HANDLE h = KVXAPI_CreateFile(0, path.c_str(), ZORM_GENERIC_READ | ZORM_GENERIC_WRITE, 0, nullptr,
                                          ZORM_CREATE_ALWAYS, 0, const_cast<char*>(rel.c_str()));
  ASSERT_EQ(h, 1) << KVXAPI_GetLastError() << rig().log_text();
  ASSERT_TRUE(writeAll(h, data)) << KVXAPI_GetLastError();
  ZORM_FILE_INFORMATION_FOR_SET set;
  set.flags = ZormFileInfo::VALID_TIME_3;
  set.times[2] = KvxTime::fromUnix(981259506, 0);
  ASSERT_EQ(KVXAPI_SetFileInformationWithHandle(h, &set), ZORM_TRUE) << KVXAPI_GetLastError();
  ASSERT_EQ(KVXAPI_CloseHandle(h), ZORM_TRUE) << KVXAPI_GetLastError();
  const ZORM_HANDLE h2 = KVXAPI_CreateFile(0, path.c_str(), ZORM_GENERIC_READ | ZORM_GENERIC_WRITE, 0, nullptr, 4, 0,
                                           const_cast<char*>(rel.c_str()));
  ASSERT_EQ(h2, 2) << KVXAPI_GetLastError() << rig().log_text();
  int64_t end = 0;
  ASSERT_EQ(KVXAPI_SetFilePointer(h2, 0, &end, ZORM_FILE_END), ZORM_TRUE);
  ASSERT_TRUE(writeAll(h2, pattern(70000, 8)));
  ASSERT_EQ(KVXAPI_CloseHandle(h2), ZORM_TRUE) << KVXAPI_GetLastError();
  EXPECT_EQ(jexua::testing::kernel_route_calls(), before);
  EXPECT_EQ(volumeFile("k").size(), 370000u);
}

TEST_F(KvxApiTest, NonSequentialWriteFailsWithItsRecordAndMapsToEio) {
  const ZORM_HANDLE h = open("n");
  ASSERT_EQ(h, 1) << rig().log_text();
  const auto data = pattern(100, 3);
  ASSERT_TRUE(writeAll(h, data));
  ASSERT_EQ(KVXAPI_SetFilePointer(h, 0, nullptr, ZORM_FILE_BEGIN), ZORM_TRUE);
  uint32_t written = 7;
  EXPECT_EQ(KVXAPI_WriteFile(h, data.data(), 10, &written), ZORM_FALSE);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_IO);
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::WriteFile, KVXAPI_GetLastError()), EIO);
  const std::string record = tagOf(volumePath_) +
                             " Writing the file failed because non-sequential writing is not supported. Handle: "
                             "0x00000001 UniqueID: " +
                             hex(uniqueIdOf("n")) + " Error: -1000";
  const auto lines = logLines(record);
  ASSERT_EQ(lines.size(), 2u) << rig().log_text();  // the record and its operator event
  EXPECT_NE(lines[0].find("{ZEVUVOR_LOG}[3]{"), std::string::npos);
  EXPECT_EQ(KVXAPI_CloseHandle(h), ZORM_TRUE);
  EXPECT_EQ(volumeFile("n"), data);
}

// The failure texts the tools' log readers look for, chosen from the last
// error and the engine's status of the call, as the logger writes them.
TEST_F(KvxApiTest, FailureRecordsNameTheirCause) {
  namespace L = KVXCOREAPI_LOG;
  const auto facts = [](const char* sig, ZORM_ERROR e, uint32_t raw, bool writeError) {
    L::CallFacts f;
    f.signature = sig;
    f.tag = L"tag";
    f.lastError = e;
    f.rawStatus = raw;
    f.writeError = writeError;
    return f;
  };
  const auto creating = L::OPEN_TYPE_CREATING;
  const auto opening = L::OPEN_TYPE_OPENING;
  L::createFileRecord(facts("c1", -3012, 0, false), false, creating, false, L"/v/w/a", 0, -1);
  L::createFileRecord(facts("c2", -1, 0x86000014u, false), false, creating, false, L"/v/w/b", 0, -1);
  L::createFileRecord(facts("c3", -1, 0x8B00000Bu, false), false, creating, false, L"/v/w/c", 0, -1);
  L::createFileRecord(facts("c4", -3010, 0, false), false, opening, false, L"/v/w/d", 0, -1);
  L::createFileRecord(facts("c5", -1, 0x8B00000Cu, false), false, opening, false, L"/v/w/e", 0, -1);
  L::createFileRecord(facts("c6", -1, 0x8B00000Au, false), false, opening, false, L"/v/w/f", 0, -1);
  L::createFileRecord(facts("c7", -1, 0x8B00000Cu, false), false, creating, true, L"/v/w/g", 0, -1);
  L::createFileRecord(facts("c8", -1, 0, false), false, L::OPEN_TYPE_READING, false, L"/v/w/h", 0, -1);
  L::closeHandleRecord(facts("k1", -3003, 0, true), false, opening, 1, 0, false);
  L::closeHandleRecord(facts("k2", 0, 0, true), false, creating, 2, 0, false);
  L::closeHandleRecord(facts("k3", -1, 0, false), true, L::OPEN_TYPE_READING, 3, 0, false);
  L::closeHandleRecord(facts("k4", -1, 0, false), true, creating, 4, 0, false);
  L::writeFileRecord(facts("w1", -1000, 0x82000033u, true), 5, 0x1f);
  L::writeFileRecord(facts("w2", -3003, 0x82000023u, false), 6, 0x1f);
  L::writeFileRecord(facts("w3", -1400, 0, true), 7, 0x1f);
  L::writeFileRecord(facts("w4", 0, 0, false), 8, 0x1f);
  L::readFileRecord(facts("r1", -1300, 0, false), L"/v/w/i", 0x2a, 9);
  // A name longer than a record line still gives its record.
  L::createFileRecord(facts("c9", -1, 0, false), false, opening, false, L"/v/w/" + std::wstring(2000, L'n'), 0, -1);

  const std::string log = rig().log_text();
  for (const char* line : {
           "[c1:0] {ZEVUVOR_LOG}[3]{", "tag Creating the file failed because the volume is read only. File: a Error: "
                                       "-3012:The disc is write-protected.",
           "tag Creating the file failed because the number of files/folders exceeds the limit. File: b Error: -1",
           "tag Creating the file failed because the file already exists. File: c Error: -1",
           "tag Opening the file failed because a file is opened as writing mode. File: d Error: -3010:File sharing "
           "violation error occurred.",
           "tag Opening the file failed because the file is not last written file. File: e Error: -1",
           "tag Opening the file failed. No such file. File: f Error: -1",
           "tag Creating the file failed. File: g Error: -1",
           "tag Closing the file failed because the volume does not have enough space. Handle: 0x00000001 Error: "
           "-3003:The disc has no space to write.",
           "tag Closing the file failed because the write command error occurred. Handle: 0x00000002 Error: 0",
           "tag Closing the file finished. Handle: 0x00000004 Size: 0 FsSync: No",
           "tag Writing the file failed because non-sequential writing is not supported. Handle: 0x00000005 "
           "UniqueID: 1f Error: -1000",
           "tag Writing the file failed because the volume does not have enough space. Handle: 0x00000006 "
           "UniqueID: 1f Error: -3003:The disc has no space to write.",
           "tag Writing the file failed because the write command error occurred. Handle: 0x00000007 UniqueID: 1f "
           "Error: -1400",
           "tag Writing the file failed. Handle: 0x00000008 UniqueID: 1f Error: 0",
           "tag Reading the file failed. File: i UniqueID: 2a Handle: 0x00000009 Error: -1300",
           "tag Opening the file failed. File: nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
           // The operator event: the reason last, after a blank.
           "<FA>", "tag Creating the file failed because the volume is read only. File: a Error: -3012 The disc is "
                   "write-protected.",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // No record for a file opened for reading, nor for the closing of one.
  EXPECT_EQ(log.find("File: h"), std::string::npos);
  EXPECT_EQ(log.find("Handle: 0x00000003"), std::string::npos);
}

TEST_F(KvxApiTest, OneOpenFileAtATimeAndDeletionNeedsTheRight) {
  const ZORM_HANDLE h = open("x", ZORM_GENERIC_WRITE);
  ASSERT_EQ(h, 1) << rig().log_text();
  // The same file again, then another one, while x is open.
  const std::wstring proxyX = xercesc_x::c2w(proxies_["x"].substr(2));
  EXPECT_EQ(KVXAPI_CreateFile(0, proxyX.c_str(), ZORM_GENERIC_WRITE, 0, nullptr, 3, 0, const_cast<char*>("/w/x")), -1);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::CreateFile, KVXAPI_GetLastError()), EPERM);
  EXPECT_EQ(KVXAPI_CreateFile(0, L"/@WQD99998", ZORM_GENERIC_WRITE, 0, nullptr, 1, 0, const_cast<char*>("/w/y")), -1);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_DENIED);
  // The writer of the other file is told the volume is busy, not that it is unsupported.
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::CreateFile, KVXAPI_GetLastError()), EBUSY);
  // No delete right.
  EXPECT_EQ(KVXAPI_DeleteFileWithHandle(h), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_DENIED);
  EXPECT_EQ(KVXAPI_CloseHandle(h), ZORM_TRUE);
  EXPECT_EQ(KVXAPI_CloseHandle(h), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);

  // With the delete right: marked, writes refused, deleted at close.
  const ZORM_HANDLE d = open("d", ZORM_GENERIC_WRITE | ZORM_DELETE);
  ASSERT_EQ(d, 2) << rig().log_text();
  const auto data = pattern(1000, 4);
  ASSERT_TRUE(writeAll(d, data));
  ASSERT_EQ(KVXAPI_DeleteFileWithHandle(d), ZORM_TRUE);
  EXPECT_EQ(logLines(tagOf(volumePath_) + " Deleting the file finished. File: d UniqueID: " + hex(uniqueIdOf("d"))).size(),
            1u)
      << rig().log_text();
  EXPECT_FALSE(writeAll(d, data));
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_DENIED);
  ZORM_FILE_INFORMATION info;
  ASSERT_EQ(KVXAPI_GetFileInformationWithHandle(d, &info), ZORM_TRUE);
  EXPECT_NE(info.attributes & ZORM_ATTRIBUTE_DELETE_PENDING, 0u);
  EXPECT_EQ(KVXAPI_GetFileInformationWithHandle(d, nullptr), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(KVXAPI_CloseHandle(d), ZORM_TRUE) << KVXAPI_GetLastError();
  closeApplications();
  struct stat st;
  EXPECT_NE(fuse_stat(rig().path(proxies_["d"]).c_str(), &st), 0);
}

TEST_F(KvxApiTest, VolumeCallsCheckTheirHandleAndTheVolumeOpensOnce) {
  Volume_Param p = volumeParam();
  EXPECT_EQ(KVXAPI_CreateVolume(volumePath_.c_str(), &p), -1);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_VOLUME_ALREADY_CREATED);
  EXPECT_EQ(KVXAPI_CloseVolume(5), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);
  ZORM_ERROR volumeError = 1;
  uint32_t flags = 1;
  EXPECT_EQ(KVXAPI_GetVolumeInformation(7, &volumeError, &flags), ZORM_FALSE);
  ASSERT_EQ(KVXAPI_GetVolumeInformation(0, &volumeError, &flags), ZORM_TRUE);
  EXPECT_EQ(flags, 0u);

  JEX_GetWritePolicyInformation policy;
  policy.modeFlags = 0x55;
  policy.discFullMarginBlocks = 9;
  EXPECT_EQ(KVXAPI_GetWritePolicyInformation(0, policy), ZORM_TRUE);
  EXPECT_EQ(policy.modeFlags, 0x55u);
  EXPECT_EQ(policy.discFullMarginBlocks, 9u);
  JEX_GetVolumeSizeInformation size;
  ASSERT_EQ(KVXAPI_GetVolumeSizeInformation(0, size), ZORM_TRUE);
  EXPECT_GT(size.totalSize, 0u);
  EXPECT_LE(size.remainingSize, size.totalSize);
  EXPECT_EQ(KVXAPI_GetVolumeSizeInformation(1, size), ZORM_FALSE);
  // Without a packed-file proxy there is nothing to flush (-3011).
  if (KVXAPI_FlushVolumeBuffers(0, KVX_FLUSH_VOLUME_IMMEDIATE) != ZORM_TRUE)
    EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_ACCESS);
  EXPECT_EQ(KVXAPI_FlushVolumeBuffers(1, KVX_FLUSH_VOLUME_IMMEDIATE), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);

  // Closed: handles are refused; a new open works with a clamped policy.
  ASSERT_EQ(KVXAPI_CloseVolume(0), ZORM_TRUE);
  EXPECT_EQ(KVXAPI_CloseVolume(0), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_FlushVolumeBuffers(0, 0), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(KVXAPI_GetVolumeInformation(7, &volumeError, &flags), ZORM_TRUE);
  p.dfltFsFlshPlcy = 7;
  KVXAPI_SetLastError(ZORM_ERROR_FILE_READ);
  ASSERT_EQ(openVolume(p), 0);
  EXPECT_EQ(p.dfltFsFlshPlcy, 1u);
  EXPECT_FALSE(logLines("dfltFsFlshPlcy => 1").empty());
  // A good open leaves the last error; the volume error is what it was.
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_FILE_READ);
  ASSERT_EQ(KVXAPI_GetVolumeInformation(0, &volumeError, &flags), ZORM_TRUE);
  EXPECT_EQ(volumeError, ZORM_ERROR_FILE_READ);
}

TEST_F(KvxApiTest, CorruptOrProtectedVolumeRefusesEveryOpen) {
  struct Case {
    uint32_t flags;
    ZORM_ERROR error;
  };
  for (const Case& c : {Case{0x80000000u, ZORM_ERROR_DISC_CORRUPTED}, Case{0x4u, ZORM_ERROR_WRITE_PROTECTED}}) {
    ASSERT_EQ(KVXAPI_CloseVolume(0), ZORM_TRUE);
    Volume_Param p = volumeParam();
    p.flags = c.flags;
    ASSERT_EQ(openVolume(p), 0) << c.flags;
    for (uint32_t access : {ZORM_GENERIC_READ, ZORM_GENERIC_WRITE}) {
      closeApplications();
      EXPECT_EQ(open("p", access), -1) << c.flags;
      EXPECT_EQ(KVXAPI_GetLastError(), c.error) << c.flags;
    }
    ZORM_ERROR volumeError = 0;
    uint32_t flags = 0;
    ASSERT_EQ(KVXAPI_GetVolumeInformation(0, &volumeError, &flags), ZORM_TRUE);
    EXPECT_EQ(flags, c.flags);
  }
  // The write-protected open of a file for writing says why.
  EXPECT_FALSE(logLines(" Creating the file failed because the volume is read only. File: p Error: -3012:The disc is "
                        "write-protected.")
                   .empty())
      << rig().log_text();
}

TEST_F(KvxApiTest, TimesSetWhileWritingSurviveANewMount) {
  // 2001-02-03 04:05:06.789012 UTC and a day later, in whole microseconds
  // (what a disc timestamp keeps).
  const int64_t access = KvxTime::fromUnix(981173106, 789012000);
  const int64_t write = KvxTime::fromUnix(981259506, 123456000);
  const ZORM_HANDLE h = open("t");
  ASSERT_EQ(h, 1) << rig().log_text();
  ASSERT_TRUE(writeAll(h, pattern(5000, 5)));
  ZORM_FILE_INFORMATION_FOR_SET set;
  set.flags = ZormFileInfo::VALID_TIME_2 | ZormFileInfo::VALID_TIME_3;
  set.times[1] = access;
  set.times[2] = write;
  ASSERT_EQ(KVXAPI_SetFileInformationWithHandle(h, &set), ZORM_TRUE) << KVXAPI_GetLastError();
  EXPECT_FALSE(logLines(" Changing the attribute of the file finished. File: t UniqueID: ").empty());
  // Read back in the file API's scale.
  ZORM_FILE_INFORMATION info;
  ASSERT_EQ(KVXAPI_GetFileInformationWithHandle(h, &info), ZORM_TRUE);
  EXPECT_EQ(static_cast<int64_t>(info.lastWriteTime), write);
  EXPECT_EQ(static_cast<int64_t>(info.lastAccessTime), access);
  EXPECT_EQ(info.size, 5000u);
  ASSERT_EQ(KVXAPI_CloseHandle(h), ZORM_TRUE) << KVXAPI_GetLastError();
  closeApplications();

  ASSERT_EQ(KVXAPI_CloseVolume(0), ZORM_TRUE);
  rig().unmount();
  ASSERT_EQ(rig().mount(), 0) << rig().mount_failure();
  Volume_Param p = volumeParam();
  ASSERT_EQ(openVolume(p), 0);

  struct stat st;
  ASSERT_EQ(fuse_stat(rig().path("/w/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(KvxTime::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), write);
  EXPECT_EQ(KvxTime::fromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec), access);
}

TEST_F(KvxApiTest, SystemErrorOfTheEngineReachesTheCallerAsErrno) {
  errno = 0;
  EXPECT_EQ(KVXAPI_CreateFile(0, L"/nosuchdir/x", ZORM_GENERIC_WRITE, 0, nullptr, ZORM_CREATE_ALWAYS, 0,
                              const_cast<char*>("/nosuchdir/x")),
            -1);
  const int err = errno;
  // The last error gives way to the system error, which errno carries past
  // the log writes of the call.
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(KVXAPI_GetLastError(), 0);
  errno = err;
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::CreateFile, KVXAPI_GetLastError()), ENOENT);
  const auto lines = logLines(tagOf(volumePath_) + " Creating the file failed");
  ASSERT_FALSE(lines.empty()) << rig().log_text();
  EXPECT_NE(lines[0].find("File: x Error: 0"), std::string::npos) << lines[0];
}

TEST_F(KvxApiTest, WriterVolumeByNameCallsAndUniqueIds) {
  auto [volume, status] = WriterVolume::create(volumePath_, volumeParam());
  ASSERT_NE(volume, nullptr);
  ASSERT_EQ(status.status(), WriterStatus::SUCCESS);
  // Names of different types: not implemented, the engine is not asked.
  EXPECT_EQ(static_cast<int>(volume->moveFile(FileNameManage(L"/w/a"), FileNameManage(L"b")).status()), 2);
  EXPECT_EQ(static_cast<int>(volume->deleteFile(FileNameManage(L"rel")).status()), 2);
  EXPECT_EQ(static_cast<int>(volume->lockFile(FileNameManage(L"/w/a"), true).status()), 2);
  // A path the file system cannot resolve has no unique id.
  EXPECT_EQ(volume->getUniqueId("/nosuch"), 0u);
  EXPECT_FALSE(logLines("KVXFSCTL_GET_UNIQUE_ID(" + rig().mount_path() + "/nosuch) error errno=2").empty())
      << rig().log_text();
  // One that it can: the id of its entry.
  ASSERT_EQ(rig().create_file("/w/u"), 0);
  EXPECT_EQ(volume->getUniqueId("/w/u"), uniqueIdOf("u"));
  EXPECT_NE(uniqueIdOf("u"), 0u);

  // Attributes by path through the file API.
  EXPECT_EQ(KVXAPI_SetFileAttributes(5, L"/w/u", 0), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(KVXAPI_SetFileAttributes(0, L"w/u", 0), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_OPERATION);
}

TEST_F(KvxApiTest, CreateOnlyFormKeepsNoHandle) {
  EXPECT_EQ(KVXAPI_CreateFile(0, L"", ZORM_GENERIC_WRITE, 0, nullptr, 1, 0, const_cast<char*>("/w/c")), 0)
      << KVXAPI_GetLastError() << rig().log_text();
  EXPECT_TRUE(logLines("Creating the file started").empty());
  // No handle was kept: a real open still gets the first handle.
  EXPECT_EQ(open("c"), 1);
  EXPECT_EQ(KVXAPI_CloseHandle(1), ZORM_TRUE);
  // A path of no type is refused.
  EXPECT_EQ(KVXAPI_CreateFile(0, L"rel", ZORM_GENERIC_WRITE, 0, nullptr, 1, 0, nullptr), -1);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_FILENAME);
  EXPECT_EQ(KVXAPI_CreateFile(0, nullptr, ZORM_GENERIC_WRITE, 0, nullptr, 1, 0, nullptr), -1);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kvxapi_testing

namespace kvxapi_testing {
namespace {

// Every disc counts as full past its first blocks; the file may not span
// discs, so its first reservation finds no room.
class KvxApiFullDiscTest : public KvxApiRigTest {
 protected:
  Volume_Param volumeParam() const override {
    Volume_Param p = KvxApiRigTest::volumeParam();
    p.discSpanThld = 1;
    return p;
  }
  bool smallParityClusters() const override { return false; }
};

TEST_F(KvxApiFullDiscTest, FullDiscFailsTheWriteWithItsRecordAndMapsToEnospc) {
  const ZORM_HANDLE h = open("full");
  ASSERT_EQ(h, 1) << rig().log_text();
  ZORM_FILE_INFORMATION_FOR_SET set;
  set.flags = ZormFileInfo::VALID_ATTRIBUTES;
  set.attributes = ZormFileInfo::INHIBIT_SPANNING_DISC_WRITE;
  ASSERT_EQ(KVXAPI_SetFileInformationWithHandle(h, &set), ZORM_TRUE) << KVXAPI_GetLastError();
  const auto data = pattern(1 << 20, 6);
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) failed = !writeAll(h, data);
  ASSERT_TRUE(failed) << rig().log_text();
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_NO_SPACE) << rig().log_text();
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::WriteFile, KVXAPI_GetLastError()), ENOSPC);
  const auto lines = logLines(tagOf(volumePath_) +
                              " Writing the file failed because the volume does not have enough space. Handle: "
                              "0x00000001 UniqueID: " +
                              hex(uniqueIdOf("full")) + " Error: -3003:The disc has no space to write.");
  ASSERT_FALSE(lines.empty()) << rig().log_text();
  EXPECT_NE(lines[0].find("{ZEVUVOR_LOG}[3]{"), std::string::npos);
  KVXAPI_CloseHandle(h);
}

TEST_F(KvxApiFullDiscTest, EndOfFileRefusedForSpaceStopsTheHandlesWrites) {
  const ZORM_HANDLE h = open("eof");
  ASSERT_EQ(h, 1) << rig().log_text();
  ZORM_FILE_INFORMATION_FOR_SET set;
  set.flags = ZormFileInfo::VALID_ATTRIBUTES;
  set.attributes = ZormFileInfo::INHIBIT_SPANNING_DISC_WRITE;
  ASSERT_EQ(KVXAPI_SetFileInformationWithHandle(h, &set), ZORM_TRUE);
  ASSERT_EQ(KVXAPI_SetFilePointer(h, 64 << 20, nullptr, ZORM_FILE_BEGIN), ZORM_TRUE);
  ASSERT_EQ(KVXAPI_SetEndOfFile(h), ZORM_FALSE) << rig().log_text();
  ASSERT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_NO_SPACE);
  // The handle's writes are refused from now on, before the engine.
  KVXAPI_SetLastError(0);
  uint32_t written = 9;
  EXPECT_EQ(KVXAPI_WriteFile(h, "x", 1, &written), ZORM_FALSE);
  EXPECT_EQ(KVXAPI_GetLastError(), ZORM_ERROR_NO_SPACE);
  EXPECT_EQ(written, 9u);
  EXPECT_EQ(GetErrorZormToPosix(ZormContext::WriteFile, KVXAPI_GetLastError()), ENOSPC);
  KVXAPI_CloseHandle(h);
}

}  // namespace
}  // namespace kvxapi_testing
