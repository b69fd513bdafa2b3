// The first UDF 2.60 structures of a write-once disc, one image at a time:
// recognition sequence, anchors, descriptor sequences, integrity sequence,
// metadata partition content and the metadata file entries.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"
#include "udf_images.h"

using namespace jex::driver;

namespace {

// Builds one write-once image per call in the caller's buffer, chosen by rq->kind. The drive is
// asked for its medium type, and wo_layout turns that into the fixed block positions on which the
// anchors, descriptor sequences and integrity sequence must agree. Kind 6 records where the
// metadata entries are, so a caller who passes their location has to know it before building that
// image. Unlike the rewritable builder, this one needs a drive attached and fails without it.
struct WoLayout {
  std::uint32_t main_vds, reserve_vds, lvid, deduction;
  std::uint32_t anchor_image_blocks;  // image kind 9
  std::uint32_t reserve_copy_block;   // block of the reserve copy inside image kind 6
};

// The 0xF2 layout spaces its structures 128 blocks apart, the others 16. Types outside the three
// named ones differ from 0xF1 and 0xE5 only in the smaller deduction.
WoLayout wo_layout(std::uint8_t medium_type) {
  if (medium_type == 0xF2) return {384, 512, 640, 2560, 128, 128};
  if (medium_type == 0xF1 || medium_type == 0xE5) return {288, 304, 320, 1152, 32, 16};
  return {288, 304, 320, 288, 32, 16};
}

}  // namespace

// Makes reg_id write revision 0x0260, matching kind 7.
scsi_service_wo::scsi_service_wo() { m_revision_flag = 1; }

// The third argument is ignored: the label is always made here from serial or time.
bool scsi_service_wo::autoFormatSetUpWriteBuffer(format_buffer_request* rq, std::uint32_t metadata_entry_location,
                                                 const void*, std::uint32_t volume_set_value,
                                                 std::uint32_t next_unique_id, bool open_integrity) {
  if (rq == nullptr) {
    DRV_ERR("Invalid parameter. pparam=0x%p\n", static_cast<void*>(rq));
    return false;
  }
  std::uint8_t medium_type = 0;
  const int mt = m_storage_scsi != nullptr ? m_storage_scsi->get_medium_type(&medium_type) : EINVAL;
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
  // Without a medium serial the unique id is fetched from the drive instead, and a failure there
  // ends the call whatever the kind.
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
  // Kinds not listed, such as 1, 3 and 8, are zero filler and may have any length above 0.
  const bool needs_unit = kind == 0 || kind == 2 || kind == 4 || kind == 5 || kind == 6 || kind == 7 || kind == 9;
  if (needs_unit && rq->length < kUnitBytes) {
    DRV_ERR("fail BufferSize 0x%x\n", rq->length);
    return false;
  }

  const WoLayout lay = wo_layout(medium_type);
  const std::uint32_t packed = pack_format_time(*rq);
  char lvid[128];
  // Only kinds 4 and 6 put the label on disc. Both use the same rule, so with equal request times
  // their labels match.
  put_volume_label(lvid, kind == 4 || kind == 6, packed);
  // 1000000 blocks on 0xF1 leave 1000000 - 4096 - 1152 = 994752. block_count must be larger than
  // the two deductions together, or the value wraps.
  const std::uint32_t part_len = rq->block_count - 4096 - lay.deduction;
  const std::uint16_t serial = m_tag_serial;

  auto need_blocks = [&](std::uint32_t blocks) {
    // Multiplies in 64 bits so that a large block count can't wrap and pass the test.
    if (std::uint64_t{blocks} * kSectorBytes > rq->length) {
      DRV_ERR("fail BufferSize 0x%x\n", rq->length);
      return false;
    }
    return true;
  };

  switch (kind) {
    case 0:
      img_vrs(buf);
      return true;
    case 2:
    case 9: {
      // Kind 9 puts its anchor in the last block of the image: block 127 on 0xF2, which takes a
      // 262144-byte buffer, and block 31 otherwise.
      const std::uint32_t block = kind == 2 ? 0 : lay.anchor_image_blocks - 1;
      if (!need_blocks(block + 1)) return false;
      // The last block is block_count - 1 here, whereas the rewritable builder takes block_count
      // itself as the last sector.
      img_anchor(buf + std::size_t{block} * kSectorBytes, serial, kind == 2 ? 256 : rq->block_count - 1,
                 lay.main_vds, lay.reserve_vds);
      return true;
    }
    case 4:
      img_metadata_content(buf, *rq, serial, lvid, *this);
      return true;
    case 5:
      img_metadata_entries(buf, *rq, serial, rq->metadata_entry_location, rq->metadata_data_location, *this);
      return true;
    case 6: {
      // On 0xF2 this asks for 128 + 6 = 134 blocks, more than the 64 KiB already checked; for the
      // other layouts 22 blocks always fit.
      if (!need_blocks(lay.reserve_copy_block + 6)) return false;
      char volset[128];
      volume_set_text(volset, m_stride, m_medium_serial, m_prefix, m_stride ? volume_set_value : 0, packed);
      char volid[16];
      std::snprintf(volid, sizeof volid, "%s%02d", "JEXFS VOL", m_slot + 1);
      // Both sequences share one image. Written at 384 on 0xF2, the copy at block 128 lands on
      // 512, the reserve address.
      for (int copy = 0; copy < 2; ++copy) {
        VdsParams p;
        p.serial = serial;
        p.slot = m_slot;
        p.volid = volid;
        p.volset = volset;
        p.lvid128 = lvid;
        p.location = copy == 0 ? lay.main_vds : lay.reserve_vds;
        p.access_type = 0;
        p.part_len = part_len;
        if (metadata_entry_location != 0) {
          // Converts the disc address to a partition address; 4384 gives 288, and the mirror
          // follows 16 blocks later at 304.
          p.file_loc = metadata_entry_location - 4096;
          p.mirror_loc = metadata_entry_location - 4096 + 16;
        } else if (copy == 0 || medium_type != 0xF2) {
          p.file_loc = 288;
          p.mirror_loc = 304;
        } else {
          p.file_loc = 384;
          p.mirror_loc = 512;
        }
        p.bitmap_loc = 0xFFFFFFFF;
        p.lvid_loc = lay.lvid;
        img_vds(buf + std::size_t{copy == 0 ? 0 : lay.reserve_copy_block} * kSectorBytes, *rq, p, *this);
      }
      return true;
    }
    case 7: {
      LvidParams p;
      p.serial = serial;
      p.slot = m_slot;
      p.location = lay.lvid;
      p.open = open_integrity;
      p.next_unique_id = next_unique_id;
      p.part_len = part_len;
      p.min_write = 0x0260;
      p.max_write = 0x0260;
      img_lvid(buf, *rq, p, *this);
      return true;
    }
    default:
      return true;  // zero filler
  }
}
