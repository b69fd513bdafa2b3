// The core's cache-file requests as they cross the channel: every request
// byte for byte, and what the core takes from each answer.
#include <cerrno>
#include <functional>
#include <future>
#include <string>

#include "cachefile_internal.h"
#include "channel_fixture.h"
#include "kvxudfsr/cachefile.h"

using namespace channel_test;

namespace {

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes le64(uint64_t v) {
  Bytes b = le32(static_cast<uint32_t>(v));
  Bytes h = le32(static_cast<uint32_t>(v >> 32));
  b.insert(b.end(), h.begin(), h.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes field(const std::string& text, size_t size) {
  Bytes b(size, 0);
  std::copy(text.begin(), text.end(), b.begin());
  return b;
}
Bytes counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// What the calls hand back.
struct Outputs {
  int usable = -1, created = -1, cache_err = -1;
  int32_t handle = -2;
  uint64_t count = ~0ull;
  Bytes data = Bytes(8, 0xEE);
};

struct WireCase {
  const char* name;
  std::function<int(kvxudfsr_mount*, Outputs&)> call;
  uint32_t req_id;
  Bytes request;
  uint32_t answer_err;
  Bytes answer;
  int result;
  std::function<void(kvxudfsr_mount*, const Outputs&)> check;
};

const Bytes kSerial = field("ABC   ", 32);  // blanks and zero bytes after the serial
const Bytes kIdentity = counting(128, 0x40);

std::vector<WireCase> wire_cases() {
  using O = Outputs;
  return {
      {"OpenFsManageCache",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr::cachefile::fsmanage_open(mp, kSerial.data(), kIdentity.data(), false, &o.usable, &o.created);
       },
       0x13, cat({field("ABC", 32), le32(2), kIdentity, le32(0)}), 0,
       cat({le32(0), le64(0x100000007ull), le32(1), le32(0)}), 0,
       [](kvxudfsr_mount* mp, const O& o) {
         EXPECT_EQ(mp->fsmanage_cache_handle, 7) << "the low 32 bits of the handle";
         EXPECT_EQ(o.usable, 1);
         EXPECT_EQ(o.created, 0);
       }},
      {"OpenFsManageCacheWithoutIdentity",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr::cachefile::fsmanage_open(mp, kSerial.data(), kIdentity.data(), true, &o.usable, &o.created);
       },
       0x13, cat({field("ABC", 32), le32(2), kIdentity, le32(1)}), 0, cat({le32(0), le64(4), le32(0), le32(1)}), 0,
       [](kvxudfsr_mount* mp, const O& o) {
         EXPECT_EQ(mp->fsmanage_cache_handle, 4);
         EXPECT_EQ(o.created, 1);
       }},
      {"OpenFsManageCacheRefused",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr::cachefile::fsmanage_open(mp, kSerial.data(), kIdentity.data(), false, &o.usable, &o.created);
       },
       0x13, cat({field("ABC", 32), le32(2), kIdentity, le32(0)}), 28, cat({le32(1), le64(~0ull), le32(0), le32(0)}),
       28, [](kvxudfsr_mount* mp, const O& o) {
         EXPECT_EQ(mp->fsmanage_cache_handle, -1);
         EXPECT_EQ(o.usable, -1) << "outputs stay untouched on a header error";
       }},
      {"ReadMetaCache",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr_metacache_file_read(mp, 5, 0x1122334455ull, 4, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0x1122334455ull), le32(4)}), 0, cat({le32(0), le32(3), Bytes{1, 2, 3, 0}}), 0,
       [](kvxudfsr_mount*, const O& o) {
         EXPECT_EQ(o.count, 3u);
         EXPECT_EQ(o.cache_err, 0);
         EXPECT_EQ(o.data, (Bytes{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
       }},
      {"ReadMetaCacheFailedInTheAgent",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr_metacache_file_read(mp, 5, 0, 4, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(4)}), 0, cat({le32(1), le32(0), Bytes(4, 0)}), 0,
       [](kvxudfsr_mount*, const O& o) {
         EXPECT_EQ(o.cache_err, 1);
         EXPECT_EQ(o.count, ~0ull);
       }},
      {"ReadMetaCacheMoreThanAsked",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr_metacache_file_read(mp, 5, 0, 2, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(2)}), 0, cat({le32(0), le32(3), Bytes{1, 2, 3}}), ENOBUFS,
       [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.data, Bytes(8, 0xEE)) << "nothing copied"; }},
      {"ReadMetaCacheShortAnswer",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr_metacache_file_read(mp, 5, 0, 4, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(4)}), 0, cat({le32(0), le32(4), Bytes{1, 2}}), EPROTO,
       [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.data, Bytes(8, 0xEE)) << "never read past the answer"; }},
      {"ReadMetaCacheNoRecord",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr_metacache_file_read(mp, 5, 0, 4, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(4)}), 0, Bytes{0, 0}, EPROTO,
       [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.cache_err, -1); }},
      {"WriteMetaCache",
       [](kvxudfsr_mount* mp, O& o) {
         const Bytes data{9, 8, 7, 6, 5};
         return kvxudfsr_metacache_file_write(mp, 6, 0x8000, data.size(), data.data(), &o.count, &o.cache_err);
       },
       0x15, cat({le32(6), le64(0x8000), le32(5), Bytes{9, 8, 7, 6, 5}}), 0, cat({le32(0), le32(5)}), 0,
       [](kvxudfsr_mount*, const O& o) {
         EXPECT_EQ(o.count, 5u);
         EXPECT_EQ(o.cache_err, 0);
       }},
      {"WriteMetaCacheFailedInTheAgent",
       [](kvxudfsr_mount* mp, O& o) {
         const Bytes data{1};
         return kvxudfsr_metacache_file_write(mp, 6, 0, 1, data.data(), &o.count, &o.cache_err);
       },
       0x15, cat({le32(6), le64(0), le32(1), Bytes{1}}), 0, cat({le32(1), le32(0)}), 0,
       [](kvxudfsr_mount*, const O& o) {
         EXPECT_EQ(o.cache_err, 1);
         EXPECT_EQ(o.count, 0u);
       }},
      {"CloseMetaCache", [](kvxudfsr_mount* mp, O&) { return kvxudfsr_metacache_file_close(mp, 9); }, 0x16,
       cat({le32(9), le32(0)}), 0, le32(0), 0, nullptr},
      {"CloseMetaCacheRefused", [](kvxudfsr_mount* mp, O&) { return kvxudfsr_metacache_file_close(mp, 9); }, 0x16,
       cat({le32(9), le32(0)}), 9, le32(1), 9, nullptr},
      {"DeleteMetaCache",
       [](kvxudfsr_mount* mp, O& o) { return kvxudfsr_metacache_file_delete(mp, "ABC_20240101", &o.cache_err); },
       0x17, field("ABC_20240101", 51), 0, le32(0), 0,
       [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.cache_err, 0); }},
      {"OpenLocalMetaCache",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr_metacache_localfile_open(mp, "ABC_20240101", 3, &o.handle, &o.cache_err);
       },
       0x18, cat({field("ABC_20240101", 51), le32(2)}), 0, cat({le32(0), le64(12)}), 0,
       [](kvxudfsr_mount*, const O& o) {
         EXPECT_EQ(o.handle, 12);
         EXPECT_EQ(o.cache_err, 0);
       }},
      {"DeleteFsManageCache",
       [](kvxudfsr_mount* mp, O& o) {
         // The name is the serial kept from the open.
         kvxudfsr::cachefile::fsmanage_open(mp, kSerial.data(), kIdentity.data(), false, &o.usable, &o.created);
         return kvxudfsr_metacache_fsmanage_delete(mp, nullptr);
       },
       0x19, field("ABC", 32), 0, le32(0), 0, nullptr},
      {"TruncateMetaCache",
       [](kvxudfsr_mount* mp, O& o) { return kvxudfsr_metacache_file_truncate(mp, 3, 4096, &o.cache_err); }, 0x1A,
       cat({le32(3), le32(4096)}), 0, le32(1), 0, [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.cache_err, 1); }},
      {"OpenEfeCache",
       [](kvxudfsr_mount* mp, O& o) {
         return kvxudfsr_metacache_efefile_open(mp, "ABC_#04000002", 1, &o.handle, &o.cache_err);
       },
       0x1B, cat({field("ABC_#04000002", 51), le32(0)}), 0, cat({le32(2), le64(~0ull)}), 0,
       [](kvxudfsr_mount*, const O& o) {
         EXPECT_EQ(o.handle, -1);
         EXPECT_EQ(o.cache_err, 2) << "the file does not exist";
       }},
  };
}

