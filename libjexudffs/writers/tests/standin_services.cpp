// Stand-ins for the services the writers call; see the header. Their I/O
// goes through the real driver to the virtual drive.
#include "standin_services.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/unicode.h"
#include "drive_calls.h"
#include <gtest/gtest.h>
#include <jexkern/kern_utf8.h>

#undef WEAK
// The macro adds C linkage and nothing else. The __wrap_ functions need unmangled names, since
// that is the form the linker's wrap option redirects calls to.
#define WEAK extern "C"

namespace writers_test {

namespace {
// The name conversions go through the kernel interface's iconv handles,
// which the mount program opens at start.
class IconvEnvironment : public ::testing::Environment {
 public:
  // The handles are opened before the first test runs; if that fails, the name conversions in
  // new_node and the file identifiers have nothing to work with.
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
  void TearDown() override { stub_iconv_close(); }
};
// The initializer does the work: it registers the environment before the tests start. The
// framework takes ownership of the object, so it is not deleted here, and the variable itself is
// unused.
[[maybe_unused]] ::testing::Environment* const kIconv = ::testing::AddGlobalTestEnvironment(new IconvEnvironment);
}  // namespace

// One world lives for the whole program and is created on first use. start_drive replaces its
// contents, so references to it stay valid across a reset while pointers into its rig do not.
World& world() {
  static World w;
  return w;
}

jex::sim::VirtualDrive& drive() {
  // A test that asks for the drive without a reset gets a write-once drive with one slot.
  // reset_world calls drive() too, but after the rig exists, so the two do not recurse.
  if (!world().rig) reset_world(1, true);
  return world().rig->drive();
}

namespace {

// A sparse image of `nwa` sectors: the drive takes a slot made from it as
// recorded up to there. Kept under the test's own root.
std::filesystem::path recorded_image(uint32_t nwa) {
  const char* root = std::getenv("JEX_ROOT");
  EXPECT_NE(root, nullptr);
  const auto file = std::filesystem::path(root ? root : ".") / ("recorded_" + std::to_string(nwa) + ".img");
  // The name carries the sector count and the contents are zeros, so slots with the same NWA can
  // share one file. An NWA of 4096 gives recorded_4096.img with 4096 * 2048 = 8388608 bytes.
  if (!std::filesystem::exists(file)) {
    std::ofstream(file).close();
    std::filesystem::resize_file(file, uint64_t{nwa} * kSector);
  }
  return file;
}

// A new drive in place of the old one, the client attached.
void start_drive(const jex::sim::DriveSpec& spec, int slots, bool write_once) {
  // The old drive goes first: its root restores JEX_ROOT when it ends.
  drop_cluster_buffer();
  world().rig.reset();
  // The new World resets the counters and the record of the last export, so read_sectors cannot
  // take the old drive's exported image for a current one.
  world() = World{};
  udffs_test::reset_services();
  world().slots = slots;
  world().write_once = write_once;
  world().rig = std::make_unique<jex::driver::testing::ClientRig>(spec);
  // The buffered cluster is written out before other disc I/O, which would otherwise read old
  // sectors. The hook is installed after the services have been reset and the new rig exists.
  services().before_disc_io = flush_cluster_buffer;
}

}  // namespace

// Builds a drive and loads slot 0. A medium type of 0 picks the default for the chosen kind, 0xE1
// or 0xE2, and nwa matters for write-once drives alone, whose slots start out recorded up to it.
void reset_world(int slots, bool write_once, uint32_t nwa, uint8_t medium_type) {
  if (!medium_type) medium_type = write_once ? 0xE1 : 0xE2;
  auto spec = jex::driver::testing::spec_of("QRS-K740U", medium_type, !write_once);
  spec.capacity = kCapacity;
  if (write_once) {
    world().rig.reset();  // the image goes under the test's root, not the old drive's
    for (int i = 0; i < slots; ++i) spec.images[i] = recorded_image(nwa);
  }
  start_drive(spec, slots, write_once);
  uint8_t slot = 0;
  EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIONEXTSLOTLOAD, &slot, 0, nullptr), 0);
  drive().set_attribute(0x1500, std::vector<uint8_t>(128, 0));
  // The defect map the mount builds from the disc's defect list.
  if (!write_once) EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOREBUILDDFLMAP, nullptr, 0, nullptr), 0);
  // The commands of the set-up are dropped, so that later counts and ranges show what the test
  // itself caused.
  drive().clear_command_log();
}

