// Engine benchmark (not a test): MB/s of the write engine writing 1 GiB
// through the user-data file front, with the volume's data writes
// (fuse_write) replaced by a null sink, parity on and off. Everything else
// (control commands, reservations, allocation, close) goes to the real
// mount program, core, driver and virtual drive of the in-process rig.
//
// The program's own fuse_write and fuse_ioctl_inner (engine_bench_sink.cpp)
// stand in for the mount program's: the engine binds to them by name.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The mount program's headers come first: the control-code macros would
// otherwise clash with its own names.
#include "fuse_ops.h"
#include "ioctl_guard.h"
#include "jexmount/fuse_calls.h"

#include "ctrl_volume.h"
#include "kvxfs_ctl.h"
#include "mount_rig.h"
#include "proxy_writer.h"
#include "userdata_front.h"
#include <jexlogger.h>
#include "volume_calls.h"
#include "win_shims.h"

// Set by the sink (engine_bench_sink.cpp).
extern bool g_parity;
extern uint64_t g_sunk;

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr uint32_t kPiece = 1u << 20;  // one write call of the file API

// Seconds to write and close one file of kTotal bytes. The file is opened
// for writing as an application does; the engine writes its proxy in "$".
double writeOne(jexua::testing::MountRig& rig, const std::wstring& volume, const std::string& name,
                const std::vector<uint8_t>& piece) {
  int fd = -1;
  if (rig.create_file("/" + name) != 0) {
    std::fprintf(stderr, "create failed\n");
    std::exit(1);
  }
  const std::string proxy = rig.open_for_writing("/" + name, &fd);
  if (proxy.empty()) {
    std::fprintf(stderr, "open for writing failed\n");
    std::exit(1);
  }
  std::shared_ptr<RQTKYWE::UserDataFileIO> io;
  const auto t0 = std::chrono::steady_clock::now();
  YWE_RESULT r = RQTKYWE::UserDataFileIO::createFile(volume, xercesc_x::c2w(proxy.substr(3)), 0xC0000000u, 0, nullptr,
                                                     2, 0, nullptr, io);
  if (r != 0) {
    std::fprintf(stderr, "createFile failed: 0x%08X\n", r);
    std::exit(1);
  }
  for (uint64_t at = 0; at < kTotal; at += kPiece) {
    uint32_t written = 0;
    r = io->write(piece.data(), kPiece, written);
    if (r != 0 || written != kPiece) {
      std::fprintf(stderr, "write failed at %llu: 0x%08X\n", static_cast<unsigned long long>(at), r);
      std::exit(1);
    }
  }
  r = io->flush(true);
  YWE_RESULT c = io->close(false);
  if (r != 0 || c != 0) {
    std::fprintf(stderr, "close failed: 0x%08X 0x%08X\n", r, c);
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  return seconds;
}

}  // namespace

int main() {
  jexua::testing::MountRig rig;
  jexua::testing::RigOptions options;
  options.capacity = 0x800000;  // 16 GiB discs: two runs fit
  if (rig.start(options) != 0) {
    std::fprintf(stderr, "mount failed: %s\n%s\n", rig.mount_failure().c_str(), rig.log_text().c_str());
    return 1;
  }
  // The rig logs every level for the tests; a benchmark measures the
  // default, as a mount runs.
  SetLogLevel(JEXLOG_DEFAULT_LEVEL_WORD);
  const std::wstring volume = xercesc_x::c2w(rig.mount_path());
  TqfsCtrlVolume::resetWritePolicyForTest();
  Volume_Param param;
  param.dfltFsFlshPlcy = 1;
  param.disableLocalCache = 1;
  if (YWE_RESULT r = RQTKYWE::CreateVolume(volume, param)) {
    std::fprintf(stderr, "CreateVolume failed: 0x%08X\n", r);
    return 1;
  }
  std::vector<uint8_t> piece(kPiece);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 2654435761u >> 24);

  std::printf("engine: %llu MiB per file in %u KiB writes, %u ring buffers of %lld MiB, %s mode\n",
              static_cast<unsigned long long>(kTotal >> 20), kPiece >> 10, TqfsCtrlVolume::getBufferNum(),
              static_cast<long long>(RQTKYWE::UserDataFileIO::calcBrelnsBufferSizeBytes() >> 20),
              TqfsCtrlVolume::getNewWrite() ? "error-window" : "immediate-check");
  for (bool parity : {true, false}) {
    g_parity = parity;
    g_sunk = 0;
    const double s = writeOne(rig, volume, parity ? "bench_parity" : "bench_plain", piece);
    std::printf("  parity %-3s  %8.1f MB/s   (%.2f s, %llu MiB to the sink)\n", parity ? "on" : "off",
                static_cast<double>(kTotal) / 1e6 / s, s, static_cast<unsigned long long>(g_sunk >> 20));
  }
  rig.stop();
  return 0;
}
