// Start-up of the drive object: the wait for a ready unit, the drive clock,
// the medium type, the transfer unit, the error-report mode and the state
// file; the control mode page and the test pass-through.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "jex/platform/paths.h"
#include "jexconfig_setting.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Brings the drive object from an unknown state to one with a filled state file. init runs the
// steps in a fixed order: it waits for the unit through check_test_unit_ready, clears the medium
// members, reloads what the state file carries over, queries the drive, and finally rewrites the
// file from memory. Most steps end start-up on failure, while a failed clock setting or
// write-protect query does not. The members are shared under m_state_lock and the file under
// m_conf_lock.
constexpr int kTurMaxTries = 60;
// Unix time of 2003-01-01 00:00:00 UTC. The drive clock counts seconds from here, so Unix time
// 1041379260 is sent as 60.
constexpr std::uint32_t kEpoch2003 = 1041379200u;

}  // namespace

int storage_scsi::init() {
  DRV_INFO("storage_scsi::init  >>> m_devnum=%d", m_session.device_number());

  int res = check_test_unit_ready();
  // EACCES is the one result check_test_unit_ready retries, so seeing it here means every try was
  // used up. The caller gets ETIMEDOUT instead, which keeps a timeout apart from other errors.
  if (res == EACCES) {
    DRV_ERR("TEST_UNIT_READY retry over[%d]\n", res);
    return ETIMEDOUT;
  }
  if (res != 0) {
    DRV_ERR("TEST_UNIT_READY res[%d]\n", res);
    return res;
  }

  res = setCurrentTime();
  if (res != 0) DRV_WARN("setCurrentTime fail %d/n", res);

  set_sg_num(m_session.device_number());

  // Medium state of a previous medium is not carried over, except what the
  // state file keeps across mounts (read back just below).
  std::unique_lock<std::recursive_mutex> state_guard(m_state_lock);
  // This reset has to come before get_disc_change_threshold, which loads the carried-over values
  // into these same members. In the other order they would be wiped, and the set_config at the end
  // would write zeros to the file.
  m_mount_info = KVXFS_MOUNT_INFORMATION{};
  m_medium_condition = m_medium_presence = m_media_status = 0;
  m_logging_level = m_zone_information = 0;
  m_current_slot = 0xFF;
  m_last_written_slot = 0;
  m_unmount = 0;
  std::memset(m_product_serial, 0, sizeof m_product_serial);
  std::memset(m_medium_unique_id, 0, sizeof m_medium_unique_id);
  m_rollback_slot = m_rollback_fe_lsn = m_rollback_fsd_lsn = 0;
  m_disc_change_threshold = m_verify_on_write = m_re_reformat = 0;
  state_guard.unlock();

  get_disc_change_threshold();

  if (scsi_open(O_RDWR | O_SYNC) < 0) {
    DRV_ERR("scsi_open failed.\n");
    return ENODEV;
  }

  // Up to three tries. A failed command leaves 0xE0 as the type and waits a second, and a later
  // success overwrites it: a failure followed by 0x53 ends the loop on the second pass with type
  // 0x53. A type outside the accepted ones is stored too, but the loop asks again.
  for (int count = 0; count < 3; ++count) {
    std::uint8_t cdb[12] = {0x5A, 0, 0x01, 0, 0, 0, 0, 0, 18};
    std::uint8_t data[18] = {};
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
    if (r.err != 0 || r.rc != 0 || r.masked != 0) {
      DRV_ERR("MODE_SENSE_10 failed.(%d), masked_status(%d) count(%d)\n", r.rc, r.masked, count);
      set_medium_type_byte(0xE0);
      m_session.clock().sleep_us(1000000);
      continue;
    }
    const std::uint8_t t = data[2];
    set_medium_type_byte(t);
    if (t == 0x53) break;
    if (kvxfs_medium_type_is_write_once(t)) {
      std::lock_guard<std::recursive_mutex> g(m_state_lock);
      // set_mount_info reads this flag when it decides whether a finalized reason may replace the
      // stored ones.
      m_write_once = 1;
      break;
    }
    if (t == 0xE2 || t == 0xE4 || t == 0xE6 || t == 0xE8) break;
  }
  if (medium_type() == 0xE0)
    DRV_WARN("MediumType Unknown.\n");
  else
    DRV_INFO("MediumType[%02X]\n", medium_type());

  std::uint8_t wp = 0;
  if (check_writeprotected(&wp) == 0) set_medium_write_protected(wp != 0);

  std::uint8_t ms[12] = {};
  res = mechanism_status(ms);
  if (res != 0) {
    DRV_ERR("MechanismStatus ret = 0x%x\n", res);
    return res;
  }
  if (ms[9] & 0x01) {
    DRV_WARN("Cartridge write protect\n");
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    m_cartridge_write_protect = 1;
    // With m_writable at 0, set_mount_info keeps the stored write-protect reasons, apart from its
    // rollback and finalized cases.
    m_writable = 0;
  }

  const bool supported = check_product_name();
  {
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    m_product_supported = supported ? 1 : 0;
  }
  if (!supported) {
    DRV_ERR("Product ID is not supported\n");
    return 1;
  }

  wqd_get_devinfo info{};
  res = get_devinfo(&info);
  if (res != 0) {
    DRV_ERR("get_devinfo failed. err[%d]\n", res);
    return res;
  }

  // Transfer unit of reads and writes, in 64 KiB units.
  const std::uint32_t units = transfer_units();
  {
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    m_ReadBlockSize = m_WriteBlockSize = units;
  }
  DRV_INFO("READ/WRITE Block m_ReadBlockSize=%d m_WriteBlockSize=%d\n", units, units);

  // Error-report mode depends on model and firmware revision.
  {
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    m_error_report_mode = 0;
    // The fifth byte stays zero and terminates the four revision characters for strtol. Base 10 is
    // given so that a leading zero is not taken as octal: "0795" becomes 795 and meets the K740
    // limit below. Text without leading digits gives 0 and meets no limit.
    char rev[5] = {};
    std::memcpy(rev, m_revision, 4);
    long revision = std::strtol(rev, nullptr, 10);
    if (revision > 9999) DRV_WARN("Product Revision is invalid [%ld]\n", revision);
    bool by_condition = false;
    if ((product_is("QRS-K62F", 8) || product_is("QRS-K62U", 8)) && revision >= 1652) by_condition = true;
    if ((product_is("QRS-K740F", 9) || product_is("QRS-K740U", 9)) && revision >= 795) by_condition = true;
    if (product_is("QRS-K850F", 9) || product_is("QRS-K850U", 9) || product_is("QLX-K960F", 9)) by_condition = true;
    if (by_condition) {
      m_error_report_mode = 2;
      DRV_INFO("Report error by condition.(setting)\n");
    }
  }

  std::string dev = sg_name();
  {
    // m_conf_lock is not recursive and set_config takes it itself, so this scope has to end before
    // that call.
    std::lock_guard<std::mutex> g(m_conf_lock);
    FILE* fp = config_create(dev.data());
    if (fp == nullptr) {
      DRV_ERR("qrs_%s.conf file create failed.\n", dev.c_str());
      return -1;
    }
    // The defaults are only a base. set_config then writes the mirrored keys from memory over
    // them, including the values read back earlier.
    if (config_set_default(fp, dev.data(), nullptr) < 0) {
      DRV_ERR("qrs_%s.conf file set default failed.\n", dev.c_str());
      config_close(fp);
      return -1;
    }
    config_close(fp);
  }
  res = set_config();
  if (res != 0) {
    DRV_ERR("set_config failed. err=%d\n", res);
    return res;
  }
  return 0;
}

