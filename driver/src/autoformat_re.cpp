// Automatic format of a rewritable disc: FORMAT UNIT, reallocation control,
// the cartridge's identity, then the structures of an empty volume block by
// block, the recognition sequence last so that a disc whose format stopped
// early is not recognised.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "scsi_service_re.h"
#include "storage_scsi.h"

using namespace jex::driver;

// Formats a disc in a fixed order of steps and reports the outcome through a flag and the next
// writable address. auto_format() prepares the drive and reads the identity, then passes each
// block to write_block(), which builds the image in the shared m_data buffer, writes it, flushes
// it and retries. Metadata blocks may be moved by move_past_defects(), so their final addresses
// are taken from m_nwa after the write and entered in the blocks that follow. Once the drive has
// been touched, exits go through end_run(), which releases the buffer and the write
// authentication.
int scsi_service_re::getAutoFormattedFlag(wqd_get_formated_info* info) {
  if (info == nullptr) return EINVAL;
  info->formatted = m_formatted ? 1 : 0;
  info->nwa = m_nwa;
  if (info->clear != 0) m_formatted = false;
  return 0;
}

int scsi_service_re::move_past_defects(std::uint32_t* sector) {
  int res = m_storage_scsi->rebuildDefectBitmap();
  if (res != 0) {
    DRV_ERR("rebuildDefectBitmap failed. Result=%d\n", res);
    return res;
  }
  // The search result goes to a local first, so *sector changes only when both steps succeed. The
  // retry after a failed verify relies on this.
  std::uint32_t next = *sector;
  bool replaced = false;
  // The search starts one whole unit further on, so the unit that just failed can't be chosen
  // again.
  res = m_storage_scsi->searchAndFindNwa(*sector + kUnitSectors, kUnitSectors, &next, &replaced);
  if (res != 0) {
    DRV_ERR("searchAndFindNwa failed. Result=%d\n", res);
    return res;
  }
  *sector = next;
  return 0;
}

// Hands its argument back unchanged, so that callers can clean up and return in one statement. It
// may run before the buffer exists, as free() accepts null, and clearing m_data keeps a later run
// from freeing it twice.
int scsi_service_re::end_run(int result) {
  m_storage_scsi->scsi_cache_clear();
  m_storage_scsi->write_authentication_clear();
  std::free(m_data);
  m_data = nullptr;
  DRV_INFO("Result=%d", result);
  return result;
}

// Writes one unit, with up to kWriteAttempts tries. *sector is both input and output: with
// metadata set, a failure may move it, and the caller must use the value left there. Without
// metadata the address is fixed and each retry goes to the same place.
int scsi_service_re::write_block(format_buffer_request* rq, std::uint32_t* sector, bool metadata, bool verify,
                                 std::uint32_t md_file_block, const char* lvid, std::uint32_t volset,
                                 std::uint32_t next_uid, bool open, std::uint8_t* written, const char* write_fail,
                                 const char* flush_fail, const char* verify_fail, const char* ok_text) {
  storage_scsi* const s = m_storage_scsi;
  int last = 0;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // A kind 1 image contains its own address. An earlier attempt may have moved the sector, so
    // this must be refreshed before the image is built again.
    if (rq->kind == 1) rq->metadata_entry_location = *sector;
    // A failure to build the image ends the call at once, while drive errors use up an attempt.
    if (!autoFormatSetUpWriteBuffer(rq, md_file_block, lvid, volset, next_uid, open)) {
      DRV_ERR("autoFormatSetUpWriteBuffer failed.\n");
      return EINVAL;
    }
    int res = s->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR("write_authentication_extension failed. Result=%d\n", res);
      last = res;
      continue;
    }
    res = write_sectors(s, &m_bp, m_data, *sector, kUnitSectors);
    // Set even when the write failed, since part of the unit may have reached the disc by then.
    if (written != nullptr) *written = 1;
    if (res != 0) {
      DRV_ERR(write_fail, res);
      s->synchronize_cache();
      last = res;
      if (metadata) {
        const int moved = move_past_defects(sector);
        if (moved != 0) return moved;
      }
      continue;
    }
    // The authentication is renewed for the flush as well; a failure here repeats the whole
    // attempt, including the write.
    res = s->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR("write_authentication_extension failed. Result=%d\n", res);
      last = res;
      continue;
    }
    res = s->synchronize_cache();
    if (res != 0) {
      DRV_ERR(flush_fail, res);
      last = res;
      if (metadata) {
        const int moved = move_past_defects(sector);
        if (moved != 0) return moved;
      }
      continue;
    }
    // Verification comes after the flush, so that the data has left the drive's cache by then. It
    // is left out when the drive verifies by itself.
    if (metadata && verify) {
      res = verify_sectors(s, *sector, kUnitSectors);
      if (res != 0) {
        DRV_ERR(verify_fail, res);
        last = res;
        move_past_defects(sector);  // a failed move keeps the address and tries it again
        continue;
      }
    } else if (metadata) {
      DRV_INFO("Verify skip for Drive Verify\n");
    }
    if (ok_text != nullptr) DRV_INFO(ok_text, 0);
    return 0;
  }
  // Ten failed attempts end the format: the blocks that follow would point
  // at structures that were never written.
  return last != 0 ? last : EIO;
}

