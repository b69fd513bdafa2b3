// Whether the descriptors of the loaded disc describe a volume of this
// system that may be mounted, mounted read-only or only raw; the in-memory
// repair of an unusable sequence on write-once media, and the metadata file
// location of an unlinked sequence from the cartridge memory.
#include <cerrno>
#include <cstdio>

#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "readers_internal.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;
using namespace kvxudfsr::readers;

// Called from one place, the end of the unlinked path on media that are not write-once, after the
// bitmap fields of the maps and the partition header have been zeroed.
extern "C" void kvxudfsr_set_nwa_from_vds(kvxudfsr_mount* mp, struct vfs_context* ctx);

namespace {

// The status and reason that both lambdas of the structure check record; branches with another
// cause pass their own pair.
constexpr uint32_t kUnsupported = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
constexpr uint32_t kRestriction = KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;

// Template of the implementation identifier (flags byte and identifier).
void impl_template(uint8_t out[24], int volume_type) {
  // The two templates differ in byte 20 alone: 0 for type 0 and 1 for type 1. Bytes 1 to 11 hold
  // the text and the rest stays zero, so a 24-byte compare also requires a zero flags byte and
  // zero padding.
  std::memset(out, 0, 24);
  std::memcpy(out + 1, "*Qorv JEXFS", 11);
  if (volume_type == 1) out[20] = 1;
}

// Slot 255 stands for no current slot, and the last written one is used instead. The result counts
// from 0, while the volume numbers in the descriptors count from 1.
uint32_t current_slot_of(const kvxudfsr_mount* mp) {
  return mp->current_slot == 255 ? mp->last_written_slot : mp->current_slot;
}

// A d-string of `size` bytes: compression id 8, the text, its length + 1 in
// the last byte.
void dstring(char* out, size_t size, const char* text) {
  // Needs a size of at least 2, since one byte goes to the compression id and one to the length.
  // Longer text is cut to size - 2. "JEXFS VOL01" has 11 characters, so the last byte becomes 12.
  std::memset(out, 0, size);
  const size_t n = std::min(std::strlen(text), size - 2);
  out[0] = 8;
  std::memcpy(out + 1, text, n);
  out[size - 1] = static_cast<char>(n + 1);
}

// Exactly the 23 characters are copied, without a terminator; the rest of the field stays zero
// from the clear before it.
void osta_charset(charspec* cs) {
  std::memset(cs, 0, sizeof *cs);
  cs->type = 0;
  std::memcpy(cs->inf, "OSTA Compressed Unicode", 23);
}

}  // namespace

