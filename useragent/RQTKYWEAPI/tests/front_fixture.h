// A mounted volume with the write engine started on it, and the front's
// files written, read back and checked against the XOR parity rule.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mount_rig.h"
#include "userdata_front.h"
#include "win_shims.h"
#include "writer_fixture.h"
#include "zorm_api_records.h"

namespace front_testing {

using RQTKYWE::UserDataFileIO;
using writer_testing::pattern;

class FrontRigTest : public writer_testing::EngineRigTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the volume's "/w/<name>" for writing as an application does (the
  // core gives it a proxy in "$") and opens that proxy through the front.
  YWE_RESULT open(const std::wstring& name, std::shared_ptr<UserDataFileIO>& io, uint32_t disposition = 2);
  // Marks an opened file as packed before its first write.
  YWE_RESULT markPacked(UserDataFileIO& io);
  // Writes `data` in pieces of `piece` bytes.
  YWE_RESULT writeAll(UserDataFileIO& io, const std::vector<uint8_t>& data, size_t piece = 1 << 20);
  // The close the file API makes: flush, then close.
  YWE_RESULT closeFile(std::shared_ptr<UserDataFileIO>& io);
  // Opens, writes and closes a file.
  YWE_RESULT writeFile(const std::wstring& name, const std::vector<uint8_t>& data, bool packed = false);

  // A file of the volume ("/$/name", or its parity stream) through the
  // mount program's reads; empty when it does not exist.
  std::vector<uint8_t> volumeFile(const std::wstring& name);
  std::vector<uint8_t> parityStream(const std::wstring& name);
  bool exists(const std::wstring& name);
  std::string companion(const std::wstring& name);

  // The application's descriptor of a file written now, closed with it.
  void closeApplication(const std::wstring& name);

  std::wstring volumePath_;
  std::map<std::wstring, int> appFds_;
  // Keep the applications' descriptors open past the engine's close (the
  // packed files' proxies in "$" stay while they are open).
  bool keepApplicationsOpen_ = false;
  void closeApplications() {
    while (!appFds_.empty()) closeApplication(appFds_.begin()->first);
  }
};

}  // namespace front_testing
