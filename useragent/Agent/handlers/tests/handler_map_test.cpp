// The handle map and the wrappers on their own: lookups by path without
// regard to case and by access mode, displaced wrappers, the live-handle
// check, and the errno of a failed file-API call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "handlers/file_handle_wrapper.h"
#include "handlers/handler_errors.h"
#include "writer_errors.h"

namespace {

// Stands in for an open file in the map tests. Only the path and the mode carry meaning: the tests
// look wrappers up by them, and SetPath() stores the new path so that a rename can be read back.
// The I/O methods answer 0 without touching their arguments, and the handle is a fixed 7 that no
// test passes to the file API.
class FakeWrapper : public CFileHandleWrapper {
 public:
  FakeWrapper(std::wstring path, uint32_t mode) : m_path(std::move(path)), m_mode(mode) {}
  int CloseHandle() override { return 0; }
  int Read(uint64_t, uint32_t, uint8_t*, uint32_t*) override { return 0; }
  int Write(uint64_t, uint32_t, const uint8_t*, uint32_t*) override { return 0; }
  std::wstring GetPath() const override { return m_path; }
  uint32_t IsPartial() const override { return 0; }
  ZORM_HANDLE GetHandle() const override { return 7; }
  ZORM_HANDLE SetHandle(ZORM_HANDLE) override { return 7; }
  uint32_t GetMode() const override { return m_mode; }
  void SetPartialMode(uint32_t) override {}
  void SetPath(const std::wstring& path) override { m_path = path; }

