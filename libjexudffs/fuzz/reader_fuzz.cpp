// Fuzzer of the volume readers: discs the driver formatted on the virtual
// drive, damaged at random where the volume structure lives (anchors,
// descriptor sequences, integrity descriptor, metadata file entries, the
// file set descriptor, allocation extents), tags sealed again so that the
// readers trust them, then read twice the way a mount reads them, through
// the real driver. Every case runs in its own process under a time limit;
// a case is a pure function of (seed, case number), so a failure replays.
//
// A case fails when a process crashes (sanitizer reports included) or runs
// out of time, when a repair writes beyond the disc or over the recognition
// sequence, when the metadata copy outgrows the partition, or when the
// second mount reads worse than the first (a mount made the disc less
// readable) or repairs again.
//
// Usage (scripts/fuzz builds and runs it):
//   libjexudffs_reader_fuzz [--seed S] [--cases N] [--case K] [--jobs J]
//                           [--time-limit SECONDS] [--media e1,f2,e2] [--keep DIR] [--verbose]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <jex/testing/temp_root.h>

#include "case_runner.h"

#include "damage.h"
#include "jex/testing/udf_tag.h"

namespace {

using namespace readers_test;


struct Options {
  std::uint64_t seed = 1;
  long cases = 200;
  long only = -1;
  int jobs = 2;
  int time_limit = 60;
  std::vector<std::uint8_t> media{0xE1, 0xF2, 0xE2};
  std::string keep;
  bool verbose = false;
};

// splitmix64: small, and the same sequence on every host.
class Rng {
 public:
  Rng(std::uint64_t seed, std::uint64_t n) : s_(seed * 0x9E3779B97F4A7C15ull ^ (n + 0x632BE59BD9B4E019ull)) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(next() % n) : 0; }
  bool chance(std::uint32_t in) { return below(in) == 0; }

 private:
  std::uint64_t s_;
};

// Seals a descriptor's tag again: CRC over its recorded length (kept inside
// the sector), then the checksum.
void reseal(std::vector<std::uint8_t>& d) { jex::testing::seal_udf_tag(d.data(), d.size()); }

enum class Kind { kAnchor, kSequence, kIntegrity, kEntry, kFileSet };

struct Target {
  std::uint32_t lba;
  Kind kind;
};

// Where the structure of the loaded (still intact) disc lies.
std::vector<Target> targets_of(Volume& v) {
  const std::uint32_t n = kBlocks;
  std::vector<Target> t{{256, Kind::kAnchor}, {n - 1, Kind::kAnchor}};
  const bool re = v.m->rewritable_media != 0;
  const std::uint32_t main = re ? 272 : get32(v.sector(256), 20);
  const std::uint32_t reserve = re ? n - 32 : get32(v.sector(256), 28);
  for (std::uint32_t i = 0; i < 6; ++i) {
    t.push_back({main + i, Kind::kSequence});
    t.push_back({reserve + i, Kind::kSequence});
  }
  const std::uint32_t integrity = get32(v.sector(main + 3), 436);
  t.push_back({integrity, Kind::kIntegrity});
  t.push_back({integrity + 1, Kind::kIntegrity});
  const MetadataPlace m = metadata_place(v);
  t.push_back({m.entry, Kind::kEntry});
  t.push_back({m.mirror, Kind::kEntry});
  const std::uint32_t data = m.partition_start + get32(v.sector(m.entry), 216 + 4);
  for (std::uint32_t i = 0; i < 3; ++i) t.push_back({data + i, Kind::kFileSet});
  return t;
}

// Offsets worth aiming at, by kind; other offsets are drawn at random.
const std::vector<std::size_t>& offsets_of(Kind k) {
  static const std::map<Kind, std::vector<std::size_t>> table = {
      {Kind::kAnchor, {16, 20, 24, 28}},
      {Kind::kSequence, {16, 40, 184, 188, 192, 212, 264, 268, 432, 436, 440, 480, 484, 488, 504}},
      {Kind::kIntegrity, {16, 20, 72, 76, 80, 84, 88, 92}},
      {Kind::kEntry, {34, 56, 60, 64, 72, 208, 212, 216, 220, 224, 228}},
      {Kind::kFileSet, {16, 400, 404, 408, 56, 208, 212, 216, 220}},
  };
  return table.at(k);
}