// The kind of medium follows from its type: 0xE2 and 0x53 are run as rewritable, other values as
// write-once. Unlike reset_world, no recorded images are attached and the last slot is mounted
// instead of slot 0 being loaded.
void reset_formatted_world(uint8_t medium_type) {
  start_drive(jex::driver::testing::spec_of("QRS-K740U", medium_type, false), 1,
              medium_type != 0xE2 && medium_type != 0x53);
  uint32_t verify = 0;
  EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOMOUNTLASTSLOT, &verify, 0, nullptr), 0);
  drive().clear_command_log();
}

// A negative slot stands for the one that is loaded.
static int slot_of(int slot) { return slot < 0 ? drive().loaded_slot() : slot; }

// Reads from an exported image of the slot and not through the driver, so a test sees what is
// really on the disc. The export is kept and reused as long as slot, write count and image
// generation are unchanged.
std::vector<uint8_t> read_sectors(uint32_t lsn, uint32_t count, int slot) {
  EXPECT_EQ(flush_cluster_buffer(), 0);
  // A fresh copy is exported whenever the drive or the test changed the disc
  // since the last one.
  World& w = world();
  const int s = slot_of(slot);
  // The count is taken after the flush above, since the flush can itself add a write that makes
  // the last export stale.
  const uint64_t writes = drive().command_count(0x2A);
  if (w.exported_slot != s || w.exported_writes != writes || w.exported_generation != w.image_generation) {
    w.exported_file = w.rig->root() / ("/slot" + std::to_string(s) + ".exported.img");
    std::filesystem::remove(w.exported_file);
    drive().export_slot(s, w.exported_file);
    w.exported_slot = s;
    w.exported_writes = writes;
    w.exported_generation = w.image_generation;
  }
  std::vector<uint8_t> out(size_t{count} * kSector);
  std::ifstream in(w.exported_file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lsn) * kSector);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Reading past the end of the image fails the test here, and the caller still gets a vector of
  // full size, so its indexing stays within bounds.
  EXPECT_TRUE(in.good()) << "sector " << lsn << " not in the exported image";
  return out;
}

void write_sectors(uint32_t lsn, const uint8_t* data, uint32_t bytes, int slot) {
  // The data is padded with zeros to whole sectors: 2049 bytes become 2 sectors, 4096 bytes.
  std::vector<uint8_t> v(size_t{(bytes + kSector - 1) / kSector} * kSector);
  memcpy(v.data(), data, bytes);
  drive().write_image(slot_of(slot), lsn, v);
  // This change does not come from a write command of the driver, so the generation tells
  // read_sectors to export the image again.
  ++world().image_generation;
}

uint32_t disc_nwa() {
  // Buffered sectors have not advanced the drive's address yet, so they are written out before it
  // is asked.
  EXPECT_EQ(flush_cluster_buffer(), 0);
  return drive().nwa(drive().loaded_slot()); }

// Returns start and length in sectors of each logged command with this opcode, in log order. The
// flush comes first because a buffered write is not in the log yet.
std::vector<std::pair<uint32_t, uint32_t>> drive_ranges(uint8_t opcode) {
  EXPECT_EQ(flush_cluster_buffer(), 0);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& c : drive().command_log()) {
    // The last byte used is number 8, so shorter commands cannot hold a range and are passed over.
    if (c.size() < 9 || c[0] != opcode) continue;
    // The address is big-endian in bytes 2 to 5 and the count in bytes 7 and 8: 00 00 10 20 and 00
    // 20 give 32 sectors from 4128 on.
    const uint32_t lba = uint32_t{c[2]} << 24 | uint32_t{c[3]} << 16 | uint32_t{c[4]} << 8 | c[5];
    out.emplace_back(lba, uint32_t{c[7]} << 8 | c[8]);
  }
  return out;
}