 private:
  std::wstring m_path;
  uint32_t m_mode;
};

// The framework builds a new fixture for each test, so each one starts with its own handler and no
// wrappers from another test.
class MapTest : public ::testing::Test {
 protected:
  CZORMHandler handler;
};

TEST_F(MapTest, PathsDifferingOnlyInCaseShareOneEntry) {
  FakeWrapper w(L"/A/b.mxf", O_WRONLY);
  ASSERT_EQ(handler.addWrapperToMap(&w), 0);
  EXPECT_EQ(handler.findWrapper(L"/a/B.MXF", 1), &w);
  // One character more than the stored path must not match: the whole path is compared, not its
  // beginning.
  EXPECT_EQ(handler.findWrapper(L"/a/B.MXF2", 1), nullptr);
  // checkWrapper() asks about the pointer, not the path: 1 while this wrapper is in the map, 0
  // once it is removed.
  EXPECT_EQ(handler.checkWrapper(&w), 1);
  EXPECT_EQ(handler.removeWrapperFromMap(&w), 0);
  EXPECT_EQ(handler.findWrapper(L"/A/b.mxf", 1), nullptr);
  EXPECT_EQ(handler.checkWrapper(&w), 0);
}

// Three wrappers share one path and differ in mode. They are added from least to most preferred,
// so each lookup shows whether the newcomer takes over.
TEST_F(MapTest, LookupsByPathPreferWriteOnlyThenReadWriteNeverReadOnly) {
  FakeWrapper ro(L"/f", O_RDONLY), rw(L"/f", O_RDWR), wo(L"/f", O_WRONLY);
  handler.addWrapperToMap(&ro);
  EXPECT_EQ(handler.findWrapper(L"/f", 1), nullptr);
  handler.addWrapperToMap(&rw);
  EXPECT_EQ(handler.findWrapper(L"/f", 1), &rw);
  handler.addWrapperToMap(&wo);
  EXPECT_EQ(handler.findWrapper(L"/f", 1), &wo);
  // Each mode leaves on its own; the path stays while one is left.
  EXPECT_EQ(handler.removeWrapperFromMap(&wo), 0);
  EXPECT_EQ(handler.findWrapper(L"/f", 1), &rw);
  EXPECT_EQ(handler.removeWrapperFromMap(&rw), 0);
  // The read-only wrapper was never found by path, yet it has been in the map all along and still
  // has to be removed on its own.
  EXPECT_EQ(handler.checkWrapper(&ro), 1);
  EXPECT_EQ(handler.removeWrapperFromMap(&ro), 0);
  // Removing a wrapper twice answers ENOENT the second time.
  EXPECT_EQ(handler.removeWrapperFromMap(&ro), ENOENT);
}

// A second open of one path and mode displaces the first wrapper; the
// first one's close must not take the entry of the second.
TEST_F(MapTest, RemovingADisplacedWrapperLeavesTheOneThatReplacedIt) {
  // The two spellings differ only in case and the modes are equal, so both wrappers compete for
  // the same entry.
  FakeWrapper first(L"/x", O_WRONLY), second(L"/X", O_WRONLY);
  handler.addWrapperToMap(&first);
  handler.addWrapperToMap(&second);
  EXPECT_EQ(handler.findWrapper(L"/x", 1), &second);
  EXPECT_EQ(handler.checkWrapper(&first), 0);
  // Removal has to compare the pointer. Going by path and mode alone, it would drop `second` here
  // and the lookup below would find nothing.
  EXPECT_EQ(handler.removeWrapperFromMap(&first), ENOENT);
  EXPECT_EQ(handler.findWrapper(L"/x", 1), &second);
  EXPECT_EQ(handler.removeWrapperFromMap(&second), 0);
  EXPECT_EQ(handler.findWrapper(L"/x", 1), nullptr);
}

// `other` guards the folder border: L"/dd/c" begins with the characters of L"/d" but does not lie
// below it, so it has to stay. L"/d/e/b" shows that deeper levels move too and keep their rest,
// giving L"/z/e/b".
TEST_F(MapTest, RenamingAFolderMovesEveryWrapperBelowIt) {
  FakeWrapper a(L"/d/a", O_WRONLY), b(L"/d/e/b", O_RDWR), other(L"/dd/c", O_WRONLY);
  handler.addWrapperToMap(&a);
  handler.addWrapperToMap(&b);
  handler.addWrapperToMap(&other);
  handler.renameWrapper(L"/d", L"/z", 1);
  EXPECT_EQ(handler.findWrapper(L"/z/a", 1), &a);
  EXPECT_EQ(handler.findWrapper(L"/z/e/b", 1), &b);
  // The wrapper's own path has to change along with the map's entry, or the two would disagree
  // after a rename.
  EXPECT_EQ(b.GetPath(), L"/z/e/b");
  EXPECT_EQ(handler.findWrapper(L"/dd/c", 1), &other);
  EXPECT_EQ(handler.findWrapper(L"/d/a", 1), nullptr);
  // With 0 as the last argument a single file is renamed, where the 1 above moved a folder.
  handler.renameWrapper(L"/z/a", L"/q", 0);
  EXPECT_EQ(handler.findWrapper(L"/q", 1), &a);
  EXPECT_EQ(a.GetPath(), L"/q");
}

TEST(WrapperTest, IdsCountUpAndOnlyLiveWrappersAreHandles) {
  auto* a = new FakeWrapper(L"/a", O_WRONLY);
  auto* b = new FakeWrapper(L"/b", O_WRONLY);
  // Holds only while no other wrapper is created between the two.
  EXPECT_EQ(b->id(), a->id() + 1);
  // The cast to the base class comes before the cast to a number, because a handle is the address
  // of the CFileHandleWrapper part, which need not equal that of the derived object.
  const uint64_t handle = reinterpret_cast<uintptr_t>(static_cast<CFileHandleWrapper*>(a));
  EXPECT_TRUE(CFileHandleWrapper::isLive(handle));
  delete a;
  // The number outlives the object. The check has to work from the value alone, as following it
  // would read freed memory.
  EXPECT_FALSE(CFileHandleWrapper::isLive(handle));
  EXPECT_FALSE(CFileHandleWrapper::isLive(0));
  delete b;
}

// Closing, reading or writing with a handle that is no wrapper of ours
// answers an error instead of following the pointer.
TEST(WrapperTest, UnknownHandlesAreRefused) {
  CZORMHandler handler;
  int notAWrapper = 0;
  // A valid address that belongs to an int: only a check against the live wrappers can tell it
  // from a real handle.
  const auto handle = static_cast<CZORMObject::handle_t>(reinterpret_cast<uintptr_t>(&notAWrapper));
  uint8_t buffer[4];
  // Starts at 9 so that the 0 expected below must have been written by the failed call.
  uint32_t count = 9;
  EXPECT_EQ(handler.OnClose(handle, 0), EBADF);
  EXPECT_EQ(handler.OnRead(handle, 0, 4, buffer, &count), EIO);
  EXPECT_EQ(count, 0u);
  count = 9;
  EXPECT_EQ(handler.OnWrite(handle, 0, 4, buffer, &count), EIO);
  EXPECT_EQ(count, 0u);
  // Handle 0 is treated differently by the two calls: closing it succeeds, reading from it is an
  // error.
  EXPECT_EQ(handler.OnClose(0, 0), 0);
  EXPECT_EQ(handler.OnRead(0, 0, 4, buffer, &count), EIO);
}

// Without a volume nothing is open: operations by path find no file open
// for writing, and the control option's data area is checked first.
TEST(WrapperTest, OperationsByPathNeedAFileOpenForWriting) {
  CZORMHandler handler;
  CZORMObject::file_attr_t attr{};
  uint8_t data[KVX_ZORM_IOCTL_DATA_SIZE] = {};
  EXPECT_EQ(handler.OnGetFileAttr(L"/@WQD00001", &attr), EBADF);
  EXPECT_EQ(handler.OnSetFileAttr(L"/@WQD00001", &attr), EBADF);
  EXPECT_EQ(handler.OnRemove(L"/@WQD00001"), EBADF);
  EXPECT_EQ(handler.OnIoctl(L"/@WQD00001", KVXFSCTL_SET_FILE_CONTROL_OPTION, data), EBADF);
  // Another request code is answered with 0 although no file is open, so the lookup is not a
  // condition for every request.
  EXPECT_EQ(handler.OnIoctl(L"/@WQD00001", 0x40047003u, data), 0);
  // The file is not open either, so EINVAL instead of EBADF shows that the data area is checked
  // before the lookup.
  EXPECT_EQ(handler.OnIoctl(L"/@WQD00001", KVXFSCTL_SET_FILE_CONTROL_OPTION, nullptr), EINVAL);
  // A file open for reading only is never found by path.
  FakeWrapper reader(L"/@WQD00001", O_RDONLY);
  // The lookup below uses another case, which would match by path; the read-only mode alone keeps
  // the wrapper from being found.
  handler.addWrapperToMap(&reader);
  EXPECT_EQ(handler.OnGetFileAttr(L"/@wqd00001", &attr), EBADF);
  handler.removeWrapperFromMap(&reader);
  EXPECT_EQ(handler.OnRename(L"/a", L"/b"), 0);
  EXPECT_EQ(handler.OnMkDir(L"/d", &attr), 0);
  EXPECT_EQ(handler.OnRmDir(L"/d"), 0);
}

// A write whose seek fails answers the seek's error and writes nothing.
TEST(WrapperTest, WriteAfterAFailedSeekAnswersTheSeekError) {
  // The handle is a number that nothing here has opened, so the seek before the write fails.
  CZORMHandler::CNormalFileHandleWrapper w(L"/@WQD00001", 424242, O_WRONLY);
  EXPECT_EQ(w.GetMode(), static_cast<uint32_t>(O_WRONLY));
  EXPECT_EQ(w.GetOpenMode(), static_cast<uint32_t>(O_WRONLY));
  const uint8_t data[4] = {1, 2, 3, 4};
  uint32_t count = 9;
  EXPECT_EQ(w.Write(0, 4, data, &count), EBADF);
  EXPECT_EQ(count, 0u);
  // The flag records the attempt, not the success: it is set although no byte was written.
  EXPECT_EQ(w.IsWriteCalled(), 1u);
  uint8_t out[4];
  EXPECT_NE(w.Read(0, 4, out, &count), 0);
  EXPECT_NE(w.CloseHandle(), 0);
  // With the invalid handle stored there is nothing left to close, so CloseHandle() changes from
  // an error to 0.
  w.SetHandle(ZORM_INVALID_HANDLE);
  EXPECT_EQ(w.CloseHandle(), 0);
}

TEST(WrapperTest, RedirectWrapperReadsAndWritesAtTheOffsetAsked) {
  // The process id in the name keeps test runs in parallel from sharing one file.
  const std::string path = ::testing::TempDir() + "redirect_" + std::to_string(getpid());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    CRedirectFileHandleWrapper w(path, fd, O_RDWR | O_CREAT);
    // The open flags are kept whole, O_CREAT included, and not reduced to the access mode.
    EXPECT_EQ(w.GetMode(), static_cast<uint32_t>(O_RDWR | O_CREAT));
    EXPECT_EQ(w.GetPath(), std::wstring(path.begin(), path.end()));
    uint32_t count = 0;
    ASSERT_EQ(w.Write(4, 3, reinterpret_cast<const uint8_t*>("abc"), &count), 0);
    EXPECT_EQ(count, 3u);
    uint8_t out[8] = {};
    // Three bytes written at offset 4 make the file 7 bytes long. Asking for 8 from offset 4
    // therefore yields 3, and such a short read is a success.
    ASSERT_EQ(w.Read(4, 8, out, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
    EXPECT_EQ(w.CloseHandle(), 0);
    // The first close resets the stored descriptor to -1, and a repeated close answers 0.
    EXPECT_EQ(w.CloseHandle(), 0);
    EXPECT_EQ(w.GetHandle(), -1);
  }
  std::filesystem::remove(path);
}

struct VerdictCase {
  ZORM_ERROR volumeError;
  uint32_t volumeFlags;
  uint32_t status;
  uint32_t reasons;
};

TEST(HelperTest, MountVerdictOfTheVolumeErrorAndFlags) {
  const VerdictCase cases[] = {
      {0, 0, 0, 0},
      {-1000, 0, 0xC0040000u, 0},
      {-1300, 0, 0xC0040000u, 0},
      {-3007, 0, 0xC0020000u, 0},
      {-9999, 0, 0xC0030000u, 0},
      {0, 0x40000, 0, 0x40000},
      {0, 0x10, 0, 0x80000},
      {-3002, 0x40010, 0xC0030000u, 0xC0000},
  };
  for (const VerdictCase& c : cases) {
    // A fresh, zeroed structure is needed for each case because reasons are only added. With a
    // shared one, 0x40000 from the sixth row would turn the seventh row's 0x80000 into 0xC0000.
    KVXFS_FILTER_MOUNT_INFORMATION info{};
    EXPECT_TRUE(CZORMHandler::GetMountInformation(c.volumeError, c.volumeFlags, &info));
    EXPECT_EQ(info.MountStatus, c.status) << c.volumeError;
    EXPECT_EQ(info.WriteProtectReasonFlags, c.reasons) << c.volumeFlags;
  }
}

TEST(HelperTest, PathsOfTheVolume) {
  // The character U+00E9 has to come out as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(CZORMHandler::MakeRealPath("/mnt/v", L"/a/b\u00e9"), "/mnt/v/a/b\xc3\xa9");
  CZORMHandler handler;
  EXPECT_EQ(handler.GetCurrentDir(L"/Clip/a.mxf"), L"/Clip");
  EXPECT_EQ(handler.GetCurrentDir(L"/a.mxf"), L"");
  EXPECT_TRUE(CZORMHandler::FilesystemIsReadOnly("/nonexistent/path"));
  // Relies on the temporary folder lying on a writable file system.
  EXPECT_FALSE(CZORMHandler::FilesystemIsReadOnly(::testing::TempDir().c_str()));
}

// errnoBefore decides the answer only in rows whose lastError is 0; there a non-zero errno is
// passed through and 0 becomes EIO.
struct ErrnoCase {
  ZORM_ERROR lastError;
  int context;
  int errnoBefore;
  int expected;
};

// A failed call answers the mapping of the last error; where that names no
// error (a system error recorded with errno 0), the answer is EIO, never 0.
TEST(ApiErrnoTest, FailuresAreNeverAnsweredAsSuccess) {
  const ErrnoCase cases[] = {
      {-3003, ZormContext::WriteFile, 0, ENOSPC},
      {-3011, ZormContext::FlushVolumeBuffers, 0, ENODATA},
      {-3004, ZormContext::FlushVolumeBuffers, 0, EBUSY},
      {-3008, ZormContext::CreateFile, 0, EEXIST},
      {-1000, ZormContext::WriteFile, 0, EIO},
      {0, ZormContext::WriteFile, EACCES, EACCES},
      {0, ZormContext::WriteFile, 0, EIO},
      {0, ZormContext::FlushVolumeBuffers, 0, EIO},
  };
  for (const ErrnoCase& c : cases) {
    KVXAPI_SetLastError(c.lastError);
    // Set after the last error and directly before the call under test, so that nothing in between
    // can change it.
    errno = c.errnoBefore;
    EXPECT_EQ(zorm_handlers::apiErrno(c.context), c.expected) << c.lastError << " " << c.context;
  }
  // The last error outlives the test, so it is cleared for those that follow.
  KVXAPI_SetLastError(0);
}

// The errno of a system error is taken before the failure is logged.
TEST(ApiErrnoTest, FailureIsMappedBeforeItIsLogged) {
  KVXAPI_SetLastError(0);
  errno = EACCES;
  EXPECT_EQ(zorm_handlers::apiFailure("KVXAPI_WriteFile", ZormContext::WriteFile), EACCES);
  KVXAPI_SetLastError(-3003);
  // With errno cleared, ENOSPC can come only from the last error and not from the EACCES set
  // above.
  errno = 0;
  EXPECT_EQ(zorm_handlers::apiFailure("KVXAPI_WriteFile", ZormContext::WriteFile), ENOSPC);
  KVXAPI_SetLastError(0);
}

// The three throws are a standard exception, a plain struct and an int, so a handler for
// std::exception alone would not pass. The last line shows that a normal result goes through
// unchanged.
TEST(ApiErrnoTest, ExceptionsAnswerEinval) {
  EXPECT_EQ(zorm_handlers::guarded([]() -> int { throw std::runtime_error("x"); }), EINVAL);
  EXPECT_EQ(zorm_handlers::guarded([]() -> int { throw YWE_RESULT{0x82000033u}; }), EINVAL);
  EXPECT_EQ(zorm_handlers::guarded([]() -> int { throw 5; }), EINVAL);
  EXPECT_EQ(zorm_handlers::guarded([]() -> int { return 0; }), 0);
}

}  // namespace
