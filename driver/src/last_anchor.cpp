// The last track of a write-once disc and the anchor in its last block:
// reserved when not yet reserved, filled with zeros, anchor written.
#include <cerrno>

#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"

using namespace jex::driver;

// Prepares the end of a write-once disc: it reserves the last track if the caller's record says
// that is still to be done, fills the space before the anchor with zeros, then writes the anchor
// as the final blocks. The medium type decides every distance from the block count N. Zero fill
// and anchor share one retry loop that builds the buffer, renews the write authentication, writes,
// flushes and verifies. The first pass must finish before the second begins.
int scsi_service_wo::reserveTrackAndWriteLastAVDP(wqd_auto_format_last_info* info) {
  DRV_INFO("reserveTrackAndWriteLastAVDP start\n");
  if (info == nullptr) {
    DRV_ERR("invalid parameter. autoFormatLastInfo=0x%p. Result(%d)", static_cast<void*>(info), EINVAL);
    return EINVAL;
  }
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(s));
    return EINVAL;
  }
  std::uint8_t medium_type = 0;
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. err(%d)\n", res);
    return res;
  }
  std::uint64_t count64 = 0;
  res = s->get_block_count(&count64);
  if (res != 0) {
    DRV_ERR("fail readCapacity \n");
    return res;
  }
  const std::uint32_t N = static_cast<std::uint32_t>(count64);
  const bool ad = is_ad_family(medium_type);
  const bool f2 = medium_type == 0xF2;

  if (info->track_reserved == 0) {
    res = s->get_medium_type(&medium_type);
    if (res != 0) {
      DRV_ERR("get_medium_type failed. err(%d)\n", res);
      return res;
    }
    res = s->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR("write_authentication_extension failed. Result=%d\n", res);
      return res;
    }
    // The track starts where the zero fill does. For BD types 288 is 8 writes of 32 sectors plus
    // 32 for the anchor; 128 is 3 writes plus the anchor.
    const std::uint32_t split = N - (f2 ? 512 : ad ? 128 : 288);
    res = s->reserve_track(&split);
    if (res != 0) {
      DRV_ERR("fail reserveTrack \n");
      return res;
    }
    // Set only after success, so a repeated call with the same record does not reserve again.
    info->track_reserved = 1;
  }
  m_tag_serial = info->tag_serial;
  format_time now;
  // The fallback of -1 keeps a clock failure from being returned as 0.
  if (!get_current_time(&now)) return errno != 0 ? errno : -1;

  // 262144 bytes are the 128 sectors of the 0xF2 anchor; other types write 32 sectors at a time.
  const std::uint32_t data_len = f2 ? 262144 : kUnitBytes;
  WriteBuffers buffers;
  if (!buffers.allocate(data_len, kAllocFailedResult)) return ENOMEM;
  wqd_buf* const bp = buffers.bp;
  std::uint8_t* const data = buffers.data;
  // Every later return passes through here, so the scratch buffer is handed back on failure too.
  auto finish = [&](int r) {
    mem_alloc_free(&m_scratch, 0);
    return r;
  };
  if (ad) {
    res = autoFormatLOWInitTrack(2, N);
    if (res != 0) {
      DRV_ERR("Failed to Padding, Track#2 LSN N-0x80 to N. Status=%08X", res);
      return finish(res);
    }
    DRV_DEBG("DBG AD PAD3 SUCCESS\n");
  }
  format_buffer_request rq = image_request(data, data_len, now, N);
  const bool drive_verify = info->drive_verify != 0;

  for (int pass = 0; pass < 2; ++pass) {
    // Pass 0 writes zeros, pass 1 the anchor. Type 0xF2 keeps writes at 0 in pass 0.
    const bool anchor = pass == 1;
    std::uint32_t first = 0, blocks = 0, writes = 0;
    if (anchor) {
      first = N - (f2 ? 128 : 32);
      blocks = f2 ? 128 : 32;
      writes = 1;
    } else if (!ad) {
      first = N - 288;
      blocks = 32;
      writes = 8;
    } else if (!f2) {
      first = N - 128;
      blocks = 32;
      writes = 3;
    }
    int last = 0;
    bool done = false;
    // A retry repeats the whole pass from its first sector, with a freshly built buffer.
    for (int attempt = 0; attempt < kWriteAttempts && !done; ++attempt) {
      rq.kind = anchor ? 9 : 8;
      rq.clear_first_64k = anchor ? 0 : 1;
      if (!autoFormatSetUpWriteBuffer(&rq, 0, nullptr, 0, 0, true)) {
        DRV_ERR("autoFormatSetUpWriteBuffer failed.\n");
        return finish(22);
      }
      res = s->write_authentication_extension(true);
      if (res != 0) {
        DRV_ERR("write_authentication_extension failed. Result=%d\n", res);
        last = res;
        continue;
      }
      if (anchor && f2) {
        res = reserve_range(s, first, 128);
        if (res != 0) {
          DRV_ERR("reserve_write_range failed. Result=%d\n", res);
          s->synchronize_cache();
          last = res;
          continue;
        }
      }
      // Stops at the first failed write. With N at 10000 on a BD type, the zeros cover 9712 to
      // 9967 and the anchor starts at 9968.
      for (std::uint32_t i = 0; i < writes && res == 0; ++i) res = write_sectors(s, bp, data, first + i * 32, blocks);
      if (res != 0) {
        DRV_ERR("fail write10 \n");
        s->synchronize_cache();
        last = res;
        continue;
      }
      res = s->synchronize_cache();
      if (res != 0) {
        DRV_ERR("fail SynchronizeCache \n");
        last = res;
        continue;
      }
      if (drive_verify) {
        DRV_INFO("Verify skip for Drive Verify\n");
        done = true;
        break;
      }
      // Nothing was written, so there is no range to verify.
      if (writes == 0) {
        done = true;
        break;
      }
      res = mem_alloc_free(&m_scratch, sizeof(wqd_verify_range));
      if (res != 0) {
        DRV_ERR("memory alloc failed. err(%d)\n", res);
        return finish(12);
      }
      res = verify_sectors(s, first, anchor ? blocks : writes * 32);
      if (res != 0) {
        DRV_ERR("fail verifyRange \n");
        last = res;
        continue;
      }
      done = true;
    }
    if (!done) {
      DRV_ERR("fail exit\n");
      // Gives the error of the last failed attempt, with 5 (EIO) as the fallback.
      return finish(last != 0 ? last : 5);
    }
  }
  return finish(0);
}