// Transfer unit of reads and writes in 64 KiB units: the drive's block-size
// page, capped by what the host's block layer takes in one request.
std::uint32_t storage_scsi::transfer_units() {
  // These two models use one unit, with neither the page nor the host limit consulted.
  if (product_is("QRS-K61U", 8) || product_is("QRS-K62U", 8)) return 1;
  std::uint32_t units = 1;
  {
    wqd_read_write_block_size_mode_page page{};
    const int res = getReadWriteBlockSizeModeSense(&page);
    if (res == 0) {
      units = page.value[2] != 0 ? page.value[2] : 1;
    } else {
      DRV_WARN("MODE_SENSE_10 NG cannot get READ/WRITE Block Size. err=%d\n", res);
    }
    // Without a device name there is no queue entry to look up, and the value from the page stands
    // uncapped.
    if (m_device_name[0] != '\0') {
      char rel[128];
      std::snprintf(rel, sizeof rel, "/sys/block/%s/queue/max_sectors_kb", m_device_name);
      const std::string path = jex::platform::host_path(rel);
      bool limit_ok = false;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        DRV_WARN("os transfer size ng : open NG path %s\n", path.c_str());
      } else {
        char buf[16] = {};
        const ssize_t n = ::read(fd, buf, 15);
        ::close(fd);
        if (n <= 0) {
          DRV_WARN("os transfer size ng : read NG path %s\n", path.c_str());
        } else {
          char* end = nullptr;
          errno = 0;
          const unsigned long kb = std::strtoul(buf, &end, 10);
          // No digits, an overflow or a zero all count as no limit known. The newline after the
          // number is accepted, since only the start of the text has to parse.
          if (end == buf || errno != 0 || kb == 0) {
            DRV_WARN("os transfer size ng : strtoul err read_buff %s\n", buf);
          } else if (kb < 64) {
            DRV_WARN("os transfer size ng : max_sectors_kb %u\n", static_cast<unsigned>(kb));
          } else {
            limit_ok = true;
            // Rounds down to whole units: 512 KiB gives 8 and 100 KiB gives 1. The check for less
            // than 64 above keeps the result from being 0.
            const std::uint32_t limit_units = static_cast<std::uint32_t>(kb / 64);
            if (limit_units < units) units = limit_units;
          }
        }
      }
      // When the host limit could not be learned, a fixed size per model replaces the page value
      // altogether; it is not a cap on it.
      if (!limit_ok) {
        const bool big = product_is("QRS-K62F", 8) || product_is("QRS-K740F", 9) || product_is("QRS-K850F", 9) ||
                         product_is("QLX-K960F", 9);
        units = big ? 8 : 1;
      }
    }
  }
  return units;
}

