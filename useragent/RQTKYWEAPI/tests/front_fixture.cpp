/*
 * Drives the write engine on a mounted test volume the way applications would. Opening a file
 * first takes an application descriptor on the volume, then opens the proxy name that yields
 * through the front; the descriptors wait in a map by file name until they are closed. Reading
 * back closes those descriptors first, then reads the file or its parity stream by path. Setup and
 * teardown also change engine-wide static state, so their order matters.
 */
#include "front_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ctrl_volume.h"
#include "jexmount/fuse_calls.h"
#include "parity_stream.h"
#include "proxy_writer.h"
#include "timer_flush_buffer.h"
#include "userdata_file_io.h"
#include "volume_calls.h"
#include "win_shims.h"

namespace front_testing {

void FrontRigTest::SetUp() {
  MountRigTest::SetUp();
  // A fatal assertion in the base only returns from the base, so it has to be checked here before
  // the rig is used.
  if (HasFatalFailure()) return;
  volumePath_ = xercesc_x::c2w(rig().mount_path());
  TqfsCtrlVolume::resetWritePolicyForTest();
  ASSERT_EQ(RQTKYWE::CreateVolume(volumePath_, volumeParam()), 0u) << rig().log_text();
  useSmallMargins();
  ASSERT_NO_FATAL_FAILURE(useSmallParityClusters());
  // The proxy-close timer keeps its role; only its wait is shortened.
  RQTKYWE::TimerFlushBuffer::s_timerMillis = 300;
  ASSERT_EQ(rig().make_dir("/w"), 0);
}

void FrontRigTest::TearDown() {
  // A proxy left open is closed before the volume goes.
  RQTKYWE::FlushVolumeBuffers(volumePath_, RQTKYWE::KVX_FLUSH_VOLUME_IMMEDIATE);
  RQTKYWE::ProxyWriter::m_instance.reset();
  closeApplications();
  // The wait is static and would otherwise carry over into later tests.
  RQTKYWE::TimerFlushBuffer::s_timerMillis = 5000;
  MountRigTest::TearDown();
}

YWE_RESULT FrontRigTest::open(const std::wstring& name, std::shared_ptr<UserDataFileIO>& io, uint32_t disposition) {
  const std::string rel = "/w/" + xercesc_x::w2c(name);
  struct stat st;
  if (fuse_stat(rig().path(rel).c_str(), &st) != 0) {
    // With disposition 3 a missing file must not be created here, so the engine gets a made-up
    // proxy name and answers itself.
    if (disposition == 3) return UserDataFileIO::createFile(volumePath_, L"@WQD99999", 0xC0000000u, 0, nullptr, 3, 0, nullptr, io);
    if (rig().create_file(rel) != 0) return 0xFFFFFFFFu;
  }
  int fd = -1;
  const std::string proxy = rig().open_for_writing(rel, &fd);
  if (proxy.empty()) return 0xFFFFFFFEu;
  // Recorded before the front's open, so a refused open still leaves a descriptor for
  // closeApplications to close.
  appFds_[name] = fd;
  return UserDataFileIO::createFile(volumePath_, xercesc_x::c2w(proxy.substr(3)), 0xC0000000u, 0, nullptr, disposition,
                                    0, nullptr, io);
}

void FrontRigTest::closeApplication(const std::wstring& name) {
  auto it = appFds_.find(name);
  if (it == appFds_.end()) return;
  ::close(it->second);
  appFds_.erase(it);
}

YWE_RESULT FrontRigTest::markPacked(UserDataFileIO& io) {
  ZORM_FILE_INFORMATION_FOR_SET info;
  info.flags = ZormFileInfo::VALID_ATTRIBUTES;
  info.attributes = ZormFileInfo::PACKED_WRITE;
  return io.setFileInformation(&info);
}

YWE_RESULT FrontRigTest::writeAll(UserDataFileIO& io, const std::vector<uint8_t>& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    // The last piece may be shorter: 400000 bytes in pieces of 300000 go as 300000 and 100000.
    // Empty data makes no write call.
    const uint32_t n = static_cast<uint32_t>(std::min(piece, data.size() - at));
    uint32_t written = 0;
    YWE_RESULT r = io.write(data.data() + at, n, written);
    if (r != 0) return r;
    if (written != n) return 0xFFFFFFFFu;
  }
  return 0;
}

YWE_RESULT FrontRigTest::closeFile(std::shared_ptr<UserDataFileIO>& io) {
  YWE_RESULT r = io->flush(true);
  // Runs even after a failed flush; the flush's error is the one returned.
  YWE_RESULT c = io->close(false);
  io.reset();
  // The application's close follows the engine's.
  if (!keepApplicationsOpen_) closeApplications();
  return r != 0 ? r : c;
}

YWE_RESULT FrontRigTest::writeFile(const std::wstring& name, const std::vector<uint8_t>& data, bool packed) {
  std::shared_ptr<UserDataFileIO> io;
  YWE_RESULT r = open(name, io);
  if (r != 0) return r;
  if (packed) r = markPacked(*io);
  if (r == 0) r = writeAll(*io, data);
  YWE_RESULT c = closeFile(io);
  return r != 0 ? r : c;
}

std::string FrontRigTest::companion(const std::wstring& name) {
  // The proxy lies in the hidden folder; the files in the tests' folder.
  if (name.rfind(L"@@proxy", 0) == 0) return rig().mount_path() + "/$/" + xercesc_x::w2c(name);
  return rig().mount_path() + "/w/" + xercesc_x::w2c(name);
}

// Read back as a later reader would: after the writing applications closed.
std::vector<uint8_t> FrontRigTest::volumeFile(const std::wstring& name) {
  // Closes every recorded descriptor, not just this file's, even when keepApplicationsOpen_ is
  // set.
  closeApplications();
  return readPath(companion(name));
}

std::vector<uint8_t> FrontRigTest::parityStream(const std::wstring& name) {
  closeApplications();
  return readPath(companion(name) + "#" + BrelunFileIO::parityStreamIdentifier());
}

bool FrontRigTest::exists(const std::wstring& name) {
  struct stat st;
  return fuse_stat(companion(name).c_str(), &st) == 0;
}

}  // namespace front_testing
