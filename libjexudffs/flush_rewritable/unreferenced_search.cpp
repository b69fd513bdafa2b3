// checkEFE: the first metadata block the tree did not reach may hold the
// entry of a file whose directory flush never reached the disc. Its data
// and entry did; the directory data the interrupted flush wrote lie on the
// disc between the end of the file's data and the newest metadata extent,
// where this search looks for a file identifier that still names the file.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "disc_access.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/salvage.h"
#include "kvxudfsr/unreferenced.h"
#include "log.h"
#include "tree_internal.h"
#include "unreferenced_internal.h"

using namespace kvxudfsr;

namespace {

// Both the read size of the search, which steps through the disc in runs of this many sectors, and
// the distance skipped past a recorded previous location.
constexpr uint32_t kUnitSectors = 32;
constexpr uint32_t kFidIdAt = 32;  // the unique id in the FID's ICB
// Compared without its terminating NUL, so what follows the text in the identifier field does not
// matter.
const char kPrevLocIdentifier[] = "*Qorv JEXFS PrevLoc";
// Offsets count from different places: this header starts the extended attribute area, while
// kPrevLocAt counts from the first attribute behind it.
constexpr uint32_t kEaHeader = 24;
constexpr uint32_t kPrevLocAt = 52;

using Block = std::unique_ptr<uint8_t, tree::FreeDeleter>;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Bytes are widened before the shift so that a top byte of 0x80 or more does not reach the sign
// bit of an int. Reading byte by byte also allows any alignment, which FID fields need.
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void put_le16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Ties the list's init and destroy calls to a scope, so the many early error returns release the
// entries. Pass it and Lost by reference: an implicit copy would destroy the same entries twice.
struct List {
  struct kvxudfsr_extent_list l;
  List() { kvxudfsr_extent_list_init(&l); }
  ~List() { kvxudfsr_extent_list_destory(&l); }
};

// A lost file's entry and, with a stream directory, those of the parity
// stream.
struct Lost {
  uint32_t block = 0;
  std::vector<uint8_t> efe;
  struct extended_file_entry head {};
  List extents;
  // Set once the stream directory and parity entry have passed all checks in read_stream; the
  // later steps go by this flag, not by whether the buffers are filled.
  bool stream = false;
  std::vector<uint8_t> stream_dir, parity;
  List parity_extents;
};

// The sector after the last extent of `list` in the physical partition; 0
// when it has none.
uint32_t end_of_data(struct kvxudfsr_mount* mp, const struct kvxudfsr_extent_list* list) {
  // Last in list order, which need not be the highest address on the disc.
  const struct kvxudfsr_extent_entry* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
  if (!last) return 0;
  const uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, last->extent.loc.lb_num, nullptr);
  if (lsn == INVALID_LSN) return 0;
  const uint32_t ss = mp->logical_sector_size;
  // A partly filled sector counts as used: with 2048-byte sectors, 5000 bytes at sector 1000 take
  // 3 sectors and the result is 1003.
  return lsn + (EXTENT_LENGTH(last->extent.len) + ss - 1) / ss;
}

// A valid FID at `at` of `block` (`avail` bytes from there): its padded length.
uint32_t valid_fid(struct kvxudfsr_mount* mp, const uint8_t* at, uint32_t avail) {
  // The fixed part must fit before any field is read, and the cheap tag test spares the checksum
  // for most positions that hold no FID.
  if (avail < UDF_FID_FIXED_LEN || le16(at) != UDF_TAG_ID_FID) return 0;
  // The length comes from the implementation use length at 36 and the name length at 19, both
  // still unverified, hence the comparison with avail before it is returned.
  const uint32_t len = UDF_FID_LENGTH(le16(at + 36), at[19]);
  if (len > avail || kvxudfsr_check_udf_tag_and_checksum(mp, at, UDF_TAG_ID_FID, avail) != 0) return 0;
  return len;
}

