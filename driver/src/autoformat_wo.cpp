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

// Pads a track from the buffer up to, but not including, `limit`. Each round asks the drive afresh
// for the next writable address, so a retry goes on from where the drive now stands instead of
// starting over. A pass that succeeds is followed by a further round, if one is left, which finds
// the address at `limit` and ends the loop with 0.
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
    // Reaching `limit` sets the result to 0 even if an earlier round failed. A track that was
    // filled by an earlier attempt leaves here in the first round, with nothing written.
    if (nwa >= limit) {
      // After a pass of this call an address at `limit` is the expected end, so the message is
      // kept for a track that was full from the start.
      if (!padded) DRV_INFO("NWA is Out of Range. NWA=0x%08X, NWALimit=0x%08X", nwa, limit);
      result = 0;
      break;
    }
    // The reservation spans the whole gap up to `limit` and has to come before the writes into it.
    // If it fails, the cache is flushed and the next round begins with a newly read address.
    res = reserve_range(m_storage_scsi, nwa, limit - nwa);
    if (res != 0) {
      DRV_ERR("reserve_write_range failed. err=%d\n", res);
      m_storage_scsi->synchronize_cache();
      result = res;
      continue;
    }
    // The division rounds down, so the loop writes whole units only and does not run past `limit`.
    const std::uint32_t units = (limit - nwa) / kUnitSectors;
    // The test of `res` stops the loop at the first failed unit. The units after it are left to
    // the next round, which computes its start and count again.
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

// The flag is copied out before it is cleared, so a caller that sets `clear` still gets the old
// value. A later call then reports 0 until the flag is set again.
int scsi_service_wo::getAutoFormattedFlag(wqd_get_formated_info* info) {
  if (info == nullptr) return EINVAL;
  info->formatted = m_formatted ? 1 : 0;
  if (info->clear != 0) m_formatted = false;
  return 0;
}

// Steps 1 to 3: FORMAT UNIT on a disc that has not been formatted. A refused
// FORMAT UNIT is kept in `run.format_unit_error` (an earlier attempt may have
// formatted the disc already); `*done` when nothing is left to do.
int scsi_service_wo::format_unit_step(FormatRun& run, bool* done) {
  storage_scsi* const s = m_storage_scsi;
  std::uint32_t* const steps = run.steps;
  *done = false;
  std::uint8_t status = 0;
  std::uint16_t last_track = 0;
  int res = disc_info(s, &status, &last_track);
  if (res != 0) {
    DRV_ERR("STEP#01 READ_DISC_INFORMATION failed. err(%d)\n", res);
    return res;
  }
  // write_last_track splits the disc into two tracks near its end, so a second track shows that an
  // earlier run got that far. The step counter stays at 0 here, and auto_format returns 0 at once.
  if (last_track == 2) {  // formatted before
    *done = true;
    return 0;
  }
  add_steps(steps, 1);
  DRV_INFO("completedsteps=%d, #01:READ_DISC_INFORMATION\n", *steps);
  s->scsi_cache_clear();

  res = s->write_authentication_extension(true);
  if (res != 0) {
    DRV_ERR("write_authentication_extension failed. err=%d\n", res);
    return res;
  }
  // The first four bytes are the header of the parameter list. Its last two hold the length of the
  // descriptor that follows, 8 bytes, which are left zero; 4 + 8 gives the 12 bytes of the list.
  const std::uint8_t list[12] = {0, 0, 0, 8};
  res = s->format_unit(list, false);
  if (res != 0) {
    DRV_ERR("STEP#02 FORMAT_UNIT failed. err(%d)\n", res);
    // The error is not returned yet, because the disc information read next decides whether the
    // disc is usable all the same. Step 2 is not counted in this case, so the counter is one lower
    // from here on. write_volume_groups uses the kept error to decide about the zero fill.
    run.format_unit_error = res;
  } else {
    add_steps(steps, 1);
    DRV_INFO("completedsteps=%d, #02:FORMAT_UNIT\n", *steps);
  }

  res = disc_info(s, &status, &last_track);
  if (res != 0) {
    DRV_ERR("STEP#03 READ_DISC_INFORMATION failed. err(%d)\n", res);
    return res;
  }
  // Going on needs an incomplete disc (status 1) with exactly one track, the layout that the fixed
  // addresses of the groups and the later track split build on. Any other state sets `*done`, so
  // no group is written.
  if (status != 1 || last_track != 1) {
    if (status != 1)
      DRV_ERR("disc status not incomplete. status:%d\n", status);
    else
      DRV_ERR("track num:%d\n", last_track);
    *done = true;
    // A disc left blank was not formatted: that is no success.
    if (run.format_unit_error != 0) return run.format_unit_error;
    // FORMAT UNIT was accepted, yet the disc still reads as blank, so there is no drive error to
    // pass on and EIO stands in for it.
    if (status == 0) return EIO;
    return 0;
  }
  add_steps(steps, 1);
  s->scsi_cache_clear();
  return 0;
}