// Writes through the cluster buffer cover whole clusters, so the set also has neighbours the
// writer did not name: one sector at 4098 brings in 4096 to 4127.
std::set<uint32_t> written_sectors() {
  std::set<uint32_t> out;
  for (const auto& [lba, n] : drive_ranges(0x2A))
    for (uint32_t i = 0; i < n; ++i) out.insert(lba + i);
  return out;
}

std::vector<uint32_t> rewritten_sectors() {
  std::set<uint32_t> seen;
  std::vector<uint32_t> twice;
  for (const auto& [lba, n] : drive_ranges(0x2A))
    for (uint32_t i = 0; i < n; ++i)
      if (!seen.insert(lba + i).second) twice.push_back(lba + i);
  return twice;
}

size_t drive_commands(uint8_t opcode) {
  EXPECT_EQ(flush_cluster_buffer(), 0);
  size_t n = 0;
  for (const auto& c : drive().command_log()) n += !c.empty() && c[0] == opcode;
  return n;
}

// Fills in by hand the state a real mount would read from the disc. The drive must match the kind
// asked for: an existing one is kept as it is, so a test that needs the other kind calls
// reset_world first.
Mount::Mount(bool write_once, uint32_t meta_start, uint32_t meta_blocks) {
  if (!world().rig) reset_world(1, write_once);
  m.devvp = device_vnode();
  m.logical_sector_size = kSector;
  m.logical_block_size = kSector;
  m.num_logical_sectors = kCapacity;
  m.medium_type = write_once ? 0xE1 : 0xE2;
  m.rewritable_media = write_once ? 0 : 1;
  m.volume_type_code = KVXUDFSR_VOLUME_TYPE_0;
  m.first_physical_lsn = 4096;
  m.current_slot = 0;
  m.last_written_slot = 0;
  m.num_slots = static_cast<uint32_t>(world().slots);
  pthread_mutex_init(&m.disc_mutex, nullptr);
  pthread_mutex_init(&m.lvid_mutex, nullptr);
  m.lvid._lvid_use.unique_id = 16;
  EXPECT_EQ(kvxudfsr_cache_setup(&m), 0);
  m.fsmanage_cache_handle = -1;
  m.local_fscache_handle = -1;
  m.avdp.tag.serial_num = 7;
  // The two descriptor sequences are 16 sectors each and lie back to back: 288 + 16 = 304.
  m.avdp.main_vds_ex = {16 * kSector, 288};
  m.avdp.reserve_vds_ex = {16 * kSector, 304};
  strcpy(m.parity_stream_id, "*ECC_Parity_V100_N=2064_K=2048");
  strcpy(m.product_serial, "TESTSERIAL");
  for (auto& p : m.partition) kvxudfsr_extent_list_init(&p.extent_list);
  // The physical partition runs from sector 4096 to the end of the disc. Its length is in bytes
  // here and in blocks in the partition descriptor below, and the two have to agree.
  m.partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{m.num_logical_sectors - 4096} * kSector;
  m.vds.pd.part_len = m.num_logical_sectors - 4096;
  m.vds.pd.start_loc = 4096;
  if (meta_blocks) {
    // The metadata file and its mirror are mapped to the same blocks. With meta_start 0x200,
    // metadata block 0 is physical block 512, which is sector 4608, and 64 blocks make 131072
    // bytes.
    for (int i = 0; i < 2; ++i) {
      add_extent(&m.partition[i].extent_list, meta_blocks * kSector, meta_start, KVXUDFSR_PART_PHYSICAL);
      m.partition[i].length = uint64_t{meta_blocks} * kSector;
      m.partition[i].start_lsn = 4096;
    }
    // The two file entries sit in the blocks right before the extent, 510 and 511 for a start of
    // 0x200, so they do not fall inside the metadata file.
    m.partition[0].efe_loc = meta_start - 2;
    m.partition[1].efe_loc = meta_start - 1;
  }
  m.vds.pmap.type2_metadata.file_loc = meta_start - 2;
  m.vds.pmap.type2_metadata.mirror_file_loc = meta_start - 1;
  m.metadata_write_start_lbn = 0;
  m.max_metadata_ad_count = 1000;
}

