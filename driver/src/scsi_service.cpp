// Dispatch of the medium requests to the write-once or rewritable service,
// the format request of the file system core, and the retries around the
// automatic formats.
#include "scsi_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "storage_scsi.h"
#include "udf_images.h"

using namespace jex::driver;

// Sends requests to m_wo or m_re by m_write_once, which stays false until a medium type has been
// read, so the class is only meaningful after that. A format request refreshes the class, primes
// the chosen service, then runs an erase or one of the two retry functions, which make at most two
// attempts. Their get_msn output links the steps: zero after a failure means the medium serial
// number is unknown, which rules out a further attempt and decides the mount status recorded.
// Backtrack calls go straight to m_re, and setNextSlotLoad then brings m_slot and the defect
// bitmap in line with the slot reached.
scsi_service::scsi_service() = default;

void scsi_service::set_class_from(std::uint8_t medium_type) { m_write_once = kvxfs_medium_type_is_write_once(medium_type); }

void scsi_service::set_storage_scsi_pointer(storage_scsi* scsi) {
  if (scsi == nullptr) return;
  // The first pointer given stays: a later call with another one hands the stored pointer to both
  // services again. set_StrideFormat_flg is the call that replaces it.
  if (m_storage_scsi == nullptr) m_storage_scsi = scsi;
  m_wo.set_storage_scsi_pointer(m_storage_scsi);
  m_re.set_storage_scsi_pointer(m_storage_scsi);
}

// The class comes from the caller here; m_write_once and m_slot are left as they are.
void scsi_service::init_for_auto_format(bool write_once, std::uint8_t slot) {
  if (write_once) {
    m_wo.init_for_auto_format(slot);
    m_wo.set_StrideFormat_flg(false);
  } else {
    m_re.init_for_auto_format(slot);
    m_re.set_StrideFormat_flg(false);
  }
}

// A null pointer is logged, but the flag is still set, on the service of the class known so far.
void scsi_service::set_StrideFormat_flg(storage_scsi* scsi, bool on) {
  if (scsi == nullptr) {
    DRV_ERR("m_storage_scsi [null].");
  } else {
    m_storage_scsi = scsi;
    std::uint8_t type = 0;
    // A failed read keeps the earlier class instead of falling back to a default.
    if (scsi->get_medium_type(&type) == 0) set_class_from(type);
  }
  if (m_write_once)
    m_wo.set_StrideFormat_flg(on);
  else
    m_re.set_StrideFormat_flg(on);
}

