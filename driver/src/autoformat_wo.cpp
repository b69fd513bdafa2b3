// Automatic format of the first disc of a blank write-once cartridge: FORMAT
// UNIT, the geometry and identity of the cartridge, the initial volume group
// by group (write, cache flush, verification), the cartridge-memory record,
// the last track and the last anchor. Every completed step raises the
// caller's step counter, from which the retry decides how to go on.
#include <cerrno>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"

using namespace jex::driver;

int scsi_service_wo::autoFormatLOWInitTrack(std::uint32_t track, std::uint32_t limit) {
  if (m_storage_scsi == nullptr) return EINVAL;
  WriteBuffers buffers;
  if (!buffers.allocate(kUnitBytes, kAllocFailedErr)) return ENOMEM;
  wqd_buf* const bp = buffers.bp;
  std::uint8_t* const zero = buffers.data;
  int result = 0;
  bool padded = false;
  for (int round = 0; round < kWriteAttempts; ++round) {
    std::uint32_t nwa = 0;
    bool valid = false;
    int res = track_info(m_storage_scsi, track, &nwa, &valid, nullptr);
    DRV_DEBG("DBG A Retry=%d NWA=%x Limit=%x\n", round, nwa, limit);
    if (res != 0) {
      DRV_ERR("read_track_info failed. err=%d\n", res);
      result = res;
      continue;
    }
    if (!valid) {
      DRV_ERR("NWA_V = %x\n", valid ? 1 : 0);
      break;
    }
    if (nwa >= limit) {
      if (!padded) DRV_INFO("NWA is Out of Range. NWA=0x%08X, NWALimit=0x%08X", nwa, limit);
      result = 0;
      break;
    }
    res = reserve_range(m_storage_scsi, nwa, limit - nwa);
    if (res != 0) {
      DRV_ERR("reserve_write_range failed. err=%d\n", res);
      m_storage_scsi->synchronize_cache();
      result = res;
      continue;
    }
    const std::uint32_t units = (limit - nwa) / kUnitSectors;
    for (std::uint32_t i = 0; i < units && res == 0; ++i) {
      res = write_sectors(m_storage_scsi, bp, zero, nwa + i * kUnitSectors, kUnitSectors);
      DRV_DEBG("DBG B Retry=%d LSN=%x\n", round, nwa + i * kUnitSectors);
    }
    if (res != 0) {
      DRV_ERR("STEP#02 WRITE_10 failed. err(%d)\n", res);
      m_storage_scsi->synchronize_cache();
      result = res;
      continue;
    }
    padded = true;
    DRV_INFO("STEP#02\n");
    result = sync_cache(m_storage_scsi, kWriteAttempts);
    if (units == 0) break;  // less than one unit left: nothing more to pad
  }
  return result;
}

int scsi_service_wo::getAutoFormattedFlag(wqd_get_formated_info* info) {
  if (info == nullptr) return EINVAL;
  info->formatted = m_formatted ? 1 : 0;
  if (info->clear != 0) m_formatted = false;
  return 0;
}

