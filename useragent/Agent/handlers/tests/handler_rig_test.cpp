// The request handlers over the real layers: the in-process mount rig (real
// core, driver, cache agent, virtual drive) and the real file API and write
// engine. A file is opened by an application as through the kernel (the core
// gives it a proxy node and tells the rig's stand-in agent), then served by
// the handlers with the path the core sends for it ("/" and the proxy
// node's name), as the agent's request loop would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "handlers/file_handle_wrapper.h"
#include "jexmount/fuse_calls.h"
#include "kvxapi.h"
#include "mount_rig.h"
#include "timer_flush_buffer.h"
#include "win_shims.h"
#include "writer_fixture.h"

namespace {

class TestHandler : public CZORMHandler {
 public:
  void attach(const std::string& mountPath, ZORM_HANDLE volume) {
    m_MountedPath = mountPath;
    m_MountPath = mountPath;
    m_MountSymLink = mountPath;
    m_volumeHandle = volume;
  }
  std::string realName(const std::string& proxyPath) const { return m_proxyFileMap.FindProxyFileMap(proxyPath); }
  size_t openFiles() const { return m_handleWrapperMap.size(); }
};

using writer_testing::pattern;

class HandlerRigTest : public writer_testing::EngineRigTest {
 protected:
  void SetUp() override {
    MountRigTest::SetUp();
    if (HasFatalFailure()) return;
    Volume_Param p = volumeParam();
    const std::wstring volume = xercesc_x::c2w(rig().mount_path());
    ASSERT_EQ(KVXAPI_CreateVolume(volume.c_str(), &p), 0) << KVXAPI_GetLastError() << "\n" << rig().log_text();
    volumeOpen_ = true;
    handler_.attach(rig().mount_path(), 0);
    ASSERT_EQ(rig().make_dir("/w"), 0);
  }

  void TearDown() override {
    for (auto h : handles_) handler_.OnClose(h, 0);
    handles_.clear();
    for (auto& [name, fd] : appFds_) ::close(fd);
    appFds_.clear();
    if (volumeOpen_) KVXAPI_CloseVolume(0);
    MountRigTest::TearDown();
  }

  // Opens the volume's /w/<name> for writing as an application does and
  // answers the path the core sends the agent for it ("/@WQD00001").
  std::wstring appOpen(const std::string& name) {
    const std::string rel = "/w/" + name;
    int fd = -1;
    const std::string proxy = applicationOpen(rel, &fd);  // "/$/@WQD00001"
    EXPECT_FALSE(proxy.empty()) << rel << " fd=" << fd << " errno=" << errno;
    if (proxy.empty()) return L"";
    appFds_[name] = fd;
    return xercesc_x::c2w(proxy.substr(2));
  }
  void appClose(const std::string& name) {
    auto it = appFds_.find(name);
    if (it == appFds_.end()) return;
    ::close(it->second);
    appFds_.erase(it);
  }