// The do/while(false) lets each failure break to the common end, where the stride flag is lowered
// again before the result is returned.
int scsi_service::auto_format_request(wqd_auto_format_request* request) {
  int result = 0;
  do {
    if (request == nullptr) {
      DRV_ERR("Invalid parameter. formatinfo=0x%p\n", static_cast<void*>(request));
      result = EINVAL;
      break;
    }
    if (m_storage_scsi == nullptr) {
      DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
      result = EINVAL;
      break;
    }
    storage_scsi* const s = m_storage_scsi;
    std::uint8_t type = 0;
    // If the read fails, type stays 0 and the former class is used; that 0 is then also what a
    // failed format records as the medium type.
    if (s->get_medium_type(&type) == 0) set_class_from(type);
    // Copies a fixed eight bytes, so the prefix need not be terminated and must not be read as a C
    // string.
    std::memcpy(m_prefix, request->volset_prefix, sizeof m_prefix);
    m_tag_serial = request->tag_serial;
    // The two services are distinct classes, so one branch is cast to the base to give the
    // conditional a common type. The reference stays right because m_write_once does not change
    // again in this function.
    format_service_base& svc = m_write_once ? static_cast<format_service_base&>(m_wo) : m_re;
    svc.init(s, m_slot, m_tag_serial, m_prefix, request->attribute_data);
    // Every request through here concerns a further disc of an existing
    // volume, or the erase of the volume.
    svc.set_StrideFormat_flg(true);
    s->set_volume_type(request->volume_type);
    const bool drive_verify = request->drive_verify != 0;

    if (request->all_erase == 0) {
      std::uint8_t get_msn = 0;
      // No pointer is passed, so both retry functions work on m_storage_scsi, checked above. The
      // stride flag raised before makes the write-once path take auto_format_for_stride and keeps
      // the rewritable path from setting its formatted flag.
      result = m_write_once ? auto_format_retry_wo(request->skip_format, &get_msn, nullptr, drive_verify)
                            : auto_format_retry_re(0, &get_msn, nullptr, drive_verify);
      if (result != 0) {
        KVXFS_MOUNT_INFORMATION info{};
        s->get_mount_info(&info);
        // With the serial number unknown the medium is recorded as unsupported, with its type;
        // otherwise raw access is the only named state passed. A failure to record is logged and
        // does not replace the format's own result.
        const int r = get_msn == 0
                          ? s->set_raw_mount_status_to_mount_info(KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA,
                                                                  KVXFS_WRITE_PROTECT_CM_CONDITIONS,
                                                                  KVXFS_ACCESS_MODE_RAW, type, 0xFF)
                          : s->set_raw_mount_status_to_mount_info(0xFFFFFFFFu, 0xFFFFFFFFu, KVXFS_ACCESS_MODE_RAW,
                                                                  0xFF, 0xFF);
        if (r != 0) DRV_ERR("set_raw_mount_status_to_mount_info failed. get_msn=%d err=%d\n", get_msn, r);
        DRV_ERR("auto format failed. err(%d)\n", result);
      }
    } else {
      result = m_write_once ? m_wo.all_erase(&request->erase_info, drive_verify)
                            : m_re.all_erase(&request->erase_info, request->erase_nwa, drive_verify);
      if (result == 0)
        svc.set_formatted_flg(true);
      else
        DRV_ERR("all erase failed. err(%d)\n", result);
    }
  } while (false);
  // Reached on failures too, so a raised stride flag cannot leak into a later format that is not a
  // stride format.
  if (m_write_once)
    m_wo.set_StrideFormat_flg(false);
  else
    m_re.set_StrideFormat_flg(false);
  return result;
}

// Makes up to two attempts, both without skipping the format unit. The first argument is ignored,
// and a given scsi takes precedence over the stored pointer.
int scsi_service::auto_format_retry_re(std::uint8_t, std::uint8_t* get_msn, storage_scsi* scsi, bool drive_verify) {
  if (get_msn == nullptr) {
    DRV_ERR("Invalid parameter. get_msn=0x%p\n", static_cast<void*>(get_msn));
    return EINVAL;
  }
  if (m_storage_scsi == nullptr && scsi == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return EINVAL;
  }
  std::uint8_t written = 0;
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The handshake is skipped only on the second attempt, and only if the first one reported
    // through written that it had got as far as writing.
    const bool skip_handshake = attempt > 0 && written != 0;
    result = m_re.auto_format(false, get_msn, scsi != nullptr ? scsi : m_storage_scsi, skip_handshake, &written,
                              drive_verify);
    if (result == 0) break;
    DRV_ERR("auto format failed. Result(%d)\n", result);
    // Without a serial number a second attempt is not made, even if one is left.
    if (*get_msn == 0) {
      DRV_ERR("unknown medium serial number, auto format stop. Result(%d)\n", result);
      return result;
    }
  }
  if (result != 0) return result;
  DRV_INFO("auto format success. Result(%d)\n", result);
  if (!m_re.get_StrideFormat_flg()) m_re.set_formatted_flg(true);
  storage_scsi* const s = m_re.scsi();
  // The configuration is read again after the format. If that fails, its error is returned
  // although the disc is formatted and the flag may already be set.
  const int res = s != nullptr ? s->init_config() : EINVAL;
  if (res != 0) {
    DRV_ERR("init_config failed. err=%d\n", res);
    return res;
  }
  return 0;
}

