// In-memory stand-ins for the services the writers call; see the header.
// They take the place of the library's placeholders (src/pending_services.cpp)
// and of the driver's buffer functions.
#include "standin_services.h"

#include <cstdlib>
#include <cstring>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/unicode.h"
#include "drive_calls.h"
#include <gtest/gtest.h>
#include <jexkern/kern_utf8.h>

#undef WEAK
// With plain extern "C" the definitions below are strong symbols, which the linker prefers to weak
// ones of the same name.
#define WEAK extern "C"

namespace writers_test {

namespace {
// The name conversions go through the kernel interface's iconv handles,
// which the mount program opens at start.
class IconvEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
  void TearDown() override { stub_iconv_close(); }
};
// Registered during static initialisation, so the handles are open before the first test runs.
// Googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kIconv = ::testing::AddGlobalTestEnvironment(new IconvEnvironment);
}  // namespace

World& world() {
  static World w;
  return w;
}

void reset_world(int slots, bool write_once) {
  // Assigning a new World also clears the counters, the injected errors, the cartridge memory and
  // the cache file. A Disc reference taken before this call is no longer valid after it.
  world() = World{};
  world().slots.resize(slots);
  for (auto& d : world().slots) {
    d.write_once = write_once;
    // 0x1400 is sector 5120, which is 1024 sectors into the partition that Mount starts at sector
    // 4096.
    d.nwa = 0x1400;
  }
}

static Disc& disc(int slot) {
  // A negative slot means the loaded disc. A world without discs gets one write-once disc on first
  // use, and a slot beyond the last one makes at() throw.
  if (slot < 0) slot = world().loaded;
  if (world().slots.empty()) reset_world(1, true);
  return world().slots.at(slot);
}

std::vector<uint8_t> read_sectors(uint32_t lsn, uint32_t count, int slot) {
  Disc& d = disc(slot);
  // The buffer starts as zeros, so a sector missing from the sparse map reads as zeros without an
  // error.
  std::vector<uint8_t> out(size_t{count} * kSector);
  for (uint32_t i = 0; i < count; ++i) {
    auto it = d.sectors.find(lsn + i);
    if (it != d.sectors.end()) memcpy(out.data() + size_t{i} * kSector, it->second.data(), kSector);
  }
  return out;
}

void write_sectors(uint32_t lsn, const uint8_t* data, uint32_t bytes, int slot) {
  Disc& d = disc(slot);
  for (uint32_t i = 0; i * kSector < bytes; ++i) {
    // The sector starts as zeros, so a short tail is padded: 3000 bytes become one full sector and
    // a second one with 952 bytes of data and 1096 zeros.
    std::vector<uint8_t> s(kSector);
    memcpy(s.data(), data + size_t{i} * kSector, std::min<uint32_t>(kSector, bytes - i * kSector));
    // insert() reports false for a sector already in the set, so the second write and each later
    // one add an entry to rewritten.
    if (!d.written.insert(lsn + i).second) d.rewritten.push_back(lsn + i);
    d.sectors[lsn + i] = std::move(s);
    // The writable address only moves forward, and only for sectors from 4096 on. Writing 5120 to
    // 5151 on a fresh disc moves it from 5120 to 5152, while a write at sector 288 leaves it
    // alone.
    if (lsn + i + 1 > d.nwa && lsn + i >= 4096) d.nwa = lsn + i + 1;
  }
}

// Callers ask about the whole range before they store anything, so a write that fails leaves the
// disc and its write history as they were.
static bool write_fails(uint32_t lsn, uint32_t sectors) {
  for (uint32_t i = 0; i < sectors; ++i)
    if (world().write_errors.count(lsn + i)) return true;
  return false;
}

