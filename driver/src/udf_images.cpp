// Descriptor writers of the formatters' images.
#include "udf_images.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jex::driver {

namespace {

// Fills caller-supplied buffers with the UDF structures of a volume: recognition sequence, anchor,
// volume descriptor sequence, integrity descriptor and metadata file. The tagged descriptors are
// cast onto their block, given a tag, filled in and closed with the CRC and checksum, which must
// come last because they cover the earlier fields. Blocks are not cleared first, so bytes that are
// not assigned keep what the buffer held and callers should pass zeroed memory. The writers depend
// on each other's numbers: partition start 4096, 2048-byte blocks, and slot + 2 partition maps
// with the metadata map first.
template <typename T>
T* at_block(std::uint8_t* buf, std::uint32_t block) {
  return reinterpret_cast<T*>(buf + std::size_t{block} * kSectorBytes);
}

std::uint8_t* rid(regid* r) { return reinterpret_cast<std::uint8_t*>(r); }

void put_long_ad(long_ad* ad, std::uint32_t len, std::uint32_t block, std::uint16_t part) {
  // Clears the whole descriptor so that its implementation-use bytes are zero.
  std::memset(ad, 0, sizeof *ad);
  ad->len = len;
  ad->loc.lb_num = block;
  ad->loc.part_num = part;
}

void entry_times(extended_file_entry* e, const format_buffer_request& rq) {
  put_timestamp(&e->atime, rq);
  put_timestamp(&e->mtime, rq);
  put_timestamp(&e->ctime, rq);
  put_timestamp(&e->attrtime, rq);
}

// The fields an extended file entry of ours always has: strategy 4, owner
// and group unset, every permission, the request's time on all four stamps,
// our implementation identifier.
void put_entry(extended_file_entry* e, std::uint16_t serial, std::uint32_t location, std::uint8_t file_type,
               std::uint16_t flags, std::uint64_t size, std::uint32_t l_ad, const format_buffer_request& rq,
               const format_service_base& svc) {
  // The entry is not finished here: the caller still adds the link count or block count and the
  // allocation data behind the entry, and only then closes the tag.
  put_tag(&e->tag, UDF_TAG_ID_EFE, serial, location);
  e->icbtag.strat_type = 4;
  e->icbtag.max_num_entries = 1;
  e->icbtag.file_type = file_type;
  e->icbtag.flags = flags;
  e->uid = 0xFFFFFFFF;
  e->gid = 0xFFFFFFFF;
  e->perm = 0x7FFF;
  e->inf_len = size;
  e->object_size = size;
  entry_times(e, rq);
  e->ckpoint = 1;
  svc.init_regid(rid(&e->imp_id), 2, 266);
  e->l_ad = l_ad;
}

}  // namespace

// Uses sectors 16 to 18 of the buffer, which must therefore hold at least 19 sectors. These
// structures carry no descriptor tag, so there is no CRC to close.
void img_vrs(std::uint8_t* buf) {
  static const char* const ids[3] = {"BEA01", "NSR03", "TEA01"};
  for (int i = 0; i < 3; ++i) {
    std::uint8_t* vsd = buf + std::size_t{16u + static_cast<unsigned>(i)} * kSectorBytes;
    vsd[0] = 0;
    std::memcpy(vsd + 1, ids[i], 5);
    vsd[6] = 1;
  }
}

void img_anchor(std::uint8_t* sector, std::uint16_t serial, std::uint32_t location, std::uint32_t main_vds,
                std::uint32_t reserve_vds) {
  auto* avdp = reinterpret_cast<anchor_vdp*>(sector);
  put_tag(&avdp->tag, UDF_TAG_ID_AVDP, serial, location);
  // Each sequence is given 32768 bytes, that is 16 blocks of 2048, although img_vds fills only
  // six.
  avdp->main_vds_ex = {32768, main_vds};
  avdp->reserve_vds_ex = {32768, reserve_vds};
  format_service_base::CalcDescriptorCRCAndChecksum(avdp, sizeof *avdp);
}

