// The media-information area of the FS-management cache: written from the
// real driver on the virtual drive into a file of the real cache agent, and
// read back into the driver.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "cartridge_fixture.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/trace.h"
#include "log_env.h"
#include "udf_ondisc.h"
#include "wqd_attribute_data.h"
#include "wqd_ioctl.h"
#include "wqd_records.h"

namespace drive_services_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs the driver's media-information and mount-identity code against a virtual drive and a live
// agent thread, then checks the cache file byte for byte. SetUp depends on its order: old caches
// are removed, the agent starts, the channel is allocated and opened, and last the management file
// is opened, whose handle in the mount the calls under test use. Tests look at the file directly
// through area and head but change it through the channel. The area covers 0x60000 up to 0x100000,
// which is 0xA0000 bytes.
constexpr uint64_t kArea = 0x60000;
constexpr uint64_t kAreaEnd = 0x100000;

class MediaInfo : public CartridgeTest {
 protected:
  void SetUp() override {
    CartridgeTest::SetUp();
    // The blank disc has one track; the driver's cached copy stands for the
    // second track a formatted volume has.
    wqd_track_info second{};
    second.track = 2;
    // With update set the ioctl stores this record in the driver; the later calls that leave it 0
    // get the stored record back.
    second.update = 1;
    // A rising pattern, so the first data byte is 0x40, the value looked for in the file later.
    for (size_t i = 0; i < sizeof second.data; ++i) second.data[i] = static_cast<uint8_t>(0x40 + i);
    ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOCREADTRACKINFO, &second, 0, nullptr), 0);
    std::error_code ec;
    fs::remove_all(agent_test::cache_root(), ec);
    kvxudfsr_channel_set_clock(nullptr);
    kvxudfsr_metacache_init();
    mp->fsmanage_cache_handle = -1;
    // Static, so the strings stay valid for the agent thread after SetUp has returned.
    static char a0[] = "UserAgent", a1[] = "/mnt/test", a2[] = "dummy_opt";
    char* argv[] = {a0, a1, a2, nullptr};
    agent_ = FsCacheAgent_main_func(3, argv);
    ASSERT_NE(agent_, 0u);
    // The agent is already running at this point; its open waits until this alloc provides a
    // channel.
    chan_ = kvxudfsr_metacache_alloc(mp);
    ASSERT_NE(chan_, nullptr);
    ASSERT_EQ(kvxudfsr_metacache_wait_opened(chan_, 30000), 0);
    Bytes serial(KVX_CACHE_SERIAL_SIZE, 0);
    std::memcpy(serial.data(), "MEDIA01", 7);
    const Bytes id = agent_test::identity(3);
    int usable = 0, created = 0;
    ASSERT_EQ(kvxudfsr::cachefile::fsmanage_open(mp, serial.data(), id.data(), false, &usable, &created), 0);
    ASSERT_NE(mp->fsmanage_cache_handle, -1);
    file_ = agent_test::caches() / "FsCache" / "MEDIA01";
  }

  void TearDown() override {
    if (agent_ != 0) {
      // The file is closed first, while the agent is still there to serve the request. Only then
      // is the channel marked and the stop request sent, and the join comes after the agent has
      // closed.
      if (mp->fsmanage_cache_handle != -1) kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
      if (kvxudfsr_metacache_is_opened(chan_)) {
        kvxudfsr_metacache_mark_will_free(chan_);
        kvxudfsr_metacache_unmount(mp);
        EXPECT_EQ(kvxudfsr_metacache_wait_close(chan_, 5000), 0);
      }
      pthread_join(agent_, nullptr);
    }
    // Freed after the join, when the agent thread can no longer be using it.
    if (chan_) kvxudfsr_metacache_free(chan_);
    CartridgeTest::TearDown();
  }

  // Returns the media-information part of the file as it is on disk, or nothing if the file ends
  // before 0x100000. Callers check for that before indexing.
  Bytes area() {
    Bytes all = agent_test::read_file(file_);
    if (all.size() < kAreaEnd) return {};
    return Bytes(all.begin() + kArea, all.begin() + kAreaEnd);
  }
  // Overwrites the area through the agent, as the driver would. A failed ASSERT in here leaves
  // only this helper, so the calling test carries on.
  void put_area(const Bytes& a) {
    uint64_t done = 0;
    int cache_err = 0;
    ASSERT_EQ(kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, kArea, a.size(), a.data(), &done, &cache_err), 0);
    ASSERT_EQ(cache_err, 0);
  }

  kvxudfsr_channel* chan_ = nullptr;
  pthread_t agent_ = 0;
  fs::path file_;
};