class CacheFileWire : public ChannelFixture, public ::testing::WithParamInterface<WireCase> {};

TEST_P(CacheFileWire, RequestAndAnswerBytes) {
  const WireCase& c = GetParam();
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  Outputs out;
  kvxudfsr_mount* mp = mount();
  auto result = std::async(std::launch::async, [&] { return c.call(mp, out); });
  Request r = take();
  if (c.req_id == 0x19 && r.hdr.req_id == 0x13) {  // the open before the delete
    answer(r.hdr, 0, cat({le32(0), le64(1), le32(0), le32(1)}));
    r = take();
  }
  EXPECT_EQ(r.hdr.req_id, c.req_id);
  EXPECT_EQ(r.hdr.payload_size, c.request.size());
  EXPECT_EQ(r.payload, c.request);
  EXPECT_EQ(r.hdr.pid, static_cast<uint32_t>(getpid()));
  answer(r.hdr, c.answer_err, c.answer);
  EXPECT_EQ(result.get(), c.result);
  if (c.check) c.check(mp, out);
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, CacheFileWire, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class CacheFileRequests : public ChannelFixture {};

TEST_F(CacheFileRequests, ALargeWriteGoesOutInPieces) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  const Bytes data = counting(0x1000000 + 3);
  uint64_t written = 0;
  int cache_err = -1;
  auto result = std::async(std::launch::async, [&] {
    return kvxudfsr_metacache_file_write(mount(), 4, 0x100, data.size(), data.data(), &written, &cache_err);
  });
  const uint64_t offsets[] = {0x100, 0x800100, 0x1000100};
  const uint32_t pieces[] = {0x800000, 0x800000, 3};
  for (int i = 0; i < 3; ++i) {
    const Request r = take();
    ASSERT_EQ(r.payload.size(), 16u + pieces[i]);
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 16), cat({le32(4), le64(offsets[i]), le32(pieces[i])}));
    EXPECT_TRUE(std::equal(r.payload.begin() + 16, r.payload.end(), data.begin() + (offsets[i] - 0x100)));
    answer(r.hdr, 0, cat({le32(0), le32(pieces[i])}));
  }
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(cache_err, 0);
}