Mount::Mount(bool write_once, uint32_t meta_start, uint32_t meta_blocks) {
  // Discs set up earlier by reset_world() are kept with their own write_once; the argument then
  // shapes only the mount record. A test that calls both has to pass the same value.
  if (world().slots.empty()) reset_world(1, write_once);
  m.logical_sector_size = kSector;
  m.logical_block_size = kSector;
  m.num_logical_sectors = disc(0).capacity;
  m.medium_type = write_once ? 0xE1 : 0xE2;
  m.rewritable_media = write_once ? 0 : 1;
  m.volume_type_code = KVXUDFSR_VOLUME_TYPE_0;
  m.first_physical_lsn = 4096;
  m.current_slot = 0;
  m.last_written_slot = 0;
  m.num_slots = static_cast<uint32_t>(world().slots.size());
  pthread_mutex_init(&m.disc_mutex, nullptr);
  m.fsmanage_cache_handle = -1;
  m.local_fscache_handle = -1;
  m.avdp.tag.serial_num = 7;
  // The two descriptor sequences lie side by side, 16 sectors each: the main one covers 288 to 303
  // and the reserve one 304 to 319.
  m.avdp.main_vds_ex = {16 * kSector, 288};
  m.avdp.reserve_vds_ex = {16 * kSector, 304};
  strcpy(m.parity_stream_id, "*ECC_Parity_V100_N=2064_K=2048");
  strcpy(m.product_serial, "TESTSERIAL");
  for (auto& p : m.partition) kvxudfsr_extent_list_init(&p.extent_list);
  m.partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{m.num_logical_sectors - 4096} * kSector;
  m.vds.pd.part_len = m.num_logical_sectors - 4096;
  m.vds.pd.start_loc = 4096;
  if (meta_blocks) {
    // Partitions 0 and 1 get the same blocks, so a write through either lands on the same sectors.
    // Only their file entries differ: with the default meta_start of 0x200 they are at blocks
    // 0x1FE and 0x1FF. A meta_start below 2 would wrap these locations.
    for (int i = 0; i < 2; ++i) {
      add_extent(&m.partition[i].extent_list, meta_blocks * kSector, meta_start, KVXUDFSR_PART_PHYSICAL);
      m.partition[i].length = uint64_t{meta_blocks} * kSector;
      m.partition[i].start_lsn = 4096;
    }
    m.partition[0].efe_loc = meta_start - 2;
    m.partition[1].efe_loc = meta_start - 1;
  }
  m.vds.pmap.type2_metadata.file_loc = meta_start - 2;
  m.vds.pmap.type2_metadata.mirror_file_loc = meta_start - 1;
  m.metadata_write_start_lbn = 0;
  m.max_metadata_ad_count = 1000;
}

// Frees the images that were attached to the record during the test; those still null are fine for
// free(). Node trees are not part of this, so the test releases them with free_tree().
Mount::~Mount() {
  for (auto& p : m.partition) kvxudfsr_extent_list_destory(&p.extent_list);
  free(m.metadata_efe_image);
  free(m.vds_copy);
  free(m.vds_re_main_copy);
  free(m.vds_re_reserve_copy);
  pthread_mutex_destroy(&m.disc_mutex);
}

kvxudfsr_cache_node* new_node(kvxudfsr_mount* mp, kvxudfsr_cache_node* parent, const char* name, bool dir) {
  // calloc leaves the fields not set below at zero or null, which free_tree() depends on when it
  // tests and frees the optional parts.
  auto* n = static_cast<kvxudfsr_cache_node*>(calloc(1, sizeof(kvxudfsr_cache_node)));
  n->udf_data = static_cast<kvxudfsr_udf_data*>(calloc(1, sizeof(kvxudfsr_udf_data)));
  n->kvxudfsrmp = mp;
  n->parent = parent;
  n->type = KVXUDFSR_NODE_TYPE_UDF;
  n->file_char = dir ? UDF_FILE_CHAR_DIR : 0;
  n->vfs_name = strdup(name);
  // Zero is a valid block number, so a location that is not assigned yet has to be marked with
  // INVALID_LBN.
  n->stream_dir_loc = INVALID_LBN;
  n->replace_stream_dir_loc = INVALID_LBN;
  n->udf_data->efe_loc = INVALID_LBN;
  n->udf_data->replace_efe_loc = INVALID_LBN;
  n->udf_data->efe.icbtag.file_type = dir ? UDF_FILE_TYPE_DIRECTORY : UDF_FILE_TYPE_REGULAR;
  kvxudfsr_extent_list_init(&n->udf_data->extent_list);
  TAILQ_INIT(&n->uid_list);
  TAILQ_INIT(&n->hash_list);
  // The parent's uid_list keeps its children in order of creation and is the list free_tree()
  // walks. A node made without a parent is on no list and must be freed by its holder.
  if (parent) TAILQ_INSERT_TAIL(&parent->uid_list, n, uid_list_link);
  return n;
}

