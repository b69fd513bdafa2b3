// A mounted volume and the disc writer's collaborators for the writer tests:
// the privileged volume object, a body file with its parity stream in the
// hidden "$" folder, buffers fed to the engine, and the XOR reference the
// parity stream is checked against.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctrl_volume.h"
#include "mount_rig.h"
#include "tqfs_file.h"
#include "userdata_file_io.h"
#include "zorm_api_records.h"

namespace writer_testing {

using BrelunFileIO::TQFSFile;
using BrelunFileIO::UsbBlockArea;
using BrelunFileIO::UserDataFileIOImpl;

struct FileUnderTest {
  std::string name;  // "/a"
  std::shared_ptr<TQFSFile> body;
  std::shared_ptr<TQFSFile> parity;  // empty without parity
  std::wstring bodyPath;
  std::wstring parityPath;
  std::string userPath;  // the application's name of a file with parity
};

// Bytes of a file: a pattern that differs in every 4-byte word.
std::vector<uint8_t> pattern(size_t size, uint32_t seed);

// The parity stream of `data` by the XOR rule, computed byte by byte.
std::vector<uint8_t> referenceParity(const std::vector<uint8_t>& data, size_t symbolBytes, size_t dataSymbols,
                                     size_t paritySymbols);

// The rig the engine tests share: 4 GiB discs with small disc-full
// margins, and parity clusters of 16 RUBs with 2 parity RUBs (1 MiB +
// 128 KiB), so a few MiB cross several cluster ends.
class EngineRigTest : public jexua::testing::MountRigTest {
 protected:
  jexua::testing::RigOptions options() const override;
  // Settings the engine's volume is opened with.
  virtual Volume_Param volumeParam() const;

  static constexpr size_t kDataSymbols = 16;
  static constexpr size_t kParitySymbols = 2;
  static constexpr size_t kRub = 65536;

  // Disc-full margins small enough for the tests' files.
  static void useSmallMargins();
  // The small parity clusters, with the engine's constants worked out again.
  static void useSmallParityClusters();
  // The parity stream of `data` by the XOR rule with those clusters.
  static std::vector<uint8_t> referenceParity(const std::vector<uint8_t>& data);
  // A file of the volume by its absolute path, through the mount program's
  // reads; empty when it does not exist.
  static std::vector<uint8_t> readPath(const std::string& path);

  // Opens the volume's `rel` for writing as an application does, creating
  // it first when it is missing: the proxy node the core made for it
  // ("/$/@WQD00001"), or "" when the create or the open failed. `fd` gets
  // the application's descriptor (or -1), for the caller to close.
  std::string applicationOpen(const std::string& rel, int* fd);
};

class WriterRigTest : public EngineRigTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The drive's error-reporting window in blocks (0: immediate-check mode).
  virtual uint32_t errorWindowBlocks() const { return 0; }
  // The tools' "Verify On Write" (its default is on).
  virtual bool verifyOnWrite() const { return true; }

  FileUnderTest openFile(const std::string& name, bool withParity);
  std::unique_ptr<UserDataFileIOImpl> makeEngine(FileUnderTest& f, size_t readBufferBytes = 1 << 20);
  // Feeds `data` in buffers of `bufferBytes`, the last one marked as the
  // close buffer and flushed; the flush result.
  // `afterFirst` runs once the first buffer is on the disc.
  YWE_RESULT writeAll(UserDataFileIOImpl& engine, const std::vector<uint8_t>& data, size_t bufferBytes,
                      const std::function<void()>& afterFirst = nullptr);
  // A file of the volume through the mount program's reads.
  static std::vector<uint8_t> readVolumeFile(const std::wstring& path) {
    return readPath(std::string(path.begin(), path.end()));
  }
  // The body of `f` as the volume holds it equals `data`.
  void expectBody(const FileUnderTest& f, const std::vector<uint8_t>& data);
  // The engine's close succeeds (the engine goes with it) and the body of
  // `f` equals `data`.
  void closeAndExpectBody(std::unique_ptr<UserDataFileIOImpl>& engine, const FileUnderTest& f,
                          const std::vector<uint8_t>& data);
  // The extents of a file, and the blocks they hold.
  std::vector<UsbBlockArea> extentsOf(const std::shared_ptr<TQFSFile>& file);
  uint64_t blocksHeld(const std::shared_ptr<TQFSFile>& file);
  // The current track's next writable block.
  uint32_t nextWritableBlock();
  // Reads `blocks` blocks of the partition from the disc image.
  std::vector<uint8_t> imageBlocks(uint32_t block, uint32_t blocks);
  // The sector of partition block 0 in the disc image, found from a block
  // whose contents are known.
  void locatePartition(uint32_t block, const uint8_t* contents);

  std::wstring volumePath_;
  std::shared_ptr<OBase> volume_;
  std::vector<int> userFds_;  // the applications' descriptors, closed at the end
  int64_t partitionSector_ = -1;
};

}  // namespace writer_testing
