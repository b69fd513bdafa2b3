// The first UDF 2.60 structures of a write-once disc, one image at a time:
// recognition sequence, anchors, descriptor sequences, integrity sequence,
// metadata partition content and the metadata file entries.
#include <cstdio>
#include <cstring>

#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

struct WoLayout {
  std::uint32_t main_vds, reserve_vds, lvid, deduction;
  std::uint32_t anchor_image_blocks;  // image kind 9
  std::uint32_t reserve_copy_block;   // block of the reserve copy inside image kind 6
};

WoLayout wo_layout(std::uint8_t medium_type) {
  if (medium_type == 0xF2) return {384, 512, 640, 2560, 128, 128};
  if (medium_type == 0xF1 || medium_type == 0xE5) return {288, 304, 320, 1152, 32, 16};
  return {288, 304, 320, 288, 32, 16};
}

template <typename T>
T* at_block(std::uint8_t* buf, std::uint32_t block) {
  return reinterpret_cast<T*>(buf + std::size_t{block} * kSectorBytes);
}

void put_long_ad(long_ad* ad, std::uint32_t len, std::uint32_t block, std::uint16_t part) {
  std::memset(ad, 0, sizeof *ad);
  ad->len = len;
  ad->loc.lb_num = block;
  ad->loc.part_num = part;
}

}  // namespace

scsi_service_wo::scsi_service_wo() { m_revision_flag = 1; }