  int open(const std::wstring& path, uint32_t flags, CZORMObject::handle_t& h) {
    const int r = handler_.OnOpen(path.c_str(), flags, &h);
    if (r == 0) handles_.push_back(h);
    return r;
  }
  int close(CZORMObject::handle_t h) {
    handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    return handler_.OnClose(h, 0);
  }
  int writeAll(CZORMObject::handle_t h, const std::vector<uint8_t>& data, size_t piece, uint64_t at = 0) {
    for (size_t done = 0; done < data.size(); done += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min(piece, data.size() - done));
      uint32_t count = 0;
      if (const int r = handler_.OnWrite(h, at + done, n, data.data() + done, &count)) return r;
      if (count != n) return -1;
    }
    return 0;
  }
  CZORMObject::file_attr_t attributes(const std::wstring& path, int* err) {
    CZORMObject::file_attr_t a{};
    *err = handler_.OnGetFileAttr(path.c_str(), &a);
    return a;
  }
  std::string proxyPath(const std::wstring& corePath) { return rig().mount_path() + "/$" + xercesc_x::w2c(corePath); }
  // The file's data as the engine wrote it, read through the volume.
  std::vector<uint8_t> volumeData(const std::wstring& corePath) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(rig().read_all("/$" + xercesc_x::w2c(corePath), out));
    return out;
  }

  // One request as the core sends it, served by the request set's decoder.
  int request(uint32_t id, const std::vector<uint8_t>& payload, std::vector<uint8_t>& answerPayload) {
    std::vector<uint8_t> buffer(sizeof(kvx_req_header_t) + payload.size());
    kvx_req_header_t header{};
    header.seq_id = ++seq_;
    header.req_id = id;
    header.payload_size = static_cast<uint32_t>(payload.size());
    header.pid = static_cast<uint32_t>(getpid());
    std::memcpy(buffer.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(buffer.data() + sizeof header, payload.data(), payload.size());
    CZORMObject::Answer answer;
    const int err = handler_.Dispatch(reinterpret_cast<const kvx_req_header_t*>(buffer.data()), answer);
    answerPayload.clear();
    if (answer.size() > sizeof(kvx_ans_header_t))
      answerPayload.assign(answer.begin() + sizeof(kvx_ans_header_t), answer.end());
    return err;
  }
  template <class T>
  static void put(std::vector<uint8_t>& out, const T& value) {
    const auto* b = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), b, b + sizeof value);
  }
  static void putPath(std::vector<uint8_t>& out, const std::wstring& path) {
    const std::string utf8 = xercesc_x::w2c(path);
    out.insert(out.end(), utf8.begin(), utf8.end());
    out.push_back(0);
  }

  uint32_t seq_ = 0;
  TestHandler handler_;
  bool volumeOpen_ = false;
  std::vector<CZORMObject::handle_t> handles_;
  std::map<std::string, int> appFds_;
};

TEST_F(HandlerRigTest, OpenWriteCloseReadsBackThroughTheVolume) {
  const std::wstring p = appOpen("a");
  ASSERT_FALSE(p.empty()) << rig().log_text();
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0) << KVXAPI_GetLastError();
  // The proxy map names the real file behind the proxy node while it is open.
  EXPECT_EQ(handler_.realName(proxyPath(p)), "/w/a");
  const auto data = pattern(300000, 1);
  ASSERT_EQ(writeAll(h, data, 131072), 0);
  int err = -1;
  const auto a = attributes(p, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(a.Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(a.Type, KVX_STAT_TYPE_REG);
  EXPECT_EQ(a.ActiveAttributes, KVX_STAT_ALL);
  EXPECT_EQ(a.Uid, 0xFFFFFFFFu);
  EXPECT_NE(a.ObjectId, 0u);
  ASSERT_EQ(close(h), 0);
  EXPECT_EQ(handler_.openFiles(), 0u);
  EXPECT_TRUE(handler_.realName(proxyPath(p)).empty());
  EXPECT_EQ(volumeData(p), data);
  appClose("a");
}

TEST_F(HandlerRigTest, ReadsAtTheOffsetAsked) {
  const std::wstring p = appOpen("rd");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_RDWR, h), 0);
  const auto data = pattern(200000, 9);
  ASSERT_EQ(writeAll(h, data, 65536), 0);
  std::vector<uint8_t> out(1000);
  uint32_t count = 0;
  // While written, from the data not yet on the disc too.
  ASSERT_EQ(handler_.OnRead(h, 70000, 1000, out.data(), &count), 0);
  EXPECT_EQ(count, 1000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 70000));
  ASSERT_EQ(close(h), 0);
  ASSERT_EQ(open(p, O_RDONLY, h), 0) << KVXAPI_GetLastError();
  count = 0;
  ASSERT_EQ(handler_.OnRead(h, 150000, 1000, out.data(), &count), 0);
  ASSERT_EQ(count, 1000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 150000));
  count = 0;
  ASSERT_EQ(handler_.OnRead(h, 199500, 1000, out.data(), &count), 0);
  EXPECT_EQ(count, 500u);
  EXPECT_EQ(close(h), 0);
}