// Tag locations 0, 1 and 2 count from the start of the metadata partition, not of the disc.
// lvid128 must have 128 readable bytes, as it is copied whole.
void img_metadata_content(std::uint8_t* buf, const format_buffer_request& rq, std::uint16_t serial,
                          const char* lvid128, const format_service_base& svc) {
  auto* fsd = at_block<fileset_desc>(buf, 0);
  put_tag(&fsd->tag, UDF_TAG_ID_FSD, serial, 0);
  put_timestamp(&fsd->time, rq);
  fsd->ichg_lvl = 3;
  fsd->max_ichg_lvl = 3;
  fsd->charset_list = 1;
  fsd->max_charset_list = 1;
  put_cs0(&fsd->logvol_id_charset);
  std::memcpy(fsd->logvol_id, lvid128, 128);
  put_cs0(&fsd->fileset_charset);
  put_dstring(fsd->fileset_id, sizeof fsd->fileset_id, "JEXFS", 5);
  // Partition 0 is a reference into the map table of the logical volume descriptor, where img_vds
  // places the metadata map first.
  put_long_ad(&fsd->rootdir_icb, 2048, 2, 0);
  svc.init_regid(rid(&fsd->domain_id), 0, 256);
  format_service_base::CalcDescriptorCRCAndChecksum(fsd, sizeof *fsd);

  auto* td = at_block<terminating_desc>(buf, 1);
  put_tag(&td->tag, UDF_TAG_ID_TD, serial, 1);
  format_service_base::CalcDescriptorCRCAndChecksum(td, sizeof *td);

  auto* efe = at_block<extended_file_entry>(buf, 2);
  // The directory's content sits inside the entry itself: one parent record with no name, 38 fixed
  // bytes padded to 40. That gives both the file size and the allocation length.
  put_entry(efe, serial, 2, UDF_FILE_TYPE_DIRECTORY, UDF_ICBTAG_AD_IN_ICB, 40, 40, rq, svc);
  efe->link_cnt = 1;
  auto* fid = reinterpret_cast<fileid_desc*>(reinterpret_cast<std::uint8_t*>(efe) + sizeof *efe);
  put_tag(&fid->tag, UDF_TAG_ID_FID, serial, 2);
  fid->file_num = 1;
  fid->file_char = UDF_FILE_CHAR_DIR | UDF_FILE_CHAR_PARENT;
  // The root is its own parent, so the record points back to block 2.
  put_long_ad(&fid->icb, 2048, 2, 0);
  // The record must be closed before the entry, because the entry's CRC also runs over these 40
  // bytes.
  format_service_base::CalcDescriptorCRCAndChecksum(fid, 40);
  format_service_base::CalcDescriptorCRCAndChecksum(efe, sizeof *efe + 40);
}

void img_metadata_entries(std::uint8_t* buf, const format_buffer_request& rq, std::uint16_t serial,
                          std::uint32_t entry_sector, std::uint32_t data_sector, const format_service_base& svc) {
  for (int mirror = 0; mirror < 2; ++mirror) {
    auto* fe = at_block<extended_file_entry>(buf, mirror ? 16 : 0);
    // Turns a disc sector into a block of the partition, which starts at 4096: entry_sector 4352
    // gives 256, and 272 for the mirror. A sector below 4096 would wrap around.
    put_entry(fe, serial, entry_sector - 4096 + (mirror ? 16 : 0),
              mirror ? UDF_FILE_TYPE_METADATA_MIRROR : UDF_FILE_TYPE_METADATA, UDF_ICBTAG_AD_SHORT, 65536, 8, rq, svc);
    fe->logblks_rec = 32;
    auto* ad = reinterpret_cast<short_ad*>(reinterpret_cast<std::uint8_t*>(fe) + sizeof *fe);
    // Both entries point to the same extent, so the mirror duplicates the file entry but not the
    // metadata. Its 65536 bytes are the 32 blocks recorded above.
    ad->len = 65536;
    ad->pos = data_sector - 4096;
    format_service_base::CalcDescriptorCRCAndChecksum(fe, sizeof *fe + 8);
  }
}