std::uint32_t interesting(Rng& r) {
  static const std::uint32_t values[] = {0,          1,           2,          15,         16,        17,
                                         18,         19,          31,         32,         255,       256,
                                         0x100,      0x7FF,       0x800,      0x8000,     0xFFFF,    0x10000,
                                         kBlocks - 32, kBlocks - 16, kBlocks - 1, kBlocks,  kBlocks + 1, 4096,
                                         0x3FFFF800, 0x40000000,  0x7FFFFFFF, 0x80000000, 0xC0000800, 0xFFFFFFFF};
  if (r.chance(5)) return static_cast<std::uint32_t>(r.next());
  return values[r.below(sizeof values / sizeof values[0])];
}

// An allocation extent descriptor at a free block of the partition with
// descriptors drawn at random, chained from the metadata file's entry.
void chain_aed(Volume& v, Rng& r, std::string& what) {
  const MetadataPlace m = metadata_place(v);
  auto entry = v.sector(m.entry);
  const std::uint32_t l_ad = get32(entry, 212);
  if (216 + l_ad + 8 > 2048) return;
  const std::uint32_t aed_block = get32(entry, 220) + 64 + r.below(64);
  std::vector<std::uint8_t> aed(2048, 0);
  const std::uint32_t count = 1 + r.below(6);
  put16(aed, 0, 258);
  put16(aed, 2, 3);
  put32(aed, 12, aed_block);
  put32(aed, 20, count * 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    put32(aed, 24 + 8 * i, r.chance(3) ? interesting(r) : 2048 * (1 + r.below(64)));
    put32(aed, 28 + 8 * i, r.chance(2) ? interesting(r) : get32(entry, 220) + r.below(256));
  }
  put16(aed, 10, static_cast<std::uint16_t>(8 + count * 8));
  reseal(aed);
  v.put(m.partition_start + aed_block, aed);
  put32(entry, 216 + l_ad, (3u << 30) | 2048);
  put32(entry, 216 + l_ad + 4, aed_block);
  put32(entry, 212, l_ad + 8);
  put16(entry, 10, static_cast<std::uint16_t>(216 + l_ad + 8 - 16));
  if (r.chance(2)) put32(entry, 56, get32(entry, 56) + 2048 * count * (1 + r.below(64)));
  reseal(entry);
  v.put(m.entry, entry);
  what += " aed@" + std::to_string(aed_block) + "x" + std::to_string(count);
}

// Applies one to three damages; returns what was done, for the report.
std::string damage(Volume& v, Rng& r) {
  const std::vector<Target> targets = targets_of(v);
  std::string what;
  const std::uint32_t n = 1 + r.below(3);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (r.chance(12)) {
      chain_aed(v, r, what);
      continue;
    }
    const Target& t = targets[r.below(static_cast<std::uint32_t>(targets.size()))];
    auto s = v.sector(t.lba);
    const std::uint32_t op = r.below(10);
    char line[96];
    if (op < 5) {
      const auto& offs = offsets_of(t.kind);
      const std::size_t at = r.chance(3) ? 16 + 4 * r.below(124) : offs[r.below(static_cast<std::uint32_t>(offs.size()))];
      const std::uint32_t value = interesting(r);
      put32(s, at, value);
      std::snprintf(line, sizeof line, " %u+%zu=0x%x", t.lba, at, value);
    } else if (op < 8) {
      const std::uint32_t bytes = 1 + r.below(8);
      std::snprintf(line, sizeof line, " %u:flip%u", t.lba, bytes);
      for (std::uint32_t b = 0; b < bytes; ++b) s[r.below(512)] ^= static_cast<std::uint8_t>(1 + r.below(255));
    } else if (op < 9) {
      const Target& from = targets[r.below(static_cast<std::uint32_t>(targets.size()))];
      s = v.sector(from.lba);
      std::snprintf(line, sizeof line, " %u<-%u", t.lba, from.lba);
    } else {
      std::fill(s.begin(), s.end(), 0);
      std::snprintf(line, sizeof line, " %u:zero", t.lba);
    }
    what += line;
    if (!r.chance(16)) reseal(s);
    v.put(t.lba, s);
  }
  return what;
}

std::string check_writes(Volume& v, const char* mount) {
  for (const WriteRange& w : writes(v)) {
    const std::string bad = misplaced(w, kBlocks);
    if (!bad.empty()) return std::string(mount) + " mount writes " + bad;
  }
  return {};
}

