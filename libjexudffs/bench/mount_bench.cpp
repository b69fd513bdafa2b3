// Mount time and resident memory of a volume of about 100 000 files (not a
// test). The test volume fixture writes the tree onto a virtual cartridge
// with the core's own writers; the volume is then mounted through the vfs
// operations, with the real driver and the real cache agent, as the mount
// program mounts it.
//
//   jexudffs_mount_bench [levels dirs_per_dir files_per_dir]
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "client_fixture.h"
#include "jexfscacheagent.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/vfsops.h"
#include "volume_fixture.h"

namespace {

// Resident set size of this process in KiB (VmRSS).
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  jexudffs_fixtures::TreeShape shape;
  // 1 + 10 + 100 + 1000 folders of 90 files each: 99 990 files.
  shape.levels = 3;
  shape.dirs_per_dir = 10;
  shape.files_per_dir = 90;
  shape.chained_files = 0;
  shape.chained_extents = 0;
  // Room for the files' data and 100 000 entries.
  shape.capacity = 0x400000;
  if (argc == 4) {
    shape.levels = std::atoi(argv[1]);
    shape.dirs_per_dir = std::atoi(argv[2]);
    shape.files_per_dir = std::atoi(argv[3]);
  }
  const auto made = std::chrono::steady_clock::now();
  jexudffs_fixtures::VolumeFixture fx(0xF1, shape);
  if (!fx.ok()) {
    std::fprintf(stderr, "the volume could not be written\n");
    return 1;
  }
  std::printf("volume: %zu files, %zu folders, written in %.1f s\n", fx.file_count(), fx.folder_count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

  if (com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr) != KVXUDFSR_MODULE_SUCCESS) return 1;
  static char a0[] = "UserAgent", a1[] = "/mnt/bench", a2[] = "dummy_opt";
  char* agent_argv[] = {a0, a1, a2, nullptr};
  pthread_t agent = FsCacheAgent_main_func(3, agent_argv);

  kvxudfsr_mount_args args;
  kvxudfsr_mount_args_defaults(&args);
  args.ext_flags = KVXUDFSR_EXT_NOZORM;
  struct ::mount host {};
  vfs_context ctx{static_cast<int32_t>(getpid())};
  const long rss_before = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  const int err = kvxudfsr_vfsops.vfs_mount(&host, reinterpret_cast<vnode*>(0x5000), &args, &ctx);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = resident_kib();
  auto* mp = static_cast<kvxudfsr_mount*>(host.mnt_fsprivate);
  std::printf("mount: result %d, %.2f s, files %u, folders %u\n", err, seconds, mp ? mp->num_files : 0u,
              mp ? mp->num_dirs : 0u);
  std::printf("resident memory: %ld KiB before, %ld KiB after the mount (+%ld KiB)\n", rss_before, rss_after,
              rss_after - rss_before);
  if (mp != nullptr) kvxudfsr_vfsops.vfs_unmount(&host, 1, &ctx);
  pthread_cancel(agent);
  pthread_join(agent, nullptr);
  com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr);
  return err == 0 ? 0 : 1;
}