// Writes blocks 0 to 5 of buf with tag locations p.location to p.location + 5, so the buffer has
// to land on the disc at exactly that address. The slot counts from 0 and the volume number from
// 1.
void img_vds(std::uint8_t* buf, const format_buffer_request& rq, const VdsParams& p, const format_service_base& svc) {
  const std::uint32_t loc = p.location;
  auto* pvd = at_block<pri_vol_desc>(buf, 0);
  put_tag(&pvd->tag, UDF_TAG_ID_PVD, p.serial, loc);
  put_dstring(pvd->vol_id, sizeof pvd->vol_id, p.volid, std::strlen(p.volid));
  pvd->vds_num = static_cast<std::uint16_t>(p.slot + 1);
  pvd->ichg_lvl = 3;
  pvd->max_ichg_lvl = 3;
  pvd->charset_list = 1;
  pvd->max_charset_list = 1;
  put_dstring(pvd->volset_id, sizeof pvd->volset_id, p.volset, std::strlen(p.volset));
  put_cs0(&pvd->desc_charset);
  put_cs0(&pvd->explanatory_charset);
  svc.init_regid(rid(&pvd->app_id), 3, 1);
  put_timestamp(&pvd->time, rq);
  svc.init_regid(rid(&pvd->imp_id), 2, 1);
  pvd->flags = 1;
  format_service_base::CalcDescriptorCRCAndChecksum(pvd, sizeof *pvd);

  auto* iuvd = at_block<imp_use_vol_desc>(buf, 1);
  put_tag(&iuvd->tag, UDF_TAG_ID_IUVD, p.serial, loc + 1);
  iuvd->seq_num = 1;
  svc.init_regid(rid(&iuvd->imp_id), 1, 4);
  put_cs0(&iuvd->lvi_charset);
  std::memcpy(iuvd->logvol_id, p.lvid128, 128);
  svc.init_regid(rid(&iuvd->lv_imp_id), 2, 4);
  format_service_base::CalcDescriptorCRCAndChecksum(iuvd, sizeof *iuvd);

  auto* pd = at_block<part_desc>(buf, 2);
  put_tag(&pd->tag, UDF_TAG_ID_PD, p.serial, loc + 2);
  pd->seq_num = 2;
  pd->flags = 1;
  svc.init_regid(rid(&pd->contents), 3, 5);
  pd->access_type = p.access_type;
  pd->start_loc = 4096;
  pd->part_len = p.part_len;
  svc.init_regid(rid(&pd->imp_id), 2, 5);
  format_service_base::CalcDescriptorCRCAndChecksum(pd, sizeof *pd);

  auto* lvd = at_block<logvol_desc>(buf, 3);
  put_tag(&lvd->tag, UDF_TAG_ID_LVD, p.serial, loc + 3);
  lvd->seq_num = 3;
  put_cs0(&lvd->desc_charset);
  std::memcpy(lvd->logvol_id, p.lvid128, 128);
  lvd->lb_size = 2048;
  svc.init_regid(rid(&lvd->domain_id), 0, 6);
  // The 4096 bytes cover the file set descriptor and the terminating descriptor that
  // img_metadata_content puts in blocks 0 and 1.
  put_long_ad(&lvd->_lvd_use.fsd_loc, 4096, 0, 0);
  // One metadata map of 64 bytes plus slot + 1 maps of 6 bytes: slot 0 gives 70 bytes in 2 maps,
  // slot 2 gives 82 bytes in 4.
  lvd->mt_l = 70u + 6u * p.slot;
  lvd->n_pm = p.slot + 2u;
  svc.init_regid(rid(&lvd->imp_id), 2, 6);
  lvd->integrity_seq_id = {65536, p.lvid_loc};
  auto* map = reinterpret_cast<part_map_metadata*>(reinterpret_cast<std::uint8_t*>(lvd) + sizeof *lvd);
  map->type = UDF_PART_MAP_TYPE2;
  map->len = 64;
  svc.init_regid(rid(&map->id), 1, 6);
  // The metadata file is looked up on the volume being described, so with each further slot this
  // map moves to the newer volume.
  map->vol_seq_num = static_cast<std::uint16_t>(p.slot + 1);
  map->part_num = 0;
  map->file_loc = p.file_loc;
  map->mirror_file_loc = p.mirror_loc;
  map->bitmap_file_loc = p.bitmap_loc;
  map->alloc_unit_size = 1;
  map->align_unit_size = 1;
  map->flags = 0;
  auto* type1 = reinterpret_cast<part_map_type1*>(reinterpret_cast<std::uint8_t*>(map) + sizeof *map);
  // One plain map for each volume up to this one; slot 2 lists volumes 1, 2 and 3, each with its
  // partition 0.
  for (unsigned i = 0; i <= p.slot; ++i) {
    type1[i].type = UDF_PART_MAP_TYPE1;
    type1[i].len = 6;
    type1[i].vol_seq_num = static_cast<std::uint16_t>(i + 1);
    type1[i].part_num = 0;
  }
  // The length grows with the map count, so the CRC takes in the maps written behind the fixed
  // part.
  format_service_base::CalcDescriptorCRCAndChecksum(lvd, UDF_LVD_LENGTH(p.slot + 2u));

  auto* usd = at_block<unalloc_space_desc>(buf, 4);
  put_tag(&usd->tag, UDF_TAG_ID_USD, p.serial, loc + 4);
  usd->seq_num = 4;
  format_service_base::CalcDescriptorCRCAndChecksum(usd, sizeof *usd);

  auto* td = at_block<terminating_desc>(buf, 5);
  put_tag(&td->tag, UDF_TAG_ID_TD, p.serial, loc + 5);
  format_service_base::CalcDescriptorCRCAndChecksum(td, sizeof *td);
}

