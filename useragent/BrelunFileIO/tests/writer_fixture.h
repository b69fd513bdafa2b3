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

class WriterRigTest : public jexua::testing::MountRigTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  jexua::testing::RigOptions options() const override;
  // The drive's error-reporting window in blocks (0: immediate-check mode).
  virtual uint32_t errorWindowBlocks() const { return 0; }
  // The tools' "Verify On Write" (its default is on).
  virtual bool verifyOnWrite() const { return true; }

  // Parity clusters of 16 RUBs with 2 parity RUBs (1 MiB + 128 KiB), so a
  // few MiB cross several cluster ends.
  static constexpr int kDataSymbols = 16;
  static constexpr int kParitySymbols = 2;
  static constexpr size_t kRub = 65536;

  FileUnderTest openFile(const std::string& name, bool withParity);
  std::unique_ptr<UserDataFileIOImpl> makeEngine(FileUnderTest& f, size_t readBufferBytes = 1 << 20);
  // Feeds `data` in buffers of `bufferBytes`, the last one marked as the
  // close buffer and flushed; the flush result.
  // `afterFirst` runs once the first buffer is on the disc.
  YWE_RESULT writeAll(UserDataFileIOImpl& engine, const std::vector<uint8_t>& data, size_t bufferBytes,
                      const std::function<void()>& afterFirst = nullptr);
  // A file of the volume through the mount program's reads.
  std::vector<uint8_t> readVolumeFile(const std::wstring& path);
  // The extents of a file.
  std::vector<UsbBlockArea> extentsOf(const std::shared_ptr<TQFSFile>& file);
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