// Releases the buffers the code under test may have left in the mount; free accepts null, so tests
// that made none need no special case. Nodes are not freed here, so tests hand their trees to
// free_tree first.
Mount::~Mount() {
  for (auto& p : m.partition) kvxudfsr_extent_list_destory(&p.extent_list);
  free(m.metadata_efe_image);
  free(m.vds_copy);
  free(m.vds_re_main_copy);
  free(m.vds_re_reserve_copy);
  kvxudfsr_cache_term(&m);
  pthread_mutex_destroy(&m.lvid_mutex);
  pthread_mutex_destroy(&m.disc_mutex);
}

// With a parent, the node is created the way the file system does it; without one, it stands alone
// and its locations are set by hand. A failure is recorded as a test failure and gives null.
kvxudfsr_cache_node* new_node(kvxudfsr_mount* mp, kvxudfsr_cache_node* parent, const char* name, bool dir) {
  const uint8_t file_char = dir ? UDF_FILE_CHAR_DIR : 0;
  kvxudfsr_cache_node* n = nullptr;
  if (parent) {
    // As the file system creates it: in its folder's indexes, with a fresh
    // unique id from the integrity descriptor.
    EXPECT_EQ(kvxudfsr_cache_create_udf_node(parent, const_cast<char*>(name), strlen(name), 0, file_char, 0644, &n, 0,
                                             nullptr),
              0)
        << name;
    // The lock that creation leaves on the node is released, so later calls can take it again.
    if (n) kvxudfsr_cache_unlock_node(n);
    return n;
  }
  // A folder's root or a file on its own, with no entry written yet.
  n = kvxudfsr_cache_alloc_node(mp, nullptr, const_cast<char*>(name), 0, file_char, 0, KVXUDFSR_NODE_TYPE_UDF);
  EXPECT_NE(n, nullptr) << name;
  if (!n) return nullptr;
  // Zero is a valid block number, so places not yet assigned are set to INVALID_LBN. Left at 0,
  // they would look like entries recorded in block 0.
  n->stream_dir_loc = INVALID_LBN;
  n->prev_stream_dir_loc = INVALID_LBN;
  n->replace_stream_dir_loc = INVALID_LBN;
  n->udf_data->efe_loc = INVALID_LBN;
  n->udf_data->replace_efe_loc = INVALID_LBN;
  n->udf_data->efe.icbtag.file_type = dir ? UDF_FILE_TYPE_DIRECTORY : UDF_FILE_TYPE_REGULAR;
  return n;
}

void free_tree(kvxudfsr_cache_node* node) {
  if (!node) return;
  // A parity node hangs on its owner and not in a folder, so it is freed on its own and the
  // pointer cleared before the owner goes.
  if (node->parity_node) free_tree(node->parity_node);
  node->parity_node = nullptr;
  // The mount may outlive the tree, so its root pointer is cleared if it names this node.
  if (node->kvxudfsrmp && node->kvxudfsrmp->root_node == node) node->kvxudfsrmp->root_node = nullptr;
  kvxudfsr_cache_free_node(node);
}