// Frees a node with its children, parity node, parity information and hashes. The node is not
// taken off its own parent's list, so a caller who frees part of a tree has to unlink that part
// first.
void free_tree(kvxudfsr_cache_node* node) {
  if (!node) return;
  while (auto* c = TAILQ_FIRST(&node->uid_list)) {
    // The child leaves the list before it is freed, so that the next TAILQ_FIRST does not read
    // released memory.
    TAILQ_REMOVE(&node->uid_list, c, uid_list_link);
    free_tree(c);
  }
  if (node->parity_node) free_tree(node->parity_node);
  if (node->parity_info) {
    kvxudfsr_extent_list_destory(&node->parity_info->extents);
    free(node->parity_info);
  }
  while (auto* h = TAILQ_FIRST(&node->hash_list)) {
    TAILQ_REMOVE(&node->hash_list, h, link);
    free(h->hash);
    free(h);
  }
  kvxudfsr_extent_list_destory(&node->udf_data->extent_list);
  free(node->udf_data->aed_info);
  free(node->udf_data->fid_imp_use);
  free(node->udf_data);
  free(node->vfs_name);
  free(node->symlink_target);
  free(node);
}

void add_extent(kvxudfsr_extent_list* list, uint32_t len, uint32_t lbn, uint16_t part, uint32_t type) {
  struct long_ad e = {};
  // A UDF extent length keeps the extent type in its top two bits, which leaves 30 bits for the
  // byte count; len must stay below 1 GiB.
  e.len = EXTENT_MAKE_LEN(len, type);
  e.loc.lb_num = lbn;
  e.loc.part_num = part;
  kvxudfsr_extent_list_add(list, &e, 0);
}

}  // namespace writers_test

using namespace writers_test;

// --- Disc changes and I/O --------------------------------------------------

WEAK int kvxudfsr_disc_change(struct kvxudfsr_mount* mp, uint32_t slot, int, struct vfs_context*, int) {
  // Counted before anything else, so failed changes and requests to keep the disc show up in the
  // count as well.
  world().disc_changes++;
  if (world().disc_change_error) return world().disc_change_error;
  if (slot == KVXUDFSR_SLOT_KEEP) return 0;
  // The two special slot values are dealt with before the range check, since they are requests and
  // not indexes. After a change, loaded and current_slot agree, and sector reads and writes
  // without a slot go to the new disc.
  if (slot == KVXUDFSR_SLOT_LAST_WRITTEN) slot = mp->last_written_slot;
  if (slot >= world().slots.size()) return 5;
  world().loaded = static_cast<int>(slot);
  mp->current_slot = slot;
  return 0;
}

WEAK int kvxudfsr_sync_drive_cache(struct kvxudfsr_mount*, struct vfs_context*) {
  world().syncs++;
  return world().sync_error;
}

WEAK int kvxudfsr_verify_range(struct vnode*, uint32_t lsn, uint32_t count, struct vfs_context*,
                               struct kvxudfsr_mount*) {
  world().verifies++;
  world().verified.emplace_back(lsn, count);
  return world().verify_error;
}

WEAK int kvxudfsr_write_cluster_buffer(struct kvxudfsr_mount*, struct vfs_context*, int, uint32_t lsn,
                                       const void* data, uint32_t length) {
  // The length is rounded up to whole sectors for the error check: 3000 bytes give (3000 + 2047) /
  // 2048 = 2 sectors.
  if (write_fails(lsn, (length + kSector - 1) / kSector)) return 5;
  write_sectors(lsn, static_cast<const uint8_t*>(data), length);
  return 0;
}

WEAK int kvxudfsr_write_logical_blocks(struct kvxudfsr_mount* mp, uint16_t part, uint32_t lbn, const void* data,
                                       uint32_t length, struct vfs_context* ctx) {
  // In a sizing pass the call succeeds before the address is even converted, so nothing reaches
  // the disc and the write history stays unchanged.
  if (mp->flush_sizing_pass) return 0;
  uint32_t lsn = kvxudfsr_lbn2lsn(mp, part, lbn, nullptr);
  if (lsn == INVALID_LSN) return 22;
  return kvxudfsr_write_cluster_buffer(mp, ctx, 1, lsn, data, length);
}

WEAK int kvxudfsr_zero_write_cluster_buffer(struct kvxudfsr_mount*, struct vfs_context*, int, uint32_t lsn,
                                            uint32_t count) {
  if (write_fails(lsn, count)) return 5;
  std::vector<uint8_t> z(size_t{count} * kSector);
  // Zeros go through write_sectors() like data do, so these sectors count as written and a later
  // write to them is listed as rewritten.
  write_sectors(lsn, z.data(), static_cast<uint32_t>(z.size()));
  return 0;
}

