// A cartridge in the virtual drive under the real driver, its slot 0
// formatted by the driver's own format code, the real cache agent serving the
// mount's cache channel, and a mount record filled as the volume mount fills
// it before it mounts the loaded disc.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <jexkern/kern_vfs.h>

#include "client_fixture.h"
#include "kvxudfsr/mount.h"

namespace disc_mount_test {

using Bytes = std::vector<std::uint8_t>;

// The device vnode the mount record carries; the driver takes any non-null
// one for its single client.
inline vnode* device_vnode() { return reinterpret_cast<vnode*>(0x5000); }

// Sectors of each disc (sparse images).
constexpr std::uint32_t kCapacity = 0x80000;
constexpr std::uint32_t kSector = 2048;

// Field offsets of an extended file entry and an allocation extent descriptor.
constexpr std::size_t kFileType = 27, kIcbFlags = 34, kInfLen = 56;
constexpr std::size_t kLea = 208, kLad = 212, kEfeFixed = 216;

inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Fills CRC and checksum over the tag's recorded CRC length.
void fix_descriptor_tag(Bytes& d, std::size_t at = 0);

// Tag CRC length of an entry after its allocation descriptors changed.
inline void reseal_efe(Bytes& e) {
  const std::uint32_t len = kEfeFixed - 16 + get32(e, kLea) + get32(e, kLad);
  e[10] = static_cast<std::uint8_t>(len);
  e[11] = static_cast<std::uint8_t>(len >> 8);
  fix_descriptor_tag(e);
}

struct MountOptions {
  std::uint8_t medium = 0xE1;
  std::uint32_t ext_flags = 0;
  // Before the mount record is made: the cartridge's tab, the cartridge
  // memory's protection, the loaded disc finalized.
  bool tab = false;
  bool cm_protect = false;
  bool finalized = false;
};

class DiscMount : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // A formatted cartridge and a mount record ready for the loaded disc's
  // mount (the FS-management cache opened as the volume mount opens it).
  void start(const MountOptions& o = {});
  void stop();

  int mount_fs() { return kvxudfsr_do_mount_fs_for_test(); }
  int kvxudfsr_do_mount_fs_for_test();

  jex::sim::VirtualDrive& drive() { return rig->drive(); }
  std::string log() const { return rig->log_text(); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::uint32_t reasons() const { return mp->mount_info.WriteProtectReasonFlags; }
  void set_rollback_point(std::uint32_t slot, std::uint32_t efe_lsn, std::uint32_t fsd_lsn) {
    mp->rollback_slot = slot;
    mp->rollback_mfe_lsn = efe_lsn;
    mp->rollback_fsd_lsn = fsd_lsn;
  }
  bool vfs_read_only() const { return (host.mnt_flag & MNT_RDONLY) != 0; }

  // Disc access of slot 0 beneath the driver.
  Bytes sector(std::uint32_t lsn) { return drive().read_image(0, lsn, 1); }
  void put(std::uint32_t lsn, const Bytes& data) { drive().write_image(0, lsn, data); }
  // Closes a changed descriptor image again: CRC over its recorded length, checksum.
  static void fix_tag(Bytes& d, std::size_t at = 0) { fix_descriptor_tag(d, at); }
  void change(std::uint32_t lsn, const std::function<void(Bytes&)>& edit) {
    Bytes s = sector(lsn);
    edit(s);
    put(lsn, s);
  }

  // The formatted volume's layout, read from its descriptors (slot 0).
  struct Layout {
    std::uint32_t partition_start = 0;  // sector of block 0 of the physical partition
    std::uint32_t partition_blocks = 0;
    std::uint32_t file_loc = 0;         // blocks in the partition
    std::uint32_t mirror_loc = 0;
    std::uint32_t fsd_block = 0;        // in the metadata partition
  };
  Layout layout();
  std::uint32_t main_efe_lsn() { const Layout l = layout(); return l.partition_start + l.file_loc; }
  std::uint32_t mirror_efe_lsn() { const Layout l = layout(); return l.partition_start + l.mirror_loc; }

  std::unique_ptr<jex::driver::testing::ClientRig> rig;
  kvxudfsr_mount* mp = nullptr;
  struct mount host {};
  int use_cache = 0;
  int cache_created = 0;

 private:
  void start_agent();
  void stop_agent();
  pthread_t agent_ = 0;
};

}  // namespace disc_mount_test
