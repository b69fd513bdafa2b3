// The cache agent's files through the core's requests: the FS-management
// cache file and its identity, local and extended-file-entry cache files,
// the size and count limits, and what the agent refuses to touch.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_fixture.h"

using namespace agent_test;

namespace {

// Drives the running agent through the core's calls and then looks at the cache folders directly,
// so that a result is checked both as the core sees it and as it lies on disk. The fixture's SetUp
// starts the agent; whatever a test needs on disk at mount is planted earlier, in BeforeAgent. The
// opens put the agent's handle into the mount or an output argument, and later reads, writes and
// closes pass it back. Tests in which the agent ends by itself join the thread and zero agent_,
// because TearDown would otherwise join it again.
class Agent : public AgentFixture {};

// Offset of the marker byte. The identity sits at 0 and the marker block fills 0x8000 to 0xFFFF,
// so a complete file is 65536 bytes long.
constexpr uint32_t kMarkerAt = 0x8000;

// What the core writes at mount into a new FS-management cache file.
void write_identity_and_marker(kvxudfsr_mount* mp, const Bytes& id) {
  uint64_t written = 0;
  // Starts at -1 so that a later 0 must have been set by the call.
  int cache_err = -1;
  // A failed ASSERT returns from this helper alone; the calling test runs on with the failure
  // recorded.
  ASSERT_EQ(kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, 0, id.size(), id.data(), &written, &cache_err),
            0);
  ASSERT_EQ(cache_err, 0);
  ASSERT_EQ(written, id.size());
  // The block is zeros apart from its first byte, and that byte must be 2 for the file to be
  // usable later.
  Bytes marker(0x8000, 0);
  marker[0] = 2;
  ASSERT_EQ(kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, kMarkerAt, marker.size(), marker.data(),
                                          &written, &cache_err),
            0);
  ASSERT_EQ(written, marker.size());
}