void add_extent(kvxudfsr_extent_list* list, uint32_t len, uint32_t lbn, uint16_t part, uint32_t type) {
  struct long_ad e = {};
  // Length and extent type share one 32-bit field, with the type in the top two bits, so len has
  // to stay below 2^30 bytes.
  e.len = EXTENT_MAKE_LEN(len, type);
  e.loc.lb_num = lbn;
  e.loc.part_num = part;
  kvxudfsr_extent_list_add(list, &e, 0);
}

}  // namespace writers_test

using namespace writers_test;

// --- Write-cluster buffers and track information, through the driver -----

namespace {

// The write-cluster buffer: one 32-sector cluster collected in memory and
// written whole, as the drive records write-once media in clusters. It goes
// to the drive when a write leaves its cluster and before anything reads
// the disc or asks where the disc ends.
constexpr uint32_t kClusterSectors = 32;

// The first sector doubles as the marker for an empty buffer. The bytes in data stay behind after
// a flush or a drop and mean nothing while first is INVALID_LSN.
struct ClusterBuffer {
  uint32_t first = INVALID_LSN;  // first sector; INVALID_LSN when empty
  std::vector<uint8_t> data;
};

ClusterBuffer& pending() {
  static ClusterBuffer b;
  return b;
}

int write_pending() {
  ClusterBuffer& b = pending();
  if (b.first == INVALID_LSN) return 0;
  const uint32_t first = b.first;
  // The buffer is marked empty before the write. If the write runs the hook that flushes the
  // buffer, the nested call finds nothing to do, and a cluster whose write failed is not sent a
  // second time. The bytes themselves are still in data for the copy below.
  b.first = INVALID_LSN;
  buf_t bp = buf_getblk(device_vnode(), first, kClusterSectors * kSector, 0, 0, kvxudfsr::kBufWrite);
  if (!bp) return ENOMEM;
  memcpy(reinterpret_cast<uint8_t*>(buf_dataptr(bp)), b.data.data(), b.data.size());
  // The buffer is released by the write, so it is not touched afterwards. The error is kept while
  // the cached track information is cleared, which happens after a failed write too.
  const int err = buf_bwrite(bp);
  // The drive's cached track information is stale after a write.
  VNOP_IOCTL(device_vnode(), WQDIOSCSICACHECLEAR, nullptr, 0, nullptr);
  return err;
}

// Splits the data into sectors and puts each in its cluster, with null data standing for zeros. A
// return of 0 means collected, not recorded: an error from the drive shows up at a later flush.
int buffer_write(uint32_t lsn, const uint8_t* data, uint32_t bytes) {
  for (uint32_t i = 0; i * kSector < bytes; ++i) {
    const uint32_t at = lsn + i;
    // Clears the low five bits: sector 4130 belongs to the cluster at 4128 and goes 2 * 2048 =
    // 4096 bytes into the buffer.
    const uint32_t cluster = at & ~(kClusterSectors - 1);
    ClusterBuffer& b = pending();
    if (b.first != cluster) {
      // A single cluster is held at a time, so the previous one has to reach the drive before its
      // bytes are replaced. If that fails, the rest of the data is not taken.
      if (int err = write_pending()) return err;
      // What the cluster holds already stays: read it first.
      buf_t bp = nullptr;
      const int err = buf_meta_bread(device_vnode(), cluster, kClusterSectors * kSector, nullptr, &bp);
      if (err || !bp) return err ? err : EIO;
      b.data.assign(reinterpret_cast<const uint8_t*>(buf_dataptr(bp)),
                    reinterpret_cast<const uint8_t*>(buf_dataptr(bp)) + kClusterSectors * kSector);
      buf_brelse(bp);
      // Set once the cluster has been read. After a failed read the buffer therefore counts as
      // empty, and half-filled data is not written over good sectors.
      b.first = cluster;
    }
    uint8_t* dst = b.data.data() + size_t{at - cluster} * kSector;
    // The last sector may be partial: of 3000 bytes the second pass copies 952, and the rest of
    // that sector keeps what the disc held.
    const uint32_t n = std::min(kSector, bytes - i * kSector);
    if (data)
      memcpy(dst, data + size_t{i} * kSector, n);
    else
      memset(dst, 0, n);
  }
  return 0;
}

int track_information(uint32_t track, uint32_t* nwa, uint32_t* remaining) {
  // The drive knows nothing of sectors still in memory, so they are written first; otherwise the
  // reported NWA would lie before data already accepted.
  if (int err = write_pending()) return err;
  wqd_track_info ti{};
  ti.track = track;
  const int err = VNOP_IOCTL(device_vnode(), WQDIOCREADTRACKINFO, &ti, 0, nullptr);
  if (err) return err;
  uint32_t v, free;
  // The fields sit at byte offsets in a raw array, so they are copied out instead of read through
  // a pointer that might be misaligned. On failure neither output is changed.
  memcpy(&v, ti.data + WQD_TRACK_INFO_NWA, 4);
  memcpy(&free, ti.data + WQD_TRACK_INFO_FREE_BLOCKS, 4);
  *nwa = v;
  if (remaining) *remaining = free;
  return 0;
}

}  // namespace