int storage_scsi::check_test_unit_ready() {
  int res = 0;
  int count = 0;
  // Sleeps one second after each EACCES, so a unit that stays unready costs about 60 seconds plus
  // the commands. Any other result, good or bad, ends the wait at once.
  while (count < kTurMaxTries) {
    res = test_unit_ready();
    ++count;
    if (res != EACCES) break;
    if (count == 4) std::fputs("Checking for media ...\n", stderr);
    if (count == 31) std::fputs("Checking for media ... Please wait.\n", stderr);
    m_session.clock().sleep_us(1000000);
  }
  if (res == 0)
    DRV_INFO("TEST_UNIT_READY OK count(%d)\n", count);
  else
    DRV_WARN("TEST_UNIT_READY res[%d] count(%d)\n", res, count);
  return res;
}

int storage_scsi::test_unit_ready(void*) {
  std::uint8_t cdb[12] = {0x00};
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
  if (!r.opened) return ENODEV;
  if (r.rc == 0 && r.masked == 0) return 0;
  // Masked status 1 is a check condition, so the sense data decides the error. This is how the
  // EACCES that keeps the caller waiting can arise.
  if (r.masked == 1) return get_err_from_sensekey_with_ioreturn(r.sense, nullptr);
  DRV_ERR("TEST_UNIT_READY failed. err(%d), masked_status(%d)\n", r.rc, r.masked);
  return r.rc;
}

int storage_scsi::setCurrentTime() {
  timeval tv{};
  if (m_session.clock().wall_time(&tv) != 0) {
    // Saved before logging, which could itself change errno.
    const int e = errno;
    DRV_ERR("gettimeofday fail %d\n", e);
    return e;
  }
  // An earlier time would wrap in the unsigned subtraction below: one second before the epoch
  // would be sent as 4294967295.
  if (tv.tv_sec < static_cast<time_t>(kEpoch2003)) {
    DRV_ERR("Invalid Time %d\n", static_cast<int>(tv.tv_sec));
    return EINVAL;
  }
  const int res = setTime(static_cast<std::uint32_t>(tv.tv_sec - kEpoch2003));
  if (res != 0) DRV_ERR("setTime fail %d\n", res);
  return res;
}

int storage_scsi::setTime(std::uint32_t seconds) {
  // Byte 8 is the parameter length, 12, and must match the data buffer. Only the first four bytes
  // carry the time, big-endian: 60 is sent as 00 00 00 3C.
  std::uint8_t cdb[12] = {0xCF, 0, 0, 0, 0, 0, 0, 0, 0x0C};
  std::uint8_t data[12] = {};
  put_be32(data, seconds);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_TO_DEV, data, sizeof data);
  if (r.err != 0 || r.rc != 0 || r.masked != 0)
    DRV_ERR("SCSIOP_TIME failed. err(%d), masked_status(%d)\n", r.rc, r.masked);
  return r.err;
}

int storage_scsi::setControlMode(bool on) {
  // Taken before the mode select and handed back afterwards, whatever the command returned.
  const bool was = auth_needed_around_mode_select();
  std::uint8_t data[20] = {};
  // The page starts at byte 8, after the header: page code 0x0A, then length 0x0A, which gives 8 +
  // 2 + 10 = 20 bytes. Byte 13 is inverted, so switching on sends 0.
  data[0] = 0x0A;
  data[8] = 0x0A;
  data[9] = 0x0A;
  data[13] = on ? 0 : 1;
  const int res = mode_select_3x(data, sizeof data, "MODE_SELECT_10 failed. err(%d) masked_status(%d)\n");
  auth_restore_after_mode_select(was);
  return res;
}
int storage_scsi::scsi_passthrough(wqd_scsi_passthrough* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  // Looks at the opcode alone. Just 0x00 leads to a drive command here; 0x04 resets the medium
  // properties, 0x23 and 0xA6 succeed with nothing done, and other opcodes give EBADRQC.
  switch (rec->cdb[0]) {
    case 0x00: return test_unit_ready();
    case 0x04: reset_medium_properties(); return 0;
    case 0x23:
    case 0xA6: return 0;
    default: return EBADRQC;
  }
}