WEAK int kvxudfsr_read_cluster_with_lbn(struct kvxudfsr_mount* mp, struct vfs_context*, uint8_t** buffer,
                                        uint32_t lbn, uint16_t part, int, void*, int, uint32_t* offset) {
  uint32_t lsn = kvxudfsr_lbn2lsn(mp, part, lbn, nullptr);
  if (lsn == INVALID_LSN) return 22;
  // Reads start at a multiple of 32 sectors. Sector 4650 gives first = 4640 and an offset of 10 *
  // 2048 = 20480 bytes into the buffer.
  uint32_t first = lsn & ~31u;
  // One bad sector fails the whole cluster, even when the caller wanted a different sector of it.
  // No buffer is handed out in that case.
  for (uint32_t i = 0; i < 32; ++i)
    if (world().read_errors.count(first + i)) return 5;
  auto data = read_sectors(first, 32);
  *buffer = static_cast<uint8_t*>(malloc(data.size()));
  // The caller gets its own copy of 65536 bytes and has to free() it; later writes to the disc do
  // not change it.
  memcpy(*buffer, data.data(), data.size());
  *offset = (lsn - first) * kSector;
  return 0;
}

WEAK int kvxudfsr_read_track_information(struct kvxudfsr_mount*, uint32_t, uint32_t* nwa, uint32_t* remaining,
                                         void*, struct vfs_context*, int) {
  // The answer describes the loaded disc whatever track is asked for. On a fresh disc the
  // remaining space is 1048576 - 5120 = 1043456 sectors.
  Disc& d = disc(-1);
  *nwa = d.nwa;
  if (remaining) *remaining = d.capacity - d.nwa;
  return 0;
}

WEAK int kvxudfsr_read_track_information_re(struct kvxudfsr_mount* mp, uint32_t track, uint32_t* nwa,
                                            uint32_t* remaining, void* unused, struct vfs_context* ctx) {
  return kvxudfsr_read_track_information(mp, track, nwa, remaining, unused, ctx, 0);
}

// --- Block buffers and the drive ioctl ------------------------------------

struct standin_buf {
  // The object behind a buf_t here. buf_getblk() or a successful buf_meta_bread() allocates it,
  // and exactly one call of buf_bwrite() or buf_brelse() ends its life.
  int64_t blkno;
  uint32_t size;
  std::vector<uint8_t> data;
};

static standin_buf* sb(buf_t bp) { return reinterpret_cast<standin_buf*>(bp); }

WEAK buf_t buf_getblk(struct vnode*, int64_t blkno, int size, int, int, int) {
  // The new buffer holds zeros, not what the disc has at that address; a caller who needs the old
  // contents has to use buf_meta_bread().
  return reinterpret_cast<buf_t>(new standin_buf{blkno, static_cast<uint32_t>(size), std::vector<uint8_t>(size)});
}

WEAK int buf_meta_bread(struct vnode*, int64_t blkno, int size, void*, buf_t* bpp) {
  uint32_t sectors = (size + kSector - 1) / kSector;
  for (uint32_t i = 0; i < sectors; ++i)
    if (world().read_errors.count(static_cast<uint32_t>(blkno) + i)) {
      *bpp = nullptr;
      return 5;
    }
  auto* b = new standin_buf{blkno, static_cast<uint32_t>(size), read_sectors(static_cast<uint32_t>(blkno), sectors)};
  // Whole sectors were read, so the data is cut back to the size asked for, which is also the size
  // a later write uses.
  b->data.resize(size);
  *bpp = reinterpret_cast<buf_t>(b);
  return 0;
}

WEAK int buf_bwrite(buf_t bp) {
  auto* b = sb(bp);
  int err = 0;
  if (write_fails(static_cast<uint32_t>(b->blkno), b->size / kSector))
    err = 5;
  else
    write_sectors(static_cast<uint32_t>(b->blkno), b->data.data(), b->size);
  // The buffer is released on failure too, so the caller must not touch or release it after this
  // call.
  delete b;
  return err;
}

WEAK void buf_brelse(buf_t bp) { delete sb(bp); }
WEAK uintptr_t buf_dataptr(buf_t bp) { return reinterpret_cast<uintptr_t>(sb(bp)->data.data()); }
WEAK int buf_invalidateblks(struct vnode*, int, int, int) { return 0; }

WEAK int VNOP_IOCTL(struct vnode*, unsigned long cmd, void* data, int, struct vfs_context*) {
  // Commands are matched by their raw codes and leave the data argument untouched. An unlisted
  // command succeeds without a trace, so tests can check only the ones counted here.
  switch (cmd) {
    case 0x400155EAul:  // cache check
      return world().cache_check_answer;
    case 0x000055EBul:
      world().cache_clears++;
      return 0;
    case 0x4008556Eul:
      world().reserves++;
      return 0;
    default:
      return 0;
  }
}