extern "C" {

// Returns 0 when the volume may be mounted, EROFS for read-only and EINVAL for raw, with the mount
// information marked to match. The first raw finding ends the check, while a read-only finding is
// remembered and the remaining tests still run. soft_wp is only ever set to 1 here, so the caller
// has to clear it beforehand.
__attribute__((visibility("default"))) int kvxudfsr_check_vds_structure(kvxudfsr_mount* mp, int* soft_wp,
                                                                        struct vfs_context* ctx) {
  READER_TRACE();
  int result = 0;
  const pri_vol_desc& pvd = mp->vds.pvd;
  const part_desc& pd = mp->vds.pd;
  const logvol_desc& lvd = mp->vds.lvd;
  const uint32_t s = current_slot_of(mp);
  // Yields the error code but cannot leave the outer function by itself, hence "return raw100()"
  // at every use.
  auto raw100 = [&]() {
    mark_raw(mp, kUnsupported, kRestriction);
    return EINVAL;
  };
  // Does not end the check: a later test can still turn a read-only volume into a raw one, and
  // only if none does is EROFS returned at the bottom.
  auto read_only = [&]() {
    mark_read_only(mp, kUnsupported, kRestriction);
    result = EROFS;
  };

  if (pvd.ichg_lvl != 3) {
    KVX_LOG(kErr, kModFs, "PVD interchange level(%d) invalid\n", pvd.ichg_lvl);
    return raw100();
  }
  // The comparison covers the flags byte and the 23 identifier bytes, not the suffix that follows
  // them in the descriptor.
  uint8_t t0[24], t1[24];
  impl_template(t0, 0);
  impl_template(t1, 1);
  const auto* imp = reinterpret_cast<const uint8_t*>(&pvd.imp_id);
  if (std::memcmp(imp, t0, 24) == 0) {
    mp->volume_type_code = KVXUDFSR_VOLUME_TYPE_0;
  } else if (std::memcmp(imp, t1, 24) == 0) {
    mp->volume_type_code = KVXUDFSR_VOLUME_TYPE_1;
  } else {
    char text[24] = {};
    std::memcpy(text, pvd.imp_id.id, 23);
    KVX_LOG(kErr, kModFs, "PVD ImplementationID(%s) not valid, mounting readonly\n", text);
    // An unknown identifier counts as newer when its first byte that differs from a template is
    // larger by 1 to 4. With byte 20 equal to 5 the distance to type 0 is 5, but to type 1 it is
    // 4, so the volume is kept read-only; with 6 both distances are too large and it becomes raw.
    // Bytes after the first difference play no part.
    bool newer = false;
    for (const uint8_t* t : {t0, t1}) {
      int i = 0;
      while (i < 24 && imp[i] == t[i]) ++i;
      if (i < 24 && imp[i] > t[i] && imp[i] - t[i] <= 4) newer = true;
    }
    if (!newer) {
      mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA);
      return EINVAL;
    }
    read_only();
    // Set atomically so that other bits of the shared flag word, changed at the same time, are not
    // lost. volume_type_code is not assigned on this path.
    __atomic_fetch_or(&mp->ext_flags, KVXUDFSR_EXT_FOREIGN_IMPL, __ATOMIC_ACQ_REL);
  }
  // Ties the descriptors to the disc they were read from: slot 0 must carry volume number 1, slot
  // 1 number 2 and so on.
  if (pvd.vds_num != s + 1) {
    KVX_LOG(kErr, kModFs, "PVD vds_num (%d) invalid (expect=%d)\n", pvd.vds_num, s + 1);
    return raw100();
  }
  if ((pvd.flags & 1) == 0) {
    KVX_LOG(kErr, kModFs, "PVD flags (%d) invalid \n", pvd.flags);
    return raw100();
  }
  if (pd.flags != 1) {
    KVX_LOG(kErr, kModFs, "PD flags(%d) invalid\n", pd.flags);
    return raw100();
  }
  if (pd.part_num != 0) {
    KVX_LOG(kErr, kModFs, "PD partition Number(%d) invalid\n", pd.part_num);
    return raw100();
  }
  // Types 1 to 3 mark the volume raw yet return EROFS, not EINVAL, so the return code alone does
  // not tell this case from a read-only mount. Types 0 and 4 pass; a repaired sequence carries 0.
  if (pd.access_type >= 1 && pd.access_type <= 3) {
    KVX_LOG(kErr, kModFs, "PD access type(%d) invalid\n", pd.access_type);
    mark_raw(mp, kUnsupported, kRestriction);
    return EROFS;
  }
  if (pd.access_type > 4) {
    KVX_LOG(kErr, kModFs, "PD access type(%d) invalid.\n", pd.access_type);
    return raw100();
  }
  // Must come before the partition test below, which multiplies by this size.
  if (lvd.lb_size != 2048) {
    KVX_LOG(kErr, kModFs, "LVD logical block size(%d) is invalid\n", lvd.lb_size);
    return raw100();
  }
  // Everything later is sized by the partition: it must lie on the disc.
  if (!fits_disc(mp, pd.start_loc, uint64_t{pd.part_len} * lvd.lb_size)) {
    KVX_LOG(kErr, kModFs, "PD partition(0x%x:0x%x) is beyond the disc(0x%x)\n", pd.start_loc, pd.part_len,
            mp->num_logical_sectors);
    return raw100();
  }
  const uint8_t domain_flags = lvd.domain_id.id_suffix[2];
  if (domain_flags & 1) {
    KVX_LOG(kErr, kModFs, "LVD domain ID suffix write protect flags (%d) not valid, mounting readonly\n",
            domain_flags);
    read_only();
  }
  // The soft write-protect bit depends on the position of the disc. With 12 slots and last written
  // slot 10, another disc can still take data, so only soft_wp is raised and the result stays as
  // it was. With last written slot 11, or no slots known, the volume becomes read-only.
  if (domain_flags & 2) {
    KVX_LOG(kWarn, kModFs, "slotnum %d lastwrittenslot %d  disc_num %d ", s, mp->last_written_slot, mp->num_slots);
    if (mp->num_slots > 0 && mp->last_written_slot < mp->num_slots - 1) {
      if (soft_wp != nullptr) *soft_wp = 1;
    } else {
      read_only();
    }
  }
  // One metadata map plus one type-1 map for each volume so far: the third disc has number 3 and
  // needs 4 maps. The upper limit of 13 therefore allows 12 discs.
  if (lvd.n_pm < 2 || lvd.n_pm > 13 || lvd.n_pm != uint32_t{pvd.vds_num} + 1u) {
    KVX_LOG(kErr, kModFs, "LVD number of partition(%d) is invalid\n", lvd.n_pm);
    return raw100();
  }
  // The upper limit is what the repair writes: 32 sectors of 2048 bytes are 65536.
  if (lvd.integrity_seq_id.len < 1 || lvd.integrity_seq_id.len > 65536) {
    KVX_LOG(kErr, kModFs, "LVD integrity sequence length(%d) is invalid\n", lvd.integrity_seq_id.len);
    return raw100();
  }
  if (lvd.n_pm != ((s + 2) % 65536)) {
    KVX_LOG(kErr, kModFs, "LVD n_pm (%d) invalid (expect=%d)\n", lvd.n_pm, s + 2);
    return raw100();
  }
  const part_header_desc& phd = pd.contents_use.phd;
  if (EXTENT_LENGTH(phd.unalloc_space_table.len) != 0) {
    KVX_LOG(kErr, kModFs, "PHD UST non-zero length(%d) is invalid\n", EXTENT_LENGTH(phd.unalloc_space_table.len));
    return raw100();
  }
  // An unallocated space bitmap is accepted on rewritable media only; the three other space
  // extents must be empty on every medium.
  if (write_once(mp) && EXTENT_LENGTH(phd.unalloc_space_bitmap.len) != 0) {
    KVX_LOG(kErr, kModFs, "PHD USB non-zero length(%d) is invalid\n", EXTENT_LENGTH(phd.unalloc_space_bitmap.len));
    return raw100();
  }
  if (EXTENT_LENGTH(phd.freed_space_table.len) != 0) {
    KVX_LOG(kErr, kModFs, "PHD FST non-zero length(%d) is invalid\n", EXTENT_LENGTH(phd.freed_space_table.len));
    return raw100();
  }
  if (EXTENT_LENGTH(phd.freed_space_bitmap.len) != 0) {
    KVX_LOG(kErr, kModFs, "PHD FSB non-zero length(%d) is invalid\n", EXTENT_LENGTH(phd.freed_space_bitmap.len));
    return raw100();
  }
  const part_map_metadata& map = mp->vds.pmap.type2_metadata;
  // An unlinked sequence ends here, because its locations are set to part_len, the first block
  // outside the partition. The mount variant below relies on this failure to go on and fetch the
  // real location from the cartridge memory.
  if (map.file_loc >= pd.part_len || map.mirror_file_loc >= pd.part_len) {
    KVX_LOG(kErr, kModFs, "Metadata location is out of range. partition=0x%x:0x%x main=0x%x mirror=0x%x\n",
            pd.start_loc, pd.part_len, map.file_loc, map.mirror_file_loc);
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, kRestriction);
    return EINVAL;
  }
  // The maps as read: the metadata map first, then one type-1 map per slot.
  if (map.type != UDF_PART_MAP_TYPE2) {
    KVX_LOG(kErr, kModFs, "LVD partition map do not begin from Metadata Partition Map.\n");
    return raw100();
  }
  if (map.vol_seq_num != pvd.vds_num) {
    KVX_LOG(kErr, kModFs, "wrong VSN. vol_seq_num=%x, vds_num=%x\n", map.vol_seq_num, pvd.vds_num);
    return raw100();
  }
  if (map.flags & 1) {
    KVX_LOG(kErr, kModFs, "Duplicate bit is set. flgs=%x\n", map.flags);
    return raw100();
  }
  // With n_pm = 4 the index runs from 0 to 2 and expects volume numbers 1, 2, 3. The count of maps
  // really read is tested first, so that an n_pm larger than that never leads to an entry that was
  // not filled.
  for (uint32_t i = 0; i + 1 < lvd.n_pm; ++i) {
    if (i >= mp->n_type1_maps || mp->vds.pmap.type1[i].type != UDF_PART_MAP_TYPE1) {
      KVX_LOG(kErr, kModFs, "LVD partition map have wrong partition map, type=%x.\n",
              i < mp->n_type1_maps ? mp->vds.pmap.type1[i].type : 0);
      return raw100();
    }
    if (mp->vds.pmap.type1[i].vol_seq_num != i + 1) {
      KVX_LOG(kErr, kModFs, "non sequencial VSN. pm_counter=%x\n", i + 1);
      return raw100();
    }
  }
  return result;
}