void img_lvid(std::uint8_t* buf, const format_buffer_request& rq, const LvidParams& p,
              const format_service_base& svc) {
  auto* lvid = at_block<logvol_integrity_desc>(buf, 0);
  put_tag(&lvid->tag, UDF_TAG_ID_LVID, p.serial, p.location);
  put_timestamp(&lvid->recording_date_time, rq);
  lvid->integrity_type = p.open ? UDF_LVID_INTEGRITY_OPEN : UDF_LVID_INTEGRITY_CLOSE;
  lvid->_lvid_use.unique_id = p.next_unique_id != 0 ? p.next_unique_id : 28;
  // Must equal the number of partition maps in the logical volume descriptor for the same slot.
  const std::uint32_t n = p.slot + 2u;
  lvid->num_partitions = n;
  lvid->length_imp_use = UDF_LVID_IMP_USE_LEN;
  auto* tables = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(lvid) + sizeof *lvid);
  // Two tables of n entries follow each other, free space and then size. For slot 1, n is 3:
  // entries 0 to 2 say that free space is not specified, entry 3 is the metadata partition's 32
  // blocks, and entries 4 and 5 are part_len.
  for (std::uint32_t i = 0; i < n; ++i) tables[i] = 0xFFFFFFFF;
  tables[n] = 32;
  for (std::uint32_t i = 1; i < n; ++i) tables[n + i] = p.part_len;
  auto* iu = reinterpret_cast<imp_use_logvol_integrity_desc*>(reinterpret_cast<std::uint8_t*>(lvid) +
                                                              UDF_LVID_IMP_USE_OFFSET(n));
  svc.init_regid(rid(&iu->imp_use_id), 2, 9);
  iu->num_files = 0;
  iu->num_dirs = 1;
  iu->min_udf_read_rev = 0x0250;
  iu->min_udf_write_rev = p.min_write;
  iu->max_udf_write_rev = p.max_write;
  // Closed only after the tables and the implementation-use part are filled, since the length
  // spans both.
  format_service_base::CalcDescriptorCRCAndChecksum(lvid, UDF_LVID_LENGTH(n, UDF_LVID_IMP_USE_LEN));
  auto* td = at_block<terminating_desc>(buf, 1);
  put_tag(&td->tag, UDF_TAG_ID_TD, p.serial, p.location + 1);
  format_service_base::CalcDescriptorCRCAndChecksum(td, sizeof *td);
}

void volume_set_text(char* out, bool stride, const char* serial, const char* prefix8, std::uint32_t value,
                     std::uint32_t packed) {
  char prefix[9] = {};
  // Eight bytes are read whatever the text's length, so prefix8 needs that many; the ninth byte
  // here ends the string.
  std::memcpy(prefix, prefix8, 8);
  char ser[33] = {};
  // A serial of 32 characters needs no terminator, and longer text is cut there.
  std::memcpy(ser, serial, strnlen(serial, 32));
  const bool has_serial = ser[0] != '\0';
  const unsigned long head = value != 0 ? value : packed;
  if (!stride) {
    // The serial is right-aligned in 32 columns, so a 4-character one gets 28 leading spaces. With
    // the 8 hex digits and the padded name the text is 48 characters; value 0x1A2B starts it with
    // 00001A2B.
    if (has_serial)
      std::snprintf(out, 127, "%08lX%-8.8s%32s", head, "JEXFS", ser);
    else
      std::snprintf(out, 127, "%08lX%-8.8s", head, "JEXFS");
  } else if (!has_serial) {
    std::snprintf(out, 127, "%-8.8s%-8.8s", prefix, "JEXFS");
  } else if (value != 0) {
    std::snprintf(out, 127, "%08lX%-8.8s%32s", static_cast<unsigned long>(value), "JEXFS", ser);
  } else {
    std::snprintf(out, 127, "%-8.8s%-8.8s%32s", prefix, "JEXFS", ser);
  }
}

}  // namespace jex::driver
