/*
 * Sets up a mounted volume for the file API tests and gives them helpers to open, write and
 * inspect files under "/w". Each open first goes through the application's side, which yields a
 * proxy path, and then through the file API on that proxy. The application descriptors stay in
 * appFds_ until the helpers that read a file back, or the teardown, close them.
 */
#include "kvxapi_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "ctrl_volume.h"
#include "jexmount/fuse_calls.h"
#include "parity_stream.h"
#include "proxy_writer.h"
#include "timer_flush_buffer.h"
#include "userdata_file_io.h"
#include "win_shims.h"
#include "writer_fixture.h"

namespace kvxapi_testing {

ZORM_HANDLE KvxApiRigTest::openVolume(Volume_Param& param) {
  TqfsCtrlVolume::resetWritePolicyForTest();
  const ZORM_HANDLE v = KVXAPI_CreateVolume(volumePath_.c_str(), &param);
  if (v != 0) return v;
  useSmallMargins();
  // This static outlives the test, so TearDown puts 5000 back.
  RQTKYWE::TimerFlushBuffer::s_timerMillis = 300;
  if (smallParityClusters()) useSmallParityClusters();
  return v;
}

void KvxApiRigTest::SetUp() {
  MountRigTest::SetUp();
  if (HasFatalFailure()) return;
  volumePath_ = xercesc_x::c2w(rig().mount_path());
  Volume_Param p = volumeParam();
  ASSERT_EQ(openVolume(p), 0) << KVXAPI_GetLastError() << rig().log_text();
  ASSERT_EQ(rig().make_dir("/w"), 0);
}

// Also runs after a failed SetUp, hence the check for a mount. The volume and the descriptors are
// closed before the base class takes the rig down.
void KvxApiRigTest::TearDown() {
  if (rig().mounted()) KVXAPI_CloseVolume(0);
  RQTKYWE::ProxyWriter::m_instance.reset();
  closeApplications();
  RQTKYWE::TimerFlushBuffer::s_timerMillis = 5000;
  MountRigTest::TearDown();
}

ZORM_HANDLE KvxApiRigTest::open(const std::string& name, uint32_t access, uint32_t disposition) {
  const std::string rel = "/w/" + name;
  int fd = -1;
  const std::string proxy = applicationOpen(rel, &fd);  // "/$/@WQD00001"
  if (proxy.empty()) return -2;
  // Reopening a name replaces its descriptor; the old one is closed only after the new open has
  // succeeded.
  if (appFds_.count(name)) ::close(appFds_[name]);
  appFds_[name] = fd;
  proxies_[name] = proxy;
  const std::wstring path = xercesc_x::c2w(proxy.substr(2));  // "/@WQD00001"
  return KVXAPI_CreateFile(0, path.c_str(), access, 0, nullptr, disposition, 0, const_cast<char*>(rel.c_str()));
}

// With the default piece, 300000 bytes go out as 131072, 131072 and 37856. A short write counts as
// a failure, and piece must not be zero or the loop would not advance.
bool KvxApiRigTest::writeAll(ZORM_HANDLE file, const std::vector<uint8_t>& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min(piece, data.size() - at));
    uint32_t written = 0;
    if (KVXAPI_WriteFile(file, data.data() + at, n, &written) != ZORM_TRUE) return false;
    if (written != n) return false;
  }
  return true;
}

// proxies_ is kept, so a test can still look up a file's proxy path afterwards.
void KvxApiRigTest::closeApplications() {
  for (auto& [name, fd] : appFds_) ::close(fd);
  appFds_.clear();
}

std::vector<uint8_t> KvxApiRigTest::volumeFile(const std::string& name) {
  closeApplications();
  return readPath(rig().path("/w/" + name));
}

std::vector<uint8_t> KvxApiRigTest::parityStream(const std::string& name) {
  closeApplications();
  return readPath(rig().path("/w/" + name) + "#" + BrelunFileIO::parityStreamIdentifier());
}

// Zero stands for a failed query, so tests check for a nonzero id before relying on it.
uint64_t KvxApiRigTest::uniqueIdOf(const std::string& name) {
  KVXFS_UNIQUE_ID id{0};
  if (fuse_ioctl_inner(rig().path("/w/" + name).c_str(), static_cast<int>(KVXFSCTL_GET_UNIQUE_ID), &id) != 0) return 0;
  return id.Value;
}

std::vector<std::string> KvxApiRigTest::logLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(rig().log_text());
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace kvxapi_testing