// One case, in its own process: 0 when it holds, fuzz::kCaseFailed otherwise.
int run_case(const Options& o, const std::map<std::uint8_t, std::filesystem::path>& bases, long k) {
  Rng r(o.seed, static_cast<std::uint64_t>(k));
  const std::uint8_t type = o.media[r.below(static_cast<std::uint32_t>(o.media.size()))];
  Volume v(type, bases.at(type));
  const std::string what = damage(v, r);
  if (!o.keep.empty())
    v.rig.drive().export_slot(0, std::filesystem::path(o.keep) /
                                     ("case-" + std::to_string(o.seed) + "-" + std::to_string(k) + ".img"));
  std::string fault;
  v.rig.drive().clear_command_log();
  const MountRead first = read_mount(v);
  fault = check_writes(v, "first");
  const std::uint64_t bound = KVXUDFSR_FSCACHE_METADATA_OFFSET + first.metadata.partition_bytes;
  if (fault.empty() && first.metadata.cache_bytes > bound)
    fault = "metadata copy of " + std::to_string(first.metadata.cache_bytes) + " bytes";
  v.rig.drive().clear_command_log();
  const MountRead second = read_mount(v);
  if (fault.empty()) fault = check_writes(v, "second");
  const auto readable = [](int r) { return r == 0 || r == EROFS; };
  if (fault.empty() && readable(first.volume) && !readable(second.volume))
    fault = "readable, then " + std::to_string(second.volume) + " after a mount";
  if (fault.empty() && first.volume == 0 && second.volume != 0)
    fault = "mounted, then " + std::to_string(second.volume);
  if (fault.empty() && first.metadata.copy == 0 && second.metadata.copy != 0)
    fault = "metadata copied, then " + std::to_string(second.metadata.copy);
  if (fault.empty() && first.volume == 0 && !writes(v).empty()) fault = "the second mount repairs again";
  if (o.verbose || !fault.empty())
    std::fprintf(stderr, "case %ld type 0x%02X:%s -> %d/%d/%d, %d/%d/%d%s%s\n", k, type, what.c_str(), first.volume,
                 first.metadata.entry, first.metadata.copy, second.volume, second.metadata.entry,
                 second.metadata.copy, fault.empty() ? "" : ": ", fault.c_str());
  if (fault.empty() && !o.keep.empty())
    std::filesystem::remove(std::filesystem::path(o.keep) /
                            ("case-" + std::to_string(o.seed) + "-" + std::to_string(k) + ".img"));
  return fault.empty() ? 0 : fuzz::kCaseFailed;
}

std::vector<std::uint8_t> parse_media(const std::string& s) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(at, end - at), nullptr, 16)));
    at = end + 1;
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: libjexudffs_reader_fuzz [--seed S] [--cases N] [--case K] [--jobs J] "
               "[--time-limit SECONDS] [--media e1,f2,e2] [--keep DIR] [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--verbose") {
      o.verbose = true;
    } else if (!has_value) {
      return usage();
    } else if (a == "--seed") {
      o.seed = std::stoull(argv[++i]);
    } else if (a == "--cases") {
      o.cases = std::stol(argv[++i]);
    } else if (a == "--case") {
      o.only = std::stol(argv[++i]);
    } else if (a == "--jobs") {
      o.jobs = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--time-limit") {
      o.time_limit = std::stoi(argv[++i]);
    } else if (a == "--media") {
      o.media = parse_media(argv[++i]);
    } else if (a == "--keep") {
      o.keep = argv[++i];
    } else {
      return usage();
    }
  }
  if (o.media.empty()) return usage();
  jex::testing::TempRoot root;
  const std::filesystem::path work = root.path() / "fuzz";
  std::filesystem::create_directories(work);
  if (!o.keep.empty()) std::filesystem::create_directories(o.keep);

  // The formatted discs, one per medium type, each made in a process of its own.
  std::map<std::uint8_t, std::filesystem::path> bases;
  for (std::uint8_t type : o.media) {
    char name[32];
    std::snprintf(name, sizeof name, "base-%02x.img", type);
    bases[type] = work / name;
    const pid_t pid = fork();
    if (pid == 0) {
      {
        Volume v(type);
        v.rig.drive().export_slot(0, bases[type]);
      }
      std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !std::filesystem::exists(bases[type])) {
      std::fprintf(stderr, "could not format a disc of type 0x%02X\n", type);
      return 2;
    }
  }

  fuzz::CaseRun run;
  run.seed = o.seed;
  run.first = o.only >= 0 ? o.only : 0;
  run.last = o.only >= 0 ? o.only + 1 : o.cases;
  run.jobs = o.jobs;
  run.time_limit = o.time_limit;
  run.replay = "scripts/fuzz";
  return fuzz::run_cases(run, [&](long k) { return run_case(o, bases, k); });
}