int scsi_service_wo::auto_format(std::uint32_t* completedsteps, bool skip_format, std::uint8_t* get_msn,
                                 storage_scsi* scsi, bool drive_verify) {
  DRV_INFO("auto_format start\n");
  if (completedsteps == nullptr || get_msn == nullptr) {
    DRV_ERR("invalid parameter. completedsteps=0x%p, get_msn=0x%p. err(%d)", static_cast<void*>(completedsteps),
            static_cast<void*>(get_msn), 22);
    return EINVAL;
  }
  if (m_storage_scsi == nullptr) m_storage_scsi = scsi;
  if (m_storage_scsi == nullptr) {
    DRV_ERR("cannot scsi access!!  err=%d", EINVAL);
    return EINVAL;
  }
  storage_scsi* const s = m_storage_scsi;
  *get_msn = 0;
  *completedsteps = 0;
  std::uint32_t* const steps = completedsteps;
  DRV_INFO("initialize completedsteps=%d", *steps);

  format_time now;
  if (!get_current_time(&now)) return -1;
  s->scsi_cache_clear();
  std::uint8_t medium_type = 0;
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. err(%d)\n", res);
    return res;
  }
  const bool ad = is_ad_family(medium_type);
  const bool f2 = medium_type == 0xF2;

  int format_unit_error = 0;
  if (!skip_format) {
    std::uint8_t status = 0;
    std::uint16_t last_track = 0;
    res = disc_info(s, &status, &last_track);
    if (res != 0) {
      DRV_ERR("STEP#01 READ_DISC_INFORMATION failed. err(%d)\n", res);
      return res;
    }
    if (last_track == 2) return 0;  // formatted before
    add_steps(steps, 1);
    DRV_INFO("completedsteps=%d, #01:READ_DISC_INFORMATION\n", *steps);
    s->scsi_cache_clear();

    res = s->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR("write_authentication_extension failed. err=%d\n", res);
      return res;
    }
    const std::uint8_t list[12] = {0, 0, 0, 8};
    res = s->format_unit(list, false);
    if (res != 0) {
      DRV_ERR("STEP#02 FORMAT_UNIT failed. err(%d)\n", res);
      format_unit_error = res;
    } else {
      add_steps(steps, 1);
      DRV_INFO("completedsteps=%d, #02:FORMAT_UNIT\n", *steps);
    }

    res = disc_info(s, &status, &last_track);
    if (res != 0) {
      DRV_ERR("STEP#03 READ_DISC_INFORMATION failed. err(%d)\n", res);
      return res;
    }
    if (status != 1 || last_track != 1) {
      if (status != 1)
        DRV_ERR("disc status not incomplete. status:%d\n", status);
      else
        DRV_ERR("track num:%d\n", last_track);
      // A disc left blank was not formatted: that is no success.
      if (format_unit_error != 0) return format_unit_error;
      if (status == 0) return EIO;
      return 0;
    }
    add_steps(steps, 1);
    s->scsi_cache_clear();
  }

  std::uint32_t nwa_step04 = 0;
  res = track_info(s, 1, &nwa_step04, nullptr, nullptr);
  if (res != 0) {
    DRV_ERR("STEP#04 READ_TRACK_INFORMATION failed. err(%d)\n", res);
    return res;
  }
  add_steps(steps, 1);

  if (!m_stride || m_tag_serial == 0xFFFF)
    read_init_count("STEP#XX READ_ATTRIBUTE(0007h) InitCount=0x%X\n", "STEP#XX READ_ATTRIBUTE(0007h) failed. err(%d)\n",
                    kLogErr);
  int check = 0;
  res = read_medium_serial(&check);
  if (res != 0 || check != 0) {
    if (res != 0) DRV_ERR("STEP#XX READ_ATTRIBUTE(0401h) failed. err(%d)\n", res);
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    DRV_ERR("get MEDIUM SERIAL NUMBER err\n");
    *get_msn = 0;
    return EINVAL;
  }
  *get_msn = 1;

  std::uint32_t vuvi_volset = 0;
  if (m_stride) {
    std::uint8_t vuvi[WQD_CM_VUVI_LENGTH];
    res = read_vuvi(vuvi);
    if (res != 0) {
      DRV_ERR("STEP#XX READ_ATTRIBUTE(1500h). Result = %d\n", res);
      return res;
    }
    vuvi_volset = get_be32(vuvi + 52);
  }

  std::uint64_t count64 = 0;
  res = s->get_block_count(&count64);
  if (res != 0) {
    DRV_ERR("STEP#29 READ_CAPACITY failed. err(%d)\n", res);
    return res;
  }
  const std::uint32_t N = static_cast<std::uint32_t>(count64);
  add_steps(steps, 1);
  DRV_INFO("completedsteps=%d, #29→4.5:READ_CAPACITY\n", *steps);
  DRV_INFO("lastsector:%d(0x%X)\n", N, N);

  res = set_realloc_under_write_enable(s, 0, N - 1, 0, drive_verify);
  if (res != 0) return res;
  if (ad) {
    res = autoFormatLOWInitTrack(1, 0x1100);
    if (res != 0) {
      DRV_ERR("Failed to Padding, Track#1 LSN 0-0x1100 to N. Status=%08X", res);
      return res;
    }
    DRV_DEBG("DBG AD VRS SUCCESS\n");
  }

  const std::uint32_t data_len = f2 ? 524288 : kUnitBytes;
  WriteBuffers buffers;
  if (!buffers.allocate(data_len, kAllocFailedErr)) return ENOMEM;
  wqd_buf* const bp = buffers.bp;
  std::uint8_t* const data = buffers.data;

  format_buffer_request rq = image_request(data, data_len, now, N);

  // On type F2 a group writes its image whole into a range reserved first.
  auto whole_reserved = [](Group* g, std::uint32_t blocks) {
    g->blocks = g->reserve_len = g->verify_len = blocks;
    g->reserve = true;
  };

  int result = 0;
  do {
    // Group 1: recognition sequence.
    Group g1 = make_group(0, 0, &rq, "STEP#05 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #05:WRITE_10\n",
                          "STEP#06 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #06:SYNCHRONIZE_CACHE\n",
                          "STEP#07 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #07:VERIFY\n");
    if (f2) whole_reserved(&g1, 128);
    if ((result = run_group(g1, bp, steps, drive_verify, data, nullptr)) != 0) break;

    // Groups 2 and 4 fill the gaps with zeros on the BD family; an area
    // written by an earlier attempt is not written again.
    const bool skip_fill = ad || (format_unit_error != 0 && nwa_step04 > 4351);
    if (skip_fill) {
      add_steps(steps, 3);
    } else {
      Group g2 = make_group(1, 32, &rq, "STEP#08 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #08:WRITE_10\n",
                            "STEP#09 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #09:SYNCHRONIZE_CACHE\n",
                            "STEP#07 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #07:VERIFY\n");
      g2.writes = 7;
      g2.verify_lba = 224;
      if ((result = run_group(g2, bp, steps, drive_verify, data, nullptr)) != 0) break;
    }

    // Group 3: first anchor.
    Group g3 = make_group(2, 256, &rq, "STEP#10 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #10:WRITE_10\n",
                          "STEP#11 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #11:SYNCHRONIZE_CACHE\n",
                          "STEP#12 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #12:VERIFY\n");
    if (f2) whole_reserved(&g3, 128);
    if ((result = run_group(g3, bp, steps, drive_verify, data, nullptr)) != 0) break;

    if (skip_fill) {
      add_steps(steps, 3);
    } else {
      Group g4 = make_group(3, 288, &rq, "STEP#13 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #13:WRITE_10\n",
                            "STEP#14 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #14:SYNCHRONIZE_CACHE\n",
                            "STEP#07 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #07:VERIFY\n");
      g4.writes = 127;
      g4.verify_lba = 4320;
      if ((result = run_group(g4, bp, steps, drive_verify, data, nullptr)) != 0) break;
    }

    // Groups 5 and 6: metadata content and metadata file entries at the
    // next writable address of track 1.
    std::uint32_t n1 = 0, n2 = 0;
    if (m_stride) {
      add_steps(steps, 8);
    } else {
      result = track_info(s, 1, &n1, nullptr, nullptr);
      if (result != 0) {
        DRV_ERR("STEP#15 READ_TRACK_INFORMATION failed. err(%d)\n", result);
        break;
      }
      add_steps(steps, 1);
      Group g5 = make_group(4, n1, &rq, "STEP#16 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #16:WRITE_10\n",
                            "STEP#17 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #17:SYNCHRONIZE_CACHE\n",
                            "STEP#18 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #18:VERIFY\n");
      g5.retry_by_track0 = true;
      g5.verify_at_lba = true;
      g5.reserve = ad;
      g5.reserve_len = 32;
      result = run_group(g5, bp, steps, drive_verify, data, &n1);
      if (result != 0) break;

      result = track_info(s, 1, &n2, nullptr, nullptr);
      if (result != 0) {
        DRV_ERR("STEP#19 READ_TRACK_INFORMATION failed. err(%d)\n", result);
        break;
      }
      add_steps(steps, 1);
      rq.metadata_data_location = n1;
      Group g6 = make_group(5, n2, &rq, "STEP#20 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #20:WRITE_10\n",
                            "STEP#21 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #21:SYNCHRONIZE_CACHE\n",
                            "STEP#22 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #22:VERIFY\n");
      g6.retry_by_track0 = true;
      g6.verify_at_lba = true;
      g6.reserve = ad;
      g6.reserve_len = 32;
      result = run_group(g6, bp, steps, drive_verify, data, &n2);
      if (result != 0) break;
    }

    // Group 7: volume descriptor sequences.
    Group g7 =
        make_group(6, f2 ? 384 : 288, &rq, "STEP#23 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #23:WRITE_10\n",
                   "STEP#24 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #24:SYNCHRONIZE_CACHE\n",
                   "STEP#25 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #25:VERIFY\n");
    g7.md_entry = m_stride ? 0 : n2;
    g7.volset = vuvi_volset != 0 && m_stride ? vuvi_volset : 0;
    if (f2) whole_reserved(&g7, 256);
    if ((result = run_group(g7, bp, steps, drive_verify, data, nullptr)) != 0) break;

    // Group 8: integrity sequence, open.
    Group g8 =
        make_group(7, f2 ? 640 : 320, &rq, "STEP#26 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #26:WRITE_10\n",
                   "STEP#27 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #27:SYNCHRONIZE_CACHE\n",
                   "STEP#28 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #28:VERIFY\n");
    if (f2) whole_reserved(&g8, 128);
    if ((result = run_group(g8, bp, steps, drive_verify, data, nullptr)) != 0) break;

    // Cartridge memory.
    if (m_stride) {
      result = writeAttributeFromStride(&now);
      if (result != 0) {
        DRV_ERR("writeAttribute failed.Result %d\n", result);
        break;
      }
    } else {
      wqd_attribute_data cm;
      result = initializeCMData(&cm, now);
      if (result != 0) {
        DRV_ERR("initializeCMData failed. err=%d\n", result);
        break;
      }
      result = convEndianForCMData(&cm);
      if (result != 0) {
        DRV_ERR("convEndianForCMData failed. err=%d\n", result);
        break;
      }
      result = s->wqd_write_attribute(reinterpret_cast<const std::uint8_t*>(&cm));
      if (result != 0) {
        DRV_ERR("writeAttribute failed.Result %d\n", result);
        break;
      }
    }

    // Step 30: the last track.
    result = s->write_authentication_extension(true);
    if (result != 0) {
      DRV_ERR("write_authentication_extension failed. err=%d\n", result);
      break;
    }
    const std::uint32_t split = N - (f2 ? 512 : ad ? 128 : 288);
    result = s->reserve_track(&split);
    if (result != 0) {
      DRV_ERR("STEP#30 RESERVE_TRACK failed. err(%d)\n", result);
      break;
    }
    add_steps(steps, 1);
    DRV_INFO("completedsteps=%d, #30:RESERVE_TRACK\n", *steps);

    if (ad) {
      result = autoFormatLOWInitTrack(2, N);
      if (result != 0) {
        DRV_ERR("Failed to Padding, Track#2 LSN N-0x80 to N. Status=%08X", result);
        break;
      }
      DRV_DEBG("DBG AD TRACK2 SUCCESS\n");
    } else {
      Group g9 =
          make_group(8, N - 288, &rq, "STEP#31-1 WRITE_10 failed. err(%d)\n", "completedsteps=%d, #31-1:WRITE_10\n",
                     "STEP#31-2 SYNCHRONIZE_CACHE failed. err(%d)\n", "completedsteps=%d, #31-2:SYNCHRONIZE_CACHE\n",
                     "STEP#07 VERIFY_RANGE failed. err(%d)\n", "completedsteps=%d, #07:VERIFY\n");
      g9.writes = 8;
      g9.verify_lba = N - 64;
      g9.counts_write = false;
      if ((result = run_group(g9, bp, steps, drive_verify, data, nullptr)) != 0) break;
    }

    // Group 10: the last anchor.
    Group g10 = make_group(9, N - (f2 ? 128 : 32), &rq, "STEP#31-3 WRITE_10 failed. err(%d)\n",
                           "completedsteps=%d, #31-3:WRITE_10\n", "STEP#32 SYNCHRONIZE_CACHE failed. err(%d)\n",
                           "completedsteps=%d, #32:SYNCHRONIZE_CACHE\n", "STEP#33 VERIFY_RANGE failed. err(%d)\n",
                           "completedsteps=%d, #33:VERIFY\n");
    if (f2) whole_reserved(&g10, 128);
    result = run_group(g10, bp, steps, drive_verify, data, nullptr);
  } while (false);

  s->scsi_cache_clear();
  s->write_authentication_clear();
  mem_alloc_free(&m_scratch, 0);
  DRV_INFO("completedsteps=%d, Result=%d", *steps, result);
  return result;
}