// Follows one file through its life: created empty, filled by the core, closed, found usable at
// the next open, deleted.
TEST_F(Agent, TheFsManagementCacheFileRoundTrips) {
  const Bytes id = identity(1);
  Opened o = open_fsmanage("SERIAL01", id);
  ASSERT_EQ(o.err, 0);
  // A file just created holds no identity yet, so it cannot be usable.
  EXPECT_EQ(o.usable, 0);
  EXPECT_EQ(o.created, 1);
  write_identity_and_marker(mount(), id);
  Bytes back(128);
  uint64_t done = 0;
  int cache_err = -1;
  ASSERT_EQ(kvxudfsr_metacache_file_read(mount(), mount()->fsmanage_cache_handle, 0, back.size(), back.data(), &done,
                                         &cache_err),
            0);
  EXPECT_EQ(done, 128u);
  EXPECT_EQ(back, id);
  ASSERT_EQ(kvxudfsr_metacache_file_close(mount(), mount()->fsmanage_cache_handle), 0);

  // The next mount of the same cartridge may use it; bytes beyond 66 of the
  // identity do not matter.
  Bytes later = id;
  // Byte 67 lies within the 126 bytes the CRC covers, so the asked record no longer agrees with
  // its own CRC. The open still succeeds: the CRC that matters is the one in the file, as the
  // CrcMismatch case shows.
  later[67] ^= 0xFF;
  o = open_fsmanage("SERIAL01", later);
  ASSERT_EQ(o.err, 0);
  EXPECT_EQ(o.usable, 1);
  EXPECT_EQ(o.created, 0);
  ASSERT_EQ(kvxudfsr_metacache_file_close(mount(), mount()->fsmanage_cache_handle), 0);

  const fs::path file = caches() / "FsCache" / "SERIAL01";
  // The modes are compared exactly: owner access alone, on the folder and on the file.
  EXPECT_EQ(mode_of(caches() / "FsCache"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_EQ(kvxudfsr_metacache_fsmanage_delete(mount(), nullptr), 0);
  EXPECT_FALSE(fs::exists(file));
}

// Each of these makes an existing file unusable: it is started afresh.
struct Refusal {
  // Becomes the last part of the test's name, so it may hold letters, digits and underscores only.
  const char* name;
  // Gets both sides of the comparison and changes one of them: the bytes on disk or the identity
  // the next open will ask with.
  void (*spoil)(Bytes& file, Bytes& request_identity);
};

class IdentityRefusal : public Agent, public ::testing::WithParamInterface<Refusal> {};

// Builds a file that would be accepted, closes it, spoils one thing and opens it again, so a
// refusal can come from that one change alone. The image is written back even when just the
// request was changed, which keeps the steps the same for all cases.
TEST_P(IdentityRefusal, StartsTheFileAfresh) {
  const Bytes id = identity(3);
  ASSERT_EQ(open_fsmanage("CART", id).err, 0);
  write_identity_and_marker(mount(), id);
  ASSERT_EQ(kvxudfsr_metacache_file_close(mount(), mount()->fsmanage_cache_handle), 0);
  const fs::path file = caches() / "FsCache" / "CART";
  Bytes image = read_file(file);
  Bytes asked = id;
  GetParam().spoil(image, asked);
  write_file(file, image);

  const Opened o = open_fsmanage("CART", asked);
  ASSERT_EQ(o.err, 0);
  EXPECT_EQ(o.usable, 0);
  EXPECT_EQ(o.created, 1);
  // The old contents are gone by the time the open returns; the core has to write identity and
  // marker again.
  EXPECT_EQ(fs::file_size(file), 0u);
  // Unusable is not a failure: the open still hands out a handle to the emptied file.
  EXPECT_NE(mount()->fsmanage_cache_handle, -1);
}

// CrcMismatch flips a bit of the stored CRC and leaves the bytes it covers alone. IdentityByte66
// is the last byte that counts, the neighbour of byte 67 in the round trip test. Resizing to
// 0x8000 keeps offsets 0 to 0x7FFF, so the file ends just before its marker byte.
INSTANTIATE_TEST_SUITE_P(
    Checks, IdentityRefusal,
    ::testing::Values(Refusal{"CrcMismatch", [](Bytes& f, Bytes&) { f[127] ^= 1; }},
                      Refusal{"MarkerNotTwo", [](Bytes& f, Bytes&) { f[kMarkerAt] = 1; }},
                      Refusal{"IdentityByte0", [](Bytes&, Bytes& r) { r[0] ^= 1; }},
                      Refusal{"IdentityByte66", [](Bytes&, Bytes& r) { r[66] ^= 1; }},
                      Refusal{"TooShortForTheMarker", [](Bytes& f, Bytes&) { f.resize(kMarkerAt); }},
                      Refusal{"Empty", [](Bytes& f, Bytes&) { f.clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The file on disk is complete and would be usable for its own identity; with the missing flag set
// it is emptied all the same and reported as created.
TEST_F(Agent, AMissingIdentityStartsTheFileAfreshUnread) {
  const Bytes id = identity(5);
  ASSERT_EQ(open_fsmanage("CART", id).err, 0);
  write_identity_and_marker(mount(), id);
  ASSERT_EQ(kvxudfsr_metacache_file_close(mount(), mount()->fsmanage_cache_handle), 0);
  const Opened o = open_fsmanage("CART", Bytes(128, 0), true);
  ASSERT_EQ(o.err, 0);
  EXPECT_EQ(o.created, 1);
  EXPECT_EQ(o.usable, 0);
  EXPECT_EQ(fs::file_size(caches() / "FsCache" / "CART"), 0u);
}

TEST_F(Agent, LocalCacheFiles) {
  int32_t h = -1;
  int cache_err = -1;
  // Flags 3 creates the absent file and allows writing; the tests below use 1 to open without
  // write access.
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mount(), "CART_20240101000000000", 3, &h, &cache_err), 0);
  ASSERT_EQ(cache_err, 0);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  uint64_t n = 0;
  // Five bytes at offset 10 make the file 15 bytes long, with a gap of ten zero bytes in front.
  ASSERT_EQ(kvxudfsr_metacache_file_write(mount(), h, 10, hello.size(), hello.data(), &n, &cache_err), 0);
  Bytes back(20, 0xEE);
  ASSERT_EQ(kvxudfsr_metacache_file_read(mount(), h, 0, back.size(), back.data(), &n, &cache_err), 0);
  EXPECT_EQ(n, 15u) << "a read past the end is short, not an error";
  EXPECT_EQ(Bytes(back.begin() + 10, back.begin() + 15), hello);
  // Cutting at 12 keeps the gap and the first two letters, so the same 20-byte read now yields 12.
  ASSERT_EQ(kvxudfsr_metacache_file_truncate(mount(), h, 12, &cache_err), 0);
  ASSERT_EQ(kvxudfsr_metacache_file_read(mount(), h, 0, back.size(), back.data(), &n, &cache_err), 0);
  EXPECT_EQ(n, 12u);
  // Offset 100 is wholly past the end at 12: zero bytes and no error.
  ASSERT_EQ(kvxudfsr_metacache_file_read(mount(), h, 100, 4, back.data(), &n, &cache_err), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(cache_err, 0);
  ASSERT_EQ(kvxudfsr_metacache_file_close(mount(), h), 0);
  const fs::path file = caches() / "LocalCache" / "CART_20240101000000000";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(caches() / "LocalCache"), 0700u);
  ASSERT_EQ(kvxudfsr_metacache_file_delete(mount(), "CART_20240101000000000", &cache_err), 0);
  EXPECT_EQ(cache_err, 0);
  EXPECT_FALSE(fs::exists(file));
  // Reset, so that the 0 expected below comes from the second delete and not from the first.
  cache_err = -1;
  ASSERT_EQ(kvxudfsr_metacache_file_delete(mount(), "CART_20240101000000000", &cache_err), 0);
  EXPECT_EQ(cache_err, 0) << "nothing to delete is done";
}

TEST_F(Agent, ExtendedFileEntryCacheFilesAreOnlyOpenedWhenThere) {
  char name[KVX_CACHE_NAME_SIZE];
  const Bytes serial(32, 'S');  // the longest serial
  // The longest serial together with the identifier must still fit the name buffer; a result of 0
  // would mean no name was made.
  ASSERT_NE(kvxudfsr_efe_cache_name(serial.data(), serial.size(), kvxudfsr_efe_cache_identifier(1, 64), name,
                                    sizeof name),
            0u);
  int32_t h = 0;
  int cache_err = -1;
  // The agent's error comes back in the header; the outputs stay as they were.
  EXPECT_EQ(kvxudfsr_metacache_efefile_open(mount(), name, 1, &h, &cache_err), ENOENT);
  // The agent's answer carries a handle of -1 here (EfeAbsent in the wire tests), but the core
  // does not copy it out when the header holds an error.
  EXPECT_EQ(h, 0);
  EXPECT_FALSE(fs::exists(caches() / "EFECache" / name)) << "not created";
  // The salvage tool's file, found under the same name.
  write_file(caches() / "EFECache" / name, Bytes{1, 0, 0, 0});
  // write_file makes no folders, so reading the planted bytes back also shows that the agent had
  // already made EFECache.
  ASSERT_EQ(kvxudfsr_metacache_efefile_open(mount(), name, 1, &h, &cache_err), 0);
  Bytes back(4);
  uint64_t n = 0;
  ASSERT_EQ(kvxudfsr_metacache_file_read(mount(), h, 0, 4, back.data(), &n, &cache_err), 0);
  EXPECT_EQ(back, (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(kvxudfsr_metacache_file_close(mount(), h), 0);
}

TEST_F(Agent, AFailedWriteLeavesTheDescriptorWithTheCore) {
  int32_t h = -1;
  int cache_err = -1;
  // Opened once with 3 just to create the file, since the read-only open that follows is to find
  // it there.
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mount(), "RO", 3, &h, &cache_err), 0);
  ASSERT_EQ(kvxudfsr_metacache_file_close(mount(), h), 0);
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mount(), "RO", 1, &h, &cache_err), 0);  // read only
  const Bytes data{1, 2, 3};
  uint64_t n = 0;
  // EBADF is also the answer for an unknown handle, so this line alone does not show that the
  // handle survived; the read and the first close below do.
  EXPECT_EQ(kvxudfsr_metacache_file_write(mount(), h, 0, data.size(), data.data(), &n, &cache_err), EBADF)
      << "the write failed in the agent";
  // The handle still names the same file until the core closes it.
  Bytes back(3);
  ASSERT_EQ(kvxudfsr_metacache_file_read(mount(), h, 0, 3, back.data(), &n, &cache_err), 0);
  EXPECT_EQ(cache_err, 0);
  EXPECT_EQ(kvxudfsr_metacache_file_close(mount(), h), 0);
  EXPECT_EQ(kvxudfsr_metacache_file_close(mount(), h), EBADF) << "closed once only";
}

TEST_F(Agent, OnlyDescriptorsItGaveOutAreTouched) {
  // The agent is a thread of this process and shares its descriptors, so passing 0 straight to
  // close would shut the test's own standard input.
  EXPECT_EQ(kvxudfsr_metacache_file_close(mount(), 0), EBADF);
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "the process's descriptor 0 is still open";
  Bytes back(4);
  uint64_t n = 0;
  int cache_err = -1;
  EXPECT_EQ(kvxudfsr_metacache_file_read(mount(), 2, 0, 4, back.data(), &n, &cache_err), EBADF);
}

TEST_F(Agent, NamesCannotLeaveTheCacheFolder) {
  int cache_err = -1;
  // The answer to this harmless delete serves as a barrier: by then the agent has made caches(),
  // which write_file needs in order to plant the victim.
  ASSERT_EQ(kvxudfsr_metacache_file_delete(mount(), "none", &cache_err), 0);  // the agent has mounted
  write_file(caches() / "victim", Bytes{7});
  ASSERT_TRUE(fs::exists(caches() / "victim"));
  int32_t h = 0;
  // From inside a cache folder "../victim" would reach the planted file. The other names cover the
  // folder itself, its parent, a subfolder, a character outside the accepted set and no name at
  // all.
  for (const char* name : {"../victim", "..", ".", "a/b", "sp ace", ""}) {
    EXPECT_EQ(kvxudfsr_metacache_file_delete(mount(), name, &cache_err), EINVAL) << name;
    EXPECT_EQ(kvxudfsr_metacache_localfile_open(mount(), name, 3, &h, &cache_err), EINVAL) << name;
    EXPECT_EQ(kvxudfsr_metacache_efefile_open(mount(), name, 1, &h, &cache_err), EINVAL) << name;
  }
  EXPECT_TRUE(fs::exists(caches() / "victim"));
  EXPECT_FALSE(fs::exists(caches() / "a"));
  // A serial with a slash still names one file inside the folder.
  const Opened o = open_fsmanage("../../x", identity(1));
  ASSERT_EQ(o.err, 0);
  // Slashes become underscores and the dots stay, so "../../x" turns into the single name
  // ".._.._x".
  EXPECT_TRUE(fs::exists(caches() / "FsCache" / ".._.._x"));
}

TEST_F(Agent, PlantedLinksAreNotFollowed) {
  const fs::path outside = jex::platform::host_path("/etc/qorv/target");
  fs::create_directories(outside.parent_path());
  write_file(outside, Bytes{9, 9});
  int32_t h = 0;
  int cache_err = -1;
  // Make sure the folders exist before planting.
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mount(), "x", 3, &h, &cache_err), 0);
  ASSERT_EQ(kvxudfsr_metacache_file_close(mount(), h), 0);
  fs::create_symlink(outside, caches() / "LocalCache" / "link");
  fs::create_symlink(outside, caches() / "EFECache" / "link");
  // ELOOP is what open gives for a symbolic link when told not to follow it. Flags 3 asks for
  // write access, so a followed link would have exposed the target to changes.
  EXPECT_EQ(kvxudfsr_metacache_localfile_open(mount(), "link", 3, &h, &cache_err), ELOOP);
  EXPECT_EQ(kvxudfsr_metacache_efefile_open(mount(), "link", 3, &h, &cache_err), ELOOP);
  EXPECT_EQ(read_file(outside), (Bytes{9, 9}));
  ASSERT_EQ(kvxudfsr_metacache_file_delete(mount(), "link", &cache_err), 0);
  EXPECT_TRUE(fs::exists(outside)) << "the link went, not its target";
}