// The byte offset in [from, to) of `block` of a FID naming `id`, or -1;
// scanned in steps of 4 bytes past anything that is not a valid FID.
int64_t find_fid(struct kvxudfsr_mount* mp, const uint8_t* block, uint32_t from, uint32_t to, uint32_t id) {
  for (uint32_t p = from; p + UDF_FID_FIXED_LEN <= to;) {
    const uint32_t len = valid_fid(mp, block + p, to - p);
    if (!len) {
      // FIDs are padded to multiples of 4 bytes, so this step can find the next intact one after a
      // damaged one.
      p += 4;
      continue;
    }
    if (le32(block + p + kFidIdAt) == id) return p;
    // A valid FID is skipped whole, so bytes of its name are not tested as the start of another.
    p += len;
  }
  return -1;
}

// Step 3: the stream directory's entry (FIDs inside it) and the parity
// stream's entry. EBADF when the stream directory is not the file's.
int read_stream(struct kvxudfsr_mount* mp, uint64_t size, Lost& f, struct vfs_context* ctx, int use_fsmanage) {
  const uint32_t bs = mp->logical_block_size;
  const uint32_t std_lbn = f.head.stream_directory_icb.loc.lb_num;
  f.stream_dir.assign(bs, 0);
  struct extended_file_entry sd {};
  List sd_extents;
  int err = kvxudfsr_cache_read_efe_and_aed_for_salvage(mp, size, f.stream_dir.data(), &sd, &sd_extents.l, std_lbn,
                                                        ctx, use_fsmanage);
  // EROFS is let through here and for the parity entry below; the checks that follow then decide
  // on the entry's contents.
  if (err && err != EROFS) return err;
  if (sd.icbtag.file_type != UDF_FILE_TYPE_STREAMDIR) {
    KVX_LOG(kErr, kModFs, "Stream Directory Invalid FILE TYPE file_type:%d\n", sd.icbtag.file_type);
    return EINVAL;
  }
  if ((sd.icbtag.flags & UDF_ICBTAG_AD_MASK) != UDF_ICBTAG_AD_IN_ICB) {
    KVX_LOG(kErr, kModFs, "streamDir not inner FID err:%d\n", EINVAL);
    return EINVAL;
  }
  // The descriptor area follows the extended attributes: with a fixed part of 216 bytes, l_ea 0
  // and l_ad 100, the FIDs lie in bytes 216 to 315.
  const uint32_t from = UDF_EFE_FIXED_LEN + sd.l_ea, to = from + sd.l_ad;
  for (uint32_t p = from; p + UDF_FID_FIXED_LEN <= to;) {
    const uint32_t len = valid_fid(mp, f.stream_dir.data() + p, to - p);
    // Unlike find_fid, this does not look past a damaged FID; the walk ends and, with no stream
    // found, the result is EBADF.
    if (!len) break;
    const uint8_t* fid = f.stream_dir.data() + p;
    // Advanced before the tests so that continue moves on to the next FID; fid still points at the
    // current one.
    p += len;
    if (fid[18] & (UDF_FILE_CHAR_DELETED | UDF_FILE_CHAR_PARENT)) continue;
    if (fid[18] & UDF_FILE_CHAR_METADATA) {
      KVX_LOG(kErr, kModFs, "fidp->file_char indicates Stream metadata, mount RO\n");
      return EINVAL;
    }
    // The first FID that is neither deleted nor a parent settles the outcome, as every path from
    // here returns.
    f.parity.assign(bs, 0);
    struct extended_file_entry pe {};
    err = kvxudfsr_cache_read_efe_and_aed_for_salvage(mp, size, f.parity.data(), &pe, &f.parity_extents.l,
                                                      le32(fid + 24), ctx, use_fsmanage);
    if (err && err != EROFS) {
      KVX_LOG(kErr, kModFs, "node cache init error\n");
      return err;
    }
    if (!(pe.icbtag.flags & UDF_ICBTAG_FLAG_STREAM)) {
      KVX_LOG(kErr, kModFs, "Named Stream Invalid flags %d\n", pe.icbtag.flags);
      return EBADF;
    }
    // A stream directory carries the unique id of the file it belongs to; a different one means
    // the ICB leads to another file's streams.
    if (salvage::efe_unique_id(f.stream_dir.data()) != f.head.unique_id) {
      KVX_LOG(kErr, kModFs, "unique_id NG streamDir_uniqueID(%d), efe_uniqueID(%d) \n",
              static_cast<int>(salvage::efe_unique_id(f.stream_dir.data())), static_cast<int>(f.head.unique_id));
      return EBADF;
    }
    f.stream = true;
    return 0;
  }
  return EBADF;
}