// Step 4 and what the groups need: the next writable address of track 1, the
// cartridge's identity, the capacity and the reallocation range.
int scsi_service_wo::prepare_groups(FormatRun& run, std::uint8_t* get_msn) {
  storage_scsi* const s = m_storage_scsi;
  std::uint32_t* const steps = run.steps;
  // The address is kept in the run because write_volume_groups compares it with the end of the
  // zero fill to see how far an earlier attempt came.
  int res = track_info(s, 1, &run.nwa_step04, nullptr, nullptr);
  if (res != 0) {
    DRV_ERR("STEP#04 READ_TRACK_INFORMATION failed. err(%d)\n", res);
    return res;
  }
  add_steps(steps, 1);

  // With a stride, a tag serial that is already known is kept, and 0xFFFF means that it still has
  // to be read. Without a stride the count is read each time. A failure here is logged and does
  // not stop the format.
  if (!m_stride || m_tag_serial == 0xFFFF)
    read_init_count("STEP#XX READ_ATTRIBUTE(0007h) InitCount=0x%X\n", "STEP#XX READ_ATTRIBUTE(0007h) failed. err(%d)\n",
                    kLogErr);
  int check = 0;
  res = read_medium_serial(&check);
  // Two things can go wrong: the read itself, or a serial number that was read but did not pass
  // the check. Both zero the stored serial, so that no partial value stays behind, and both return
  // EINVAL whatever the read reported.
  if (res != 0 || check != 0) {
    if (res != 0) DRV_ERR("STEP#XX READ_ATTRIBUTE(0401h) failed. err(%d)\n", res);
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    DRV_ERR("get MEDIUM SERIAL NUMBER err\n");
    *get_msn = 0;
    return EINVAL;
  }
  *get_msn = 1;

  if (m_stride) {
    std::uint8_t vuvi[WQD_CM_VUVI_LENGTH];
    res = read_vuvi(vuvi);
    if (res != 0) {
      DRV_ERR("STEP#XX READ_ATTRIBUTE(1500h). Result = %d\n", res);
      return res;
    }
    // Bytes 52 to 55 of the record, big-endian. Group 7 uses the value only with a stride and only
    // if it is not 0.
    run.vuvi_volset = get_be32(vuvi + 52);
  }

  std::uint64_t count64 = 0;
  res = s->get_block_count(&count64);
  if (res != 0) {
    DRV_ERR("STEP#29 READ_CAPACITY failed. err(%d)\n", res);
    return res;
  }
  // Block addresses are 32 bits wide in the rest of the format, so the capacity is narrowed once
  // here. N is the number of blocks and N - 1 the last address, as the range set below shows.
  run.N = static_cast<std::uint32_t>(count64);
  const std::uint32_t N = run.N;
  add_steps(steps, 1);
  DRV_INFO("completedsteps=%d, #29→4.5:READ_CAPACITY\n", *steps);
  DRV_INFO("lastsector:%d(0x%X)\n", N, N);

  res = set_realloc_under_write_enable(s, 0, N - 1, 0, run.drive_verify);
  if (res != 0) return res;
  if (run.ad) {
    // 0x1100 is 4352, the block at which the zero fill of group 4 would end. Padding track 1 this
    // far takes the place of groups 2 and 4, which are skipped for this family. It has to run
    // before the groups, which then write at fixed addresses below 4352.
    res = autoFormatLOWInitTrack(1, 0x1100);
    if (res != 0) {
      DRV_ERR("Failed to Padding, Track#1 LSN 0-0x1100 to N. Status=%08X", res);
      return res;
    }
    DRV_DEBG("DBG AD VRS SUCCESS\n");
  }
  return 0;
}

