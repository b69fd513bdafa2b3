// The core's cache-file requests as they cross the channel: every request
// byte for byte, and what the core takes from each answer.
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "cachefile_internal.h"
#include "channel_fixture.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/metacache.h"

using namespace channel_test;

namespace {

// Shifts spell out the byte order, so the expected bytes do not depend on the host: 0x100 becomes
// 00 01 00 00.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Low half first: 0x100000007 becomes 07 00 00 00 01 00 00 00.
Bytes le64(uint64_t v) {
  Bytes b = le32(static_cast<uint32_t>(v));
  Bytes h = le32(static_cast<uint32_t>(v >> 32));
  b.insert(b.end(), h.begin(), h.end());
  return b;
}
// Joins the parts without padding, so a comparison also proves that the record on the wire is
// packed.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Pads with zero bytes: "ABC" in 32 gives three letters and 29 zeros. The text must not be longer
// than `size`, since the copy does not check it.
Bytes field(const std::string& text, size_t size) {
  Bytes b(size, 0);
  std::copy(text.begin(), text.end(), b.begin());
  return b;
}
// The values wrap at 256; 128 bytes from 0x40 run from 0x40 to 0xBF.
Bytes counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// What the calls hand back.
struct Outputs {
  // The start values are ones the calls should not produce, so a check can tell an untouched
  // output from a written one. The handle starts at -2 because -1 is a real result, meaning no
  // handle.
  int usable = -1, created = -1, cache_err = -1;
  int32_t handle = -2;
  uint64_t count = ~0ull;
  Bytes data = Bytes(8, 0xEE);
};

// One round trip. `request` and `answer` are payloads without their headers; `answer_err` travels
// in the answer's header, apart from the agent's own status in the first word of the answer
// record. `result` is what the call must return, and `check` may be empty.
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
         // The answer's last two words differ, 1 and then 0, so a mix-up of usable and created
         // would show.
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
         // The `true` appears as the last word of the request; the identity bytes are sent all the
         // same.
         return kvxudfsr::cachefile::fsmanage_open(mp, kSerial.data(), kIdentity.data(), true, &o.usable, &o.created);
       },
       0x13, cat({field("ABC", 32), le32(2), kIdentity, le32(1)}), 0, cat({le32(0), le64(4), le32(0), le32(1)}), 0,
       [](kvxudfsr_mount* mp, const O& o) {
         EXPECT_EQ(mp->fsmanage_cache_handle, 4);
         EXPECT_EQ(o.created, 1);
       }},
      {"OpenFsManageCacheRefused",
       [](kvxudfsr_mount* mp, O& o) {
         // The 28 in the answer's header becomes the call's result, and the record behind it is
         // not used for the outputs.
         return kvxudfsr::cachefile::fsmanage_open(mp, kSerial.data(), kIdentity.data(), false, &o.usable, &o.created);
       },
       0x13, cat({field("ABC", 32), le32(2), kIdentity, le32(0)}), 28, cat({le32(1), le64(~0ull), le32(0), le32(0)}),
       28, [](kvxudfsr_mount* mp, const O& o) {
         EXPECT_EQ(mp->fsmanage_cache_handle, -1);
         EXPECT_EQ(o.usable, -1) << "outputs stay untouched on a header error";
       }},
      {"ReadMetaCache",
       [](kvxudfsr_mount* mp, O& o) {
         // The offset needs more than 32 bits and its bytes all differ, so a cut or swapped offset
         // would show. The agent reports 3 bytes but sends 4; only the 3 reported ones may be
         // copied, which leaves 0xEE in the fourth place.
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
         // A failure inside the agent comes back through cache_err while the call itself returns
         // 0, so callers must test both. The count is left as it was.
         return kvxudfsr_metacache_file_read(mp, 5, 0, 4, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(4)}), 0, cat({le32(1), le32(0), Bytes(4, 0)}), 0,
       [](kvxudfsr_mount*, const O& o) {
         EXPECT_EQ(o.cache_err, 1);
         EXPECT_EQ(o.count, ~0ull);
       }},
      {"ReadMetaCacheMoreThanAsked",
       [](kvxudfsr_mount* mp, O& o) {
         // Two bytes asked for, three reported: the answer is refused before any copy, which would
         // otherwise run past the caller's buffer.
         return kvxudfsr_metacache_file_read(mp, 5, 0, 2, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(2)}), 0, cat({le32(0), le32(3), Bytes{1, 2, 3}}), ENOBUFS,
       [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.data, Bytes(8, 0xEE)) << "nothing copied"; }},
      {"ReadMetaCacheShortAnswer",
       [](kvxudfsr_mount* mp, O& o) {
         // The record announces 4 bytes but only 2 follow it, so the length has to be checked
         // against the payload as well as against the request.
         return kvxudfsr_metacache_file_read(mp, 5, 0, 4, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(4)}), 0, cat({le32(0), le32(4), Bytes{1, 2}}), EPROTO,
       [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.data, Bytes(8, 0xEE)) << "never read past the answer"; }},
      {"ReadMetaCacheNoRecord",
       [](kvxudfsr_mount* mp, O& o) {
         // Two bytes cannot even hold the status word, so cache_err is not set either.
         return kvxudfsr_metacache_file_read(mp, 5, 0, 4, o.data.data(), &o.count, &o.cache_err);
       },
       0x14, cat({le32(5), le64(0), le32(4)}), 0, Bytes{0, 0}, EPROTO,
       [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.cache_err, -1); }},
      {"WriteMetaCache",
       [](kvxudfsr_mount* mp, O& o) {
         // A local buffer is enough because the call does not return before the answer has
         // arrived.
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
         // Here the count becomes 0, whereas a failed read leaves it untouched.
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
         // Access mode 3 goes out as flag word 2, the mapping that AccessModeToOpenFlags checks.
         // The agent's 64-bit handle is narrowed to 32 bits.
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
         // This case puts two requests on the wire; the test body answers the open before it
         // compares the delete.
         return kvxudfsr_metacache_fsmanage_delete(mp, nullptr);
       },
       0x19, field("ABC", 32), 0, le32(0), 0, nullptr},
      {"TruncateMetaCache",
       [](kvxudfsr_mount* mp, O& o) { return kvxudfsr_metacache_file_truncate(mp, 3, 4096, &o.cache_err); }, 0x1A,
       cat({le32(3), le32(4096)}), 0, le32(1), 0, [](kvxudfsr_mount*, const O& o) { EXPECT_EQ(o.cache_err, 1); }},
      {"OpenEfeCache",
       [](kvxudfsr_mount* mp, O& o) {
         // A 64-bit handle of all ones narrows to -1, and the status 2 reaches the caller
         // unchanged.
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
  // The agent's side has to be open first: without it the request is refused with ENXIO and take()
  // would have nothing to read.
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  Outputs out;
  kvxudfsr_mount* mp = mount();
  // The call blocks until it is answered, so it runs on a second thread while this one plays the
  // agent.
  auto result = std::async(std::launch::async, [&] { return c.call(mp, out); });
  Request r = take();
  if (c.req_id == 0x19 && r.hdr.req_id == 0x13) {  // the open before the delete
    answer(r.hdr, 0, cat({le32(0), le64(1), le32(0), le32(1)}));
    r = take();
  }
  EXPECT_EQ(r.hdr.req_id, c.req_id);
  EXPECT_EQ(r.hdr.payload_size, c.request.size());
  EXPECT_EQ(r.payload, c.request);
  // Client and agent are the same process here, so the sender's id is our own.
  EXPECT_EQ(r.hdr.pid, static_cast<uint32_t>(getpid()));
  answer(r.hdr, c.answer_err, c.answer);
  // get() also joins the call; only after it may `out` be read, since the other thread writes to
  // it.
  EXPECT_EQ(result.get(), c.result);
  if (c.check) c.check(mp, out);
}

// The case names become test names, so they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(EveryRequest, CacheFileWire, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class CacheFileRequests : public ChannelFixture {};

TEST_F(CacheFileRequests, ALargeWriteGoesOutInPieces) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  // Two full pieces of 8 MiB and a rest of 3 bytes, so both the split and the short last piece are
  // covered.
  const Bytes data = counting(0x1000000 + 3);
  uint64_t written = 0;
  int cache_err = -1;
  auto result = std::async(std::launch::async, [&] {
    return kvxudfsr_metacache_file_write(mount(), 4, 0x100, data.size(), data.data(), &written, &cache_err);
  });
  // Each offset is the one before plus its piece: 0x100 + 0x800000 = 0x800100, and 0x800000 more
  // gives 0x1000100.
  const uint64_t offsets[] = {0x100, 0x800100, 0x1000100};
  const uint32_t pieces[] = {0x800000, 0x800000, 3};
  for (int i = 0; i < 3; ++i) {
    const Request r = take();
    // The 16 bytes ahead of the data are handle (4), offset (8) and length (4).
    ASSERT_EQ(r.payload.size(), 16u + pieces[i]);
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 16), cat({le32(4), le64(offsets[i]), le32(pieces[i])}));
    EXPECT_TRUE(std::equal(r.payload.begin() + 16, r.payload.end(), data.begin() + (offsets[i] - 0x100)));
    // Every piece is answered with its own length; the call has to add them up to the full size in
    // `written`.
    answer(r.hdr, 0, cat({le32(0), le32(pieces[i])}));
  }
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(cache_err, 0);
}