// The requests as the core puts them on the channel, decoded by the request
// set and answered by the handlers.
TEST_F(HandlerRigTest, RequestsOfTheChannelReachTheHandlers) {
  const std::wstring p = appOpen("q");
  ASSERT_FALSE(p.empty());
  std::vector<uint8_t> in, out;
  put(in, uint32_t{O_WRONLY});
  putPath(in, p);
  ASSERT_EQ(request(KVX_ZORM_REQ_OPEN, in, out), 0) << KVXAPI_GetLastError();
  ASSERT_EQ(out.size(), sizeof(uint64_t));
  uint64_t handle = 0;
  std::memcpy(&handle, out.data(), sizeof handle);
  handles_.push_back(handle);
  ASSERT_NE(handle, 0u);

  const auto data = pattern(150000, 10);
  for (size_t at = 0; at < data.size(); at += 65536) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, data.size() - at));
    in.clear();
    put(in, handle);
    put(in, uint64_t{at});
    put(in, n);
    in.insert(in.end(), data.begin() + at, data.begin() + at + n);
    ASSERT_EQ(request(KVX_ZORM_REQ_WRITE, in, out), 0);
    uint32_t written = 0;
    ASSERT_EQ(out.size(), sizeof written);
    std::memcpy(&written, out.data(), sizeof written);
    EXPECT_EQ(written, n);
  }

  in.clear();
  putPath(in, p);
  ASSERT_EQ(request(KVX_ZORM_REQ_GET_FILE_ATTR, in, out), 0);
  ASSERT_EQ(out.size(), sizeof(kvx_stat_t));
  kvx_stat_t st;
  std::memcpy(&st, out.data(), sizeof st);
  // The record is packed: its fields are compared as copies.
  EXPECT_EQ(int64_t{st.size}, static_cast<int64_t>(data.size()));
  EXPECT_EQ(st.type, KVX_STAT_TYPE_REG);

  in.clear();
  put(in, handle);
  put(in, uint64_t{1000});
  put(in, uint32_t{100});
  ASSERT_EQ(request(KVX_ZORM_REQ_READ, in, out), 0);
  ASSERT_EQ(out.size(), 4u + 100u);
  uint32_t read = 0;
  std::memcpy(&read, out.data(), sizeof read);
  EXPECT_EQ(read, 100u);
  EXPECT_TRUE(std::equal(out.begin() + 4, out.end(), data.begin() + 1000));

  in.clear();
  put(in, handle);
  put(in, uint32_t{O_WRONLY});
  handles_.clear();
  ASSERT_EQ(request(KVX_ZORM_REQ_CLOSE, in, out), 0);
  EXPECT_EQ(handler_.openFiles(), 0u);
  // The handle is gone: a second close is refused.
  EXPECT_EQ(request(KVX_ZORM_REQ_CLOSE, in, out), EBADF);
  EXPECT_EQ(volumeData(p), data);
}

// The engine writes only at the end of a file: a write elsewhere is refused
// (EIO) and what was written stays.
TEST_F(HandlerRigTest, WriteBeforeTheEndIsRefused) {
  const std::wstring p = appOpen("s");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  const auto data = pattern(100, 2);
  ASSERT_EQ(writeAll(h, data, 100), 0);
  uint32_t count = 77;
  EXPECT_EQ(handler_.OnWrite(h, 0, 10, data.data(), &count), EIO);
  int err = -1;
  EXPECT_EQ(attributes(p, &err).Size, 100);
  ASSERT_EQ(close(h), 0);
  EXPECT_EQ(volumeData(p), data);
}