bool scsi_service_wo::autoFormatSetUpWriteBuffer(format_buffer_request* rq, std::uint32_t metadata_entry_location,
                                                 const void*, std::uint32_t volume_set_value,
                                                 std::uint32_t next_unique_id, bool open_integrity) {
  if (rq == nullptr) {
    DRV_ERR("Invalid parameter. pparam=0x%p\n", static_cast<void*>(rq));
    return false;
  }
  std::uint8_t medium_type = 0;
  const int mt = m_storage_scsi != nullptr ? m_storage_scsi->get_medium_type(&medium_type) : 22;
  if (mt != 0) {
    DRV_ERR("get_medium_type failed. err(%d)\n", mt);
    return false;
  }
  if (rq->buffer == nullptr || rq->length == 0) {
    DRV_ERR("fail Buffer , %p 0x%x\n", static_cast<void*>(rq->buffer), rq->length);
    return false;
  }
  std::uint8_t* const buf = rq->buffer;
  std::memset(buf, 0, rq->clear_first_64k && rq->length >= kUnitBytes ? kUnitBytes : rq->length);

  const std::uint32_t kind = rq->kind;
  char label[32];
  std::size_t label_len = 0;
  if ((kind == 4 || kind == 6) && m_medium_serial[0] != '\0') label_len = trimmed_serial(label);
  if (m_medium_serial[0] == '\0') {
    if (m_storage_scsi == nullptr) {
      DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
      return false;
    }
    const int res = m_storage_scsi->get_config_MediumUniqueID(m_medium_unique_id, sizeof m_medium_unique_id);
    if (res != 0) {
      DRV_ERR("get_config_MediumUniqueID failed. err=%d\n", res);
      return false;
    }
  }
  const bool needs_unit = kind == 0 || kind == 2 || kind == 4 || kind == 5 || kind == 6 || kind == 7 || kind == 9;
  if (needs_unit && rq->length < kUnitBytes) {
    DRV_ERR("fail BufferSize 0x%x\n", rq->length);
    return false;
  }

  const WoLayout lay = wo_layout(medium_type);
  const std::uint32_t packed = pack_format_time(*rq);
  char lvid_text[32];
  std::size_t lvid_len;
  if (label_len > 0) {
    std::memcpy(lvid_text, label, label_len);
    lvid_len = label_len;
  } else {
    lvid_len = static_cast<std::size_t>(std::snprintf(lvid_text, sizeof lvid_text, "_%08lX",
                                                      static_cast<unsigned long>(packed)));
  }
  const std::uint32_t part_len = rq->block_count - 4096 - lay.deduction;
  const std::uint16_t serial = m_tag_serial;

  auto need_blocks = [&](std::uint32_t blocks) {
    if (std::uint64_t{blocks} * kSectorBytes > rq->length) {
      DRV_ERR("fail BufferSize 0x%x\n", rq->length);
      return false;
    }
    return true;
  };

  switch (kind) {
    case 0: {
      static const char* const ids[3] = {"BEA01", "NSR03", "TEA01"};
      for (int i = 0; i < 3; ++i) {
        std::uint8_t* vsd = buf + std::size_t{16u + i} * kSectorBytes;
        vsd[0] = 0;
        std::memcpy(vsd + 1, ids[i], 5);
        vsd[6] = 1;
      }
      return true;
    }
    case 2:
    case 9: {
      const std::uint32_t block = kind == 2 ? 0 : lay.anchor_image_blocks - 1;
      if (!need_blocks(block + 1)) return false;
      auto* avdp = at_block<anchor_vdp>(buf, block);
      put_tag(&avdp->tag, UDF_TAG_ID_AVDP, serial, kind == 2 ? 256 : rq->block_count - 1);
      avdp->main_vds_ex = {32768, lay.main_vds};
      avdp->reserve_vds_ex = {32768, lay.reserve_vds};
      CalcDescriptorCRCAndChecksum(avdp, sizeof *avdp);
      return true;
    }
    case 4: {
      auto* fsd = at_block<fileset_desc>(buf, 0);
      put_tag(&fsd->tag, UDF_TAG_ID_FSD, serial, 0);
      put_timestamp(&fsd->time, *rq);
      fsd->ichg_lvl = 3;
      fsd->max_ichg_lvl = 3;
      fsd->charset_list = 1;
      fsd->max_charset_list = 1;
      put_cs0(&fsd->logvol_id_charset);
      put_dstring(fsd->logvol_id, sizeof fsd->logvol_id, lvid_text, lvid_len);
      put_cs0(&fsd->fileset_charset);
      put_dstring(fsd->fileset_id, sizeof fsd->fileset_id, "JEXFS", 5);
      put_long_ad(&fsd->rootdir_icb, 2048, 2, 0);
      init_regid(reinterpret_cast<std::uint8_t*>(&fsd->domain_id), 0, 256);
      CalcDescriptorCRCAndChecksum(fsd, sizeof *fsd);

      auto* td = at_block<terminating_desc>(buf, 1);
      put_tag(&td->tag, UDF_TAG_ID_TD, serial, 1);
      CalcDescriptorCRCAndChecksum(td, sizeof *td);

      auto* efe = at_block<extended_file_entry>(buf, 2);
      put_tag(&efe->tag, UDF_TAG_ID_EFE, serial, 2);
      efe->icbtag.strat_type = 4;
      efe->icbtag.max_num_entries = 1;
      efe->icbtag.file_type = UDF_FILE_TYPE_DIRECTORY;
      efe->icbtag.flags = UDF_ICBTAG_AD_IN_ICB;
      efe->uid = 0xFFFFFFFF;
      efe->gid = 0xFFFFFFFF;
      efe->perm = 0x7FFF;
      efe->link_cnt = 1;
      efe->inf_len = 40;
      efe->object_size = 40;
      put_timestamp(&efe->atime, *rq);
      put_timestamp(&efe->mtime, *rq);
      put_timestamp(&efe->ctime, *rq);
      put_timestamp(&efe->attrtime, *rq);
      efe->ckpoint = 1;
      init_regid(reinterpret_cast<std::uint8_t*>(&efe->imp_id), 2, 266);
      efe->l_ad = 40;
      auto* fid = reinterpret_cast<fileid_desc*>(reinterpret_cast<std::uint8_t*>(efe) + sizeof *efe);
      put_tag(&fid->tag, UDF_TAG_ID_FID, serial, 2);
      fid->file_num = 1;
      fid->file_char = UDF_FILE_CHAR_DIR | UDF_FILE_CHAR_PARENT;
      put_long_ad(&fid->icb, 2048, 2, 0);
      CalcDescriptorCRCAndChecksum(fid, 40);
      CalcDescriptorCRCAndChecksum(efe, sizeof *efe + 40);
      return true;
    }
    case 5: {
      for (int mirror = 0; mirror < 2; ++mirror) {
        auto* fe = at_block<extended_file_entry>(buf, mirror ? 16 : 0);
        put_tag(&fe->tag, UDF_TAG_ID_EFE, serial, rq->metadata_entry_location - 4096 + (mirror ? 16 : 0));
        fe->icbtag.strat_type = 4;
        fe->icbtag.max_num_entries = 1;
        fe->icbtag.file_type = mirror ? UDF_FILE_TYPE_METADATA_MIRROR : UDF_FILE_TYPE_METADATA;
        fe->icbtag.flags = UDF_ICBTAG_AD_SHORT;
        fe->uid = 0xFFFFFFFF;
        fe->gid = 0xFFFFFFFF;
        fe->perm = 0x7FFF;
        fe->inf_len = 65536;
        fe->object_size = 65536;
        fe->logblks_rec = 32;
        put_timestamp(&fe->atime, *rq);
        put_timestamp(&fe->mtime, *rq);
        put_timestamp(&fe->ctime, *rq);
        put_timestamp(&fe->attrtime, *rq);
        fe->ckpoint = 1;
        init_regid(reinterpret_cast<std::uint8_t*>(&fe->imp_id), 2, 266);
        fe->l_ad = 8;
        auto* ad = reinterpret_cast<short_ad*>(reinterpret_cast<std::uint8_t*>(fe) + sizeof *fe);
        ad->len = 65536;
        ad->pos = rq->metadata_data_location - 4096;
        CalcDescriptorCRCAndChecksum(fe, sizeof *fe + 8);
      }
      return true;
    }
    case 6: {
      if (!need_blocks(lay.reserve_copy_block + 6)) return false;
      char volset[128];
      const char* serial_text = m_medium_serial;
      if (!m_stride) {
        if (m_medium_serial[0] == '\0')
          std::snprintf(volset, 127, "%08lX%-8.8s", static_cast<unsigned long>(packed), "JEXFS");
        else
          std::snprintf(volset, 127, "%08lX%-8.8s%32s", static_cast<unsigned long>(packed), "JEXFS", serial_text);
      } else {
        char prefix[9] = {};
        std::memcpy(prefix, m_prefix, 8);
        if (m_medium_serial[0] == '\0')
          std::snprintf(volset, 127, "%-8.8s%-8.8s", prefix, "JEXFS");
        else if (volume_set_value != 0)
          std::snprintf(volset, 127, "%08lX%-8.8s%32s", static_cast<unsigned long>(volume_set_value), "JEXFS",
                        serial_text);
        else
          std::snprintf(volset, 127, "%-8.8s%-8.8s%32s", prefix, "JEXFS", serial_text);
      }
      char volid[16];
      std::snprintf(volid, sizeof volid, "%s%02d", "JEXFS VOL", m_slot + 1);

      for (int copy = 0; copy < 2; ++copy) {
        const std::uint32_t first = copy == 0 ? 0 : lay.reserve_copy_block;
        const std::uint32_t loc = copy == 0 ? lay.main_vds : lay.reserve_vds;

        auto* pvd = at_block<pri_vol_desc>(buf, first);
        put_tag(&pvd->tag, UDF_TAG_ID_PVD, serial, loc);
        put_dstring(pvd->vol_id, sizeof pvd->vol_id, volid, std::strlen(volid));
        pvd->vds_num = static_cast<std::uint16_t>(m_slot + 1);
        pvd->ichg_lvl = 3;
        pvd->max_ichg_lvl = 3;
        pvd->charset_list = 1;
        pvd->max_charset_list = 1;
        put_dstring(pvd->volset_id, sizeof pvd->volset_id, volset, std::strlen(volset));
        put_cs0(&pvd->desc_charset);
        put_cs0(&pvd->explanatory_charset);
        init_regid(reinterpret_cast<std::uint8_t*>(&pvd->app_id), 3, 1);
        put_timestamp(&pvd->time, *rq);
        init_regid(reinterpret_cast<std::uint8_t*>(&pvd->imp_id), 2, 1);
        pvd->flags = 1;
        CalcDescriptorCRCAndChecksum(pvd, sizeof *pvd);

        auto* iuvd = at_block<imp_use_vol_desc>(buf, first + 1);
        put_tag(&iuvd->tag, UDF_TAG_ID_IUVD, serial, loc + 1);
        iuvd->seq_num = 1;
        init_regid(reinterpret_cast<std::uint8_t*>(&iuvd->imp_id), 1, 4);
        put_cs0(&iuvd->lvi_charset);
        put_dstring(iuvd->logvol_id, sizeof iuvd->logvol_id, lvid_text, lvid_len);
        init_regid(reinterpret_cast<std::uint8_t*>(&iuvd->lv_imp_id), 2, 4);
        CalcDescriptorCRCAndChecksum(iuvd, sizeof *iuvd);

        auto* pd = at_block<part_desc>(buf, first + 2);
        put_tag(&pd->tag, UDF_TAG_ID_PD, serial, loc + 2);
        pd->seq_num = 2;
        pd->flags = 1;
        init_regid(reinterpret_cast<std::uint8_t*>(&pd->contents), 3, 5);
        pd->access_type = 0;
        pd->start_loc = 4096;
        pd->part_len = part_len;
        init_regid(reinterpret_cast<std::uint8_t*>(&pd->imp_id), 2, 5);
        CalcDescriptorCRCAndChecksum(pd, sizeof *pd);

        auto* lvd = at_block<logvol_desc>(buf, first + 3);
        put_tag(&lvd->tag, UDF_TAG_ID_LVD, serial, loc + 3);
        lvd->seq_num = 3;
        put_cs0(&lvd->desc_charset);
        put_dstring(lvd->logvol_id, sizeof lvd->logvol_id, lvid_text, lvid_len);
        lvd->lb_size = 2048;
        init_regid(reinterpret_cast<std::uint8_t*>(&lvd->domain_id), 0, 6);
        put_long_ad(&lvd->_lvd_use.fsd_loc, 4096, 0, 0);
        lvd->mt_l = 70u + 6u * m_slot;
        lvd->n_pm = m_slot + 2u;
        init_regid(reinterpret_cast<std::uint8_t*>(&lvd->imp_id), 2, 6);
        lvd->integrity_seq_id = {65536, lay.lvid};
        auto* map = reinterpret_cast<part_map_metadata*>(reinterpret_cast<std::uint8_t*>(lvd) + sizeof *lvd);
        map->type = UDF_PART_MAP_TYPE2;
        map->len = 64;
        init_regid(reinterpret_cast<std::uint8_t*>(&map->id), 1, 6);
        map->vol_seq_num = static_cast<std::uint16_t>(m_slot + 1);
        map->part_num = 0;
        if (metadata_entry_location != 0) {
          map->file_loc = metadata_entry_location - 4096;
          map->mirror_file_loc = metadata_entry_location - 4096 + 16;
        } else if (copy == 0 || medium_type != 0xF2) {
          map->file_loc = 288;
          map->mirror_file_loc = 304;
        } else {
          map->file_loc = 384;
          map->mirror_file_loc = 512;
        }
        map->bitmap_file_loc = 0xFFFFFFFF;
        map->alloc_unit_size = 1;
        map->align_unit_size = 1;
        map->flags = 0;
        auto* type1 = reinterpret_cast<part_map_type1*>(reinterpret_cast<std::uint8_t*>(map) + sizeof *map);
        for (unsigned i = 0; i <= m_slot; ++i) {
          type1[i].type = UDF_PART_MAP_TYPE1;
          type1[i].len = 6;
          type1[i].vol_seq_num = static_cast<std::uint16_t>(i + 1);
          type1[i].part_num = 0;
        }
        CalcDescriptorCRCAndChecksum(lvd, UDF_LVD_LENGTH(m_slot + 2u));

        auto* usd = at_block<unalloc_space_desc>(buf, first + 4);
        put_tag(&usd->tag, UDF_TAG_ID_USD, serial, loc + 4);
        usd->seq_num = 4;
        CalcDescriptorCRCAndChecksum(usd, sizeof *usd);

        auto* td = at_block<terminating_desc>(buf, first + 5);
        put_tag(&td->tag, UDF_TAG_ID_TD, serial, loc + 5);
        CalcDescriptorCRCAndChecksum(td, sizeof *td);
      }
      return true;
    }
    case 7: {
      auto* lvid = at_block<logvol_integrity_desc>(buf, 0);
      put_tag(&lvid->tag, UDF_TAG_ID_LVID, serial, lay.lvid);
      put_timestamp(&lvid->recording_date_time, *rq);
      lvid->integrity_type = open_integrity ? UDF_LVID_INTEGRITY_OPEN : UDF_LVID_INTEGRITY_CLOSE;
      lvid->_lvid_use.unique_id = next_unique_id != 0 ? next_unique_id : 28;
      const std::uint32_t n = m_slot + 2u;
      lvid->num_partitions = n;
      lvid->length_imp_use = UDF_LVID_IMP_USE_LEN;
      auto* tables = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(lvid) + sizeof *lvid);
      for (std::uint32_t i = 0; i < n; ++i) tables[i] = 0xFFFFFFFF;
      tables[n] = 32;
      for (std::uint32_t i = 1; i < n; ++i) tables[n + i] = part_len;
      auto* iu = reinterpret_cast<imp_use_logvol_integrity_desc*>(reinterpret_cast<std::uint8_t*>(lvid) +
                                                                  UDF_LVID_IMP_USE_OFFSET(n));
      init_regid(reinterpret_cast<std::uint8_t*>(&iu->imp_use_id), 2, 9);
      iu->num_files = 0;
      iu->num_dirs = 1;
      iu->min_udf_read_rev = 0x0250;
      iu->min_udf_write_rev = 0x0260;
      iu->max_udf_write_rev = 0x0260;
      CalcDescriptorCRCAndChecksum(lvid, UDF_LVID_LENGTH(n, UDF_LVID_IMP_USE_LEN));
      auto* td = at_block<terminating_desc>(buf, 1);
      put_tag(&td->tag, UDF_TAG_ID_TD, serial, lay.lvid + 1);
      CalcDescriptorCRCAndChecksum(td, sizeof *td);
      return true;
    }
    default:
      return true;  // zero filler
  }
}