// Blocks stored one after another in the FS-management cache: gathered
// into one write, sent before any request that could meet them; a write to
// another file goes ahead of them.
class GatheredWrites : public CacheFileRequests {
 protected:
  static constexpr int32_t kCache = 7;
  static constexpr int32_t kSlots = 3;
  void SetUp() override {
    // The base class goes first: it provides the mount and the channel used below.
    CacheFileRequests::SetUp();
    ASSERT_EQ(kvxudfsr_metacache_open(), 0);
    // Set directly instead of through an open request, so that the queue is still empty when a
    // test begins. Gathering needs it: with no handle here a block is refused with EBADF.
    mount()->fsmanage_cache_handle = kCache;
  }
  void TearDown() override {
    // Nothing of one test waits into the next.
    EXPECT_TRUE(nothing_sent());
    CacheFileRequests::TearDown();
  }
  // Looks only at requests queued for the agent; blocks still being gathered do not count. The
  // lock is needed because a client thread may be queuing at the same moment.
  bool nothing_sent() {
    pthread_mutex_lock(&chan_->req_mtx);
    const bool empty = chan_->requests.empty();
    pthread_mutex_unlock(&chan_->req_mtx);
    return empty;
  }
  // For blocks that are expected to be accepted: any agent error fails the test here, and the
  // call's result is left for the caller to check.
  int gather(uint64_t offset, const Bytes& block) {
    int cache_err = -1;
    const int err = kvxudfsr_metacache_file_write_gathered(mount(), kCache, offset,
                                                           static_cast<uint32_t>(block.size()), block.data(), &cache_err);
    EXPECT_EQ(cache_err, 0);
    return err;
  }
  // Takes the next request, which must be a write of `data` at `offset` to
  // `handle`, and answers it with `status` (0: all of it written).
  void expect_write(int32_t handle, uint64_t offset, const Bytes& data, uint32_t status = 0) {
    // A failed ASSERT leaves only this helper, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    const Request r = take();
    ASSERT_EQ(r.hdr.req_id, KVX_METACACHE_WRITE);
    ASSERT_EQ(r.payload.size(), 16u + data.size());
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 16),
              cat({le32(static_cast<uint32_t>(handle)), le64(offset), le32(static_cast<uint32_t>(data.size()))}));
    EXPECT_TRUE(std::equal(r.payload.begin() + 16, r.payload.end(), data.begin()));
    answer(r.hdr, 0, cat({le32(status), le32(status == 0 ? static_cast<uint32_t>(data.size()) : 0)}));
  }
};

