// A mounted volume opened through the file API, with files opened as the
// request server opens them: the application's open makes the file's proxy
// in "$", and the file API opens that proxy by name with the file's own
// path as its template.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvxapi.h"
#include "mount_rig.h"
#include "writer_fixture.h"

namespace kvxapi_testing {

class KvxApiRigTest : public writer_testing::EngineRigTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Parity clusters of 16 RUBs (small files cross cluster ends); false keeps
  // the volume's own clusters, for writes of whole buffers.
  virtual bool smallParityClusters() const { return true; }

  // Opens the volume and sets the small parity clusters of the tests.
  ZORM_HANDLE openVolume(Volume_Param& param);
  // Opens "/w/<name>" for writing as an application does and opens its
  // proxy through the file API; the handle, -1 (the file API refused),
  // or -2 (the application's open failed).
  ZORM_HANDLE open(const std::string& name, uint32_t access = ZORM_GENERIC_READ | ZORM_GENERIC_WRITE,
                   uint32_t disposition = ZORM_CREATE_ALWAYS);
  // Writes `data` in pieces as FUSE hands them on; false at the first
  // failed write.
  bool writeAll(ZORM_HANDLE file, const std::vector<uint8_t>& data, size_t piece = 131072);
  void closeApplications();

  std::vector<uint8_t> volumeFile(const std::string& name);
  std::vector<uint8_t> parityStream(const std::string& name);
  uint64_t uniqueIdOf(const std::string& name);
  // The log since the rig started, and its lines that hold `text`.
  std::vector<std::string> logLines(const std::string& text);

  std::wstring volumePath_;
  std::map<std::string, int> appFds_;
  std::map<std::string, std::string> proxies_;
};

}  // namespace kvxapi_testing
