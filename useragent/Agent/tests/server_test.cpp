// The request server without a volume: the request set's decoding and its
// length checks, the mount link, the cache-operation thread and the local
// cache files.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "jex/testing/temp_root.h"
#include "zorm_handler.h"

namespace fs = std::filesystem;

namespace {

// The concrete server with its file operations recorded instead of run.
class RecordingHandler : public CZORMHandler {
 public:
  // Counts the operations that were reached; 0 proves that a request was refused while being
  // decoded.
  int calls = 0;
  std::wstring path, path2;
  uint32_t flags = 0, code = 0, length = 0;
  uint64_t handle = 0, offset = 0;
  std::vector<uint8_t> data;

  errno_t OnOpen(const wchar_t* p, uint32_t f, handle_t* h) override {
    ++calls;
    path = p;
    flags = f;
    *h = 0x1122334455667788ull;
    return 0;
  }
  errno_t OnRead(handle_t h, uint64_t o, uint32_t len, uint8_t* buffer, uint32_t* count) override {
    ++calls;
    handle = h;
    offset = o;
    length = len;
    // Fills exactly the length Dispatch passed on, so the buffer must hold that many bytes.
    std::memset(buffer, 0xAB, len);
    *count = len;
    return 0;
  }
  errno_t OnWrite(handle_t h, uint64_t o, uint32_t len, const uint8_t* d, uint32_t* count) override {
    ++calls;
    handle = h;
    offset = o;
    length = len;
    // Copied because the tests pass requests as temporaries, which are gone when the bytes are
    // compared.
    data.assign(d, d + len);
    *count = len;
    return 0;
  }
  errno_t OnRename(const wchar_t* a, const wchar_t* b) override {
    ++calls;
    path = a;
    path2 = b;
    return 0;
  }
  errno_t OnIoctl(const wchar_t* p, uint32_t c, uint8_t* area) override {
    ++calls;
    path = p;
    code = c;
    // Changes the area in place, 0x11 to 0xEE, so a test can see whether the change travels back
    // in the answer.
    area[0] ^= 0xFF;
    return 0;
  }
  errno_t OnGetVolumeSizeInfo(uint64_t* total, uint64_t* remaining, uint64_t* buffered) override {
    ++calls;
    *total = 1;
    *remaining = 2;
    *buffered = 3;
    return 0;
  }

  using CZORMObject::PendingCacheOps;
  using CZORMObject::StartCacheOpThread;
  using CZORMObject::StopCacheOpThread;
  // Sets the two members the cache operations work from, so these tests need no mounted disc.
  void useCache(const std::string& root, const std::string& folder) {
    m_cacheRoot = root;
    m_cacheDir = folder;
  }
};

// A request: header and payload in one piece.
std::vector<uint8_t> request(uint32_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> r(sizeof(kvx_req_header_t) + payload.size());
  // The header states the payload's true size, so the refusal tests concern lengths inside the
  // payload and not a false header.
  kvx_req_header_t h{7, id, static_cast<uint32_t>(payload.size()), 1234};
  std::memcpy(r.data(), &h, sizeof h);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(r.data() + sizeof h, payload.data(), payload.size());
  return r;
}

// Appends the value's bytes in host order. The argument's type sets the field width, hence the
// explicit uint32_t{...} and uint64_t{...} in the calls.
template <class T>
void put(std::vector<uint8_t>& out, const T& v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), b, b + sizeof v);
}
// The extra byte is the terminating NUL, which c_str() guarantees to be there.
void putText(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.c_str(), s.c_str() + s.size() + 1); }

// Valid only for an answer that is not empty; ids without an operation leave it empty.
const kvx_ans_header_t& header(const CZORMObject::Answer& a) { return *reinterpret_cast<const kvx_ans_header_t*>(a.data()); }
const uint8_t* payload(const CZORMObject::Answer& a) { return a.data() + sizeof(kvx_ans_header_t); }

struct Served {
  errno_t err;
  CZORMObject::Answer answer;
};
// Dispatch receives just a pointer to the header, so the payload must follow it directly in
// memory, as request() lays it out.
Served serve(RecordingHandler& h, const std::vector<uint8_t>& req) {
  Served s;
  s.err = h.Dispatch(reinterpret_cast<const kvx_req_header_t*>(req.data()), s.answer);
  return s;
}

