// Fuzzer of the tree construction: a volume holding a small tree that the
// system wrote itself (tests/fixtures), its directory entries (FIDs), file
// entries and extended file entries damaged at random and sealed again so
// that the readers trust them, then the tree built twice the way a mount
// builds it. Every case runs in its own process under a time limit; a case
// is a pure function of (seed, case number), so a failure replays. The first
// cases of every seed are the known damages (a folder naming itself or one
// above it, information lengths of 2^63 and 2^64-1).
//
// A case fails when a process crashes (sanitizer reports included) or runs
// out of time, when the two builds end differently, or when the tree holds
// more nodes than the volume has entries.
//
// Usage (scripts/fuzz --entries builds and runs it):
//   libjexudffs_entry_fuzz [--seed S] [--cases N] [--case K] [--jobs J]
//                          [--time-limit SECONDS] [--verbose]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jex/testing/temp_root.h>

#include "case_runner.h"

#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "volume_fixture.h"

namespace {

using jexudffs_fixtures::Corruptor;
using jexudffs_fixtures::FixtureEntry;
using jexudffs_fixtures::VolumeFixture;


struct Options {
  std::uint64_t seed = 1;
  long cases = 200;
  long only = -1;
  int jobs = 2;
  int time_limit = 120;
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

std::uint64_t interesting64(Rng& r, std::uint64_t near) {
  static const std::uint64_t values[] = {0,       1,        2047,        2048,        2049,
                                         0xFFFF,  1u << 30, 0xFFFFFFFFu, 1ull << 32,  1ull << 62,
                                         1ull << 63, ~0ull, ~0ull - 2047, 0x7FFFFFFFFFFFFFFFull};
  switch (r.below(4)) {
    case 0: return r.next();
    case 1: return near + r.below(4096) - 2048;
    default: return values[r.below(sizeof values / sizeof values[0])];
  }
}

std::uint32_t interesting32(Rng& r, const VolumeFixture& fx) {
  const auto& es = fx.entries();
  switch (r.below(4)) {
    case 0: return static_cast<std::uint32_t>(r.next());
    case 1: return es[r.below(static_cast<std::uint32_t>(es.size()))].efe_lbn;  // another entry
    default: {
      static const std::uint32_t values[] = {0, 1, 2, 16, 255, 256, 2048, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
      return values[r.below(sizeof values / sizeof values[0])];
    }
  }
}

// The known damages, one per case number from 0.
const std::vector<std::function<std::string(VolumeFixture&, Corruptor&)>>& seeds() {
  static const std::vector<std::function<std::string(VolumeFixture&, Corruptor&)>> list = {
      [](VolumeFixture& fx, Corruptor& c) {
        const FixtureEntry& d = fx.entry("/dir_1/dir_1_0");
        c.edit_fid("/dir_1/dir_1_0/file_0.dat", [&](fileid_desc& f, uint8_t*) {
          f.icb.loc.lb_num = d.efe_lbn;
          f.file_char |= UDF_FILE_CHAR_DIR;
        });
        return std::string(" seed: a folder names itself");
      },
      [](VolumeFixture& fx, Corruptor& c) {
        const FixtureEntry& root = fx.entry("/");
        c.edit_fid("/dir_0/dir_0_1", [&](fileid_desc& f, uint8_t*) { f.icb.loc.lb_num = root.efe_lbn; });
        return std::string(" seed: a folder names the root");
      },
      [](VolumeFixture&, Corruptor& c) {
        c.edit_efe("/dir_0/file_3.dat", [](extended_file_entry& e) { e.inf_len = 1ull << 63; });
        return std::string(" seed: length 2^63");
      },
      [](VolumeFixture&, Corruptor& c) {
        c.edit_efe("/dir_0/file_3.dat", [](extended_file_entry& e) { e.inf_len = ~0ull; });
        return std::string(" seed: length 2^64-1");
      },
  };
  return list;
}

// The entry block of `e` rewritten as a file entry (tag 261) with the same
// fields, attributes and descriptors.
void efe_to_fe(Corruptor& c, const FixtureEntry& e) {
  c.edit_block(e.efe_lbn, [](std::vector<uint8_t>& b) {
    const std::vector<uint8_t> x = b;
    auto le32 = [&](size_t at) { return x[at] | x[at + 1] << 8 | x[at + 2] << 16 | uint32_t{x[at + 3]} << 24; };
    const uint32_t l_ea = le32(208), l_ad = le32(212);
    if (216 + l_ea + l_ad > b.size()) return;
    std::fill(b.begin() + 16, b.end(), 0);
    b[0] = 261 & 0xFF;
    b[1] = 261 >> 8;
    std::memcpy(&b[16], &x[16], 56 - 16);   // ICB tag to the record length
    std::memcpy(&b[56], &x[56], 8);         // information length
    std::memcpy(&b[64], &x[72], 8);         // blocks recorded
    std::memcpy(&b[72], &x[80], 24);        // access and modification times
    std::memcpy(&b[96], &x[116], 12);       // attribute time
    std::memcpy(&b[108], &x[128], 4);       // checkpoint
    std::memcpy(&b[112], &x[136], 16);      // extended attribute ICB
    std::memcpy(&b[128], &x[168], 32);      // implementation
    std::memcpy(&b[160], &x[200], 8);       // unique id
    std::memcpy(&b[168], &x[208], 8);       // l_ea, l_ad
    std::memcpy(&b[176], &x[216], l_ea + l_ad);
    const uint32_t crc_len = 176 + l_ea + l_ad - 16;
    b[10] = static_cast<uint8_t>(crc_len);
    b[11] = static_cast<uint8_t>(crc_len >> 8);
  });
}

std::string damage(VolumeFixture& fx, Rng& r) {
  Corruptor c(fx);
  const auto& es = fx.entries();
  std::string what;
  const std::uint32_t n = 1 + r.below(3);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Never the root's own FID: it has none.
    const FixtureEntry& e = es[1 + r.below(static_cast<std::uint32_t>(es.size() - 1))];
    char line[160];
    switch (r.below(6)) {
      case 0: {  // the FID's head
        const std::uint32_t field = r.below(5);
        const std::uint32_t v = interesting32(r, fx);
        c.edit_fid(e.path, [&](fileid_desc& f, uint8_t*) {
          switch (field) {
            case 0: f.icb.loc.lb_num = v; break;
            case 1: f.file_char = static_cast<uint8_t>(v); break;
            case 2: f.icb.loc.part_num = static_cast<uint16_t>(v); break;
            case 3: f.icb.len = v; break;
            default: f.file_num = static_cast<uint16_t>(v); break;
          }
        });
        std::snprintf(line, sizeof line, " fid %s field%u=0x%x", e.path.c_str(), field, v);
        break;
      }
      case 1: {  // the FID's name
        const std::uint32_t at = r.below(4);
        const std::uint8_t v = static_cast<std::uint8_t>(r.chance(2) ? r.next() : "\0\x01\x08\x10/\xFE\xFF"[r.below(7)]);
        c.edit_fid(e.path, [&](fileid_desc& f, uint8_t* id) {
          if (at < f.l_fi) id[at] = v;
        });
        std::snprintf(line, sizeof line, " fid %s name[%u]=0x%x", e.path.c_str(), at, v);
        break;
      }
      case 2:
      case 3: {  // the entry's fields
        const std::uint32_t field = r.below(9);
        const std::uint64_t v = field == 0 ? interesting64(r, e.size) : interesting32(r, fx);
        c.edit_efe(e.path, [&](extended_file_entry& x) {
          switch (field) {
            case 0: x.inf_len = v; break;
            case 1: x.icbtag.file_type = static_cast<uint8_t>(v); break;
            case 2: x.icbtag.flags = static_cast<uint16_t>(v); break;
            case 3: x.l_ea = static_cast<uint32_t>(v); break;
            case 4: x.l_ad = static_cast<uint32_t>(v); break;
            case 5: x.link_cnt = static_cast<uint16_t>(v); break;
            case 6: x.unique_id = v; break;
            case 7: x.stream_directory_icb.loc.lb_num = static_cast<uint32_t>(v); break;
            default: x.icbtag.strat_type = static_cast<uint16_t>(v); break;
          }
        });
        std::snprintf(line, sizeof line, " efe %s field%u=0x%llx", e.path.c_str(), field,
                      static_cast<unsigned long long>(v));
        break;
      }
      case 4: {  // bytes of the entry block, anywhere
        const std::uint32_t bytes = 1 + r.below(8);
        std::vector<std::pair<std::uint32_t, std::uint8_t>> flips;
        for (std::uint32_t b = 0; b < bytes; ++b)
          flips.emplace_back(16 + r.below(2032), static_cast<std::uint8_t>(1 + r.below(255)));
        c.edit_block(e.efe_lbn, [&](std::vector<uint8_t>& s) {
          for (const auto& [at, x] : flips) s[at] ^= x;
        });
        std::snprintf(line, sizeof line, " efe %s flip%u", e.path.c_str(), bytes);
        break;
      }
      default:  // a file entry in place of the extended one
        efe_to_fe(c, e);
        std::snprintf(line, sizeof line, " fe %s", e.path.c_str());
        break;
    }
    what += line;
  }
  return what;
}

struct Build {
  int result = -1;
  std::uint64_t objects = 0;
};

Build build(VolumeFixture& fx) {
  Build b;
  kvxudfsr_mount* mp = fx.mount();
  b.result = kvxudfsr_cache_init(mp, nullptr, 0, 0);
  b.objects = std::uint64_t{mp->num_files} + mp->num_dirs;
  fx.release_mount();
  return b;
}

int run_case(const Options& o, long k) {
  jex::testing::TempRoot root;
  Rng r(o.seed, static_cast<std::uint64_t>(k));
  VolumeFixture fx(0xE1, jexudffs_fixtures::small_tree_shape());
  if (!fx.ok()) return fuzz::kSetupFailed;
  std::string what;
  const auto& known = seeds();
  if (k < static_cast<long>(known.size())) {
    Corruptor c(fx);
    what = known[static_cast<size_t>(k)](fx, c);
  } else {
    what = damage(fx, r);
  }
  const Build first = build(fx);
  const Build second = build(fx);
  std::string fault;
  if (first.result != second.result || first.objects != second.objects)
    fault = "builds differ: " + std::to_string(first.result) + "/" + std::to_string(first.objects) + " then " +
            std::to_string(second.result) + "/" + std::to_string(second.objects);
  else if (first.objects > fx.entries().size())
    fault = std::to_string(first.objects) + " nodes of " + std::to_string(fx.entries().size()) + " entries";
  if (o.verbose || !fault.empty())
    std::fprintf(stderr, "case %ld:%s -> %d/%llu%s%s\n", k, what.c_str(), first.result,
                 static_cast<unsigned long long>(first.objects), fault.empty() ? "" : ": ", fault.c_str());
  return fault.empty() ? 0 : fuzz::kCaseFailed;
}

int usage() {
  std::fprintf(stderr,
               "usage: libjexudffs_entry_fuzz [--seed S] [--cases N] [--case K] [--jobs J] "
               "[--time-limit SECONDS] [--verbose]\n");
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
    } else {
      return usage();
    }
  }
  fuzz::CaseRun run;
  run.seed = o.seed;
  run.first = o.only >= 0 ? o.only : 0;
  run.last = o.only >= 0 ? o.only + 1 : o.cases;
  run.jobs = o.jobs;
  run.time_limit = o.time_limit;
  run.replay = "scripts/fuzz --entries";
  return fuzz::run_cases(run, [&](long k) { return run_case(o, k); });
}
