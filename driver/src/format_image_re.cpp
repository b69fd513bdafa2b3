// The UDF 2.50 structures of a rewritable disc, one 64 KiB block at a time:
// metadata content, metadata file entries, integrity sequence, the reserve
// sequence with the last anchor, the first anchor with the main sequence,
// and the recognition sequence.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drv_log.h"
#include "scsi_service_re.h"
#include "udf_images.h"

using namespace jex::driver;

namespace {

// Fills the caller's buffer with one image per call, picked by rq->kind, which also indexes these
// log names. The builder first zeroes the buffer, then derives partition length, label and time
// value from the request, and hands them to the img_ functions. It does no drive writes itself, so
// the caller must put each image at the address it was built for. Tag serial, slot, medium serial
// and prefix come from the service state and should be set beforehand.
const char* const kKindNames[6] = {"[%d]Metadata Extent", "[%d]Metadata FE/Metadata Mirror FE", "[%d]LVIS",
                                   "[%d]RVDS/AVDP2",      "[%d]AVDP1/MVDS",                     "[%d]VRS"};

}  // namespace

// Makes reg_id write revision 0x0250, in line with the integrity sequence below.
scsi_service_re::scsi_service_re() { m_revision_flag = 0; }

scsi_service_re::~scsi_service_re() { std::free(m_data); }

// Returns false only for a missing request or buffer, or one that is too short.
bool scsi_service_re::autoFormatSetUpWriteBuffer(format_buffer_request* rq, std::uint32_t md_file_block,
                                                 const char* logical_volume_id128, std::uint32_t volume_set_value,
                                                 std::uint32_t next_unique_id, bool open_integrity) {
  if (rq == nullptr) {
    DRV_ERR("Invalid parameter. pparam=0x%p\n", static_cast<void*>(rq));
    return false;
  }
  if (rq->buffer == nullptr || rq->length == 0) {
    DRV_ERR("fail Buffer , %p 0x%x\n", static_cast<void*>(rq->buffer), rq->length);
    DRV_ERR("invalid param");
    return false;
  }
  std::uint8_t* const buf = rq->buffer;
  // With clear_first_64k set, bytes past the first unit keep their old content, so a reused larger
  // buffer is only partly cleared.
  std::memset(buf, 0, rq->clear_first_64k && rq->length >= kUnitBytes ? kUnitBytes : rq->length);
  const std::uint32_t kind = rq->kind;
  // Unknown kinds succeed with a zeroed buffer, and this comes before the size check, so such
  // filler may be shorter than a unit.
  if (kind > 5) {
    DRV_INFO("[%d]UNKNOWN", kind);
    return true;
  }
  if (rq->length < kUnitBytes) {
    DRV_ERR("fail BufferSize 0x%x\n", rq->length);
    return false;
  }
  DRV_INFO(kKindNames[kind], kind);

  const std::uint32_t L = rq->block_count;  // last sector
  const std::uint32_t N = L + 1;
  // Takes off 4096 blocks before the partition and 288 behind it: last sector 99999 gives 95616. A
  // disc of fewer than 4384 blocks would wrap around.
  const std::uint32_t part_len = N - 4384;
  const std::uint32_t packed = pack_format_time(*rq);
  char lvid[128];
  if (logical_volume_id128 != nullptr) {
    // Copies all 128 bytes, so the caller must pass a complete field, not just a short string.
    std::memcpy(lvid, logical_volume_id128, sizeof lvid);
  } else {
    put_volume_label(lvid, true, packed);
  }
  const std::uint16_t serial = m_tag_serial;

  switch (kind) {
    case 0:
      img_metadata_content(buf, *rq, serial, lvid, *this);
      return true;
    case 1:
      img_metadata_entries(buf, *rq, serial, rq->metadata_entry_location, rq->metadata_data_location, *this);
      return true;
    case 2: {
      LvidParams p;
      p.serial = serial;
      p.slot = m_slot;
      p.location = 320;
      p.open = open_integrity;
      p.next_unique_id = next_unique_id;
      p.part_len = part_len;
      p.min_write = 0x0250;
      p.max_write = 0x0250;
      img_lvid(buf, *rq, p, *this);
      return true;
    }
    case 3:
    case 4: {
      char volset[128];
      volume_set_text(volset, m_stride, m_medium_serial, m_prefix, volume_set_value, packed);
      char volid[16];
      std::snprintf(volid, sizeof volid, "%s%02d", "JEXFS VOL", m_slot + 1);
      VdsParams p;
      p.serial = serial;
      p.slot = m_slot;
      p.volid = volid;
      p.volset = volset;
      p.lvid128 = lvid;
      // Kind 4 belongs at block 256, with its anchor first and the sequence 16 blocks later at
      // 272. Kind 3 belongs at L - 31, with the sequence first and the anchor in block 31, which
      // is sector L.
      p.location = kind == 4 ? 272 : L - 31;
      p.access_type = 4;
      p.part_len = part_len;
      // Turns a disc address into one relative to the partition; 4384 becomes 288, with the mirror
      // 16 blocks on at 304, the same as the defaults.
      p.file_loc = md_file_block != 0 ? md_file_block - 4096 : 288;
      p.mirror_loc = md_file_block != 0 ? md_file_block - 4080 : 304;
      p.bitmap_loc = 0;
      p.lvid_loc = 320;
      const std::uint32_t vds_block = kind == 4 ? 16 : 0;
      const std::uint32_t anchor_block = kind == 4 ? 0 : 31;
      img_vds(buf + std::size_t{vds_block} * kSectorBytes, *rq, p, *this);
      img_anchor(buf + std::size_t{anchor_block} * kSectorBytes, serial, kind == 4 ? 256 : L, 272, L - 31);
      return true;
    }
    default:
      img_vrs(buf);
      return true;
  }
}