// Reads up to the first zero byte, so the tag in the file has to be zero-terminated.
std::string tag_at(const Bytes& a, size_t at) { return std::string(reinterpret_cast<const char*>(&a[at])); }
uint32_t u32_at(const Bytes& a, size_t at) {
  uint32_t v;
  std::memcpy(&v, &a[at], 4);
  return v;
}

TEST_F(MediaInfo, WriteOnceAreaHoldsSixElementsInOrderThenZeros) {
  ASSERT_EQ(kvxudfsr_metacache_write_mediainfo(mp, nullptr), 0);
  const Bytes a = area();
  ASSERT_EQ(a.size(), kAreaEnd - kArea);
  struct Expected {
    const char* tag;
    uint32_t length;
  } const elements[] = {{"RDI_0", 40}, {"RDI_1", 40}, {"RDI_2", 40}, {"RTI_0", 60}, {"RTI_1", 60}, {"ORD", 2}};
  size_t at = 0;
  for (const Expected& e : elements) {
    SCOPED_TRACE(e.tag);
    EXPECT_EQ(tag_at(a, at), e.tag);
    EXPECT_EQ(u32_at(a, at + 8), e.length);
    // Each element is a tag field of 8 bytes, a 4-byte length and the data. Three of 52 bytes make
    // 156, two of 72 bring it to 300, and the last one, 12 + 2, ends at 314.
    at += 12 + e.length;
  }
  EXPECT_EQ(at, 314u);
  // The records carry their own data type and track number.
  EXPECT_EQ(u32_at(a, 12 + 52), 1u);
  // RTI_1 starts at 3 * 52 + 72 = 228 and its data at 240, where the track number comes first.
  EXPECT_EQ(u32_at(a, 12 + 3 * 52 + 72), 2u);
  EXPECT_EQ(a[12 + 3 * 52 + 72 + 4], 0x40);
  EXPECT_TRUE(std::all_of(a.begin() + at, a.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(MediaInfo, WrittenAreaReadsBackIntoTheDriver) {
  ASSERT_EQ(kvxudfsr_metacache_write_mediainfo(mp, nullptr), 0);
  // The file's copy of track 2, changed, must be what the driver answers.
  Bytes a = area();
  ASSERT_FALSE(a.empty());
  // 228 for the start of RTI_1, 12 for its tag and length, and 4 for the track number: byte 244 is
  // the first data byte.
  const size_t rti1_data = 3 * 52 + 72 + 12 + 4;
  a[rti1_data] = 0x77;
  put_area(a);
  ASSERT_EQ(kvxudfsr_metacache_read_mediainfo(mp, nullptr), 0);
  EXPECT_NE(mp->fsmanage_cache_handle, -1);
  EXPECT_TRUE(fs::exists(file_));
  wqd_track_info second{};
  second.track = 2;
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOCREADTRACKINFO, &second, 0, nullptr), 0);
  // The driver held 0x40 here since SetUp, so 0x77 can only have come from the file.
  EXPECT_EQ(second.data[0], 0x77);
}

// Where to write is the drive's to say: a file whose copy of track 1 has a
// next writable address behind what the disc has recorded since (an older
// file, or a damaged one) does not send writes over recorded blocks.
TEST_F(MediaInfo, TheDrivesNextWritableAddressWinsOverAnOlderCopy) {
  drive().set_disc_state(0, "formatted");
  ASSERT_EQ(kvxudfsr_metacache_write_mediainfo(mp, nullptr), 0);
  Bytes a = area();
  ASSERT_FALSE(a.empty());
  // RTI_0 starts at 3 * 52 = 156; its tag and length (12) and the track number (4) come before the
  // data that holds the address.
  const size_t rti0_nwa = 3 * 52 + 12 + 4 + WQD_TRACK_INFO_NWA;
  ASSERT_EQ(u32_at(a, rti0_nwa), 0u);
  // The disc records on after the file was written.
  Bytes data(65536, 1);
  wqd_buf bp{};
  bp.size = bp.count = 65536;
  bp.data = data.data();
  ASSERT_EQ(rig->dev().wqd_write10_for_buf(&bp, 0), 0);
  // 65536 bytes are 32 blocks of 2048, written from block 0, so the drive now goes on at 32 while
  // the saved copy still says 0.
  ASSERT_EQ(drive().nwa(0), 32u);
  put_area(a);
  ASSERT_EQ(kvxudfsr_metacache_read_mediainfo(mp, nullptr), 0);
  wqd_track_info first{};
  first.track = 1;
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOCREADTRACKINFO, &first, 0, nullptr), 0);
  uint32_t nwa = 0;
  std::memcpy(&nwa, first.data + WQD_TRACK_INFO_NWA, sizeof nwa);
  // 0 here would mean that the file's copy had replaced the drive's address.
  EXPECT_EQ(nwa, 32u);
}

