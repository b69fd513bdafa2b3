// Builds a volume-sized node tree (800 folders of 1 000 objects: 800 000
// nodes) through the node creators and indexes, looks every node up by
// unique id and by name, and takes the whole-tree lock; prints the time per
// node, the resident memory per node, the time of the whole-tree lock and
// that of the folders' data sizes, a walk each flush makes over every child.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <jexkern/kern_utf8.h>

#include "kvxudfsr/flush.h"
#include "kvxudfsr/node_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run does not distort the figures.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The first two fields of statm count pages: the total size is read only to get past it, and the
// resident count is turned into bytes. If the file cannot be opened the result is 0.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// Exit status: 1 without character conversion, 2 when a folder and 3 when a file could not be
// created, 4 when a lookup missed, otherwise 0. The optional argument sets the number of folders;
// the files per folder stay fixed.
int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 800;
  const int per_folder = 999;  // files; with its folder 1 000 nodes each
  if (stub_iconv_open() != 0) {
    std::fprintf(stderr, "no character conversion\n");
    return 1;
  }
  // Static, so the mount starts zeroed and off the stack; the fields set next are filled by hand
  // because no volume is mounted here.
  static kvxudfsr_mount m{};
  m.logical_block_size = 2048;
  m.medium_type = 242;
  m.volume_type_code = 0x02;
  pthread_mutex_init(&m.lvid_mutex, nullptr);
  m.lvid._lvid_use.unique_id = 16;
  kvxudfsr_cache_setup(&m);
  m.root_node = kvxudfsr_cache_alloc_node(&m, nullptr, nullptr, 0, UDF_FILE_CHAR_DIR, 0x110, KVXUDFSR_NODE_TYPE_UDF);
  m.root_node->objid = KVXUDFSR_ROOT_OBJID;
  m.num_dirs = 1;

  const long rss0 = resident_bytes();
  std::vector<kvxudfsr_cache_node*> dirs;
  std::vector<uint64_t> ids;
  // Reserved up front so that growing the vector does not copy ids during the timed build. The ids
  // are stored after rss0 was taken, so their 8 bytes per node are part of the printed memory.
  ids.reserve(size_t(folders) * (per_folder + 1));
  auto t0 = Clock::now();
  char name[64];
  for (int d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "Folder_%04d", d);
    kvxudfsr_cache_node* dir = nullptr;
    if (kvxudfsr_cache_create_udf_node(m.root_node, name, std::strlen(name), 0, UDF_FILE_CHAR_DIR, 0755, &dir, 0,
                                       nullptr) != 0)
      return 2;
    // The creator hands the node back locked. It is released at once, so that no lock is still
    // held when the whole tree is locked later.
    kvxudfsr_cache_unlock_node(dir);
    dirs.push_back(dir);
    ids.push_back(dir->unique_id);
    for (int f = 0; f < per_folder; ++f) {
      std::snprintf(name, sizeof name, "document_%06d.dat", f);
      kvxudfsr_cache_node* n = nullptr;
      if (kvxudfsr_cache_create_udf_node(dir, name, std::strlen(name), 0, 0, 0644, &n, 0, nullptr) != 0) return 3;
      kvxudfsr_cache_unlock_node(n);
      ids.push_back(n->unique_id);
    }
  }
  const double build = seconds_since(t0);
  const long rss1 = resident_bytes();
  const double nodes = double(ids.size());

  t0 = Clock::now();
  // at follows the order in which the ids were stored, a folder and then its 999 files, so folder
  // 2 starts at ids[2000]. misses runs on through both lookup passes; folders are compared by
  // pointer, files only for being found.
  size_t at = 0, misses = 0;
  for (int d = 0; d < folders; ++d) {
    kvxudfsr_cache_node* dir = kvxudfsr_cache_get_node_by_id(&m, m.root_node, uint32_t(ids[at++]));
    if (dir != dirs[d]) ++misses;
    if (dir) kvxudfsr_cache_unlock_node(dir);
    for (int f = 0; f < per_folder; ++f) {
      kvxudfsr_cache_node* n = kvxudfsr_cache_get_node_by_id(&m, dirs[d], uint32_t(ids[at++]));
      if (!n) ++misses;
      else kvxudfsr_cache_unlock_node(n);
    }
  }
  const double by_id = seconds_since(t0);

  t0 = Clock::now();
  for (int d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "FOLDER_%04d", d);  // other letter case on purpose
    kvxudfsr_cache_node* dir = kvxudfsr_cache_get_node_by_name(&m, m.root_node, name);
    if (dir != dirs[d]) ++misses;
    if (dir) kvxudfsr_cache_unlock_node(dir);
    for (int f = 0; f < per_folder; ++f) {
      // Each folder holds the same file names, so the parent passed in decides which node is
      // meant. Document_000007.DAT has to find document_000007.dat. Formatting the name is part of
      // the measured time.
      std::snprintf(name, sizeof name, "Document_%06d.DAT", f);
      kvxudfsr_cache_node* n = kvxudfsr_cache_get_node_by_name(&m, dirs[d], name);
      if (!n) ++misses;
      else kvxudfsr_cache_unlock_node(n);
    }
  }
  const double by_name = seconds_since(t0);

  t0 = Clock::now();
  // The error is only printed and does not change the exit status.
  const int lock_err = kvxudfsr_cache_lock_all_nodes(&m, -1);
  const double lock = seconds_since(t0);
  t0 = Clock::now();
  kvxudfsr_cache_unlock_all_nodes(&m);
  const double unlock = seconds_since(t0);

  t0 = Clock::now();
  uint64_t sizes = 0;
  // Runs after the whole-tree lock has been released; the sum is printed with the timing.
  for (kvxudfsr_cache_node* dir : dirs) sizes += kvxudfsr_cache_calc_dir_size(dir, 0);
  const double sizing = seconds_since(t0);

  std::printf("nodes: %.0f (%d folders of %d)\n", nodes, folders, per_folder + 1);
  std::printf("build through the creators: %.3f s, %.2f us/node\n", build, build * 1e6 / nodes);
  std::printf("resident memory: %.0f bytes/node (%.1f MiB for the tree)\n", double(rss1 - rss0) / nodes,
              double(rss1 - rss0) / (1 << 20));
  std::printf("lookup by unique id: %.3f s, %.3f us/node\n", by_id, by_id * 1e6 / nodes);
  std::printf("lookup by name (other case): %.3f s, %.3f us/node\n", by_name, by_name * 1e6 / nodes);
  std::printf("whole-tree lock: %.1f ms (err=%d), unlock: %.1f ms\n", lock * 1e3, lock_err, unlock * 1e3);
  std::printf("folder data sizes: %.1f ms, %.1f ns/child (%llu bytes)\n", sizing * 1e3, sizing * 1e9 / nodes,
              static_cast<unsigned long long>(sizes));
  std::printf("misses: %zu\n", misses);
  // The tear-down is timed last, since dirs points at nodes of this tree and is used until the
  // folder sizes are done.
  t0 = Clock::now();
  kvxudfsr_cache_term(&m);
  std::printf("tear-down: %.3f s\n", seconds_since(t0));
  stub_iconv_close();
  return misses ? 4 : 0;
}