// --- Cache agent -------------------------------------------------------------

WEAK int kvxudfsr_metacache_file_read(struct kvxudfsr_mount*, int32_t, uint64_t offset, uint64_t length,
                                      void* buffer, uint64_t* done, int* cache_err) {
  auto& f = world().fscache;
  // A read past the end is short, not an error. With 100 bytes in the file, offset 80 and length
  // 50 return 20 bytes, and offset 100 returns none.
  uint64_t n = offset < f.size() ? std::min<uint64_t>(length, f.size() - offset) : 0;
  if (n) memcpy(buffer, f.data() + offset, n);
  if (done) *done = n;
  if (cache_err) *cache_err = 0;
  return 0;
}

WEAK int kvxudfsr_metacache_file_write(struct kvxudfsr_mount*, int32_t, uint64_t offset, uint64_t length,
                                       const void* data, uint64_t* written, int* cache_err) {
  // Failures come by two routes: cache_write_error is the return value, while cache_agent_error is
  // reported only through cache_err with a return of 0. In both cases the file and the written
  // count stay as they were.
  if (cache_err) *cache_err = world().cache_agent_error;
  if (world().cache_write_error) return world().cache_write_error;
  if (world().cache_agent_error) return 0;
  auto& f = world().fscache;
  // Writing beyond the end grows the file, and the gap is filled with zeros.
  if (f.size() < offset + length) f.resize(offset + length);
  memcpy(f.data() + offset, data, length);
  if (written) *written = length;
  return 0;
}

WEAK int kvxudfsr_metacache_file_close(struct kvxudfsr_mount*, int32_t) { return 0; }
WEAK int kvxudfsr_metacache_fsmanage_delete(struct kvxudfsr_mount*, struct vfs_context*) {
  world().fscache_deleted = true;
  world().fscache.clear();
  return 0;
}

// --- Cartridge memory -----------------------------------------------------

WEAK int kvxudfsr_read_attribute(struct kvxudfsr_mount*, uint8_t* record, uint32_t size, uint32_t, int,
                                 struct vfs_context*, int) {
  if (world().attribute_read_error) return world().attribute_read_error;
  memcpy(record, world().cm.data(), std::min<size_t>(size, world().cm.size()));
  return 0;
}

WEAK int kvxudfsr_write_attribute(struct kvxudfsr_mount* mp, uint8_t* record, uint32_t size, uint32_t select,
                                  struct vfs_context*, int) {
  if (world().attribute_write_error) return world().attribute_write_error;
  // The CRC covers the first 126 bytes of the value and goes into the last two, high byte first.
  // It is put into the caller's record before the copies are made, so the cartridge memory and
  // mp->cm_record both carry it.
  if (select & KVXUDFSR_CM_SELECT_VUVI) {
    uint8_t* v = record + KVXUDFSR_CM_VUVI_VALUE_OFFSET;
    uint32_t crc = kvxudfsr_calc_udf_crc(v, 126);
    v[126] = static_cast<uint8_t>(crc >> 8);
    v[127] = static_cast<uint8_t>(crc);
  }
  memcpy(world().cm.data(), record, std::min<size_t>(size, world().cm.size()));
  memcpy(mp->cm_record, record, std::min<size_t>(size, sizeof mp->cm_record));
  world().attribute_writes++;
  return 0;
}

WEAK int kvxudfsr_kvxfsctrl_get_defect_report_counter(struct kvxudfsr_mount*, struct vfs_context*, uint32_t* counter,
                                                      int) {
  world().defect_refreshes++;
  if (counter) *counter = 0;
  return 0;
}

// --- Mount services (mount information itself: the library's placeholders) ---

WEAK uint32_t kvxudfsr_perm_unix2udf(mode_t mode) {
  uint32_t other = mode & 07, group = (mode >> 3) & 07, owner = (mode >> 6) & 07;
  // Write permission also sets the attribute-change bit (8), and the delete bit (16) is set for
  // everyone. Mode 0755 gives 31 for the owner and 21 for group and other, packed as 21 | 21 << 5
  // | 31 << 10 = 0x7EB5.
  auto conv = [](uint32_t rwx) { return ((rwx & 4) ? 4u : 0u) | ((rwx & 2) ? 2u | 8u : 0u) | ((rwx & 1) ? 1u : 0u) | 16u; };
  return conv(other) | conv(group) << 5 | conv(owner) << 10;
}