class FsCacheOpenToOthers : public AgentFixture {
 protected:
  void BeforeAgent() override {
    fs::create_directories(caches() / "FsCache");
    // caches() gets the mode the agent accepts, which leaves the folder inside it as the one thing
    // wrong. The modes are set with chmod because those given at creation depend on the umask.
    chmod(caches().c_str(), 0700);
    chmod((caches() / "FsCache").c_str(), 0777);
  }
};

TEST_F(FsCacheOpenToOthers, IsRefused) {
  const Opened o = open_fsmanage("CART", identity(1));
  EXPECT_NE(o.err, 0);
  // Still the -1 that SetUp put there.
  EXPECT_EQ(mount()->fsmanage_cache_handle, -1);
  EXPECT_FALSE(fs::exists(caches() / "FsCache" / "CART"));
}

TEST_F(Agent, TheStopRequestEndsTheAgent) {
  // Sends the stop request without marking the channel as closing first, unlike stop_agent; the
  // request alone must end the loop.
  ASSERT_EQ(kvxudfsr_metacache_unmount(mount()), 0);
  pthread_join(agent_, nullptr);
  // Tells stop_agent that the thread is already joined; joining it twice is undefined.
  agent_ = 0;
  EXPECT_EQ(kvxudfsr_metacache_is_opened(chan_), 0);
  int cache_err = -1;
  // Handle 3 plays no part: with the channel closed the call fails before any agent could look at
  // it.
  EXPECT_EQ(kvxudfsr_metacache_file_truncate(mount(), 3, 0, &cache_err), ENXIO) << "refused, not awaited";
}