TEST_F(GatheredWrites, BlocksThatFollowOneAnotherGoOutAsOneWriteBeforeTheNextRead) {
  const Bytes a = counting(2048, 1), b = counting(2048, 2), c = counting(2048, 3), d = counting(2048, 4);
  const Bytes b2 = counting(2048, 5);
  // In the order a flush stores them: the later blocks of a file first.
  ASSERT_EQ(gather(0x100800, b), 0);
  ASSERT_EQ(gather(0x100000, a), 0);
  ASSERT_EQ(gather(0x180000, d), 0);
  // Now c ends at 0x0FF800 + 0x800 = 0x100000, where a begins, and a ends at 0x100800, where b
  // begins: one run of 6144 bytes. The block d at 0x180000 touches none of them and stays a run of
  // its own.
  ASSERT_EQ(gather(0x0FF800, c), 0);
  ASSERT_EQ(gather(0x100800, b2), 0) << "stored again: the last bytes count";
  EXPECT_TRUE(nothing_sent());
  // Requests about another file neither wait for them nor send them.
  const Bytes slot = counting(4096, 9);
  uint64_t written = 0, count = 0;
  int cache_err = -1;
  auto other = std::async(std::launch::async, [&] {
    return kvxudfsr_metacache_file_write(mount(), kSlots, 0x40000, slot.size(), slot.data(), &written, &cache_err);
  });
  // The first request to arrive is the one for the other file, although the gathered blocks were
  // stored earlier.
  ASSERT_NO_FATAL_FAILURE(expect_write(kSlots, 0x40000, slot));
  EXPECT_EQ(other.get(), 0);
  Bytes got(16, 0);
  auto other_read = std::async(std::launch::async, [&] {
    return kvxudfsr_metacache_file_read(mount(), kSlots, 0, got.size(), got.data(), &count, &cache_err);
  });
  Request r = take();
  EXPECT_EQ(r.hdr.req_id, KVX_METACACHE_READ);
  // Zero bytes read with status 0 is a valid answer, not an error.
  answer(r.hdr, 0, cat({le32(0), le32(0)}));
  EXPECT_EQ(other_read.get(), 0);
  EXPECT_TRUE(nothing_sent());
  // A read of the cache file meets every block gathered before it.
  auto read = std::async(std::launch::async, [&] {
    return kvxudfsr_metacache_file_read(mount(), kCache, 0x180000, got.size(), got.data(), &count, &cache_err);
  });
  // The runs go out in ascending order of offset, not in the order they were stored, and each is
  // answered before the read itself follows. The second version of b is the one sent.
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, 0x0FF800, cat({c, a, b2})));
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, 0x180000, d));
  r = take();
  EXPECT_EQ(r.hdr.req_id, KVX_METACACHE_READ);
  answer(r.hdr, 0, cat({le32(0), le32(16), Bytes(d.begin(), d.begin() + 16)}));
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(got, Bytes(d.begin(), d.begin() + 16));
}