TEST_F(HandlerRigTest, SetAttributesChangesModeTimesAndSize) {
  const std::wstring p = appOpen("t");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  const auto data = pattern(5000, 3);
  ASSERT_EQ(writeAll(h, data, 5000), 0);

  CZORMObject::file_attr_t set{};
  set.ActiveAttributes = KVX_STAT_MODE | KVX_STAT_MTIME | KVX_STAT_ATIME;
  set.Mode = 0444;  // the volume keeps a mode as read-only or not
  set.ModificationTime = {1500000000, 123456700};
  set.AccessTime = {1600000000, 0};
  ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
  int err = -1;
  auto a = attributes(p, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(a.Mode, 0444u);

  // A mode with some write bits makes the file writable, however often it
  // is given: the volume keeps only the read-only state (and the execute
  // bits) of a file being written.
  for (int i = 0; i < 2; ++i) {
    set = {};
    set.ActiveAttributes = KVX_STAT_MODE | KVX_STAT_FLAGS;
    set.Mode = 0100644;
    ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
    EXPECT_EQ(attributes(p, &err).Mode & 0222, 0222u) << i;
  }
  set = {};
  set.ActiveAttributes = KVX_STAT_MODE;
  set.Mode = 0555;
  ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
  EXPECT_EQ(attributes(p, &err).Mode, 0555u);
  set.Mode = 0444;
  ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);

  // Flags alone keep the permission the file has.
  set = {};
  set.ActiveAttributes = KVX_STAT_FLAGS;
  ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
  EXPECT_EQ(attributes(p, &err).Mode, 0444u);

  // An empty mask still answers the information call's result.
  set = {};
  EXPECT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);

  set.ActiveAttributes = KVX_STAT_SIZE;
  set.Size = 1000;
  ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
  EXPECT_EQ(attributes(p, &err).Size, 1000);
  ASSERT_EQ(close(h), 0);
  EXPECT_EQ(volumeData(p), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
}

// Times set while the file is written read back as set, to the
// microsecond the volume keeps.
TEST_F(HandlerRigTest, TimesSetWhileWritingReadBack) {
  const std::wstring p = appOpen("ti");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  ASSERT_EQ(writeAll(h, pattern(100, 7), 100), 0);
  CZORMObject::file_attr_t set{};
  set.ActiveAttributes = KVX_STAT_MTIME | KVX_STAT_ATIME;
  set.ModificationTime = {1500000000, 123456000};
  set.AccessTime = {1600000000, 0};
  ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
  int err = -1;
  const auto a = attributes(p, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(a.ModificationTime.tv_sec, 1500000000);
  EXPECT_EQ(a.ModificationTime.tv_nsec, 123456000);
  EXPECT_EQ(a.AccessTime.tv_sec, 1600000000);
  EXPECT_EQ(a.AttributeModificationTime.tv_sec, 1500000000);
  ASSERT_EQ(close(h), 0);
}

// Times set while the file is written are the file's after its close.
TEST_F(HandlerRigTest, TimesSetWhileWritingStayAfterTheClose) {
  const std::wstring p = appOpen("tc");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  ASSERT_EQ(writeAll(h, pattern(100, 7), 100), 0);
  CZORMObject::file_attr_t set{};
  set.ActiveAttributes = KVX_STAT_MTIME | KVX_STAT_ATIME;
  set.ModificationTime = {1500000000, 0};
  set.AccessTime = {1600000000, 0};
  ASSERT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
  ASSERT_EQ(close(h), 0);
  appClose("tc");
  struct stat st;
  ASSERT_EQ(fuse_stat(rig().path("/w/tc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_size, 100);
}

TEST_F(HandlerRigTest, CreateCheckRenameAndRemoveLeaveTheOpenFileAlone) {
  CZORMObject::file_attr_t attr{};
  attr.ObjectId = 5;
  EXPECT_EQ(handler_.OnCreate(L"/w/new", &attr), 0) << KVXAPI_GetLastError();
  EXPECT_EQ(attr.ObjectId, 5u);
  const std::wstring p = appOpen("m");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_RDWR, h), 0);
  EXPECT_EQ(handler_.OnRename(p.c_str(), L"/elsewhere"), 0);
  EXPECT_EQ(handler_.OnRemove(p.c_str()), 0);
  // The wrapper keeps its path and stays in the map until its close.
  EXPECT_NE(handler_.findWrapper(p, 1), nullptr);
  // Only one file is open at a time: a second open of it is refused.
  CZORMObject::handle_t second = 0;
  EXPECT_NE(open(p, O_WRONLY, second), 0);
  EXPECT_EQ(close(h), 0);
}

// An open asked to empty the file either empties it or fails: it never
// succeeds with the old data left in place.
TEST_F(HandlerRigTest, TruncatingOpenEmptiesTheFileOrFails) {
  const std::wstring p = appOpen("z");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY | O_TRUNC, h), 0) << KVXAPI_GetLastError();
  const auto first = pattern(4096, 4);
  ASSERT_EQ(writeAll(h, first, 4096), 0);
  ASSERT_EQ(close(h), 0);
  const int reopened = open(p, O_WRONLY | O_TRUNC, h);
  if (reopened != 0) {
    EXPECT_EQ(handler_.openFiles(), 0u);
    EXPECT_EQ(volumeData(p), first);
    return;
  }
  int err = -1;
  EXPECT_EQ(attributes(p, &err).Size, 0);
  EXPECT_EQ(err, 0);
  const auto data = pattern(3000, 5);
  ASSERT_EQ(writeAll(h, data, 3000), 0);
  ASSERT_EQ(close(h), 0);
  EXPECT_EQ(volumeData(p), data);
}