// An agent started before any mount waits for its channel, and a cancel ends
// it there. The cancel is sent before the thread can reach the wait, and is
// taken when it does.
TEST(AgentThread, ACancelEndsAnAgentStillWaitingForItsChannel) {
  // Uses no fixture, because SetUp would allocate the channel that this agent has to be left
  // waiting for.
  kvxudfsr_metacache_init();
  static char a0[] = "UserAgent", a1[] = "/mnt/test", a2[] = "dummy_opt";
  char* argv[] = {a0, a1, a2, nullptr};
  const pthread_t agent = FsCacheAgent_main_func(3, argv);
  ASSERT_NE(agent, 0u);
  ASSERT_EQ(pthread_cancel(agent), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(agent, &result), 0);
  // A thread that returned by itself would give its own result; this value shows that the cancel
  // ended it.
  EXPECT_EQ(result, PTHREAD_CANCELED);
}

// ---- Unsafe cache folders found at mount ------------------------------------------------

struct Planted {
  const char* name;
  // Runs when cache_root() exists and caches() does not, so each plant decides what stands at that
  // path.
  void (*plant)();
};

class UnsafeCachesFolder : public AgentFixture, public ::testing::WithParamInterface<Planted> {
 protected:
  void BeforeAgent() override {
    fs::create_directories(cache_root());
    GetParam().plant();
  }
};