TEST_F(MediaInfo, IncompleteOrUnknownAreaDropsTheCache) {
  ASSERT_EQ(kvxudfsr_metacache_write_mediainfo(mp, nullptr), 0);
  Bytes a = area();
  struct Case {
    const char* name;
    size_t at;       // where the damage goes
    const char* tag;  // written there
  } const cases[] = {{"NoOrd", 300, ""}, {"UnknownFirst", 0, "XYZ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed read closes and deletes the file, so the second case has to create it again before
    // it can be damaged.
    if (mp->fsmanage_cache_handle == -1) {
      Bytes serial(KVX_CACHE_SERIAL_SIZE, 0);
      std::memcpy(serial.data(), "MEDIA01", 7);
      const Bytes id = agent_test::identity(3);
      int usable = 0, created = 0;
      ASSERT_EQ(kvxudfsr::cachefile::fsmanage_open(mp, serial.data(), id.data(), false, &usable, &created), 0);
    }
    Bytes damaged = a;
    // Clears the tag and the length together, 12 bytes. Offset 300 is the start of the ORD
    // element, offset 0 that of the first one. The zeros also terminate the tag copied in next.
    std::memset(&damaged[c.at], 0, 12);
    std::memcpy(&damaged[c.at], c.tag, std::strlen(c.tag));
    put_area(damaged);
    ASSERT_TRUE(fs::exists(file_));
    EXPECT_EQ(kvxudfsr_metacache_read_mediainfo(mp, nullptr), EINVAL);
    EXPECT_EQ(mp->fsmanage_cache_handle, -1);
    EXPECT_FALSE(fs::exists(file_));
  }
}

// The identity area at mount, by what the agent answered and the integrity.
class MountIdentity : public MediaInfo {
 protected:
  // Gives the drive and the in-memory copy patterns that differ at every index (0x10 + i against
  // 0xA0 + i), so the bytes found in the file show which of the two was used.
  void SetUp() override {
    MediaInfo::SetUp();
    for (size_t i = 0; i < drive_value_.size(); ++i) drive_value_[i] = static_cast<uint8_t>(0x10 + i);
    drive().set_attribute(0x1500, drive_value_);
    for (size_t i = 0; i < 128; ++i)
      mp->cm_record[offsetof(wqd_attribute_data, vuvi) + i] = static_cast<uint8_t>(0xA0 + i);
  }
  Bytes head() {
    Bytes all = agent_test::read_file(file_);
    all.resize(0x10000);
    return all;
  }
  Bytes drive_value_ = Bytes(128);
};

TEST_F(MountIdentity, IdentityAndMarkerByCase) {
  const Bytes copy(mp->cm_record + offsetof(wqd_attribute_data, vuvi),
                   mp->cm_record + offsetof(wqd_attribute_data, vuvi) + 128);
  const Bytes zeros(128, 0);
  // The expected identity follows three rules. An open integrity gives zeros; a closed one gives
  // the in-memory copy if the file is usable, and the drive's value if it was only created. With
  // neither flag it is zeros again. The marker depends on `created` alone.
  struct Case {
    const char* name;
    int usable, created;
    uint32_t integrity;
    const Bytes* identity;  // bytes 0-127 afterwards
    bool marker;
  } const cases[] = {
      {"CreatedClosed", 0, 1, UDF_LVID_INTEGRITY_CLOSE, &drive_value_, true},
      {"CreatedOpen", 0, 1, UDF_LVID_INTEGRITY_OPEN, &zeros, true},
      {"CreatedUsableClosed", 1, 1, UDF_LVID_INTEGRITY_CLOSE, &copy, true},
      {"UsableClosed", 1, 0, UDF_LVID_INTEGRITY_CLOSE, &copy, false},
      {"UsableOpen", 1, 0, UDF_LVID_INTEGRITY_OPEN, &zeros, false},
      {"NeitherClosed", 0, 0, UDF_LVID_INTEGRITY_CLOSE, &zeros, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t done = 0;
    int cache_err = 0;
    // Blanks the first 0x10000 bytes before each case, so that nothing left by the previous one
    // can pass for a result.
    const Bytes clean(0x10000, 0);
    ASSERT_EQ(kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, 0, clean.size(), clean.data(), &done,
                                            &cache_err), 0);
    mp->lvid.integrity_type = c.integrity;
    ASSERT_EQ(kvxudfsr_metacache_ajust_for_mount(mp, nullptr, c.usable, c.created), 0);
    const Bytes h = head();
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 128), *c.identity);
    EXPECT_EQ(h[0x8000], c.marker ? 2 : 0);
    EXPECT_TRUE(std::all_of(h.begin() + 0x8001, h.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(MountIdentity, FailedAttributeReadDropsTheNewFile) {
  ASSERT_TRUE(fs::exists(file_));
  mp->lvid.integrity_type = UDF_LVID_INTEGRITY_CLOSE;
  drive().inject_attribute_read_error(1);
  // Created but not usable, with a closed integrity, is the combination that needs the drive's
  // value, so the injected read error is met. The new file is then removed instead of staying
  // without an identity.
  EXPECT_EQ(kvxudfsr_metacache_ajust_for_mount(mp, nullptr, 0, 1), EINVAL);
  EXPECT_EQ(mp->fsmanage_cache_handle, -1);
  EXPECT_FALSE(fs::exists(file_));
}

// Joins all log files into one string. With the error code a directory that cannot be opened gives
// an empty text instead of an exception; the order of the files is unspecified, which does not
// matter for counting.
std::string log_text() {
  std::string all;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(jex::driver::testing::log_dir(), ec)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(MediaInfo, RequestsAreTracedOnlyWhenTheSwitchIsOn) {
  int32_t& level = g_kvxudfsr_trace_levels[KVXUDFSR_TRC_METACACHE][KVXUDFSR_TRACE_CONTROLFLOW];
  const int32_t saved = level;
  uint8_t buf[12];
  uint64_t done = 0;
  int cache_err = 0;
  for (int32_t on : {0, 1}) {
    SCOPED_TRACE(on);
    level = on ? 4 : -1;
    const std::string before = log_text();
    ASSERT_EQ(kvxudfsr_metacache_file_read(mp, mp->fsmanage_cache_handle, 0x60000, sizeof buf, buf, &done, &cache_err), 0);
    const std::string after = log_text();
    // The text is compared before and after the read, so lines logged earlier do not count. The
    // switch turned off must add 0 lines and turned on exactly 1, which is the value of `on`.
    EXPECT_EQ(count_of(after, "ZORMTXRX req id=20 seqid=") - count_of(before, "ZORMTXRX req id=20 seqid="), size_t(on));
    EXPECT_EQ(count_of(after, "ZORMTXRX ans id=20 seqid=") - count_of(before, "ZORMTXRX ans id=20 seqid="), size_t(on));
    EXPECT_EQ(count_of(after, "ZORMTXRX err=0") - count_of(before, "ZORMTXRX err=0"), size_t(on));
  }
  level = saved;
}

}  // namespace
}  // namespace drive_services_test