// Rebuilds the whole sequence in mp->vds for the last written slot, without writing to the disc. A
// missing serial number is tolerated and reported through serial_missing, which is set but not
// cleared here. A failed attribute read ends the repair with EINVAL before any descriptor has been
// touched. The metadata location is left unlinked for the caller to fill in.
__attribute__((visibility("default"))) int kvxudfsr_repair_vds(kvxudfsr_mount* mp, int* serial_missing,
                                                               struct vfs_context* ctx) {
  READER_TRACE();
  const uint32_t s = mp->last_written_slot;
  const uint32_t ss = mp->logical_sector_size;
  const bool big = mp->medium_type == kMediumType242;

  char serial[33] = {};
  wqd_medium_serial ms{};
  if (drive_ioctl(mp, WQDIOGETMEDIUMSERIALNUM, &ms, ctx) == 0) {
    // The 33rd byte keeps the text terminated. Trailing blanks and zeros are trimmed, so a serial
    // of blanks alone becomes empty and takes the same naming branches as a missing one, though
    // serial_missing stays untouched.
    std::memcpy(serial, ms.serial, 32);
    for (int i = 31; i >= 0 && (serial[i] == ' ' || serial[i] == '\0'); --i) serial[i] = '\0';
  } else {
    KVX_LOG(kErr, kModFs, "failed to read attribute[ID:0401H].\n");
    if (serial_missing != nullptr) *serial_missing = 1;
    serial[0] = '\0';
  }

  std::vector<uint8_t> attr(140, 0);
  wqd_attribute_request rq{};
  rq.attribute_id = 0x1500;
  rq.allocation_length = static_cast<uint16_t>(attr.size());
  rq.buffer = attr.data();
  const int aerr = drive_ioctl(mp, WQDIOREADATTRIBUTE, &rq, ctx);
  if (aerr != 0) {
    KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", aerr);
    mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, mp->mount_info.WriteProtectReasonFlags | kRestriction);
    return EINVAL;
  }
  // This value goes into the volume set identifier, and into the logical volume identifier when
  // there is no serial, which is why the repair cannot go on without the attribute.
  const unsigned long v = get_be32(&attr[61]);

  char text[160];
  kvxudfsr_vds& vds = mp->vds;
  // The five descriptors are tagged for consecutive sectors from base to base + 4, with sequence
  // numbers 0 to 4.
  const uint32_t base = big ? 384 : 288;
  const uint32_t n = mp->num_logical_sectors;
  const uint32_t e = big ? 2560 : (mp->medium_type == 241 || mp->medium_type == 229) ? 1152 : 288;
  // The partition loses 4096 sectors in front and e at the end. For a disc of 1,000,000 sectors
  // and e = 288 that leaves 995,616.
  const uint32_t part_len = n - 4096 - e;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);

  // Primary volume descriptor.
  std::memset(&vds.pvd, 0, sizeof vds.pvd);
  kvxudfsr_init_desc_tag(mp, &vds.pvd.tag, UDF_TAG_ID_PVD, base);
  vds.pvd.seq_num = 0;
  std::snprintf(text, sizeof text, "%s%02d", "JEXFS VOL", static_cast<int>(s + 1));
  dstring(vds.pvd.vol_id, sizeof vds.pvd.vol_id, text);
  vds.pvd.vds_num = static_cast<uint16_t>(s + 1);
  vds.pvd.max_vol_seq = 0;
  vds.pvd.ichg_lvl = 3;
  vds.pvd.max_ichg_lvl = 3;
  vds.pvd.charset_list = 1;
  vds.pvd.max_charset_list = 1;
  std::memset(vds.pvd.volset_id, 0, sizeof vds.pvd.volset_id);
  vds.pvd.volset_id[0] = 8;
  if (serial[0] != '\0') {
    // 8 hex digits, 8 characters of padded name and 32 of padded serial make 48 characters, and
    // the last byte holds 48 + 1. Without a serial only the first 16 are written and the last byte
    // is 17.
    std::snprintf(text, sizeof text, "%08lX%-8.8s%-32s", v, "JEXFS   ", serial);
    std::memcpy(vds.pvd.volset_id + 1, text, std::min<size_t>(std::strlen(text), 48));
    vds.pvd.volset_id[127] = 49;
  } else {
    std::snprintf(text, sizeof text, "%08lX%-8.8s", v, "JEXFS   ");
    std::memcpy(vds.pvd.volset_id + 1, text, 16);
    vds.pvd.volset_id[127] = 17;
  }
  osta_charset(&vds.pvd.desc_charset);
  osta_charset(&vds.pvd.explanatory_charset);
  kvxudfsr_init_regid(mp, &vds.pvd.app_id, KVXUDFSR_REGID_APPLICATION);
  kvxudfsr_timespec2timestamp(mp, &now, &vds.pvd.time);
  kvxudfsr_init_regid(mp, &vds.pvd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  vds.pvd.flags = 1;

  // Logical volume identifier: the serial, or "_" and the volume-set value.
  char logvol[128] = {};
  if (serial[0] != '\0') {
    logvol[0] = 8;
    const size_t len = std::min<size_t>(std::strlen(serial), 126);
    std::memcpy(logvol + 1, serial, len);
    logvol[127] = static_cast<char>(len + 1);
  } else {
    std::snprintf(text, sizeof text, "_%08lX", v);
    dstring(logvol, sizeof logvol, text);
  }

  // Implementation use volume descriptor.
  std::memset(&vds.iuvd, 0, sizeof vds.iuvd);
  kvxudfsr_init_desc_tag(mp, &vds.iuvd.tag, UDF_TAG_ID_IUVD, base + 1);
  vds.iuvd.seq_num = 1;
  kvxudfsr_init_regid(mp, &vds.iuvd.imp_id, KVXUDFSR_REGID_LV_INFO);
  osta_charset(&vds.iuvd.lvi_charset);
  std::memcpy(vds.iuvd.logvol_id, logvol, sizeof logvol);
  kvxudfsr_init_regid(mp, &vds.iuvd.lv_imp_id, KVXUDFSR_REGID_IMPLEMENTATION);

  // Partition descriptor.
  std::memset(&vds.pd, 0, sizeof vds.pd);
  kvxudfsr_init_desc_tag(mp, &vds.pd.tag, UDF_TAG_ID_PD, base + 2);
  vds.pd.seq_num = 2;
  vds.pd.flags = 1;
  vds.pd.part_num = 0;
  std::memcpy(vds.pd.contents.id, "+NSR03", 6);
  vds.pd.access_type = 0;
  // Must stay equal to the 4096 that the mount variant subtracts when it turns the sector from the
  // cartridge memory into a partition block.
  vds.pd.start_loc = 4096;
  vds.pd.part_len = part_len;
  kvxudfsr_init_regid(mp, &vds.pd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);

  // Logical volume descriptor and its maps.
  std::memset(&vds.lvd, 0, sizeof vds.lvd);
  kvxudfsr_init_desc_tag(mp, &vds.lvd.tag, UDF_TAG_ID_LVD, base + 3);
  vds.lvd.seq_num = 3;
  osta_charset(&vds.lvd.desc_charset);
  std::memcpy(vds.lvd.logvol_id, logvol, sizeof logvol);
  vds.lvd.lb_size = ss;
  kvxudfsr_init_regid(mp, &vds.lvd.domain_id, KVXUDFSR_REGID_DOMAIN);
  vds.lvd._lvd_use.fsd_loc.len = 2 * ss;
  // Block 0 of partition reference 0, which is the metadata partition, since its map comes first
  // in the list.
  vds.lvd._lvd_use.fsd_loc.loc.lb_num = 0;
  vds.lvd._lvd_use.fsd_loc.loc.part_num = 0;
  // The length of the map table: 64 bytes for the metadata map and 6 for each of the s + 1 type-1
  // maps. For s = 2 that is 64 + 18 = 82.
  vds.lvd.mt_l = 6 * s + 70;
  vds.lvd.n_pm = s + 2;
  kvxudfsr_init_regid(mp, &vds.lvd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  vds.lvd.integrity_seq_id.len = 32 * ss;
  vds.lvd.integrity_seq_id.loc = big ? 640 : 320;

  part_map_metadata& map = vds.pmap.type2_metadata;
  std::memset(&map, 0, sizeof map);
  map.type = UDF_PART_MAP_TYPE2;
  map.len = UDF_PART_MAP_METADATA_LEN;
  kvxudfsr_init_regid(mp, &map.id, KVXUDFSR_REGID_METADATA_PART);
  map.vol_seq_num = static_cast<uint16_t>(s + 1);
  map.part_num = 0;
  // Unlinked: the metadata file lies beyond the partition until the next
  // sequence write links it.
  map.file_loc = part_len;
  map.mirror_file_loc = part_len;
  // All ones means that there is no metadata bitmap file, as fits write-once media.
  map.bitmap_file_loc = 0xFFFFFFFFu;
  map.alloc_unit_size = 1;
  map.align_unit_size = 1;
  map.flags = 0;
  // Counted anew, because the structure check compares against this number of filled maps and a
  // count from the failed read would no longer fit.
  mp->n_type1_maps = 0;
  for (uint32_t slot = 0; slot <= s && slot < KVXUDFSR_MAX_SLOTS; ++slot) {
    part_map_type1& t = vds.pmap.type1[slot];
    t.type = UDF_PART_MAP_TYPE1;
    t.len = UDF_PART_MAP_TYPE1_LEN;
    t.vol_seq_num = static_cast<uint16_t>(slot + 1);
    t.part_num = 0;
    ++mp->n_type1_maps;
  }

  // Unallocated space descriptor.
  std::memset(vds.usd_buf, 0, sizeof vds.usd_buf);
  kvxudfsr_init_desc_tag(mp, &vds.usd.tag, UDF_TAG_ID_USD, base + 4);
  vds.usd.seq_num = 4;
  vds.usd.num_alloc_descs = 0;
  return 0;
}

// Runs the structure check and, when it fails, tries to complete an unlinked sequence. On
// write-once media the sequence is first rebuilt in memory; then the metadata file location is
// taken from the cartridge memory. A rebuilt sequence is accepted without a second check, any
// other is checked again in full. unlinked becomes 1 only when a location was filled in and the
// serial number was not missing from a repair.
__attribute__((visibility("default"))) int kvxudfsr_check_vds_structure_for_mount(kvxudfsr_mount* mp, int* soft_wp,
                                                                                  int* unlinked,
                                                                                  struct vfs_context* ctx) {
  READER_TRACE();
  if (unlinked != nullptr) *unlinked = 0;
  // Taken before the check, which marks the mount information on failure; a successful repair puts
  // this copy back.
  const KVXFS_MOUNT_INFORMATION saved = mp->mount_info;
  int r = kvxudfsr_check_vds_structure(mp, soft_wp, ctx);
  if (r == 0) return 0;
  bool repaired = false, serial_missing = false;
  // Any non-zero result leads here, EROFS included. If the repair fails its error is not returned;
  // the code goes on with the link test.
  if (write_once(mp)) {
    KVX_LOG(kErr, kModFs, "Failed to parse VDS. Start Repairing VDS.\n");
    int missing = 0;
    if (kvxudfsr_repair_vds(mp, &missing, ctx) == 0) {
      repaired = true;
      mp->vds_repaired = 1;
      serial_missing = missing != 0;
    }
  }
  // A linked sequence already has its metadata location, so the result of the first check stands.
  if (kvxudfsr_is_vds_link(mp)) return r;

  // From the drive: at this point of a mount the CM copy is not filled yet.
  wqd_attribute_data record{};
  const int aerr = kvxudfsr_read_attribute(mp, reinterpret_cast<uint8_t*>(&record), sizeof record, 1, 1, ctx, 1);
  const uint32_t vuvi = record.vuvi.vuvi_word;
  // Bits 26 to 29 of the word hold the slot it was written for. If that is not the last written
  // slot, the location belongs to another disc and must not be used.
  if (aerr != 0 || ((vuvi >> 26) & 0xF) != mp->last_written_slot) {
    if (aerr != 0)
      KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", aerr);
    else
      KVX_LOG(kErr, kModFs, "Inconsistent Slot Number. lastwrittenslot=%d VUVI=%d\n", mp->last_written_slot,
              (vuvi >> 26) & 0xF);
    mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, mp->mount_info.WriteProtectReasonFlags | kRestriction);
    return EINVAL;
  }
  // The word holds the entry's location plus 4096, in units of 32: a value
  // below that, or an entry or mirror beyond the partition, is no location.
  const uint64_t l = uint64_t{vuvi & 0x3FFFFFFu} * 32;
  // The first test keeps the subtraction from wrapping. Testing the mirror is enough for both, as
  // it lies 16 blocks above the main file.
  if (l < 4096 || l - 4080 >= mp->vds.pd.part_len) {
    KVX_LOG(kErr, kModFs, "VUVI FE Location is out of range. partition=0x%x:0x%x VUVI=0x%x\n", mp->vds.pd.start_loc,
            mp->vds.pd.part_len, vuvi);
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, kRestriction);
    return EINVAL;
  }
  part_map_metadata& map = mp->vds.pmap.type2_metadata;
  map.file_loc = static_cast<uint32_t>(l - 4096);
  map.mirror_file_loc = static_cast<uint32_t>(l - 4080);
  // The partition table keeps its own copy of both locations and has to change together with the
  // map.
  mp->partition[KVXUDFSR_PART_METADATA].efe_loc = map.file_loc;
  mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = map.mirror_file_loc;
  KVX_LOG(kWarn, kModJexc, "VDS unlinked. VUVI FE Location=0x%x\n", map.file_loc);
  if (!write_once(mp)) {
    map.bitmap_file_loc = 0;
    mp->vds.pd.contents_use.phd.unalloc_space_bitmap.len = 0;
    mp->vds.pd.contents_use.phd.unalloc_space_bitmap.pos = 0;
    kvxudfsr_set_nwa_from_vds(mp, ctx);
  }
  if (unlinked != nullptr) *unlinked = 1;
  if (repaired) {
    // Drops the marks left by the failed check. It has to come before the write-protect reason is
    // set below, or that would be wiped out again.
    mp->mount_info = saved;
    if (!serial_missing) return 0;
    if (unlinked != nullptr) *unlinked = 0;
    KVX_LOG(kErr, kModFs, "Failed to get serialNumber, mounting readonly\n");
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_CONDITIONS, 1, ctx);
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA;
    return EROFS;
  }
  // The first failure may have come from the unlinked location alone. With that filled in, all
  // tests run again and their result is final.
  kvxudfsr_mark_volume_raw(mp, 0, 0, 0);
  return kvxudfsr_check_vds_structure(mp, soft_wp, ctx);
}

}  // extern "C"