// The previous location the metadata file's entry records, or INVALID_LBN.
uint32_t previous_location(const uint8_t* mfe, uint32_t bs) {
  const uint32_t l_ea = le32(mfe + offsetof(struct extended_file_entry, l_ea));
  const uint8_t* a = mfe + UDF_EFE_FIXED_LEN + kEaHeader;
  // The area must hold the header, the attribute up to the location and its 4 bytes, 24 + 52 + 4 =
  // 80 in total, and must end inside the block. Nothing is read through a before this.
  if (l_ea < kEaHeader + kPrevLocAt + 4 || UDF_EFE_FIXED_LEN + l_ea > bs) return INVALID_LBN;
  if (std::memcmp(a + 17, kPrevLocIdentifier, sizeof kPrevLocIdentifier - 1) != 0) return INVALID_LBN;
  return le32(a + kPrevLocAt);
}

// Step 4: from where to where the disc is searched. EBADF or another error
// when the metadata file's entry cannot be read.
int search_range(struct kvxudfsr_mount* mp, Lost& f, struct vfs_context* ctx, uint32_t* start, uint32_t* end) {
  const uint32_t bs = mp->logical_block_size;
  // 0 stands for both an empty extent list and a location that cannot be mapped; either way the
  // start is taken from a neighbouring node.
  uint32_t from = end_of_data(mp, &f.extents.l);
  if (from == 0) {
    // No data of its own: after the data of the node that follows the
    // newest file of the tree.
    struct kvxudfsr_cache_node* newest = salvage::find_by_unique_id(mp, mp->max_file_unique_id);
    struct kvxudfsr_cache_node* next =
        newest ? kvxudfsr_cache_get_next_node(mp, newest, mp->root_node, 1) : nullptr;
    if (!next || !next->udf_data) {
      KVX_LOG(kWarn, kModFs, "file is not exist.\n");
      return EINVAL;
    }
    from = end_of_data(mp, &next->udf_data->extent_list);
  }
  // The directory data was written after file and parity data, so the search starts behind
  // whichever ends later.
  if (f.stream) from = std::max(from, end_of_data(mp, &f.parity_extents.l));
  uint8_t* cluster = nullptr;
  uint32_t off = 0;
  int err = kvxudfsr_read_cluster_with_lbn(mp, ctx, &cluster, mp->partition[KVXUDFSR_PART_METADATA].efe_loc,
                                           KVXUDFSR_PART_PHYSICAL, 0, nullptr, 0, &off);
  // Takes ownership before the error test, so the buffer is freed on each return below.
  Block hold(cluster);
  if (err || !cluster || uint64_t{off} + bs > 64 * 1024) {
    KVX_LOG(kWarn, kModFs, "Failed to read EFE.\n");
    return EBADF;
  }
  err = kvxudfsr_check_udf_tag_and_checksum(mp, cluster + off, UDF_TAG_ID_EFE, bs);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  const uint32_t prev = previous_location(cluster + off, bs);
  if (prev != INVALID_LBN) {
    const uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, prev, nullptr);
    // Moves the start forward only: a previous location at sector 5000 gives at least 5032, but a
    // later end of data stays.
    if (lsn != INVALID_LSN) from = std::max(from, lsn + kUnitSectors);
  }
  const struct kvxudfsr_extent_entry* last =
      TAILQ_LAST(&mp->partition[KVXUDFSR_PART_METADATA].extent_list.entries, kvxudfsr_extent_entry_head);
  *end = last ? kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, last->extent.loc.lb_num, nullptr) : 0;
  // An end of 0 leaves the range empty; search_fid then reads nothing and the caller reports
  // EINVAL.
  if (*end == INVALID_LSN) *end = 0;
  *start = from;
  return 0;
}

// Sectors are absolute and fid_offset counts within fid_block. For a FID embedded in the
// directory's entry, parent and fid_block are the same block.
struct Found {
  uint32_t unit = 0;
  uint32_t fid_sector = 0;
  uint32_t fid_offset = 0;
  std::vector<uint8_t> parent, fid_block;
};

