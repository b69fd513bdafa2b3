/*
 * Prepares a mounted volume with small margins and parity clusters, drives the write engine over
 * it and reads the results back by independent routes. A test opens a file, builds an engine on
 * it, feeds it through a ring of buffers and closes it before comparing. Contents are checked
 * through the mount, and block positions through the file's extents and the raw disc image; the
 * image can be read only after the partition offset has been located. Many settings are static
 * members of TqfsCtrlVolume shared by the whole process, so SetUp assigns them again for each
 * test.
 */
#include "writer_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "buffers.h"
#include "jexmount/fuse_calls.h"
#include "parity_stream.h"
#include "tqfs_volume.h"
#include "usb_manager.h"

namespace writer_testing {

using namespace BrelunFileIO;

// The same size and seed give the same bytes, and a shorter pattern is a prefix of a longer one
// with that seed. Bits 16 to 23 are taken because the low bits of such a generator repeat after
// short periods.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Computes the expected parity without the engine's code. With symbols of 4 bytes, 4 data and 2
// parity symbols, C is 16 and P is 8: 19 bytes of data give 8 parity bytes for the first cluster
// and 4 for the remaining 3 bytes, 12 in all.
std::vector<uint8_t> referenceParity(const std::vector<uint8_t>& data, size_t symbolBytes, size_t dataSymbols,
                                     size_t paritySymbols) {
  const size_t C = symbolBytes * dataSymbols, P = symbolBytes * paritySymbols;
  std::vector<uint8_t> out;
  for (size_t c = 0; c < data.size(); c += C) {
    const size_t d = std::min(C, data.size() - c);
    size_t len = P;
    // A rest shorter than P never wraps around in the XOR below, so only the symbols it touches
    // are kept, rounded up to whole ones.
    if (d < C && d < P) len = (d + symbolBytes - 1) / symbolBytes * symbolBytes;
    std::vector<uint8_t> block(len, 0);
    for (size_t o = 0; o < d; ++o) block[o % P] ^= data[c + o];
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

jexua::testing::RigOptions EngineRigTest::options() const {
  jexua::testing::RigOptions o;
  o.capacity = 0x200000;  // 4 GiB discs
  return o;
}

Volume_Param EngineRigTest::volumeParam() const {
  Volume_Param p;
  p.maxWriteRetryR = 3;
  p.dfltFsFlshPlcy = 1;
  p.disableLocalCache = 1;
  return p;
}

// Creates the file only if it is absent, so an existing one keeps its bytes for an append. The
// result is the path the engine has to write, or an empty string with *fd at -1 if creation fails;
// the caller closes *fd.
std::string EngineRigTest::applicationOpen(const std::string& rel, int* fd) {
  *fd = -1;
  struct stat st;
  if (fuse_stat(rig().path(rel).c_str(), &st) != 0 && rig().create_file(rel) != 0) return "";
  return rig().open_for_writing(rel, fd);
}

// 0x1000 blocks of 2048 bytes are 8 MiB, which leaves nearly all of a 4 GiB disc writable.
void EngineRigTest::useSmallMargins() {
  TqfsCtrlVolume::m_discFullMarginBlocks = 0x1000;
  TqfsCtrlVolume::m_discFullMarginBlocksForLastDisc = 0x1000;
}

void EngineRigTest::useSmallParityClusters() {
  TqfsCtrlVolume::m_writeClusterBlocks = (kDataSymbols + kParitySymbols) * 32;
  TqfsCtrlVolume::m_parityInClusterBlocks = kParitySymbols * 32;
  // The parity constants are derived from the two block counts above, so this call comes after
  // them; the write cluster counts data and parity symbols together.
  UserDataFileIOImpl::setupParityConstant();
  ASSERT_EQ(BrelunFileIO::PARITY_DATASYMBOLS, static_cast<int64_t>(kDataSymbols));
}

std::vector<uint8_t> EngineRigTest::referenceParity(const std::vector<uint8_t>& data) {
  return writer_testing::referenceParity(data, kRub, kDataSymbols, kParitySymbols);
}

std::vector<uint8_t> EngineRigTest::readPath(const std::string& path) {
  std::vector<uint8_t> out;
  struct stat st;
  if (fuse_stat(path.c_str(), &st) != 0) return out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const int n = fuse_read(path.c_str(), reinterpret_cast<char*>(out.data() + done),
                            std::min<size_t>(out.size() - done, 1 << 20), static_cast<off_t>(done));
    // An error or an early end cuts the vector to what arrived, so its zero filling cannot pass
    // for file contents.
    if (n <= 0) {
      out.resize(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return out;
}

void WriterRigTest::SetUp() {
  MountRigTest::SetUp();
  // A fatal failure in the base SetUp returns only from that function, so it has to be checked
  // before the rig is used.
  if (HasFatalFailure()) return;
  // The rig is already mounted here, so a changed drive setting or configuration line needs a
  // second mount to take effect. The default case skips this.
  if (errorWindowBlocks() != 0 || !verifyOnWrite()) {
    if (errorWindowBlocks() != 0) rig().drive().set("recovery", std::to_string(errorWindowBlocks()));
    if (!verifyOnWrite()) {
      const std::string conf = rig().host_path("/etc/qorv/jexudf/jexudf-utility.conf");
      std::filesystem::create_directories(std::filesystem::path(conf).parent_path());
      FILE* out = fopen(conf.c_str(), "a");
      ASSERT_NE(out, nullptr);
      fputs("Verify On Write=0\n", out);
      fclose(out);
    }
    rig().unmount();
    ASSERT_EQ(rig().mount(), 0) << rig().mount_failure();
  }
  volumePath_ = std::wstring(rig().mount_path().begin(), rig().mount_path().end());
  // The process keeps the first write policy it read, so without this reset a test in one write
  // mode would run under the policy of the mode before it.
  TqfsCtrlVolume::resetWritePolicyForTest();
  TqfsCtrlVolume::m_maxWriteRetryR = 3;
  TqfsCtrlVolume::m_dfltFsFlshPlcy = 1;
  TqfsCtrlVolume::m_cacheFolderPath.clear();
  TqfsCtrlVolume::m_disableLocalCache = true;
  volume_ = std::make_shared<OBase>(volumePath_, 1);
  ASSERT_EQ(volume_->good(), 0u) << rig().log_text();
  useSmallMargins();
  TqfsCtrlVolume::m_generateParity = true;
  ASSERT_NO_FATAL_FAILURE(useSmallParityClusters());
}

void WriterRigTest::TearDown() {
  // A failed case shows the engine's lines and the failures of the log.
  if (HasFailure()) {
    std::istringstream in(rig().log_text());
    std::string line;
    while (std::getline(in, line))
      if (line.find("SDKC") != std::string::npos || line.find("{ERR_}") != std::string::npos ||
          line.find("ync") != std::string::npos)
        std::cerr << line << "\n";
  }
  // The volume object and the application's descriptors belong to the mount, so both are let go
  // before the base class removes it.
  volume_.reset();
  for (int fd : userFds_) ::close(fd);
  userFds_.clear();
  MountRigTest::TearDown();
}

FileUnderTest WriterRigTest::openFile(const std::string& name, bool withParity) {
  // A regular file (the stand-in agent answers the core's create), written
  // and read through its companion in the hidden "$" folder.
  // Without parity the file is one the privileged process makes itself in
  // "$" (as the packed-file proxy is made).
  FileUnderTest f;
  if (withParity) {
    // An application's file: its open for writing gives the proxy in "$"
    // that the engine writes.
    struct stat st;
    f.userPath = "/w" + name;
    if (fuse_stat(rig().path("/w").c_str(), &st) != 0) {
      EXPECT_EQ(rig().make_dir("/w"), 0);
    }
    int fd = -1;
    f.name = applicationOpen(f.userPath, &fd);
    EXPECT_FALSE(f.name.empty()) << f.userPath;
    // The descriptor stays open until TearDown, so the application's open lasts through the whole
    // test.
    if (fd >= 0) userFds_.push_back(fd);
  } else {
    // The leading slash is dropped: "/seq" becomes "/$/@@seq".
    f.name = "/$/@@" + name.substr(1);
  }
  const std::string body = rig().mount_path() + f.name;
  f.bodyPath = std::wstring(body.begin(), body.end());
  f.body = std::make_shared<TQFSFile>(true, TQFSFile::NRT);
  EXPECT_TRUE(f.body->createFile(f.bodyPath, 0xC0000000u, 0, nullptr, TQFSFile::OPEN_ALWAYS,
                                 TQFSFile::FLAG_NO_BUFFERING, nullptr, 0666))
      << f.body->getLastError() << "\n" << rig().log_text();
  EXPECT_TRUE(f.body->customizeFileSetting(false));
  // Bytes from an earlier opening make this an append, and the engine's handling of a partial last
  // RUB is tested from that status.
  if (f.body->getFileSize() > 0) f.body->setAppendStatus(TQFSFile::FILE_APPEND_INITIAL);
  if (!withParity) return f;
  const std::wstring parityName = parityStreamIdentifierW();
  f.parityPath = f.bodyPath + L"#" + parityName;
  EXPECT_TRUE(f.body->setupParity(parityName)) << rig().log_text();
  f.parity = std::make_shared<TQFSFile>(true, TQFSFile::NRT);
  EXPECT_TRUE(f.parity->createFile(f.parityPath, 0xC0000000u, 0, nullptr, TQFSFile::OPEN_ALWAYS,
                                   TQFSFile::FLAG_NO_BUFFERING, nullptr, 0666));
  EXPECT_TRUE(f.parity->customizeFileSetting(false));
  const int64_t ps = f.parity->getFileSize();
  // New parity continues behind the parity already stored.
  if (ps > 0) f.parity->seek(ps);
  return f;
}

std::unique_ptr<UserDataFileIOImpl> WriterRigTest::makeEngine(FileUnderTest& f, size_t readBufferBytes) {
  auto e = std::make_unique<UserDataFileIOImpl>(volumePath_, UserDataFileIOImpl::WRITE_TYPE_NORMAL, volume_, true);
  EXPECT_EQ(e->setup(readBufferBytes), 0u);
  EXPECT_EQ(e->setFile(f.body, f.parity), 0u);
  return e;
}

// Returns the first nonzero result and leaves closing to the caller. The last buffer goes through
// flush even when it is full: 2660 KiB in buffers of 768 KiB makes three writes and one flush of
// 356 KiB. Empty data is one flush of an empty buffer.
YWE_RESULT WriterRigTest::writeAll(UserDataFileIOImpl& engine, const std::vector<uint8_t>& data, size_t bufferBytes,
                                   const std::function<void()>& afterFirst) {
  // The ring: as many buffers as the engine may hold, plus one being filled.
  std::vector<std::shared_ptr<BufferUserData>> ring;
  for (uint32_t i = 0; i < TqfsCtrlVolume::getBufferNum() + 1; ++i) {
    ring.push_back(std::make_shared<BufferUserData>());
    ring.back()->setSize(static_cast<int64_t>(bufferBytes));
  }
  size_t done = 0, next = 0;
  for (;;) {
    std::shared_ptr<BufferUserData> b;
    for (;;) {
      b = ring[next++ % ring.size()];
      // A used buffer still belongs to the engine and must not be refilled. After the wait the
      // search goes on with the next slot.
      if (!b->isUsed()) break;
      YWE_RESULT r = engine.writeSynchronize();
      if (r != 0) return r;
    }
    b->reset();
    int64_t added = 0;
    b->addData(data.data() + done, static_cast<int64_t>(data.size() - done), added);
    done += static_cast<size_t>(added);
    if (done == data.size()) {
      b->m_isWhenClose = true;
      return engine.flush(b, nullptr);
    }
    YWE_RESULT r = engine.write(b, nullptr);
    if (r != 0) return r;
    // True only after the first buffer, and only if more data follows. The synchronize lets the
    // callback see that buffer written out.
    if (afterFirst && done == static_cast<size_t>(added)) {
      r = engine.writeSynchronize();
      if (r != 0) return r;
      afterFirst();
    }
  }
}

void WriterRigTest::expectBody(const FileUnderTest& f, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  ASSERT_TRUE(rig().read_all(f.name, body));
  EXPECT_EQ(body, data);
}

// Takes the engine by reference to destroy it before the file is read, so the comparison cannot
// depend on anything the engine still holds.
void WriterRigTest::closeAndExpectBody(std::unique_ptr<UserDataFileIOImpl>& engine, const FileUnderTest& f,
                                       const std::vector<uint8_t>& data) {
  ASSERT_EQ(engine->close(), 0u);
  engine.reset();
  ASSERT_NO_FATAL_FAILURE(expectBody(f, data));
}

std::vector<UsbBlockArea> WriterRigTest::extentsOf(const std::shared_ptr<TQFSFile>& file) {
  std::vector<UsbBlockArea> areas;
  EXPECT_TRUE(file->getFileAllocationAll(areas));
  return areas;
}

uint64_t WriterRigTest::blocksHeld(const std::shared_ptr<TQFSFile>& file) {
  uint64_t held = 0;
  for (const auto& e : extentsOf(file)) held += e.m_numBlocks;
  return held;
}

// Asks through a volume object of its own, so the answer is the device's current position and not
// one cached by the engine's block manager.
uint32_t WriterRigTest::nextWritableBlock() {
  TQFSVolume v;
  v.openVolume(volumePath_);
  uint32_t track = 0, nwa = 0, blocks = 0, max = 0;
  EXPECT_TRUE(v.getVolumeTrackInfomation(track, nwa, blocks, max));
  return nwa;
}

// Finds how far volume blocks are shifted in the image by looking for known contents, which must
// hold at least 2048 bytes. The first match wins, so they should be distinctive. Without a match
// partitionSector_ keeps its value, which callers check.
void WriterRigTest::locatePartition(uint32_t block, const uint8_t* contents) {
  const int slot = rig().drive().loaded_slot();
  for (int64_t s = 0; s <= 0x20000; ++s) {
    const auto b = rig().drive().read_image(slot, static_cast<uint32_t>(block + s), 1);
    if (b.size() == 2048 && std::memcmp(b.data(), contents, 2048) == 0) {
      partitionSector_ = s;
      return;
    }
  }
}

std::vector<uint8_t> WriterRigTest::imageBlocks(uint32_t block, uint32_t blocks) {
  // No offset is known yet, so nothing is read. If block 100 was found at sector 388, the offset
  // is 288 and block 105 is read from sector 393.
  if (partitionSector_ < 0) return {};
  return rig().drive().read_image(rig().drive().loaded_slot(), static_cast<uint32_t>(block + partitionSector_), blocks);
}

}  // namespace writer_testing
