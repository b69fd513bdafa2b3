// Engine benchmark (not a test): MB/s of the write engine writing 1 GiB
// through the user-data file front, with the volume's data writes
// (fuse_write) replaced by a null sink, parity on and off. Everything else
// (control commands, reservations, allocation, close) goes to the real
// mount program, core, driver and virtual drive of the in-process rig.
//
// The program defines its own fuse_write and fuse_ioctl_inner, which the
// engine binds to in place of the mount program's (linked with
// --allow-multiple-definition, this object first).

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
#include "volume_calls.h"
#include "win_shims.h"

namespace {
bool g_parity = true;
uint64_t g_sunk = 0;
}  // namespace

// The null sink: every data write succeeds at once.
int fuse_write(const char* path, const char* data, size_t size, off_t) {
  if (path == nullptr || data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  g_sunk += size;
  return static_cast<int>(size);
}

// The mount program's control entry; with parity off the volume reports a
// type that carries no parity streams.
int fuse_ioctl_inner(const char* path, int cmd, void* data) {
  const int saved = errno;
  int result = EINVAL;
  if (path != nullptr) {
    const std::string vp = get_volume_path(path);
    if (!vp.empty())
      result = -g_fuse_ops.ioctl_inner(vp.c_str(), static_cast<int>(static_cast<uint32_t>(cmd) & jexmount::kCoreCodeMask), data);
  }
  if (result == 0 && !g_parity && static_cast<uint32_t>(cmd) == KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION)
    static_cast<KVXFS_MOUNT_INFORMATION*>(data)->InformationVersion |= 0x10;
  errno = saved;
  return result;
}

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr uint32_t kPiece = 1u << 20;  // one write call of the file API

// Seconds to write and close one file of kTotal bytes.
double writeOne(const std::wstring& volume, const std::wstring& name, const std::vector<uint8_t>& piece) {
  std::shared_ptr<RQTKYWE::UserDataFileIO> io;
  const auto t0 = std::chrono::steady_clock::now();
  YWE_RESULT r = RQTKYWE::UserDataFileIO::createFile(volume, name, 0xC0000000u, 0, nullptr, 2, 0, nullptr, io);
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
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    const double s = writeOne(volume, parity ? L"bench_parity" : L"bench_plain", piece);
    std::printf("  parity %-3s  %8.1f MB/s   (%.2f s, %llu MiB to the sink)\n", parity ? "on" : "off",
                static_cast<double>(kTotal) / 1e6 / s, s, static_cast<unsigned long long>(g_sunk >> 20));
  }
  rig.stop();
  return 0;
}