// A block that overlaps a gathered one at another place cannot stand beside
// it: what waits goes first.
TEST_F(GatheredWrites, AnOverlappingBlockSendsWhatWaitsFirst) {
  const Bytes a = counting(2048, 6), wide = counting(4096, 7);
  // This block covers 0x200800 to 0x201000, the upper half of the wide one that starts at
  // 0x200000. Only a block at the same place with the same size replaces a gathered one.
  ASSERT_EQ(gather(0x200800, a), 0);
  // Gathering normally returns at once, but here it waits for the answer to the write it triggers,
  // so it needs its own thread.
  auto second = std::async(std::launch::async, [&] { return gather(0x200000, wide); });
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, 0x200800, a));
  EXPECT_EQ(second.get(), 0);
  int cache_err = -1;
  // The wide block itself was only gathered; the drain brings it out and leaves nothing for the
  // next test.
  auto drained = std::async(std::launch::async, [&] { return kvxudfsr::cachefile::drain(mount(), &cache_err); });
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, 0x200000, wide));
  EXPECT_EQ(drained.get(), 0);
}

TEST_F(GatheredWrites, CloseAndStopSendWhatWaitsFirst) {
  const Bytes a = counting(2048, 4);
  ASSERT_EQ(gather(0x200000, a), 0);
  auto close = std::async(std::launch::async, [&] { return kvxudfsr_metacache_file_close(mount(), kCache); });
  // Sent ahead of the close, because afterwards the handle would no longer reach the file.
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, 0x200000, a));
  Request r = take();
  EXPECT_EQ(r.hdr.req_id, KVX_METACACHE_CLOSE);
  answer(r.hdr, 0, le32(0));
  EXPECT_EQ(close.get(), 0);

  // Gathering is still accepted after the close by handle, so the stop has a block of its own to
  // send first.
  ASSERT_EQ(gather(0x200800, a), 0);
  auto stop = std::async(std::launch::async, [&] { return kvxudfsr_metacache_unmount(mount()); });
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, 0x200800, a));
  r = take();
  EXPECT_EQ(r.hdr.req_id, KVX_REQ_ID_STOP);
  // The stop request gets no answer here and the unmount still returns; only the write before it
  // had to be answered.
  EXPECT_EQ(stop.get(), 0);
}