// On type F2 a group writes its image whole into a range reserved first.
void scsi_service_wo::whole_reserved(Group* g, std::uint32_t blocks) {
  // One length serves all three uses, so the range reserved, written and verified is the same. It
  // must fit the data buffer: the largest call passes 256 blocks, and auto_format allocates 524288
  // bytes for F2, which is 256 blocks of 2048 bytes.
  g->blocks = g->reserve_len = g->verify_len = blocks;
  g->reserve = true;
}

// Groups 1 to 8: the initial volume up to the open integrity sequence.
int scsi_service_wo::write_volume_groups(FormatRun& run) {
  storage_scsi* const s = m_storage_scsi;
  std::uint32_t* const steps = run.steps;
  const bool ad = run.ad, f2 = run.f2, drive_verify = run.drive_verify;
  format_buffer_request& rq = *run.rq;
  wqd_buf* const bp = run.bp;
  std::uint8_t* const data = run.data;
  const int format_unit_error = run.format_unit_error;
  const std::uint32_t nwa_step04 = run.nwa_step04, vuvi_volset = run.vuvi_volset;
  int result = 0;
  // Group 1: recognition sequence.
  Group g1 = make_group({.kind = 0,
                         .lba = 0,
                         .rq = &rq,
                         .write_fail = "STEP#05 WRITE_10 failed. err(%d)\n",
                         .write_ok = "completedsteps=%d, #05:WRITE_10\n",
                         .flush_fail = "STEP#06 SYNCHRONIZE_CACHE failed. err(%d)\n",
                         .flush_ok = "completedsteps=%d, #06:SYNCHRONIZE_CACHE\n",
                         .verify_fail = "STEP#07 VERIFY_RANGE failed. err(%d)\n",
                         .verify_ok = "completedsteps=%d, #07:VERIFY\n"});
  if (f2) whole_reserved(&g1, 128);
  if ((result = run_group(g1, bp, steps, drive_verify, data, nullptr)) != 0) return result;

  // Groups 2 and 4 fill the gaps with zeros on the BD family; an area
  // written by an earlier attempt is not written again.
  const bool skip_fill = ad || (format_unit_error != 0 && nwa_step04 > 4351);
  // The fill of group 4 ends with block 4351. An address above that, together with a refused
  // FORMAT UNIT, means that the earlier attempt got past both gaps. An address of 4000, for
  // example, has the gaps written again.
  if (skip_fill) {
    // The skipped write, flush and verification are counted as if done, so that a counter value
    // means the same place in the sequence on either path.
    add_steps(steps, 3);
  } else {
    Group g2 = make_group({.kind = 1,
                           .lba = 32,
                           .rq = &rq,
                           .write_fail = "STEP#08 WRITE_10 failed. err(%d)\n",
                           .write_ok = "completedsteps=%d, #08:WRITE_10\n",
                           .flush_fail = "STEP#09 SYNCHRONIZE_CACHE failed. err(%d)\n",
                           .flush_ok = "completedsteps=%d, #09:SYNCHRONIZE_CACHE\n",
                           .verify_fail = "STEP#07 VERIFY_RANGE failed. err(%d)\n",
                           .verify_ok = "completedsteps=%d, #07:VERIFY\n"});
    // Seven writes of 32 blocks starting at 32 end at 32 + 7 * 32 = 256, where the first anchor
    // begins. The verification looks at the last of them, at 256 - 32 = 224.
    g2.writes = 7;
    g2.verify_lba = 224;
    if ((result = run_group(g2, bp, steps, drive_verify, data, nullptr)) != 0) return result;
  }

  // Group 3: first anchor.
  Group g3 = make_group({.kind = 2,
                         .lba = 256,
                         .rq = &rq,
                         .write_fail = "STEP#10 WRITE_10 failed. err(%d)\n",
                         .write_ok = "completedsteps=%d, #10:WRITE_10\n",
                         .flush_fail = "STEP#11 SYNCHRONIZE_CACHE failed. err(%d)\n",
                         .flush_ok = "completedsteps=%d, #11:SYNCHRONIZE_CACHE\n",
                         .verify_fail = "STEP#12 VERIFY_RANGE failed. err(%d)\n",
                         .verify_ok = "completedsteps=%d, #12:VERIFY\n"});
  if (f2) whole_reserved(&g3, 128);
  if ((result = run_group(g3, bp, steps, drive_verify, data, nullptr)) != 0) return result;

  if (skip_fill) {
    add_steps(steps, 3);
  } else {
    Group g4 = make_group({.kind = 3,
                           .lba = 288,
                           .rq = &rq,
                           .write_fail = "STEP#13 WRITE_10 failed. err(%d)\n",
                           .write_ok = "completedsteps=%d, #13:WRITE_10\n",
                           .flush_fail = "STEP#14 SYNCHRONIZE_CACHE failed. err(%d)\n",
                           .flush_ok = "completedsteps=%d, #14:SYNCHRONIZE_CACHE\n",
                           .verify_fail = "STEP#07 VERIFY_RANGE failed. err(%d)\n",
                           .verify_ok = "completedsteps=%d, #07:VERIFY\n"});
    // The same sum as for group 2: 288 + 127 * 32 = 4352, and the last write starts at 4320. A
    // change of the start or of the count has to be carried over to the verify address, and to the
    // limits 4351 and 0x1100 used elsewhere.
    g4.writes = 127;
    g4.verify_lba = 4320;
    if ((result = run_group(g4, bp, steps, drive_verify, data, nullptr)) != 0) return result;
  }

  // Groups 5 and 6: metadata content and metadata file entries at the
  // next writable address of track 1.
  std::uint32_t n1 = 0, n2 = 0;
  if (m_stride) {
    // Groups 5 and 6 each count one address query plus write, flush and verification, so 2 * 4 = 8
    // steps stand for the two of them.
    add_steps(steps, 8);
  } else {
    result = track_info(s, 1, &n1, nullptr, nullptr);
    if (result != 0) {
      DRV_ERR("STEP#15 READ_TRACK_INFORMATION failed. err(%d)\n", result);
      return result;
    }
    add_steps(steps, 1);
    Group g5 = make_group({.kind = 4,
                           .lba = n1,
                           .rq = &rq,
                           .write_fail = "STEP#16 WRITE_10 failed. err(%d)\n",
                           .write_ok = "completedsteps=%d, #16:WRITE_10\n",
                           .flush_fail = "STEP#17 SYNCHRONIZE_CACHE failed. err(%d)\n",
                           .flush_ok = "completedsteps=%d, #17:SYNCHRONIZE_CACHE\n",
                           .verify_fail = "STEP#18 VERIFY_RANGE failed. err(%d)\n",
                           .verify_ok = "completedsteps=%d, #18:VERIFY\n"});
    g5.retry_by_track0 = true;
    g5.verify_at_lba = true;
    g5.reserve = ad;
    g5.reserve_len = 32;
    // `n1` goes in by address and is read again afterwards, so what follows uses the address it
    // holds once the group has ended, not a copy taken before.
    result = run_group(g5, bp, steps, drive_verify, data, &n1);
    if (result != 0) return result;

    // The address has to be read anew after group 5, because writing that group moved the end of
    // the written area in track 1.
    result = track_info(s, 1, &n2, nullptr, nullptr);
    if (result != 0) {
      DRV_ERR("STEP#19 READ_TRACK_INFORMATION failed. err(%d)\n", result);
      return result;
    }
    add_steps(steps, 1);
    // The request is shared by all groups, so the location must be set before group 6 builds its
    // image from it. The file entries can only be written after the content they refer to has an
    // address.
    rq.metadata_data_location = n1;
    Group g6 = make_group({.kind = 5,
                           .lba = n2,
                           .rq = &rq,
                           .write_fail = "STEP#20 WRITE_10 failed. err(%d)\n",
                           .write_ok = "completedsteps=%d, #20:WRITE_10\n",
                           .flush_fail = "STEP#21 SYNCHRONIZE_CACHE failed. err(%d)\n",
                           .flush_ok = "completedsteps=%d, #21:SYNCHRONIZE_CACHE\n",
                           .verify_fail = "STEP#22 VERIFY_RANGE failed. err(%d)\n",
                           .verify_ok = "completedsteps=%d, #22:VERIFY\n"});
    g6.retry_by_track0 = true;
    g6.verify_at_lba = true;
    g6.reserve = ad;
    g6.reserve_len = 32;
    result = run_group(g6, bp, steps, drive_verify, data, &n2);
    if (result != 0) return result;
  }

  // Group 7: volume descriptor sequences.
  Group g7 = make_group({.kind = 6,
                         .lba = f2 ? 384u : 288u,
                         .rq = &rq,
                         .write_fail = "STEP#23 WRITE_10 failed. err(%d)\n",
                         .write_ok = "completedsteps=%d, #23:WRITE_10\n",
                         .flush_fail = "STEP#24 SYNCHRONIZE_CACHE failed. err(%d)\n",
                         .flush_ok = "completedsteps=%d, #24:SYNCHRONIZE_CACHE\n",
                         .verify_fail = "STEP#25 VERIFY_RANGE failed. err(%d)\n",
                         .verify_ok = "completedsteps=%d, #25:VERIFY\n"});
  // With a stride groups 5 and 6 did not run, so there is no metadata file entry to point at and 0
  // is passed.
  g7.md_entry = m_stride ? 0 : n2;
  g7.volset = vuvi_volset != 0 && m_stride ? vuvi_volset : 0;
  // On F2 the areas follow one another without a gap: the anchor takes 256 to 383, this group 384
  // to 639, and group 8 starts at 640. On the other types the unit at 288 is followed by group 8
  // at 320.
  if (f2) whole_reserved(&g7, 256);
  if ((result = run_group(g7, bp, steps, drive_verify, data, nullptr)) != 0) return result;

  // Group 8: integrity sequence, open.
  Group g8 = make_group({.kind = 7,
                         .lba = f2 ? 640u : 320u,
                         .rq = &rq,
                         .write_fail = "STEP#26 WRITE_10 failed. err(%d)\n",
                         .write_ok = "completedsteps=%d, #26:WRITE_10\n",
                         .flush_fail = "STEP#27 SYNCHRONIZE_CACHE failed. err(%d)\n",
                         .flush_ok = "completedsteps=%d, #27:SYNCHRONIZE_CACHE\n",
                         .verify_fail = "STEP#28 VERIFY_RANGE failed. err(%d)\n",
                         .verify_ok = "completedsteps=%d, #28:VERIFY\n"});
  if (f2) whole_reserved(&g8, 128);
  if ((result = run_group(g8, bp, steps, drive_verify, data, nullptr)) != 0) return result;

  return 0;
}