// Step 5, "kvxudfsr_missing_fid_serach".
bool search_fid(struct kvxudfsr_mount* mp, uint32_t start, uint32_t end, uint64_t unique_id, Found* out) {
  const uint32_t bs = mp->logical_block_size;
  // The FID has room for the low 32 bits only: id 0x100000012 is looked for as 0x12.
  const uint32_t id = static_cast<uint32_t>(unique_id);
  std::vector<uint8_t> parent;
  // True while the blocks passed may be the FID data of the directory in parent. Both live outside
  // the loop because that data can run on into the next unit.
  bool follows = false;
  // Whole units are read, so the last may pass end: from 1000 to 1040 the units start at 1000 and
  // 1032, and the second reaches 1063.
  for (uint32_t unit = start; unit < end; unit += kUnitSectors) {
    std::vector<uint8_t> data;
    {
      // The lock covers one read and is dropped before the scan, so other disc users can get in
      // between units.
      DiscLock lock(mp);
      if (read_disc(mp, unit, kUnitSectors * bs, data) != 0) continue;
    }
    for (uint32_t k = 0; k < kUnitSectors; ++k) {
      const uint8_t* blk = data.data() + uint64_t{k} * bs;
      if (le16(blk) == UDF_TAG_ID_EFE && kvxudfsr_check_udf_tag_and_checksum(mp, blk, UDF_TAG_ID_EFE, bs) == 0) {
        struct extended_file_entry e {};
        // An entry that is not a directory ends the run of blocks credited to the previous
        // directory.
        if (!salvage::entry_head(blk, bs, &e) || e.icbtag.file_type != UDF_FILE_TYPE_DIRECTORY) {
          follows = false;
          continue;
        }
        parent.assign(blk, blk + bs);
        // With its FIDs outside the entry, the blocks after it are searched until the next valid
        // entry turns up.
        if ((e.icbtag.flags & UDF_ICBTAG_AD_MASK) != UDF_ICBTAG_AD_IN_ICB) {
          follows = true;
          continue;
        }
        follows = false;
        const uint32_t from = UDF_EFE_FIXED_LEN + e.l_ea;
        const int64_t at = find_fid(mp, blk, from, from + e.l_ad, id);
        if (at >= 0) {
          KVX_LOG(kInfo, kModFs, "search inner FID is success. Fid:0x%x\n", unit + k);
          *out = {unit, unit + k, static_cast<uint32_t>(at), parent, parent};
          return true;
        }
      } else if (follows && !parent.empty()) {
        const int64_t at = find_fid(mp, blk, 0, bs, id);
        if (at >= 0) {
          KVX_LOG(kInfo, kModFs, "search outer FID is success. Fid:0x%x\n", unit + k);
          *out = {unit, unit + k, static_cast<uint32_t>(at), parent, std::vector<uint8_t>(blk, blk + bs)};
          return true;
        }
      }
    }
  }
  return false;
}