// Makes up to two attempts, but only a failure at 31 steps or fewer leads to the second. Beyond
// that the disc is completed here by writing its end, and the outcome of that work becomes the
// result.
int scsi_service::auto_format_retry_wo(std::uint8_t skip_format, std::uint8_t* get_msn, storage_scsi* scsi,
                                       bool drive_verify) {
  if (get_msn == nullptr) {
    DRV_ERR("Invalid parameter. get_msn=0x%p\n", static_cast<void*>(get_msn));
    return EINVAL;
  }
  // Unlike the rewritable path, the stored pointer wins over the argument.
  storage_scsi* const s = m_storage_scsi != nullptr ? m_storage_scsi : scsi;
  if (s == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return EINVAL;
  }
  m_wo.set_storage_scsi_pointer(s);
  std::uint8_t type = 0xE0;
  int result = s->get_medium_type(&type);
  if (result != 0) {
    DRV_ERR("get_medium_type failed. err=%d\n", result);
    return result;
  }
  const bool f2 = type == 0xF2;
  const bool ad = is_ad_family(type);
  // The buffer must hold the largest single write below: 262144 bytes are 128 blocks of 2048 bytes
  // for type 0xF2, while the other types write 32 blocks at a time.
  const std::uint32_t data_len = f2 ? 262144 : kUnitBytes;
  wqd_buf* bp = static_cast<wqd_buf*>(std::calloc(1, sizeof(wqd_buf)));
  std::uint8_t* data = static_cast<std::uint8_t*>(std::calloc(1, data_len));
  if (bp == nullptr || data == nullptr) {
    DRV_ERR("malloc failed.\n");
    // Either allocation may have succeeded alone; free accepts the null one.
    std::free(bp);
    std::free(data);
    return ENOMEM;
  }
  // Owns the release of both buffers, so each return from here on has to go through it.
  auto finish = [&](int r) {
    std::free(data);
    std::free(bp);
    return r;
  };
  const bool stride = m_wo.get_StrideFormat_flg();

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::memset(data, 0, data_len);
    // Counted afresh for each attempt, so the test against 31 below judges this attempt alone.
    std::uint32_t steps = 0;
    // The caller's choice holds for the first attempt; the second always skips the format unit.
    const bool skip = attempt == 0 ? skip_format != 0 : true;
    if (stride) {
      DRV_INFO("call auto_format_for_stride\n");
      result = m_wo.auto_format_for_stride(&steps, skip, get_msn, scsi, drive_verify);
    } else {
      DRV_INFO("call auto_format\n");
      result = m_wo.auto_format(&steps, skip, get_msn, scsi, drive_verify);
    }
    if (result == 0) {
      DRV_INFO("auto format success. loopcnt=%d\n", attempt);
      if (!stride) m_wo.set_formatted_flg(true);
      const int res = s->init_config();
      if (res != 0) {
        DRV_ERR("init_config failed. err=%d\n", res);
        return finish(res);
      }
      return finish(0);
    }

    if (steps > 31) {
      // The last track was reserved: what is missing is its fill and the
      // last anchor. Finish the disc and report how that went.
      if (!stride) m_wo.set_formatted_flg(true);
      std::uint64_t count = 0;
      int res = s->get_block_count(&count);
      if (res != 0) {
        DRV_ERR("get_block_count failed. err=%d\n", res);
        return finish(res);
      }
      const std::uint32_t N = static_cast<std::uint32_t>(count);
      if (ad) {
        res = m_wo.autoFormatLOWInitTrack(2, N);
        if (res != 0) {
          DRV_ERR("Failed to Padding, Track#2 LSN N-0x80 to N. Status=%08X", res);
          return finish(res);
        }
        DRV_DEBG("DBG AD TRACK2 SUCCESS\n");
      } else {
        res = s->write_authentication_extension(true);
        if (res != 0) {
          DRV_ERR("write_authentication_extension failed. err=%d\n", res);
          return finish(res);
        }
        // Nine zeroed writes of 32 blocks cover the last 288 blocks. With N = 10000 they start at
        // 9712, 9744 and so on up to 9968, and end at block 9999. The first error stops the loop.
        for (std::uint32_t i = 0; i < 9 && res == 0; ++i) res = write_sectors(s, bp, data, N - 288 + 32 * i, 32);
        if (res != 0) {
          DRV_ERR("wqd_write10 failed. err=%d\n", res);
          // The flush result is dropped so that the write error is the one returned.
          s->synchronize_cache();
          return finish(res);
        }
        res = s->write_authentication_extension(true);
        if (res == 0) res = s->synchronize_cache();
        if (res != 0) {
          DRV_ERR("synchronize_cache failed. err=%d\n", res);
          return finish(res);
        }
      }
      // The anchor in the last sector of the buffer, written so that the
      // buffer ends with the disc's last block.
      const std::uint32_t blocks = f2 ? 128 : 32;
      const std::uint32_t first = N - blocks;
      // With N = 10000 and 32 blocks, first is 9968 and the anchor sits in buffer sector 31, which
      // lands on block 9999, or N - 1. For type 0xF2 first is 9872 and the sector is 127, giving
      // the same block. The rest of the buffer is still zero from the start of the attempt.
      img_anchor(data + std::size_t{blocks - 1} * kSectorBytes, m_wo.tag_serial(), N - 1, f2 ? 384 : 288,
                 f2 ? 512 : 304);
      res = s->write_authentication_extension(true);
      if (res != 0) {
        DRV_ERR("write_authentication_extension failed. err=%d\n", res);
        return finish(res);
      }
      int retry = 0;
      // Each continue counts a failed attempt and only full success breaks, so retry equals
      // kWriteAttempts exactly when no attempt succeeded; res then holds the last error.
      for (; retry < kWriteAttempts; ++retry) {
        if (f2) {
          // Repeated in each attempt, as the reservation belongs to the write that follows it.
          res = reserve_range(s, first, 128);
          if (res != 0) {
            DRV_ERR("reserve_write_range failed. err=%d\n", res);
            s->synchronize_cache();
            continue;
          }
        }
        res = write_sectors(s, bp, data, first, blocks);
        if (res != 0) {
          DRV_ERR("wqd_write10 failed. err=%d\n", res);
          s->synchronize_cache();
          continue;
        }
        res = s->synchronize_cache();
        if (res != 0) {
          DRV_ERR("synchronize_cache failed. err=%d\n", res);
          continue;
        }
        break;
      }
      if (retry == kWriteAttempts) {
        DRV_ERR("retry NG. retry_count=%d\n", retry);
        return finish(res);
      }
      if (drive_verify) {
        DRV_INFO("Verify skip for Drive Verify\n");
        return finish(0);
      }
      // A failed verification is returned as it is; the anchor is not written again.
      res = verify_sectors(s, first, blocks);
      if (res != 0) DRV_ERR("verify_range failed. err=%d\n", res);
      return finish(res);
    }

    // Ends before track 1 is touched, since a medium without a known serial number gets no second
    // attempt.
    if (*get_msn == 0) {
      DRV_WARN("get_msn[%d]\n", *get_msn);
      return finish(result);
    }
    std::uint32_t A = 0;
    // A failed read is only logged: the fill is left out and the next attempt still runs.
    int res = track_info(s, 1, &A, nullptr, nullptr);
    if (res != 0) {
      DRV_ERR("read_track_info failed. err=%d\n", res);
    } else {
      DRV_INFO("autoformat failed[%d]. read_track_info NWA[%d]\n", result, A);
      // Brings track 1 up to block 4352 before the next attempt; a track already there needs no
      // fill.
      if (A < 4352) {
        if (ad) {
          res = m_wo.autoFormatLOWInitTrack(1, 4352);
          if (res != 0)
            DRV_ERR("Failed to Padding, Track#1 LSN 0-0x1100 to N. Status=%08X", res);
          else
            DRV_DEBG("DBG AD TRACK2 SUCCESS\n");
        } else {
          res = s->write_authentication_extension(true);
          // With A = 4288 there are 64 / 32 = 2 writes, at 4288 and 4320, ending at block 4351.
          // The data is zero because nothing has filled the buffer in this attempt.
          for (std::uint32_t i = 0; res == 0 && i < (4352 - A) / 32; ++i) {
            res = write_sectors(s, bp, data, A + 32 * i, 32);
            if (res != 0) {
              DRV_ERR("wqd_write10 failed. err=%d\n", res);
              s->synchronize_cache();
              // A write error here ends the whole run and replaces the format's error, whereas a
              // failed fill in the other branch is logged and the loop goes on.
              return finish(res);
            }
          }
          if (res == 0) res = s->write_authentication_extension(true);
          if (res == 0) res = s->synchronize_cache();
        }
      }
    }
    // After the second failed attempt the format stays failed, whatever the
    // fill of track 1 gave.
  }
  return finish(result);
}