TEST_P(UnsafeCachesFolder, EndsTheAgentBeforeAnyFileIsTouched) {
  // SetUp still saw the channel open, because the agent opens it before it mounts. Joining first
  // makes sure the failed mount has also closed it before the checks below.
  pthread_join(agent_, nullptr);  // the agent gives up at mount
  agent_ = 0;
  EXPECT_EQ(kvxudfsr_metacache_is_opened(chan_), 0);
  int32_t h = 0;
  int cache_err = -1;
  EXPECT_EQ(kvxudfsr_metacache_localfile_open(mount(), "x", 3, &h, &cache_err), ENXIO);
  const fs::path elsewhere = jex::platform::host_path("/etc/qorv/elsewhere");
  // Matters for the ALink case, where a followed link would have put LocalCache in this folder.
  EXPECT_FALSE(fs::exists(elsewhere / "LocalCache"));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, UnsafeCachesFolder,
    ::testing::Values(Planted{"OpenToOthers",
                              [] {
                                fs::create_directory(caches());
                                chmod(caches().c_str(), 0777);
                              }},
                      Planted{"OwnedByAnother",
                              [] {
                                fs::create_directory(caches());
                                // The accepted mode, so that the owner is what differs.
                                chmod(caches().c_str(), 0700);
                                (void)chown(caches().c_str(), 4242, 4242);
                              }},
                      Planted{"ALink",
                              [] {
                                const fs::path elsewhere = jex::platform::host_path("/etc/qorv/elsewhere");
                                fs::create_directories(elsewhere);
                                // The target is a real folder, so the agent has to notice the link
                                // itself; nothing else about the path would fail.
                                fs::create_directory_symlink(elsewhere, caches());
                              }},
                      Planted{"AFile", [] { write_file(caches(), Bytes{1}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Size and count limits ----------------------------------------------------------------

void touch_old(const fs::path& p, size_t size, time_t when) {
  write_file(p, Bytes(size, 0));
  chmod(p.c_str(), 0600);
  timeval tv[2] = {{when, 0}, {when, 0}};
  // Comes last because writing the file sets its times to now. Small values of `when` lie in 1970,
  // older than any file the agent writes during the test.
  utimes(p.c_str(), tv);
}

class SizeLimit : public AgentFixture {
 protected:
  void BeforeAgent() override {
    const fs::path conf = jex::platform::host_path("/etc/qorv/jexudf/jexudf.conf");
    fs::create_directories(conf.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the setting is on disk
    // before the agent starts.
    std::ofstream(conf) << "[jex_property]\nLmtFsCchTtlBlks=0x00000001\n";  // 65536 bytes
    fs::create_directories(caches());
    chmod(caches().c_str(), 0700);
    fs::create_directory(caches() / "FsCache");
    chmod((caches() / "FsCache").c_str(), 0700);
  }
};

// 80000 bytes exceed the limit of 65536. NEW is the oldest but is passed over, A goes next, and
// the remaining 60000 fit, so B and C stay. NEW must still count with its 20000 bytes, since
// without them nothing would have had to go.
TEST_F(SizeLimit, TheOldestFilesGoFirstButNeverTheOneOpened) {
  const fs::path dir = caches() / "FsCache";
  touch_old(dir / "NEW", 20000, 100);  // the oldest, but the one being opened
  touch_old(dir / "A", 20000, 200);
  touch_old(dir / "B", 20000, 300);
  touch_old(dir / "C", 20000, 400);  // 80000 bytes in all
  ASSERT_EQ(open_fsmanage("NEW", identity(1)).err, 0);
  EXPECT_FALSE(fs::exists(dir / "A"));
  EXPECT_TRUE(fs::exists(dir / "B")) << "below the limit after the first removal";
  EXPECT_TRUE(fs::exists(dir / "C"));
  EXPECT_TRUE(fs::exists(dir / "NEW"));
}

TEST_F(SizeLimit, ACacheThatCannotGetUnderTheLimitIsNotUsed) {
  touch_old(caches() / "FsCache" / "BIG", 70000, 100);
  const Opened o = open_fsmanage("BIG", identity(1));
  // 70000 bytes are over the limit and the one file there is the one being opened, so nothing can
  // be removed; the open fails and leaves the file in place.
  EXPECT_EQ(o.err, ENOSPC);
  EXPECT_TRUE(fs::exists(caches() / "FsCache" / "BIG"));
}

TEST_F(Agent, AThousandFilesMakeRoomForOneMore) {
  const fs::path dir = caches() / "FsCache";
  // Also makes the agent create the FsCache folder, which touch_old needs.
  ASSERT_EQ(open_fsmanage("FIRST", identity(1)).err, 0);
  // With FIRST this makes 1000 files. They are empty, so it is their number and not their size
  // that forces a removal.
  for (int i = 0; i < 999; ++i) touch_old(dir / ("F" + std::to_string(i)), 0, 1000 + i);
  // Puts FIRST behind F998, whose time is 1998, leaving F0 at 1000 as the oldest.
  touch_old(dir / "FIRST", 0, 5000);
  ASSERT_EQ(open_fsmanage("NEXT", identity(1)).err, 0);
  EXPECT_FALSE(fs::exists(dir / "F0"));
  // One removal is enough: 999 files and NEXT make 1000 again.
  EXPECT_TRUE(fs::exists(dir / "F1"));
  EXPECT_TRUE(fs::exists(dir / "NEXT"));
}

}  // namespace