WEAK int __wrap_kvxudfsr_write_cluster_buffer(struct kvxudfsr_mount*, struct vfs_context*, int, uint32_t lsn,
                                       const void* data, uint32_t length) {
  return buffer_write(lsn, static_cast<const uint8_t*>(data), length);
}

WEAK int __wrap_kvxudfsr_write_logical_blocks(struct kvxudfsr_mount* mp, uint16_t part, uint32_t lbn, const void* data,
                                       uint32_t length, struct vfs_context* ctx) {
  // A sizing pass succeeds without writing, and before the address is mapped, so it also works for
  // blocks that have no place yet.
  if (mp->flush_sizing_pass) return 0;
  // The first block alone is mapped and the data then goes to consecutive sectors, so the caller
  // must pass blocks that are contiguous on the disc.
  uint32_t lsn = kvxudfsr_lbn2lsn(mp, part, lbn, nullptr);
  if (lsn == INVALID_LSN) return EINVAL;
  return kvxudfsr_write_cluster_buffer(mp, ctx, 1, lsn, data, length);
}

WEAK int __wrap_kvxudfsr_zero_write_cluster_buffer(struct kvxudfsr_mount*, struct vfs_context*, int, uint32_t lsn,
                                            uint32_t count) {
  return buffer_write(lsn, nullptr, count * kSector);
}

// Hands back the whole cluster around a block and where the block lies in it. Sector 4650 gives
// the cluster at 4640 and an offset of 10 * 2048 = 20480 bytes.
WEAK int __wrap_kvxudfsr_read_cluster_with_lbn(struct kvxudfsr_mount* mp, struct vfs_context*, uint8_t** buffer,
                                        uint32_t lbn, uint16_t part, int, void*, int, uint32_t* offset) {
  uint32_t lsn = kvxudfsr_lbn2lsn(mp, part, lbn, nullptr);
  if (lsn == INVALID_LSN) return EINVAL;
  uint32_t first = lsn & ~31u;
  // The read goes to the device, which does not see the cluster still held in memory.
  if (int werr = write_pending()) return werr;
  buf_t bp = nullptr;
  const int err = buf_meta_bread(mp->devvp, first, 32 * kSector, nullptr, &bp);
  if (err || !bp) return err ? err : EIO;
  *buffer = static_cast<uint8_t*>(malloc(32 * kSector));
  // The caller gets its own copy and has to free it, because the device buffer is released right
  // after.
  memcpy(*buffer, reinterpret_cast<const void*>(buf_dataptr(bp)), 32 * kSector);
  buf_brelse(bp);
  *offset = (lsn - first) * kSector;
  return 0;
}

WEAK int __wrap_kvxudfsr_read_track_information(struct kvxudfsr_mount*, uint32_t track, uint32_t* nwa, uint32_t* remaining,
                                         void*, struct vfs_context*, int) {
  return track_information(track, nwa, remaining);
}