TEST_F(CacheFileRequests, TheStopRequestIsNotAwaited) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  ASSERT_EQ(kvxudfsr_metacache_unmount(mount()), 0);
  const Request r = take();
  EXPECT_EQ(r.hdr.req_id, KVX_REQ_ID_STOP);
  EXPECT_EQ(r.hdr.payload_size, 0u);
}

TEST_F(CacheFileRequests, NoAgentNoWait) {
  // Nobody has the channel open: the request is refused at once.
  int cache_err = -1;
  EXPECT_EQ(kvxudfsr_metacache_file_truncate(mount(), 3, 0, &cache_err), ENXIO);
  kvxudfsr_mount other{};
  EXPECT_EQ(kvxudfsr_metacache_file_close(&other, 1), ENXIO) << "a mount without the channel";
  EXPECT_EQ(kvxudfsr_metacache_file_close(nullptr, 1), EINVAL);
}

TEST(CacheFileNames, OneRuleForEveryNameFromTheSerial) {
  struct Case {
    Bytes serial;
    const char* name;
  } cases[] = {
      {field("ABC   ", 32), "ABC"},
      {field("  ABC  ", 32), "ABC"},
      {field("A/B C\x7f", 32), "A_B_C_"},
      {field("..", 32), "__"},
      {field("...x", 32), "...x"},
      {field("", 32), ""},
      {field("      ", 32), ""},
      {Bytes(32, 'S'), "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS"},
  };
  for (const Case& c : cases) {
    char out[33];
    EXPECT_EQ(kvxudfsr_cache_serial_name(c.serial.data(), c.serial.size(), out, sizeof out), std::strlen(c.name));
    EXPECT_STREQ(out, c.name);
  }
  // The longest extended-file-entry cache name fits its 51-byte field.
  char efe[KVX_CACHE_NAME_SIZE];
  const Bytes serial(32, 'S');
  const uint32_t id = kvxudfsr_efe_cache_identifier(1, 64);
  EXPECT_EQ(id, (1u << 26) + 2);
  ASSERT_EQ(kvxudfsr_efe_cache_name(serial.data(), serial.size(), id, efe, sizeof efe), 42u);
  EXPECT_EQ(std::string(efe), std::string(32, 'S') + "_#04000002");
  EXPECT_TRUE(kvxudfsr_cache_name_is_component(efe, sizeof efe));
  EXPECT_EQ(kvxudfsr_efe_cache_name(serial.data(), serial.size(), id, efe, 42), 0u) << "no room";
}

TEST(CacheFileNames, OnlySingleComponentsReachTheAgent) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"ABC", true}, {"", false}, {".", false}, {"..", false}, {"...", true},
               {"../EFECache/x", false}, {"a/b", false}, {"a b", false}, {"a\tb", false}, {"\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(kvxudfsr_cache_name_is_component(c.name, 51) != 0, c.ok) << c.name;
  char full[51];
  std::memset(full, 'x', sizeof full);
  EXPECT_FALSE(kvxudfsr_cache_name_is_component(full, sizeof full)) << "not terminated inside its field";
}

TEST(CacheFileFlags, AccessModeToOpenFlags) {
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(1), 0u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(2), 1u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(3), 2u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(0), 0u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(0x40 | 2), 0x41u);
}

}  // namespace