// The cartridge-memory record of the new volume.
int scsi_service_wo::write_format_attributes(const format_time& now) {
  storage_scsi* const s = m_storage_scsi;
  int result = 0;
  if (m_stride) {
    // With a stride the record is produced and written by this one call. The other branch builds
    // it here in three steps, and an error in any of them ends the format before the last track is
    // reserved.
    result = writeAttributeFromStride(&now);
    if (result != 0) {
      DRV_ERR("writeAttribute failed.Result %d\n", result);
      return result;
    }
  } else {
    wqd_attribute_data cm;
    result = initializeCMData(&cm, now);
    if (result != 0) {
      DRV_ERR("initializeCMData failed. err=%d\n", result);
      return result;
    }
    // The conversion changes the record in place, so it has to come after the fields are filled
    // and must run just once before the raw bytes are sent.
    result = convEndianForCMData(&cm);
    if (result != 0) {
      DRV_ERR("convEndianForCMData failed. err=%d\n", result);
      return result;
    }
    result = s->wqd_write_attribute(reinterpret_cast<const std::uint8_t*>(&cm));
    if (result != 0) {
      DRV_ERR("writeAttribute failed.Result %d\n", result);
      return result;
    }
  }

  return 0;
}

// Step 30 on: the last track reserved and filled, and the last anchor.
int scsi_service_wo::write_last_track(FormatRun& run) {
  storage_scsi* const s = m_storage_scsi;
  std::uint32_t* const steps = run.steps;
  const bool ad = run.ad, f2 = run.f2, drive_verify = run.drive_verify;
  const std::uint32_t N = run.N;
  format_buffer_request& rq = *run.rq;
  wqd_buf* const bp = run.bp;
  std::uint8_t* const data = run.data;
  int result = 0;
  // Step 30: the last track.
  result = s->write_authentication_extension(true);
  if (result != 0) {
    DRV_ERR("write_authentication_extension failed. err=%d\n", result);
    return result;
  }
  // The number of blocks left to track 1; the rest becomes track 2. F2 is tested first, so it
  // keeps 512 blocks whatever `ad` says. The 288 blocks of the last case are the eight filler
  // writes and the anchor: 8 * 32 + 32.
  const std::uint32_t split = N - (f2 ? 512 : ad ? 128 : 288);
  result = s->reserve_track(&split);
  if (result != 0) {
    DRV_ERR("STEP#30 RESERVE_TRACK failed. err(%d)\n", result);
    return result;
  }
  add_steps(steps, 1);
  DRV_INFO("completedsteps=%d, #30:RESERVE_TRACK\n", *steps);

  if (ad) {
    // Track 2 is padded up to the end of the disc before the anchor is written into its last
    // blocks. This replaces the filler of group 9.
    result = autoFormatLOWInitTrack(2, N);
    if (result != 0) {
      DRV_ERR("Failed to Padding, Track#2 LSN N-0x80 to N. Status=%08X", result);
      return result;
    }
    DRV_DEBG("DBG AD TRACK2 SUCCESS\n");
  } else {
    Group g9 = make_group({.kind = 8,
                           .lba = N - 288,
                           .rq = &rq,
                           .write_fail = "STEP#31-1 WRITE_10 failed. err(%d)\n",
                           .write_ok = "completedsteps=%d, #31-1:WRITE_10\n",
                           .flush_fail = "STEP#31-2 SYNCHRONIZE_CACHE failed. err(%d)\n",
                           .flush_ok = "completedsteps=%d, #31-2:SYNCHRONIZE_CACHE\n",
                           .verify_fail = "STEP#07 VERIFY_RANGE failed. err(%d)\n",
                           .verify_ok = "completedsteps=%d, #07:VERIFY\n"});
    // Eight writes of 32 blocks from N - 288 end at N - 32, exactly where the anchor of group 10
    // starts. The last of them, at N - 64, is the one verified.
    g9.writes = 8;
    g9.verify_lba = N - 64;
    g9.counts_write = false;
    if ((result = run_group(g9, bp, steps, drive_verify, data, nullptr)) != 0) return result;
  }

  // Group 10: the last anchor.
  Group g10 = make_group({.kind = 9,
                          .lba = N - (f2 ? 128 : 32),
                          .rq = &rq,
                          .write_fail = "STEP#31-3 WRITE_10 failed. err(%d)\n",
                          .write_ok = "completedsteps=%d, #31-3:WRITE_10\n",
                          .flush_fail = "STEP#32 SYNCHRONIZE_CACHE failed. err(%d)\n",
                          .flush_ok = "completedsteps=%d, #32:SYNCHRONIZE_CACHE\n",
                          .verify_fail = "STEP#33 VERIFY_RANGE failed. err(%d)\n",
                          .verify_ok = "completedsteps=%d, #33:VERIFY\n"});
  // The anchor ends with the last block of the disc on both paths: N - 128 plus 128 blocks on F2,
  // N - 32 plus one unit of 32 otherwise.
  if (f2) whole_reserved(&g10, 128);
  result = run_group(g10, bp, steps, drive_verify, data, nullptr);
  return result;
}