WEAK int __wrap_kvxudfsr_read_track_information_re(struct kvxudfsr_mount*, uint32_t track, uint32_t* nwa,
                                            uint32_t* remaining, void*, struct vfs_context*) {
  return track_information(track, nwa, remaining);
}

namespace writers_test {

int flush_cluster_buffer() { return write_pending(); }
// Discards the cluster without writing it, for a change of drive: flushed later, data meant for
// the old disc would end up on the new one.
void drop_cluster_buffer() { pending().first = INVALID_LSN; }

}  // namespace writers_test

// --- Control channel ----------------------------------------------------

// Reads the drive's write failure counter; the defect map it would rebuild
// on rewritable media is not built yet, so the refresh is only counted.
WEAK int __wrap_kvxudfsr_kvxfsctrl_get_defect_report_counter(struct kvxudfsr_mount* mp, struct vfs_context*,
                                                      uint32_t* counter, int) {
  // Counted before the driver is asked, so a refresh that fails is counted as well.
  // FailedWriteKeepsNwa expects exactly one.
  world().defect_refreshes++;
  uint32_t c = 0;
  const int err = VNOP_IOCTL(mp->devvp, WQDIOGETWRITEFAILCOUNT, &c, 0, nullptr);
  if (err) return err;
  world().defect_counter = c;
  if (counter) *counter = c;
  return 0;
}

// --- Mount services -----------------------------------------------------------