int scsi_service_re::auto_format(bool skip_format_unit, std::uint8_t* get_msn, storage_scsi* scsi,
                                 bool skip_handshake, std::uint8_t* written, bool drive_verify) {
  DRV_INFO("auto_format start\n");
  if (get_msn == nullptr) {
    DRV_ERR("Invalid parameter. get_msn=0x%p. Result(%d)", static_cast<void*>(get_msn), EINVAL);
    return EINVAL;
  }
  // A session that is already held takes precedence; the scsi argument is used only when there is
  // none.
  if (m_storage_scsi == nullptr) m_storage_scsi = scsi;
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) {
    DRV_ERR("cannot scsi access!!  err=%d", EINVAL);
    return EINVAL;
  }
  s->write_authentication_clear();
  *get_msn = 0;
  format_time now;
  if (!get_current_time(&now)) return -1;

  int result = 0;

  s->scsi_cache_clear();
  std::uint8_t medium_type = 0;
  result = s->get_medium_type(&medium_type);
  if (result != 0) {
    DRV_ERR("get_medium_type failed. Result(%d)\n", result);
    return end_run(result);
  }
  std::uint8_t cap[12] = {};
  if (!skip_format_unit) {
    result = s->read_format_capacity(cap);
    if (result != 0) {
      DRV_ERR("failed READ FORMAT CAPACITY. Result = %d\n", result);
      return end_run(result);
    }
    // The list is a 4-byte header, whose byte 3 gives the descriptor length 8, and one descriptor.
    // Block count and block length come from the capacity reply. Byte 8 isn't copied and stays 0,
    // because the reply holds the descriptor type there while FORMAT UNIT expects the format type.
    std::uint8_t list[12] = {};
    list[3] = 8;
    std::memcpy(list + 4, cap + 4, 4);
    std::memcpy(list + 9, cap + 9, 3);
    result = s->write_authentication_extension(true);
    if (result == 0) result = s->format_unit(list, true);
    if (result != 0) {
      DRV_ERR("STEP#02 FORMAT_UNIT failed. err(%d)", result);
      return end_run(result);
    }
  }
  // Read again because formatting can change the capacity; with the format skipped, this is the
  // first read.
  result = s->read_format_capacity(cap);
  if (result != 0) {
    DRV_ERR("failed READ FORMAT CAPACITY. Result = %d\n", result);
    return end_run(result);
  }
  // N is a count of sectors, so the last address is N - 1, the value given to image_request()
  // below.
  const std::uint32_t N = get_be32(cap + 4);

  if (!skip_handshake) {
    result = set_realloc_under_write_enable(s, 4096, N - 4385, 1, drive_verify);
    if (result != 0) return end_run(result);
  }
  if (!m_stride || m_tag_serial == 0xFFFF)
    read_init_count("STEP#XX READ_ATTRIBUTE(0007h) InitCount=0x%X\n", "STEP#XX READ_ATTRIBUTE(0007h) failed. err(%d)\n",
                    kLogErr);
  int check = 0;
  // The format can't go on without the cartridge's serial. An error or a non-zero check clears it
  // and ends the run with 22 (EINVAL), and *get_msn stays 0 to tell the caller why.
  result = read_medium_serial(&check);
  if (result != 0 || check != 0) {
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    *get_msn = 0;
    DRV_ERR("unknown MediumSerialNumber. err=%d\n", EINVAL);
    return end_run(22);
  }
  *get_msn = 1;
  std::uint32_t volset = 0;
  if (m_stride) {
    std::uint8_t vuvi[WQD_CM_VUVI_LENGTH];
    result = read_vuvi(vuvi);
    if (result != 0) {
      DRV_ERR("STEP#XX READ_ATTRIBUTE(1500h). Result = %d\n", result);
      return end_run(result);
    }
    volset = get_be32(vuvi + 52);
  }

  result = s->rebuildDefectBitmap();
  // Not fatal at this point: move_past_defects() rebuilds the bitmap itself before it searches.
  if (result != 0) DRV_WARN("rebuildDefectBitmap failed. Result=%d\n", result);
  m_data = static_cast<std::uint8_t*>(std::calloc(1, kUnitBytes));
  if (m_data == nullptr) {
    DRV_ERR("write data buffer alloc failed. err(%d)\n", ENOMEM);
    return end_run(12);
  }
  // A fresh format starts metadata at sector 4352. When the format was skipped, m_nwa keeps the
  // address it already had.
  if (!skip_format_unit) m_nwa = 4352;
  // With m_stride set the run ends here successfully, before any volume structure is written.
  if (m_stride) {
    DRV_WARN("m_StrideFormatFlag = %d.\n", 1);
    return end_run(0);
  }

  format_buffer_request rq = image_request(m_data, kUnitBytes, now, N - 1);

  rq.kind = 0;
  DRV_INFO("Write Metadata Extent, NWA=0x%X\n", m_nwa);
  result = write_block(&rq, &m_nwa, true, !drive_verify, 0, nullptr, volset, 0, true, written,
                       "STEP#08.WRITE10(Metadata Extent) failed. err(%d)\n", "STEP#09.SYNCHRONIZE_CACHE failed. err(%d)\n",
                       "STEP#10.VERIFY failed. err(%d)\n", nullptr);
  if (result != 0) return end_run(result);
  // Taken after the write because retries may have moved the extent. If the first unit fails and
  // the second succeeds, M is the second address, and the file entry below must point there.
  const std::uint32_t M = m_nwa;
  m_nwa += kUnitSectors;

  rq.kind = 1;
  rq.metadata_data_location = M;
  result = write_block(&rq, &m_nwa, true, !drive_verify, 0, nullptr, volset, 0, true, written,
                       "STEP#11.WRITE10(Metadata FE/Metadata Mirror FE) failed. err(%d)\n",
                       "STEP#12.SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#13.VERIFY failed. err(%d)\n", nullptr);
  if (result != 0) return end_run(result);
  // F is likewise the final address of the file entry; the blocks from here on receive it as
  // md_file_block.
  const std::uint32_t F = m_nwa;
  m_nwa += kUnitSectors;

  // Fixed address: this block is neither moved nor verified, and a local is passed so that m_nwa
  // stays as it is.
  std::uint32_t sector = 320;
  rq.kind = 2;
  result = write_block(&rq, &sector, false, false, F, nullptr, volset, 0, true, written,
                       "STEP#14.WRITE10(LVIS) failed. err(%d)\n", "STEP#15.SYNCHRONIZE_CACHE failed. err(%d)\n", nullptr,
                       nullptr);
  if (result != 0) return end_run(result);

  wqd_attribute_data cm;
  result = initializeCMData(&cm, now);
  if (result != 0) {
    DRV_ERR("initializeCMData failed. Result=%d\n", result);
    return end_run(result);
  }
  // Must come before the write: wqd_write_attribute_scsi() reads the length from the first word as
  // big-endian.
  result = convEndianForCMData(&cm);
  if (result != 0) {
    DRV_ERR("convEndianForCMData failed. Result=%d\n", result);
    return end_run(result);
  }
  // A write-protected medium can give EROFS here, which ends the format before the anchors are
  // written.
  result = s->wqd_write_attribute(reinterpret_cast<const std::uint8_t*>(&cm));
  if (result != 0) {
    DRV_ERR("writeAttribute failed.Result %d\n", result);
    return end_run(result);
  }

  struct Tail {
    std::uint32_t kind, sector;
    const char *write_fail, *flush_fail;
  };
  const Tail tail[3] = {
      {3, N - 32, "STEP#18.WRITE10(RVDS/AVDP2) failed. err(%d)\n", "STEP#19.SYNCHRONIZE_CACHE failed. err(%d)\n"},
      {4, 256, "STEP#20.WRITE10(AVDP1/MVDS) failed. err(%d)\n", "STEP#21.SYNCHRONIZE_CACHE failed. err(%d)\n"},
      {5, 0, "STEP#22.WRITE10(VRS) failed. err(%d)\n", "STEP#23.SYNCHRONIZE_CACHE failed. err(%d)\n"},
  };
  // The first failure leaves the loop, so sector 0 is written only after the units at N - 32 and
  // 256 have succeeded.
  for (const Tail& t : tail) {
    rq.kind = t.kind;
    sector = t.sector;
    result = write_block(&rq, &sector, false, false, F, nullptr, volset, 0, true, written, t.write_fail,
                         t.flush_fail, nullptr, nullptr);
    if (result != 0) return end_run(result);
  }
  return end_run(0);
}