// What waits is bounded: the block that would pass the bound sends what
// waits first, as one write, and then waits in its turn.
TEST_F(GatheredWrites, TheBlockThatWouldPassTheBoundSendsWhatWaitsFirst) {
  constexpr uint64_t kBase = 0x500000;
  constexpr size_t kBlock = 2048, kBound = 1024 * 1024;
  Bytes all;
  // 1 MiB in blocks of 2048 bytes makes 512 rounds, each block starting where the last one ended,
  // so all of them form one run.
  for (size_t k = 0; k < kBound / kBlock; ++k) {
    const Bytes block = counting(kBlock, static_cast<uint8_t>(k * 7 + k / 256));  // no two alike
    all.insert(all.end(), block.begin(), block.end());
    ASSERT_EQ(gather(kBase + k * kBlock, block), 0) << k;
  }
  // The bound itself is still allowed: 512 blocks wait, and only the 513th sets off the write.
  EXPECT_TRUE(nothing_sent()) << "a whole bound waits";
  const Bytes next = counting(kBlock, 4);
  auto gathered = std::async(std::launch::async, [&] { return gather(kBase + kBound, next); });
  // It cannot end before the write it sends is answered.
  ASSERT_EQ(gathered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "nothing was sent";
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, kBase, all));
  EXPECT_EQ(gathered.get(), 0);
  EXPECT_TRUE(nothing_sent());
  int cache_err = -1;
  auto drained = std::async(std::launch::async, [&] { return kvxudfsr::cachefile::drain(mount(), &cache_err); });
  // The last block was kept until the earlier write was answered, and it goes out alone, not
  // joined to the run already sent.
  ASSERT_NO_FATAL_FAILURE(expect_write(kCache, kBase + kBound, next));
  EXPECT_EQ(drained.get(), 0);
}

// What a mount gathered and never sent goes with its channel: none of it
// reaches a file the agent opens for the next mount.
TEST_F(GatheredWrites, WhatWaitsGoesWithTheChannel) {
  ASSERT_EQ(gather(0x400000, counting(2048, 8)), 0);
  // The agent leaves first, then the free drops the gathered block, and only then is the channel
  // allocated and opened again.
  kvxudfsr_metacache_close();
  kvxudfsr_metacache_free(chan_);
  chan_ = kvxudfsr_metacache_alloc(mount());
  ASSERT_NE(chan_, nullptr);
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  int cache_err = -1;
  // A truncate of the same handle would first send whatever is gathered, so a truncate arriving as
  // the first request proves that the old block is gone.
  auto truncated = std::async(std::launch::async,
                              [&] { return kvxudfsr_metacache_file_truncate(mount(), kCache, 0, &cache_err); });
  const Request r = take();
  EXPECT_EQ(r.hdr.req_id, KVX_METACACHE_TRUNCATE);
  answer(r.hdr, 0, le32(0));
  EXPECT_EQ(truncated.get(), 0);
}

// A gathered run the agent does not take costs the mount its cache file, as
// a failed write of one block did: closed, its handle forgotten, and the
// next block has nowhere to go.
TEST_F(GatheredWrites, ARunTheAgentRefusesClosesTheCacheFile) {
  // Status 1 is a refusal; status 0 comes with 100 of 2048 bytes written, which has to count as a
  // failure too.
  for (const uint32_t status : {1u, 0u}) {
    SCOPED_TRACE(status);
    // Set again in each round, since the failure in the first round leaves the mount without a
    // handle.
    mount()->fsmanage_cache_handle = kCache;
    const Bytes a = counting(2048, 5);
    ASSERT_EQ(gather(0x300000, a), 0);
    int cache_err = -1;
    auto drained = std::async(std::launch::async, [&] { return kvxudfsr::cachefile::drain(mount(), &cache_err); });
    Request r = take();
    ASSERT_EQ(r.hdr.req_id, KVX_METACACHE_WRITE);
    // Refused outright, or taken only in part.
    answer(r.hdr, 0, cat({le32(status), le32(status == 0 ? 100 : 0)}));
    // The close is sent from inside the drain, so it must be answered before the drain can return.
    r = take();
    EXPECT_EQ(r.hdr.req_id, KVX_METACACHE_CLOSE);
    EXPECT_EQ(r.payload, cat({le32(kCache), le32(0)}));
    answer(r.hdr, 0, le32(0));
    EXPECT_NE(drained.get(), 0);
    // In the partial case cache_err is 0 although the drain failed, so callers have to look at the
    // result as well.
    EXPECT_EQ(cache_err, static_cast<int>(status));
    EXPECT_EQ(mount()->fsmanage_cache_handle, KVX_CACHE_HANDLE_NONE);
    int err2 = -1;
    EXPECT_EQ(kvxudfsr_metacache_file_write_gathered(mount(), kCache, 0x300800, 2048, a.data(), &err2), EBADF);
  }
}