WEAK int __wrap_kvxudfsr_find_defect_and_change_NWA(struct kvxudfsr_mount* mp, struct vfs_context*, uint32_t nwa,
                                             uint32_t blocks, int* moved) {
  if (!mp->rewritable_media) {
    kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME,
                             KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  // A defect-free run of whole clusters from the NWA on, as the driver's
  // defect map gives it.
  wqd_search_nwa rq{};
  rq.nwa = nwa;
  // Rounds up to whole clusters: 3 blocks ask for 32 sectors and 33 for 64. The lower bound keeps
  // a request for 0 blocks at one cluster.
  rq.length = std::max<uint32_t>(32, (blocks + 31) / 32 * 32);
  const int err = VNOP_IOCTL(mp->devvp, WQDIOSEARCHNEXTNWA, &rq, 0, nullptr);
  if (err) return err;
  if (moved) *moved = rq.new_nwa != nwa;
  // The mount's address changes after a successful search alone. With a defect at 4136, a start of
  // 4128 becomes 4160 and moved is set to 1.
  mp->re_nwa = rq.new_nwa;
  return 0;
}


// --- Node cache ---------------------------------------------------------------

WEAK uint32_t __wrap_kvxudfsr_cache_write_fid(struct kvxudfsr_mount* mp, uint8_t* buf, struct kvxudfsr_cache_node* node,
                                       uint32_t tag_loc, int parent) {
  // A parity node is recorded under its own name but points to the entry of the file it belongs
  // to, so location and unique id come from the owner.
  kvxudfsr_cache_node* owner = node->parity_owner ? node->parity_owner : node;
  uint8_t name[256];
  uint32_t name_len = 0;
  if (!parent) {
    // Goes in as the size of the buffer and comes back as the length used. A parent entry skips
    // this and keeps a name length of 0.
    name_len = sizeof name;
    if (kvxudfsr_unicode_utf82udf(node->vfs_name, static_cast<uint32_t>(strlen(node->vfs_name)), name, &name_len))
      return 0xFFFFFFFFu;
  }
  auto* fid = reinterpret_cast<struct fileid_desc*>(buf);
  memset(fid, 0, sizeof *fid);
  kvxudfsr_init_desc_tag(mp, &fid->tag, UDF_TAG_ID_FID, tag_loc);
  fid->file_num = 1;
  fid->file_char = static_cast<uint8_t>(node->file_char | (parent ? UDF_FILE_CHAR_PARENT : 0));
  fid->l_fi = static_cast<uint8_t>(name_len);
  fid->icb.len = mp->logical_block_size;
  fid->icb.loc.lb_num = owner->udf_data->efe_loc;
  fid->icb.ad_id = static_cast<uint32_t>(owner->udf_data->efe.unique_id);
  fid->l_iu = node->udf_data->fid_imp_use_len;
  // The implementation use bytes come before the name, so the name's place depends on their
  // length.
  if (fid->l_iu) memcpy(buf + UDF_FID_FIXED_LEN, node->udf_data->fid_imp_use, fid->l_iu);
  memcpy(buf + UDF_FID_FIXED_LEN + fid->l_iu, name, name_len);
  uint32_t len = UDF_FID_LENGTH(fid->l_iu, name_len);
  // Runs last because the CRC covers the whole identifier, name included.
  kvxudfsr_fill_udf_tag_checksum_and_crc(buf, len);
  return len;
}

WEAK int __wrap_kvxudfsr_cache_get_parity_suffix_name(struct kvxudfsr_cache_node* node, char** name) {
  if (!node->parity_owner || !node->vfs_name) return EINVAL;
  const char* hash = strchr(node->vfs_name, '#');
  // The suffix starts at the star after the hash: "a.bin#*ECC" gives "*ECC". Names without that
  // pair are refused.
  if (!hash || hash[1] != '*') return EINVAL;
  *name = static_cast<char*>(calloc(1, 48));
  if (!*name) return ENOMEM;
  // At most 47 characters go into the 48 zeroed bytes, so the result stays terminated and longer
  // suffixes are cut. The caller frees it.
  strncpy(*name, hash + 1, 47);
  return 0;
}

WEAK int __wrap_kvxudfsr_cache_parity_info_enabled_decision(struct kvxudfsr_cache_node* node) {
  // Once a temporary parity node is attached the answer turns to no, and it can be yes again after
  // that node has been deleted.
  return node->kvxudfsrmp->medium_type == 242 && node->parity_info && !node->parity_node;
}

// Flag 0 creates the temporary node from the parity record's extents and other values delete it.
// The record itself stays with the owner in both cases.
WEAK int __wrap_kvxudfsr_cache_temporary_parity_creating_or_deletion(struct kvxudfsr_cache_node* node,
                                                              struct kvxudfsr_cache_node** parity, int flag) {
  if (!node->parity_info) return ENOMEM;
  if (flag == 0) {
    // Made without a parent, so the node does not appear in a folder's index and a walk of the
    // tree does not meet it as a file.
    auto* p = new_node(node->kvxudfsrmp, nullptr, "#*parity", false);
    p->parity_owner = node;
    for (auto* e = TAILQ_FIRST(&node->parity_info->extents.entries); e; e = TAILQ_NEXT(e, link))
      kvxudfsr_extent_list_add(&p->udf_data->extent_list, &e->extent, 0);
    *parity = p;
    node->parity_node = p;
  } else {
    // The link is cut before the node is freed, so a later free_tree on the owner does not free it
    // a second time.
    node->parity_node = nullptr;
    free_tree(*parity);
    *parity = nullptr;
  }
  return 0;
}

// The tests' parity information record goes with its node.
WEAK void __wrap_kvxudfsr_cache_free_parity_info(struct kvxudfsr_parity_info* info) {
  if (!info) return;
  // The extent entries belong to the record and go first; the list cannot be reached once the
  // record is freed.
  kvxudfsr_extent_list_destory(&info->extents);
  free(info);
}

WEAK int __wrap_kvxudfsr_cache_check_metadata_aed_newlist(struct kvxudfsr_mount* mp, struct kvxudfsr_extent_list* list, int,
                                                   int* size_over, int) {
  // The flag is set but not cleared here, so the caller has to start it at 0. Being over the limit
  // is not an error, and the return value stays 0.
  if (kvxudfsr_extent_list_get_count(list) > mp->max_metadata_ad_count) *size_over = 1;
  return 0;
}