WEAK int kvxudfsr_find_defect_and_change_NWA(struct kvxudfsr_mount* mp, struct vfs_context*, uint32_t nwa,
                                             uint32_t blocks, int* moved) {
  // Write-once media cannot have the address moved: the volume is marked raw and the call fails
  // without setting moved or re_nwa.
  if (!mp->rewritable_media) {
    kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME,
                             KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return 22;
  }
  if (moved) *moved = world().defect_nwa_shift != 0;
  // A shift of 32 turns address 5120 into 5152 with moved set to 1; a shift of 0 keeps the address
  // and reports 0.
  mp->re_nwa = nwa + world().defect_nwa_shift;
  return 0;
}


// --- Node cache ---------------------------------------------------------------

WEAK uint32_t kvxudfsr_cache_write_fid(struct kvxudfsr_mount* mp, uint8_t* buf, struct kvxudfsr_cache_node* node,
                                       uint32_t tag_loc, int parent) {
  // The entry of a parity node carries the node's own name, but its location and unique id are
  // those of the file that owns it.
  kvxudfsr_cache_node* owner = node->parity_owner ? node->parity_owner : node;
  uint8_t name[256];
  uint32_t name_len = 0;
  // A parent entry has no name in UDF, so name_len stays 0 and the conversion is skipped.
  if (!parent) {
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
  if (fid->l_iu) memcpy(buf + UDF_FID_FIXED_LEN, node->udf_data->fid_imp_use, fid->l_iu);
  memcpy(buf + UDF_FID_FIXED_LEN + fid->l_iu, name, name_len);
  uint32_t len = UDF_FID_LENGTH(fid->l_iu, name_len);
  // This has to come last, because the checksums cover the name, the implementation use and the
  // fields set above.
  kvxudfsr_fill_udf_tag_checksum_and_crc(buf, len);
  return len;
}

WEAK int kvxudfsr_cache_get_parity_suffix_name(struct kvxudfsr_cache_node* node, char** name) {
  if (!node->parity_owner || !node->vfs_name) return 22;
  // Only the first # counts, and a * must follow it: "#*parity" yields "*parity", while "a#b#*x"
  // is refused with 22.
  const char* hash = strchr(node->vfs_name, '#');
  if (!hash || hash[1] != '*') return 22;
  *name = static_cast<char*>(calloc(1, 48));
  if (!*name) return 12;
  // Copying at most 47 bytes into 48 zeroed ones keeps the string terminated; a longer suffix is
  // cut. The caller frees it.
  strncpy(*name, hash + 1, 47);
  return 0;
}

WEAK int kvxudfsr_cache_parity_info_enabled_decision(struct kvxudfsr_cache_node* node) {
  // The answer turns to 0 while a parity node is attached, so a second one is not asked for.
  return node->kvxudfsrmp->medium_type == 242 && node->parity_info && !node->parity_node;
}

WEAK int kvxudfsr_cache_temporary_parity_creating_or_deletion(struct kvxudfsr_cache_node* node,
                                                              struct kvxudfsr_cache_node** parity, int flag) {
  if (!node->parity_info) return 12;
  if (flag == 0) {
    // The temporary node has no parent and so appears in no folder. It gets its own extent list,
    // and freeing it leaves parity_info intact.
    auto* p = new_node(node->kvxudfsrmp, nullptr, "#*parity", false);
    p->parity_owner = node;
    for (auto* e = TAILQ_FIRST(&node->parity_info->extents.entries); e; e = TAILQ_NEXT(e, link))
      kvxudfsr_extent_list_add(&p->udf_data->extent_list, &e->extent, 0);
    *parity = p;
    node->parity_node = p;
  } else {
    // The link is cleared first; otherwise freeing the owner's tree later would free the parity
    // node a second time.
    node->parity_node = nullptr;
    free_tree(*parity);
    *parity = nullptr;
  }
  return 0;
}

WEAK int kvxudfsr_cache_check_metadata_aed_newlist(struct kvxudfsr_mount* mp, struct kvxudfsr_extent_list* list, int,
                                                   int* size_over, int) {
  // A list exactly at the limit still fits: with 1000 allowed, 1001 is the first count that is too
  // many. The flag is only ever set here, so the caller has to start it at 0.
  if (kvxudfsr_extent_list_get_count(list) > mp->max_metadata_ad_count) *size_over = 1;
  return 0;
}