TEST_F(HandlerRigTest, ControlOptionBeforeTheFirstWrite) {
  const std::wstring p = appOpen("c");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  uint8_t area[KVX_ZORM_IOCTL_DATA_SIZE] = {};
  const uint32_t option = 0x2 | 0x10000;  // no disc spanning, verify on
  std::memcpy(area, &option, sizeof option);
  EXPECT_EQ(handler_.OnIoctl(p.c_str(), KVXFSCTL_SET_FILE_CONTROL_OPTION, area), 0) << KVXAPI_GetLastError();
  uint32_t after = 0;
  std::memcpy(&after, area, sizeof after);
  EXPECT_EQ(after, option);
  const auto data = pattern(10000, 6);
  ASSERT_EQ(writeAll(h, data, 10000), 0);
  ASSERT_EQ(close(h), 0);
  EXPECT_EQ(volumeData(p), data);
}

// A path change in privileged mode, also while this process (its write
// engine) already holds the mode: the change is made under it and the mode
// stays with its holder.
TEST_F(HandlerRigTest, PrivilegedPathChanges) {
  ASSERT_EQ(rig().create_file("/w/p"), 0);
  const std::string mount = rig().mount_path();
  struct stat st;
  ASSERT_EQ(CZORMHandler::ChangeMode(mount, L"/w/p", 0444, false), 0);
  ASSERT_EQ(fuse_stat(rig().path("/w/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(CZORMHandler::Stat(mount, L"/w/p", &st), 0);
  EXPECT_EQ(st.st_mode & ~0777u, 0u);

  ASSERT_EQ(rig().enter_privileged(), 0);
  EXPECT_EQ(CZORMHandler::ChangeMode(mount, L"/w/p", 0666, true), 0);
  ASSERT_EQ(fuse_stat(rig().path("/w/p").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  // Still held: a second entry is refused until its holder leaves.
  EXPECT_NE(rig().enter_privileged(), 0);
  EXPECT_EQ(rig().exit_privileged(), 0);

  EXPECT_EQ(CZORMHandler::ChangeMode(mount, L"/w/missing", 0444, false), ENOENT);
  // Left again after the failure.
  ASSERT_EQ(rig().enter_privileged(), 0);
  EXPECT_EQ(rig().exit_privileged(), 0);
  CZORMHandler::markVolumeDirty(mount, 0);
  // Without a mount point nothing of the host is touched.
  EXPECT_EQ(CZORMHandler::ChangeMode("", L"/tmp", 0444, false), ENOENT);
  EXPECT_EQ(CZORMHandler::ChangeOwner("", L"/tmp", 0, 0, false), ENOENT);
}

// The rest of the privileged path family: owner (user or group), flags and
// the modification time. Each reaches the volume's file and answers ENOENT
// for a missing one (flags: the shim changes nothing and answers 0), and
// leaves the privileged mode free either way.
TEST_F(HandlerRigTest, OwnerFlagsAndTimeChangesLeaveThePrivilegedModeFree) {
  ASSERT_EQ(rig().create_file("/w/q"), 0);
  const std::string mount = rig().mount_path();
  const timespec modified{1400000000, 0};
  struct Change {
    const char* name;
    std::function<errno_t(const std::wstring&)> run;
    errno_t missing;
  };
  const Change changes[] = {
      {"owner", [&](const std::wstring& p) { return CZORMHandler::ChangeOwner(mount, p, 0, -1, false); }, ENOENT},
      {"group on write-once media",
       [&](const std::wstring& p) { return CZORMHandler::ChangeOwner(mount, p, -1, 0, true); }, ENOENT},
      {"flags", [&](const std::wstring& p) { return CZORMHandler::ChangeFlags(mount, p, 0x2, true); }, 0},
      {"modification time",
       [&](const std::wstring& p) { return handler_.setFileTimes(mount, p, nullptr, nullptr, &modified, nullptr); },
       ENOENT},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(L"/w/q"), 0) << rig().log_text();
    ASSERT_EQ(rig().enter_privileged(), 0);
    EXPECT_EQ(rig().exit_privileged(), 0);
    EXPECT_EQ(c.run(L"/w/missing"), c.missing);
    ASSERT_EQ(rig().enter_privileged(), 0);
    EXPECT_EQ(rig().exit_privileged(), 0);
  }
  // Only the modification time changed; the access time kept its second.
  struct stat st;
  ASSERT_EQ(fuse_stat(rig().path("/w/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, modified.tv_sec);
  EXPECT_NE(st.st_atim.tv_sec, modified.tv_sec);
  EXPECT_EQ(handler_.setFileTimes("", L"/w/q", nullptr, nullptr, &modified, nullptr), ENOENT);
}

// An owner or group change of a file being written goes to its proxy in
// "$" (the path the core sends names it there) and is accepted; the volume
// keeps no owners, so nothing else moves.
TEST_F(HandlerRigTest, OwnerChangesOfAFileBeingWrittenAreAccepted) {
  const std::wstring p = appOpen("o");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  int err = -1;
  const uint32_t mode = attributes(p, &err).Mode;
  ASSERT_EQ(err, 0);
  for (uint32_t mask : {KVX_STAT_UID, KVX_STAT_GID, KVX_STAT_UID | KVX_STAT_GID}) {
    SCOPED_TRACE(mask);
    CZORMObject::file_attr_t set{};
    set.ActiveAttributes = mask;
    set.Uid = 0;
    set.Gid = 0;
    EXPECT_EQ(handler_.OnSetFileAttr(p.c_str(), &set), 0);
    EXPECT_EQ(attributes(p, &err).Mode, mode);
  }
  ASSERT_EQ(close(h), 0);
  // The writer's privileged mode went with its close; the changes took
  // none that stays.
  ASSERT_EQ(rig().enter_privileged(), 0);
  EXPECT_EQ(rig().exit_privileged(), 0);
}

// While a file is written the flush is the writer's (0, or EBUSY while its
// writer holds the drive): the core then takes its sync as done. Only with
// nothing to flush is the answer ENODATA, which leaves the metadata flush to
// the core.
TEST_F(HandlerRigTest, FlushWhileAFileIsWrittenIsTheWritersOwn) {
  const std::wstring p = appOpen("f");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  ASSERT_EQ(writeAll(h, pattern(70000, 8), 70000), 0);
  for (uint32_t flags : {0u, 1u}) {
    const int r = handler_.OnFlushBuffers(flags);
    EXPECT_TRUE(r == 0 || r == EBUSY) << flags << ": " << r;
  }
  ASSERT_EQ(close(h), 0);
}

// A file marked packed before its first write goes into the packed-file
// proxy, which the volume flush divides once the proxy's timer has run.
TEST_F(HandlerRigTest, PackedFileIsDividedByTheVolumeFlush) {
  struct TimerGuard {
    TimerGuard() { RQTKYWE::TimerFlushBuffer::s_timerMillis = 300; }
    ~TimerGuard() { RQTKYWE::TimerFlushBuffer::s_timerMillis = 5000; }
  } timer;
  const std::wstring p = appOpen("pk");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  uint8_t area[KVX_ZORM_IOCTL_DATA_SIZE] = {};
  const uint32_t packed = 0x10;
  std::memcpy(area, &packed, sizeof packed);
  ASSERT_EQ(handler_.OnIoctl(p.c_str(), KVXFSCTL_SET_FILE_CONTROL_OPTION, area), 0) << KVXAPI_GetLastError();
  const auto data = pattern(70000, 11);
  ASSERT_EQ(writeAll(h, data, 65536), 0);
  ASSERT_EQ(close(h), 0);
  struct stat st;
  EXPECT_EQ(fuse_stat(rig().path("/$/@@proxy").c_str(), &st), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fuse_stat(rig().path("/$/@@proxy").c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline) {
    handler_.OnFlushBuffers(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(fuse_stat(rig().path("/$/@@proxy").c_str(), &st), 0) << "the proxy was not divided";
  EXPECT_EQ(volumeData(p), data);
  appClose("pk");
  std::vector<uint8_t> back;
  ASSERT_TRUE(rig().read_all("/w/pk", back));
  EXPECT_EQ(back, data);
  // Nothing left to flush.
  EXPECT_EQ(handler_.OnFlushBuffers(0), ENODATA);
}

TEST_F(HandlerRigTest, VolumeQueriesAndFlush) {
  uint64_t total = 0, remaining = 0, buffered = 0;
  ASSERT_EQ(handler_.OnGetVolumeSizeInfo(&total, &remaining, &buffered), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(remaining, total);
  EXPECT_EQ(handler_.OnGetVolumeSizeInfo(nullptr, &remaining, &buffered), EINVAL);
  // Nothing buffered: the agent leaves the metadata flush to the core.
  EXPECT_EQ(handler_.OnFlushBuffers(1), ENODATA);
}

class SmallDiscHandlerTest : public HandlerRigTest {
 protected:
  jexua::testing::RigOptions options() const override {
    jexua::testing::RigOptions o;
    o.capacity = 0x6000;  // 48 MiB discs
    return o;
  }
};

// A write the cartridge has no room for answers ENOSPC.
TEST_F(SmallDiscHandlerTest, FullCartridgeAnswersNoSpace) {
  const std::wstring p = appOpen("full");
  ASSERT_FALSE(p.empty());
  CZORMObject::handle_t h = 0;
  ASSERT_EQ(open(p, O_WRONLY, h), 0);
  const auto piece = pattern(1 << 20, 12);
  int err = 0;
  uint64_t at = 0;
  for (int i = 0; i < 2048 && err == 0; ++i) {
    uint32_t count = 0;
    err = handler_.OnWrite(h, at, static_cast<uint32_t>(piece.size()), piece.data(), &count);
    if (err == 0) at += count;
  }
  EXPECT_EQ(err, ENOSPC);
  EXPECT_GT(at, 0u);
  // The close reports the lack of space too, and the handle is gone.
  const int closed = close(h);
  EXPECT_TRUE(closed == 0 || closed == ENOSPC) << closed;
  EXPECT_EQ(handler_.openFiles(), 0u);
}

}  // namespace