// Step 6: the list with the one entry found.
int keep_list(struct kvxudfsr_mount* mp, const Lost& f, const Found& hit) {
  const uint32_t bs = mp->logical_block_size;
  // The parent, the FID's block and the lost file's entry, plus stream directory and parity entry:
  // 5 blocks with a stream, 3 without. The copy loop below must write exactly this many.
  const uint32_t blocks = 3 + (f.stream ? 2 : 0);
  const uint32_t entry = KVXUDFSR_SALVAGE_HEAD_SIZE + blocks * bs;
  const uint32_t total = KVXUDFSR_SALVAGE_LIST_HEAD + entry;
  // Zeroed, so header bytes not set below read as 0; from calloc because the mount's list is
  // released with free.
  auto* list = static_cast<uint8_t*>(std::calloc(1, total));
  if (!list) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for salvage_file_info buffer\n");
    return ENOMEM;
  }
  put_le32(list, 1);
  put_le32(list + 4, total);
  uint8_t* h = list + KVXUDFSR_SALVAGE_LIST_HEAD;
  const struct kvxudfsr_extent_entry* last =
      TAILQ_LAST(&mp->partition[KVXUDFSR_PART_METADATA].extent_list.entries, kvxudfsr_extent_entry_head);
  const uint32_t meta_first =
      last ? kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, last->extent.loc.lb_num, nullptr) : 0;
  put_le32(h + KVXUDFSR_SALVAGE_LOC_WORD, salvage::metadata_location_word(mp));
  put_le32(h + KVXUDFSR_SALVAGE_FIRST_SECTOR, hit.unit);
  put_le32(h + KVXUDFSR_SALVAGE_FID_SECTOR, hit.fid_sector);
  put_le16(h + KVXUDFSR_SALVAGE_FID_OFFSET, static_cast<uint16_t>(hit.fid_offset));
  h[KVXUDFSR_SALVAGE_HAS_STREAM] = f.stream ? 1 : 0;
  // The block number is taken as an offset from the start of the last metadata extent: block 7
  // with the extent at sector 9000 gives 9007.
  put_le32(h + KVXUDFSR_SALVAGE_EFE_SECTOR, f.block + meta_first);
  uint8_t* b = h + KVXUDFSR_SALVAGE_HEAD_SIZE;
  // The order is part of the layout, since the blocks carry no label of their own.
  for (const std::vector<uint8_t>* part : {&hit.parent, &hit.fid_block, &f.efe, &f.stream_dir, &f.parity}) {
    if (part->empty() || (!f.stream && (part == &f.stream_dir || part == &f.parity))) continue;
    std::memcpy(b, part->data(), bs);
    b += bs;
  }
  // The old list is dropped only now, so a failed allocation leaves the mount's list and size as
  // they were.
  std::free(mp->salvage_file_info_list);
  mp->salvage_file_info_list = list;
  mp->salvage_file_info_list_size = total;
  return 0;
}

}  // namespace

// Checks the entry at b first, then its streams, then searches the disc, and changes the mount's
// salvage list only after a hit. Returns 0 with the list stored, otherwise an error with the
// former list untouched.
extern "C" int kvxudfsr_unreferenced_file_search(struct kvxudfsr_mount* mp, uint64_t size, uint32_t b,
                                                 struct vfs_context* ctx, int use_fsmanage) {
  if (!mp) return EINVAL;
  const uint32_t bs = mp->logical_block_size;
  Lost f;
  f.block = b;
  f.efe.assign(bs, 0);
  int err = kvxudfsr_cache_read_efe_and_aed_for_salvage(mp, size, f.efe.data(), &f.head, &f.extents.l, b, ctx,
                                                        use_fsmanage);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (f.head.icbtag.file_type != UDF_FILE_TYPE_REALTIME) {
    KVX_LOG(kWarn, kModFs, "file_type RT NG  0x%x %x\n", f.head.icbtag.file_type, b);
    return EBADF;
  }
  // An id the mount already accounts for cannot be a lost new file: with a maximum of 40, id 40 is
  // turned away and 41 goes on.
  if (f.head.unique_id <= mp->max_unique_id) return EBADF;
  // The extents must add up to the recorded information length, or the entry does not describe its
  // data completely.
  const uint64_t ad = kvxudfsr_extent_list_get_selected_length(&f.extents.l, KVXUDFSR_EXTENT_SELECT_ALL);
  if (ad != f.head.inf_len) {
    KVX_LOG(kErr, kModFs, "ad_size NG. efe:%d ad:%d \n", static_cast<int>(f.head.inf_len), static_cast<int>(ad));
    return EBADF;
  }
  // A zero extent length means the file has no stream directory, and the list is then built
  // without the stream blocks.
  if (EXTENT_LENGTH(f.head.stream_directory_icb.len) != 0) {
    err = read_stream(mp, size, f, ctx, use_fsmanage);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  uint32_t start = 0, end = 0;
  err = search_range(mp, f, ctx, &start, &end);
  if (err) return err;
  Found hit;
  if (!search_fid(mp, start, end, f.head.unique_id, &hit)) {
    KVX_LOG(kInfo, kModFs, "Failed search FID\n");
    KVX_LOG(kErr, kModFs, "err=%d\n", EINVAL);
    return EINVAL;
  }
  return keep_list(mp, f, hit);
}
