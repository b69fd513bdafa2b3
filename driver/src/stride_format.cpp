// Stride format of a further write-once disc of a cartridge: FORMAT UNIT, the
// recognition area of track 1 and the first anchor. The core writes the new
// disc's descriptors itself when it starts writing there.
#include <cerrno>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"

using namespace jex::driver;

// Takes a disc through an optional FORMAT UNIT and then writes the images at the start of track 1.
// The first part ends early unless the drive reports disc status 1 and a last track of 1. What the
// drive then reports, namely capacity, next writable address, serial number and medium type,
// decides which writes are made and how large they are. A single request and one data buffer serve
// all the images, and run_group rebuilds the buffer for each of them. Progress goes to
// completedsteps along the way, so a caller sees how far a failed run came.
int scsi_service_wo::auto_format_for_stride(std::uint32_t* completedsteps, bool skip_format, std::uint8_t* get_msn,
                                            storage_scsi*, bool drive_verify) {
  DRV_INFO("auto_format_for_stride start\n");
  if (completedsteps == nullptr || get_msn == nullptr) {
    DRV_ERR("invalid parameter. completedsteps=0x%p, get_msn=0x%p. Result(%d)", static_cast<void*>(completedsteps),
            static_cast<void*>(get_msn), 22);
    return EINVAL;
  }
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) {
    DRV_ERR("cannot scsi access!!  err=%d", EINVAL);
    return EINVAL;
  }
  std::uint32_t* const steps = completedsteps;
  *get_msn = 1;

  bool fresh = false;
  int format_unit_error = 0;
  int res = 0;
  if (!skip_format) {
    // The 12 bytes are a 4-byte header, whose last byte announces 8 more, and the 8-byte
    // descriptor itself.
    res = mem_alloc_free(&m_scratch, 12);
    if (res != 0) {
      DRV_ERR("STEP#02 memory alloc failed. Result(%d)\n", res);
      return ENOMEM;
    }
    m_scratch[3] = 8;
    // Forcing fetches a new challenge even while an earlier answer is in its period, so the format
    // starts under a fresh one.
    res = s->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR("write_authentication_extension failed. err=%d\n", res);
      mem_alloc_free(&m_scratch, 0);
      return res;
    }
    res = s->format_unit(m_scratch, false);
    mem_alloc_free(&m_scratch, 0);
    if (res != 0) {
      DRV_ERR("Failed to FORMAT UNIT. Result=%08X\n", res);
      // The error is kept rather than returned, because the disc state read next decides: with
      // status 1 and last track 1 the run goes on to the images in spite of it.
      format_unit_error = res;
    }
    std::uint8_t status = 0;
    std::uint16_t last_track = 0;
    res = disc_info(s, &status, &last_track);
    if (res != 0) {
      DRV_ERR("Failed to get Media Status. Result=%08X\n", res);
      return res;
    }
    add_steps(steps, 1);
    if (status != 1) {
      DRV_ERR("fail DiscInfo.SD.DiscStatus %d\n", status);
      // A disc still blank after a failed FORMAT UNIT is not formatted.
      if (format_unit_error != 0) return format_unit_error;
      return status == 0 ? EIO : 0;
    }
    add_steps(steps, 1);
    if (last_track != 1) {
      DRV_ERR("fail LastTrackNumberItLastSession 0x%x\n", last_track);
      return format_unit_error;
    }
    add_steps(steps, 1);
    fresh = true;
  }

  std::uint64_t count64 = 0;
  std::uint32_t block_size = 0;
  res = s->get_block_count(&count64);
  if (res == 0) res = s->get_block_size(&block_size);
  if (res != 0) {
    DRV_ERR("fail readCapacity \n");
    return res;
  }
  const std::uint32_t N = static_cast<std::uint32_t>(count64);
  DRV_INFO("readCapacity lba=0x%x bpb=0x%x\n", N, block_size);
  add_steps(steps, 1);

  if (fresh) {
    // N is a block count, so the last address is N - 1. With skip_format this setting is left
    // alone.
    res = set_realloc_under_write_enable(s, 0, N - 1, 0, drive_verify);
    if (res != 0) return res;
  }

  std::uint32_t nwa = 0;
  res = track_info(s, 1, &nwa, nullptr, nullptr);
  if (res != 0) {
    DRV_ERR("fail reportTrackInfo(readTrackInfo) \n");
    return res;
  }
  add_steps(steps, 1);

  if (!m_stride || m_tag_serial == 0xFFFF)
    read_init_count("InitCount=0x%X\n", "fail ReadAttribute[0007h:INITIALIZATION COUNT] \n", kLogWarn);
  int check = 0;
  res = read_medium_serial(&check);
  if (res != 0 || check != 0) {
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    if (res != 0)
      DRV_WARN("fail ReadAttribute[0401h:MEDIUM SERIAL NUMBER] \n");
    else
      DRV_WARN("MEDIUM SERIAL NUMBER contain illegal string\n");
    *get_msn = 0;
    return -1;
  }

  std::uint8_t medium_type = 0;
  res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. err(%d)\n", res);
    return res;
  }
  format_time now;
  if (!get_current_time(&now)) return errno != 0 ? errno : -1;
  const bool ad = is_ad_family(medium_type);
  const bool f2 = medium_type == 0xF2;

  const std::uint32_t data_len = f2 ? 524288 : kUnitBytes;
  WriteBuffers buffers;
  if (!buffers.allocate(data_len, kAllocFailedResult)) return ENOMEM;
  wqd_buf* const bp = buffers.bp;
  std::uint8_t* const data = buffers.data;
  format_buffer_request rq = image_request(data, data_len, now, N);

  int result = 0;
  // The fills end at 288 + 127 * 32 = 4352, so a next writable address of 4352 or more lies past
  // both of them. Only a failed FORMAT UNIT makes this matter.
  const bool skip_fills = format_unit_error != 0 && nwa > 4351;
  if (ad) {
    // 0x1100 is 4352, the same end the fills have, which is why the loop below leaves kinds 1 and
    // 3 out for this family.
    result = autoFormatLOWInitTrack(1, 0x1100);
    if (result != 0)
      DRV_ERR("Failed to Padding, Track#1 LSN 0-0x1100 to N. Status=%08X", result);
    else
      DRV_DEBG("DBG AD VRS SUCCESS\n");
  }

  struct Image {
    std::uint32_t kind, lba, blocks, writes, verify_lba, verify_len;
    bool reserve;
  };
  // Kinds 0 and 2 are single writes; kinds 1 and 3 repeat one 32-block buffer to fill the gaps.
  // Seven writes from 32 reach 256, where kind 2 starts, and 127 writes from 288 reach 4352.
  const Image images[4] = {
      {0, 0, f2 ? 128u : 32u, 1, 0, f2 ? 128u : 32u, f2},
      {1, 32, 32, 7, 32, 224, false},
      {2, 256, f2 ? 128u : 32u, 1, 256, f2 ? 128u : 32u, f2},
      {3, 288, 32, 127, 288, 4064, false},
  };
  for (const Image& im : images) {
    if (result != 0) break;
    if (im.kind == 1 || im.kind == 3) {
      if (skip_fills) {
        // Three steps are what a group adds for its write, flush and verify, so the progress count
        // moves on as if the fill had been written.
        add_steps(steps, 3);
        continue;
      }
      if (ad) continue;
    }
    Group g;
    g.kind = im.kind;
    g.lba = im.lba;
    g.blocks = g.reserve_len = im.blocks;
    g.writes = im.writes;
    g.reserve = im.reserve;
    g.verify_lba = im.verify_lba;
    g.verify_len = im.verify_len;
    g.rq = &rq;
    g.auth_fail = "write_authentication_extension failed. Result=%d\n";
    g.reserve_fail = "reserve_write_range failed. Result=%d\n";
    g.write_fail = "fail write10 \n";
    g.flush_fail = "fail SynchronizeCache \n";
    g.verify_fail = "fail verifyRange \n";
    result = run_group(g, bp, steps, drive_verify, data, nullptr);
    if (result != 0) DRV_ERR("fail exit\n");
  }
  mem_alloc_free(&m_scratch, 0);
  return result;
}