TEST(RequestSet, DecodesEachRequestIntoItsOperation) {
  // One handler serves all the blocks and keeps earlier values, so each block checks fields that
  // its own operation sets.
  RecordingHandler h;
  {
    std::vector<uint8_t> p;
    // An open carries 4 bytes of flags and then the path with its NUL, which reaches the operation
    // as a wide string.
    put(p, uint32_t{1});
    putText(p, "/dir/file.bin");
    const Served s = serve(h, request(KVX_ZORM_REQ_OPEN, p));
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(h.path, L"/dir/file.bin");
    EXPECT_EQ(h.flags, 1u);
    ASSERT_EQ(header(s.answer).payload_size, 8u);
    uint64_t handle;
    // Copied out because the position in a byte vector need not be aligned for a 64-bit read.
    std::memcpy(&handle, payload(s.answer), 8);
    EXPECT_EQ(handle, 0x1122334455667788ull);
  }
  {
    std::vector<uint8_t> p;
    // The fixed part is handle, offset and length, 8 + 8 + 4 = 20 bytes, with the data right
    // behind it.
    put(p, uint64_t{9});
    put(p, uint64_t{100});
    put(p, uint32_t{5});
    p.insert(p.end(), {1, 2, 3, 4, 5});
    const Served s = serve(h, request(KVX_ZORM_REQ_WRITE, p));
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(h.data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(h.offset, 100u);
    uint32_t written;
    std::memcpy(&written, payload(s.answer), 4);
    EXPECT_EQ(written, 5u);
  }
  {
    // A read larger than the cap is served as a capped one.
    std::vector<uint8_t> p;
    put(p, uint64_t{9});
    put(p, uint64_t{0});
    put(p, uint32_t{0x50000});
    const Served s = serve(h, request(KVX_ZORM_REQ_READ, p));
    EXPECT_EQ(h.length, KVX_ZORM_READ_CAP);
    // The 4 bytes on top of the data are the size of the 32-bit count.
    EXPECT_EQ(header(s.answer).payload_size, KVX_ZORM_READ_CAP + 4);
  }
  {
    // The new path starts at 8 + the second word.
    std::vector<uint8_t> p;
    put(p, uint32_t{0});
    // "/old/a" takes 7 bytes with its NUL, so the new path starts at 8 + 7 = 15 in the payload.
    put(p, uint32_t{7});
    putText(p, "/old/a");
    putText(p, "/new/b");
    EXPECT_EQ(serve(h, request(KVX_ZORM_REQ_RENAME, p)).err, 0);
    EXPECT_EQ(h.path, L"/old/a");
    EXPECT_EQ(h.path2, L"/new/b");
  }
  {
    // The data area comes back only for codes with bit 31 set.
    for (uint32_t code : {0x40047086u, 0x80047086u}) {
      std::vector<uint8_t> p;
      put(p, code);
      std::vector<uint8_t> area(KVX_ZORM_IOCTL_DATA_SIZE, 0x11);
      p.insert(p.end(), area.begin(), area.end());
      putText(p, "/x");
      const Served s = serve(h, request(KVX_ZORM_REQ_IOCTL, p));
      ASSERT_EQ(header(s.answer).payload_size, KVX_ZORM_IOCTL_DATA_SIZE);
      // 0x80047086 has bit 31 set and returns the flipped byte, 0x11 ^ 0xFF = 0xEE. 0x40047086
      // does not, and its answer keeps the full size but holds zero.
      EXPECT_EQ(payload(s.answer)[0], (code & 0x80000000u) ? 0xEE : 0x00) << std::hex << code;
    }
  }
  {
    const Served s = serve(h, request(KVX_ZORM_REQ_VOLUME_SIZE_INFO, {}));
    kvx_zorm_volume_size_ans_t v;
    ASSERT_EQ(header(s.answer).payload_size, sizeof v);
    std::memcpy(&v, payload(s.answer), sizeof v);
    // 1 + 2 + 3; the sum shows that all three values arrived, but not which field holds which.
    EXPECT_EQ(v.total_size + v.remaining_size + v.buffered_size, 6u);
  }
  // Ids without a row get no answer.
  for (uint32_t id : {KVX_ZORM_REQ_READDIR, KVX_ZORM_REQ_WRITE_POLICY, 99u})
    EXPECT_TRUE(serve(h, request(id, {})).answer.empty()) << id;
}

// Lengths that do not fit the payload are answered EINVAL and never reach
// an operation.
TEST(RequestSet, LengthsOutsideThePayloadAreRefused) {
  struct Case {
    const char* what;
    uint32_t id;
    std::vector<uint8_t> payload;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> p;
    put(p, uint32_t{1});
    // A search for the end of this path would run beyond the request.
    p.insert(p.end(), {'/', 'a'});  // no terminator
    cases.push_back({"open path without its NUL", KVX_ZORM_REQ_OPEN, p});
  }
  cases.push_back({"open shorter than its flags", KVX_ZORM_REQ_OPEN, {1, 0}});
  {
    std::vector<uint8_t> p;
    put(p, uint64_t{9});
    put(p, uint64_t{0});
    put(p, uint32_t{1000});
    p.insert(p.end(), 10, 0);  // 10 bytes of 1000
    cases.push_back({"write longer than its data", KVX_ZORM_REQ_WRITE, p});
  }
  // 12 bytes hold the handle and half of the offset, short of the 20 needed.
  cases.push_back({"write shorter than its fixed part", KVX_ZORM_REQ_WRITE, std::vector<uint8_t>(12, 0)});
  cases.push_back({"read shorter than its fixed part", KVX_ZORM_REQ_READ, std::vector<uint8_t>(8, 0)});
  {
    std::vector<uint8_t> p;
    put(p, uint32_t{0});
    // 8 + 0x7FFFFFF0 is still a positive 32-bit number, so only a comparison with the payload's
    // size, here 11 bytes, can catch it.
    put(p, uint32_t{0x7FFFFFF0});
    putText(p, "/a");
    cases.push_back({"rename offset past the payload", KVX_ZORM_REQ_RENAME, p});
  }
  {
    std::vector<uint8_t> p;
    put(p, uint32_t{0x40047086});
    p.insert(p.end(), 100, 0);
    cases.push_back({"ioctl shorter than its data area", KVX_ZORM_REQ_IOCTL, p});
  }
  cases.push_back({"remove without a path", KVX_ZORM_REQ_REMOVE, {}});
  cases.push_back({"create shorter than its attributes", KVX_ZORM_REQ_CREATE, std::vector<uint8_t>(50, 0)});
  cases.push_back({"cache write shorter than its fixed part", KVX_ZORM_REQ_WRITE_CACHE, std::vector<uint8_t>(19, 0)});
  for (const Case& c : cases) {
    // A fresh handler per case, so that a count left by one case cannot hide in the next.
    RecordingHandler h;
    const Served s = serve(h, request(c.id, c.payload));
    EXPECT_EQ(s.err, EINVAL) << c.what;
    EXPECT_EQ(h.calls, 0) << c.what;
    EXPECT_FALSE(s.answer.empty()) << c.what << ": the core still hears of its request";
  }
}

TEST(RequestSet, AttributeRecordRoundTripsAll97Bytes) {
  kvx_stat_t in;
  auto* bytes = reinterpret_cast<uint8_t*>(&in);
  // Gives every byte its own value, since multiplying by 7 does not repeat within 256 steps: byte
  // 0 is 3, byte 36 is 255, byte 37 wraps to 6. A field that is swapped, cut short or left out
  // therefore shows.
  for (size_t i = 0; i < sizeof in; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  CZORMObject::file_attr_t attr;
  CZORMObject::GetFileAttr(in, &attr);
  kvx_stat_t out;
  CZORMObject::GetZORMStat(attr, &out);
  // Compares the raw records, which works only because they have no padding between fields.
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

// The link is made beside the mount point, in its parent folder, so everything happens inside
// root_. root_ must stay declared before mnt_, which is built from it.
class MountLink : public ::testing::Test {
 protected:
  jex::testing::TempRoot root_;
  std::string mnt_ = (root_.path() / "mnt").string();
  void SetUp() override { fs::create_directories(mnt_); }
  fs::path at(const std::string& name) const { return root_.path() / name; }
};

TEST_F(MountLink, TakesTheFirstFreeNameAndLeavesOthersAlone) {
  std::ofstream(at(".#mnt")) << "someone's file";
  // A check that follows links would take this name for free, because its target does not exist.
  fs::create_symlink(at("elsewhere"), at(".#mnt1"));  // dangling, not ours
  RecordingHandler h;
  EXPECT_EQ(h.CreateMountSymLink(mnt_.c_str()), at(".#mnt2").string());
  EXPECT_EQ(fs::read_symlink(at(".#mnt2")).string(), mnt_);
  EXPECT_TRUE(fs::is_regular_file(at(".#mnt")));
  EXPECT_EQ(fs::read_symlink(at(".#mnt1")), at("elsewhere"));
}

TEST_F(MountLink, ALinkToThisMountPointIsTakenOver) {
  fs::create_symlink(mnt_, at(".#mnt"));
  RecordingHandler h;
  // The trailing slash must be dropped before the last component is taken for the name and before
  // the old link's target is compared; otherwise neither would match.
  EXPECT_EQ(h.CreateMountSymLink((mnt_ + "/").c_str()), at(".#mnt").string());
  EXPECT_EQ(fs::read_symlink(at(".#mnt")).string(), mnt_);
}

TEST_F(MountLink, GivesUpAfterAHundredNames) {
  // For n = 0 the name has no number, so the files are .#mnt and .#mnt1 to .#mnt99, a hundred in
  // all.
  for (int n = 0; n < 100; ++n) std::ofstream(at(".#mnt" + (n ? std::to_string(n) : std::string())));
  RecordingHandler h;
  EXPECT_EQ(h.CreateMountSymLink(mnt_.c_str()), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at(".#mnt100"))));
}

TEST(CacheFolderName, AnyIdentifierIsOneComponentUnderTheRoot) {
  struct Case {
    std::string identifier, folder;
  };
  // Slashes and control characters become underscores. "." and ".." get one in front, as they
  // would otherwise name the root itself or its parent, while dots inside a longer name stay. 300
  // characters are cut to 200.
  const std::vector<Case> cases = {
      {"DISC 01", "DISC 01"}, {"../../etc", ".._.._etc"}, {"a/b", "a_b"}, {"..", "_.."}, {".", "_."},
      {std::string("x\ny"), "x_y"}, {std::string(300, 'q'), std::string(200, 'q')},
  };
  for (const Case& c : cases) {
    const std::string name = CZORMHandler::CacheFolderName(c.identifier);
    EXPECT_EQ(name, c.folder);
    // Normalizing would fold away "." or "..", so an unchanged path shows that neither is left as
    // a component. A slash would pass here, which is why the exact name is checked first.
    EXPECT_EQ(fs::path("/root/cache") / name, fs::path("/root/cache/" + name).lexically_normal()) << name;
  }
}

// An invalidation that cannot be carried out is dropped; the thread goes on
// (so the periodic volume sync never stops) and is joined at the end.
TEST_F(MountLink, CacheOperationThreadOutlivesAFailedInvalidation) {
  RecordingHandler h;
  ASSERT_FALSE(h.CreateMountSymLink(mnt_.c_str()).empty());
  // The setting is static and so shared with later tests; it is put back to 5 at the end.
  CZORMObject::SetCacheOpIdleSeconds(1);
  ASSERT_TRUE(h.StartCacheOpThread());
  // The second round is the real check: had the first failure ended the thread, this entry would
  // stay pending.
  for (int round = 0; round < 2; ++round) {
    // Returns 0 for a file that does not exist, because the call only queues the work and the
    // thread meets the failure later.
    EXPECT_EQ(h.InvalidateCache(L"/no/such/file", 1), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the queue to drain, at most 30 seconds; after a timeout the check below reports
    // what is left. The steady clock keeps the limit independent of changes to the system time.
    while (h.PendingCacheOps() != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(h.PendingCacheOps(), 0u) << round;
  }
  // Joins the thread while the handler it works on still exists.
  h.StopCacheOpThread();
  CZORMObject::SetCacheOpIdleSeconds(5);
}

// root_ is declared first because folder_ is built from it, and it is therefore also destroyed
// last, after the handler.
class LocalCache : public ::testing::Test {
 protected:
  jex::testing::TempRoot root_;
  RecordingHandler h_;
  std::string folder_ = (root_.path() / "cache/.#WQD_CACHE/DISC").string();
  void SetUp() override {
    fs::create_directories(folder_);
    h_.useCache((root_.path() / "cache/.#WQD_CACHE").string(), folder_);
  }
};

TEST_F(LocalCache, FilesAreWrittenPrivateAndReadWithinTheirHead) {
  const std::vector<uint8_t> data(0x40, 0x5A);
  // Status starts at 9, a value none of the calls is expected to return, so the 0 below must have
  // been written by OnWriteCache.
  uint32_t status = 9, count = 0;
  // The file is named after the id in lower-case hex, 0xABCDEF giving "abcdef". The write ends at
  // 0xFFC0 + 0x40 = 0x10000.
  ASSERT_EQ(h_.OnWriteCache(0xABCDEF, 0xFFC0, 0x40, data.data(), &status, &count), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(count, 0x40u);
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/abcdef").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<uint8_t> out(0x20);
  // 0xFFF0 + 0x20 = 0x10010 goes past 0x10000 and is refused with status 3; the next read starts
  // at 0xFFE0, ends exactly there and succeeds.
  EXPECT_EQ(h_.OnReadCache(0xABCDEF, 0xFFF0, 0x20, &status, &count, out.data()), EINVAL);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(h_.OnReadCache(0xABCDEF, 0xFFE0, 0x20, &status, &count, out.data()), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(count, 0x20u);
  // The last byte read, at 0xFFE0 + 0x1F = 0xFFFF in the file.
  EXPECT_EQ(out[0x1F], 0x5A);
  // No file exists for this id. A miss is not an error: the call returns 0 and only status 2 tells
  // it apart from a hit.
  EXPECT_EQ(h_.OnReadCache(0x1234, 0, 0x20, &status, &count, out.data()), 0);
  EXPECT_EQ(status, 2u);
  // Deleting what is not there counts as done, with status 0.
  EXPECT_EQ(h_.OnDeleteCache(0x1234, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(h_.OnDeleteCache(0xABCDEF, &status), 0);
  EXPECT_FALSE(fs::exists(folder_ + "/abcdef"));
}

TEST_F(LocalCache, ALinkInPlaceOfACacheFileIsNotFollowed) {
  const fs::path victim = root_.path() / "victim";
  std::ofstream(victim) << "keep";
  // Id 0x10 maps to the file name "10", so the link sits exactly where the write will go.
  fs::create_symlink(victim, folder_ + "/10");
  const std::vector<uint8_t> data(4, 'x');
  uint32_t status = 0, count = 0;
  EXPECT_NE(h_.OnWriteCache(0x10, 0, 4, data.data(), &status, &count), 0);
  EXPECT_EQ(status, 1u);
  std::ifstream in(victim);
  std::string text;
  in >> text;
  // Opening through the link could have emptied or overwritten the file, so its text is checked as
  // well as the error.
  EXPECT_EQ(text, "keep");
}


// Surplus per-disc folders go in path order, but never one whose reference
// file another mount holds locked, nor one without a reference file.
TEST_F(LocalCache, GarbageCollectionKeepsFoldersInUse) {
  const fs::path cacheRoot = root_.path() / "cache/.#WQD_CACHE";
  for (const char* name : {"A", "B", "C", "D"}) {
    fs::create_directories(cacheRoot / name);
    // B is left without a reference file, so it must survive although nothing locks it.
    if (std::string(name) != "B") std::ofstream(cacheRoot / name / "referenced");
  }
  const int held = open((cacheRoot / "A/referenced").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock belongs to this open file, so it also blocks an attempt made through another open in
  // the same process. It is held until the collection has run.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // No drive under this root: one folder may stay, and DISC (the fixture's,
  // without a reference file) is never a candidate.
  h_.GarbageCache();
  close(held);
  // A comes first in path order but is locked, so the removals fall on C and D, whose reference
  // files nobody holds.
  EXPECT_TRUE(fs::exists(cacheRoot / "A"));
  EXPECT_TRUE(fs::exists(cacheRoot / "B"));
  EXPECT_FALSE(fs::exists(cacheRoot / "C"));
  EXPECT_FALSE(fs::exists(cacheRoot / "D"));
  EXPECT_TRUE(fs::exists(cacheRoot / "DISC"));
}

}  // namespace