TEST_F(CacheFileRequests, TheStopRequestIsNotAwaited) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  // Called on the test's own thread: if it waited for an answer, the take() below would not be
  // reached in time to give one.
  ASSERT_EQ(kvxudfsr_metacache_unmount(mount()), 0);
  const Request r = take();
  EXPECT_EQ(r.hdr.req_id, KVX_REQ_ID_STOP);
  EXPECT_EQ(r.hdr.payload_size, 0u);
}

TEST_F(CacheFileRequests, NoAgentNoWait) {
  // Nobody has the channel open: the request is refused at once.
  int cache_err = -1;
  EXPECT_EQ(kvxudfsr_metacache_file_truncate(mount(), 3, 0, &cache_err), ENXIO);
  // Holding the channel is a matter of the mount asking, so another mount is refused even while
  // the fixture's mount has it.
  kvxudfsr_mount other{};
  EXPECT_EQ(kvxudfsr_metacache_file_close(&other, 1), ENXIO) << "a mount without the channel";
  EXPECT_EQ(kvxudfsr_metacache_file_close(nullptr, 1), EINVAL);
}

// Blanks at both ends are trimmed, while inner blanks, slashes and control characters become
// underscores. The name ".." is rewritten because it would mean the parent directory; "...x" is an
// ordinary name and stays. The last serial fills all 32 bytes without a terminator, so the length
// has to bound the scan.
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
    // Room for 32 characters and the terminator; the returned length does not count the
    // terminator.
    char out[33];
    EXPECT_EQ(kvxudfsr_cache_serial_name(c.serial.data(), c.serial.size(), out, sizeof out), std::strlen(c.name));
    EXPECT_STREQ(out, c.name);
  }
  // The longest extended-file-entry cache name fits its 51-byte field.
  char efe[KVX_CACHE_NAME_SIZE];
  const Bytes serial(32, 'S');
  const uint32_t id = kvxudfsr_efe_cache_identifier(1, 64);
  EXPECT_EQ(id, (1u << 26) + 2);
  // 32 serial characters, the two of "_#" and eight hex digits make 42. With the terminator that
  // needs 43 bytes, which is why a buffer of 42 is turned down below with 0.
  ASSERT_EQ(kvxudfsr_efe_cache_name(serial.data(), serial.size(), id, efe, sizeof efe), 42u);
  EXPECT_EQ(std::string(efe), std::string(32, 'S') + "_#04000002");
  EXPECT_TRUE(kvxudfsr_cache_name_is_component(efe, sizeof efe));
  EXPECT_EQ(kvxudfsr_efe_cache_name(serial.data(), serial.size(), id, efe, 42), 0u) << "no room";
}

// Slashes, blanks, control characters and bytes beyond ASCII are refused, as are the empty name,
// "." and "..". Three dots are a plain file name and pass.
TEST(CacheFileNames, OnlySingleComponentsReachTheAgent) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"ABC", true}, {"", false}, {".", false}, {"..", false}, {"...", true},
               {"../EFECache/x", false}, {"a/b", false}, {"a b", false}, {"a\tb", false}, {"\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(kvxudfsr_cache_name_is_component(c.name, 51) != 0, c.ok) << c.name;
  char full[51];
  // All 51 bytes are filled, so the check must stop at the field's end and refuse the name.
  std::memset(full, 'x', sizeof full);
  EXPECT_FALSE(kvxudfsr_cache_name_is_component(full, sizeof full)) << "not terminated inside its field";
}

// The low bits hold the mode and come out one lower: 1, 2, 3 become 0, 1, 2, while 0 stays 0 and
// does not wrap. Higher bits pass through, so 0x42 gives 0x41.
TEST(CacheFileFlags, AccessModeToOpenFlags) {
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(1), 0u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(2), 1u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(3), 2u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(0), 0u);
  EXPECT_EQ(kvxudfsr_meta_get_io_flags(0x40 | 2), 0x41u);
}

}  // namespace