void scsi_service::setNextSlotLoad(const std::uint8_t* slot) {
  wqd_slot_info info{};
  int res = 0;
  // Without a slot or a pointer the drive is not asked; the overload below handles both cases.
  if (slot != nullptr && m_storage_scsi != nullptr) res = m_storage_scsi->get_slot_info(&info);
  setNextSlotLoad(slot, res, info);
}

void scsi_service::setNextSlotLoad(const std::uint8_t* slot, int res, const wqd_slot_info& info) {
  if (slot == nullptr) {
    DRV_ERR("Invalid parameter. slot=0x%p\n", static_cast<const void*>(slot));
    return;
  }
  DRV_INFO("Next Slot Load:%d\n", *slot);
  // Stored before the pointer check, so the slot is known even when there is no drive to rebuild
  // the bitmap from.
  m_slot = *slot;
  if (m_storage_scsi == nullptr) return;
  // The bitmap is rebuilt for the last written slot and those above it: with slot 5 last written,
  // 5 and 6 rebuild and 4 does not. When the information could not be read there is nothing to
  // compare, and only slot 255 rebuilds.
  if (res != 0) {
    DRV_DEBG("get_slot_info error. err=%d\n", res);
    if (*slot == 255) m_storage_scsi->rebuildDefectBitmap();
    return;
  }
  // The slot information was read just now: the rebuild takes it.
  if (*slot >= info.last_written_slot) m_storage_scsi->rebuildDefectBitmap(&info);
}