// Runs the phases in a fixed order and stops at the first error. The counter and `*get_msn` are
// zeroed before the first command, so on failure they tell how far this call came and whether the
// serial number was read.
int scsi_service_wo::auto_format(std::uint32_t* completedsteps, bool skip_format, std::uint8_t* get_msn,
                                 storage_scsi* scsi, bool drive_verify) {
  DRV_INFO("auto_format start\n");
  if (completedsteps == nullptr || get_msn == nullptr) {
    DRV_ERR("invalid parameter. completedsteps=0x%p, get_msn=0x%p. err(%d)", static_cast<void*>(completedsteps),
            static_cast<void*>(get_msn), EINVAL);
    return EINVAL;
  }
  // A device that is already set wins over the argument. Otherwise the argument is kept in the
  // member and also serves later calls, so it has to outlive this one.
  if (m_storage_scsi == nullptr) m_storage_scsi = scsi;
  if (m_storage_scsi == nullptr) {
    DRV_ERR("cannot scsi access!!  err=%d", EINVAL);
    return EINVAL;
  }
  storage_scsi* const s = m_storage_scsi;
  *get_msn = 0;
  *completedsteps = 0;
  DRV_INFO("initialize completedsteps=%d", *completedsteps);

  format_time now;
  if (!get_current_time(&now)) return -1;
  s->scsi_cache_clear();
  std::uint8_t medium_type = 0;
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. err(%d)\n", res);
    return res;
  }
  FormatRun run;
  run.steps = completedsteps;
  run.drive_verify = drive_verify;
  run.ad = is_ad_family(medium_type);
  run.f2 = medium_type == 0xF2;

  // Without this phase steps 1 to 3 are not counted, and the counter starts with the track query.
  // The same place in the sequence then has a value 3 lower than in a full run.
  if (!skip_format) {
    bool done = false;
    res = format_unit_step(run, &done);
    if (res != 0 || done) return res;
  }
  res = prepare_groups(run, get_msn);
  if (res != 0) return res;

  // On F2 a group is written whole, so the buffer has to hold the largest one. The other types
  // write unit by unit and reuse a buffer of one unit.
  const std::uint32_t data_len = run.f2 ? 524288 : kUnitBytes;
  WriteBuffers buffers;
  if (!buffers.allocate(data_len, kAllocFailedErr)) return ENOMEM;
  format_buffer_request rq = image_request(buffers.data, data_len, now, run.N);
  // The run only borrows these pointers. The buffers and the request live in this function, so
  // `run` must not be used after it returns.
  run.bp = buffers.bp;
  run.data = buffers.data;
  run.rq = &rq;

  int result = write_volume_groups(run);
  // The cartridge memory is written only after the volume groups succeeded, and before the last
  // track. If the last track then fails, the record is already in place.
  if (result == 0) result = write_format_attributes(now);
  if (result == 0) result = write_last_track(run);

  // These calls are made whether the groups succeeded or not, and `result` is left unchanged by
  // them.
  s->scsi_cache_clear();
  s->write_authentication_clear();
  mem_alloc_free(&m_scratch, 0);
  DRV_INFO("completedsteps=%d, Result=%d", *completedsteps, result);
  return result;
}