int scsi_service::startBackTrack(const wqd_backtrack_request* request, storage_scsi* scsi) {
  if (request == nullptr || scsi == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p, pscsi=0x%p\n", static_cast<const void*>(request),
            static_cast<void*>(scsi));
    return EINVAL;
  }
  const int res = m_re.startBackTrack(request, scsi);
  // Taken whatever the backtrack returned, because a failed run may also have changed the loaded
  // slot.
  const std::uint8_t slot = m_re.get_SlotNumber();
  setNextSlotLoad(&slot);
  return res;
}

int scsi_service::getBackTrackInformation(wqd_backtrack_progress* out) {
  if (out == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(out));
    return EINVAL;
  }
  return m_re.getBackTrackInformation(out);
}

// Like the other backtrack calls and reFormat, this goes to m_re without looking at m_write_once.
int scsi_service::resetBackTrackInformation() { return m_re.resetBackTrackInformation(); }

int scsi_service::reFormat(void* data, storage_scsi* scsi) {
  if (data == nullptr || scsi == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p, pscsi=0x%p\n", data, static_cast<void*>(scsi));
    return EINVAL;
  }
  return m_re.reFormat(data, scsi);
}

int scsi_service::get_AutoFormatted_flag(wqd_get_formated_info* info) {
  if (info == nullptr) {
    DRV_ERR("data == NULL");
    return EINVAL;
  }
  return m_write_once ? m_wo.getAutoFormattedFlag(info) : m_re.getAutoFormattedFlag(info);
}

int scsi_service::reserveTrackAndWriteLastAVDP(wqd_auto_format_last_info* info) {
  if (info == nullptr) {
    DRV_ERR("m_autoFormatLastInfo [null].");
    return EINVAL;
  }
  // Logged as an illegal operation but answered with 0, so the caller cannot tell from the result
  // that nothing was written.
  if (!m_write_once) {
    DRV_ERR("illegal operation. mediaType is not WO.");
    return 0;
  }
  // set_StrideFormat_flg may have replaced m_storage_scsi without passing it on, so m_wo is given
  // the current pointer first.
  m_wo.set_storage_scsi_pointer(m_storage_scsi);
  return m_wo.reserveTrackAndWriteLastAVDP(info);
}

int scsi_service::getMediumSerialNum(std::uint8_t* out32) {
  if (out32 == nullptr) {
    DRV_ERR("getMediumSerialNum [null].");
    return EINVAL;
  }
  // Relies on the class from the last successful type read; the medium is not asked for its type
  // here.
  return m_write_once ? m_wo.getMediumSerialNum(out32) : m_re.getMediumSerialNum(out32);
}
