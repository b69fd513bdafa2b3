// The drive object as a whole: construction, start-up, identification, the
// drive clock, the control mode page and the command result caches.
#include "storage_scsi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "jex/platform/paths.h"
#include "jex/platform/scsi_transport.h"
#include "jexconfig_setting.h"

using namespace jex::driver;

namespace {

constexpr int kTurMaxTries = 60;
constexpr std::uint32_t kEpoch2003 = 1041379200u;
constexpr const char* kUtilityConf = "/etc/qorv/jexudf/jexudf-utility.conf";

const char* const kCacheNames[CACHE_COUNT] = {
    "m_cache_disc_info_sd",     "m_cache_disc_info_track",   "m_cache_disc_info_pow",
    "m_cache_track_info_track1", "m_cache_track_info_track2", nullptr,
    "m_cache_read_struct_DDS",  "m_cache_read_struct_DI",    "m_cache_get_opc_info",
    "m_cache_inquiry",
};


}  // namespace

storage_scsi::storage_scsi() : m_clock(system_clock()) {
  m_last_access_us = m_clock->boot_us();
  DRV_DEBG("mutex init\n");
}

storage_scsi::~storage_scsi() {
  // The LED thread sends commands on the node: it ends before the node is
  // closed, or its last command could go to a reused descriptor number.
  bool has_thread;
  {
    std::lock_guard<std::mutex> g(m_led_lock);
    has_thread = m_led_thread.joinable();
  }
  if (has_thread) {
    const std::uint32_t exit_state = 2;
    blink_access_led(&exit_state);
    m_led_thread.join();
    DRV_INFO("terminate timer thread\n");
  }
  semDeleteGnrc(kUtilityConf);
  {
    std::lock_guard<std::mutex> g(m_open_lock);
    m_devnum = -1;
    if (m_fd >= 0) {
      jex::platform::sg_close(m_fd);
      m_fd = -1;
    }
  }
  std::memset(m_device_name, 0, sizeof m_device_name);
  {
    std::lock_guard<std::mutex> g(m_dfl_lock);
    m_DFLBitmap.reset();
  }
  m_dfl_users = 0;
  DRV_DEBG("mutex destroy\n");
  scsi_cache_clear();
}

void storage_scsi::set_clock(std::shared_ptr<DriverClock> clock) {
  m_clock = clock ? std::move(clock) : system_clock();
  std::lock_guard<std::mutex> g(m_access_lock);
  m_last_access_us = m_clock->boot_us();
}

std::uint8_t storage_scsi::medium_type() const {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  return m_mount_info.MediumType;
}

storage_scsi::state_view storage_scsi::state() const {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  state_view v;
  v.mount_info = m_mount_info;
  v.medium_condition = m_medium_condition;
  v.media_status = m_media_status;
  v.current_slot = m_current_slot;
  v.last_written_slot = m_last_written_slot;
  v.unmount = m_unmount;
  v.rollback_slot = m_rollback_slot;
  v.rollback_fe_lsn = m_rollback_fe_lsn;
  v.re_reformat = m_re_reformat;
  v.before_access_mode = m_before_access_mode;
  v.cm1500h_result = m_1500h_result;
  v.volume_type = m_volume_type;
  v.volume_type_conf = m_volume_type_conf;
  v.rec_inhibit = m_rec_inhibit;
  v.writable = m_writable;
  v.write_once = m_write_once;
  v.product_supported = m_product_supported;
  v.medium_write_protected = m_MediumIsWriteProtected;
  v.cartridge_write_protect = m_cartridge_write_protect;
  v.cartridge_svg = m_cartridge_svg.load();
  v.error_report_mode = m_error_report_mode;
  v.read_block_units = m_ReadBlockSize;
  v.write_block_units = m_WriteBlockSize;
  v.dds_state = m_dds_state;
  v.di_state = m_di_state;
  std::memcpy(v.faa, m_FAA, sizeof v.faa);
  std::memcpy(v.laa, m_LAA, sizeof v.laa);
  return v;
}

void storage_scsi::set_medium_type_byte(std::uint8_t type) {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_mount_info.MediumType = type;
}

void storage_scsi::set_dds_state(std::uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_dds_state = value;
}

void storage_scsi::set_volume_type(std::uint8_t type) {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_volume_type = type;
}

void storage_scsi::set_rec_inhibit(std::uint32_t on) {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_rec_inhibit = on;
}

void storage_scsi::set_medium_write_protected(bool on) {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_MediumIsWriteProtected = on ? 1 : 0;
}

std::uint32_t storage_scsi::get_reformat_flg() const {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  return m_re_reformat;
}

bool storage_scsi::is_verify_on_write() const {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  return m_verify_on_write != 0;
}

bool storage_scsi::product_is(const char* name, std::size_t n) const {
  return std::strncmp(m_product_id, name, n) == 0;
}

std::string storage_scsi::sg_name() const { return "sg" + std::to_string(m_devnum); }

// ---------------------------------------------------------------------------
// Start-up

int storage_scsi::init() {
  DRV_INFO("storage_scsi::init  >>> m_devnum=%d", m_devnum);

  int res = check_test_unit_ready();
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

  set_sg_num(m_devnum);

  // Medium state of a previous medium is not carried over, except what the
  // state file keeps across mounts (read back just below).
  std::unique_lock<std::recursive_mutex> state_guard(m_state_lock);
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

  for (int count = 0; count < 3; ++count) {
    std::uint8_t cdb[12] = {0x5A, 0, 0x01, 0, 0, 0, 0, 0, 18};
    std::uint8_t data[18] = {};
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
    if (r.err != 0 || r.rc != 0 || r.masked != 0) {
      DRV_ERR("MODE_SENSE_10 failed.(%d), masked_status(%d) count(%d)\n", r.rc, r.masked, count);
      set_medium_type_byte(0xE0);
      m_clock->sleep_us(1000000);
      continue;
    }
    const std::uint8_t t = data[2];
    set_medium_type_byte(t);
    if (t == 0x53) break;
    if (kvxfs_medium_type_is_write_once(t)) {
      std::lock_guard<std::recursive_mutex> g(m_state_lock);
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
    std::lock_guard<std::mutex> g(m_conf_lock);
    FILE* fp = config_create(dev.data());
    if (fp == nullptr) {
      DRV_ERR("qrs_%s.conf file create failed.\n", dev.c_str());
      return -1;
    }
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
          if (end == buf || errno != 0 || kb == 0) {
            DRV_WARN("os transfer size ng : strtoul err read_buff %s\n", buf);
          } else if (kb < 64) {
            DRV_WARN("os transfer size ng : max_sectors_kb %u\n", static_cast<unsigned>(kb));
          } else {
            limit_ok = true;
            const std::uint32_t limit_units = static_cast<std::uint32_t>(kb / 64);
            if (limit_units < units) units = limit_units;
          }
        }
      }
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
  while (count < kTurMaxTries) {
    res = test_unit_ready();
    ++count;
    if (res != EACCES) break;
    if (count == 4) std::fputs("Checking for media ...\n", stderr);
    if (count == 31) std::fputs("Checking for media ... Please wait.\n", stderr);
    m_clock->sleep_us(1000000);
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
  if (r.masked == 1) return get_err_from_sensekey_with_ioreturn(r.sense, nullptr);
  DRV_ERR("TEST_UNIT_READY failed. err(%d), masked_status(%d)\n", r.rc, r.masked);
  return r.rc;
}

int storage_scsi::setCurrentTime() {
  timeval tv{};
  if (m_clock->wall_time(&tv) != 0) {
    const int e = errno;
    DRV_ERR("gettimeofday fail %d\n", e);
    return e;
  }
  if (tv.tv_sec < static_cast<time_t>(kEpoch2003)) {
    DRV_ERR("Invalid Time %d\n", static_cast<int>(tv.tv_sec));
    return EINVAL;
  }
  const int res = setTime(static_cast<std::uint32_t>(tv.tv_sec - kEpoch2003));
  if (res != 0) DRV_ERR("setTime fail %d\n", res);
  return res;
}

int storage_scsi::setTime(std::uint32_t seconds) {
  std::uint8_t cdb[12] = {0xCF, 0, 0, 0, 0, 0, 0, 0, 0x0C};
  std::uint8_t data[12] = {};
  put_be32(data, seconds);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_TO_DEV, data, sizeof data);
  if (r.err != 0 || r.rc != 0 || r.masked != 0)
    DRV_ERR("SCSIOP_TIME failed. err(%d), masked_status(%d)\n", r.rc, r.masked);
  return r.err;
}

// ---------------------------------------------------------------------------
// Identification

int storage_scsi::get_devinfo(wqd_get_devinfo* info) {
  if (info == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(info));
    return EINVAL;
  }
  std::uint8_t inq[36] = {};
  {
    std::uint8_t cdb[12] = {0x12, 0, 0, 0, 36};
    CmdResult r = send_cmd("INQUIRY", cdb, SCSI_DIR_FROM_DEV, inq, sizeof inq);
    if (r.err != 0 || !r.opened) return r.err;
  }
  std::uint8_t vpd80[32] = {};
  {
    const std::uint8_t alloc =
        (product_is("QRS-K850U", 9) || product_is("QRS-K850F", 9) || product_is("QLX-K960F", 9)) ? 32 : 20;
    std::uint8_t cdb[12] = {0x12, 0x01, 0x80, 0, alloc};
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, vpd80, sizeof vpd80);
    if (!r.opened) return ENODEV;
    if (r.rc != 0 || r.masked != 0) return EIO;
  }
  std::memset(info, 0, sizeof *info);
  // Only visible characters survive: the serial reaches log lines and the
  // state file, where blanks, control bytes or line breaks do not belong.
  std::size_t n = 0;
  for (int i = 4; i < 20; ++i) {
    const std::uint8_t c = vpd80[i];
    if (c >= 0x21 && c <= 0x7E) info->serial[n++] = static_cast<char>(c);
  }
  std::uint8_t ms[12] = {};
  int res = mechanism_status(ms);
  if (res != 0) {
    DRV_ERR("get mechanism status failed. err=%d\n", res);
    return res;
  }
  bool have_c1 = false;
  std::uint8_t vpdc1[18] = {};
  if ((ms[1] >> 5) == 1) {
    std::uint8_t cdb[12] = {0x12, 0x01, 0xC1, 0, 18};
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, vpdc1, sizeof vpdc1);
    if (r.err != 0 || r.rc != 0 || r.masked != 0) return r.err != 0 ? r.err : r.rc;
    have_c1 = true;
  }
  std::memcpy(info->vendor, inq + 8, 6);
  std::memcpy(info->product, inq + 16, 9);
  std::memcpy(info->revision, inq + 32, 4);
  if (have_c1) std::memcpy(info->medium_id, vpdc1 + 4, 14);

  std::memcpy(m_product_id, inq + 16, 9);
  m_product_id[9] = '\0';
  std::memcpy(m_vendor_id, inq + 8, 6);
  m_vendor_id[6] = '\0';
  std::memcpy(m_revision, inq + 32, 4);
  m_revision[4] = '\0';
  if (have_c1) {
    std::uint8_t c[15] = {};
    std::memcpy(c, vpdc1 + 4, 14);
    cache_put(CACHE_INQUIRY, c, sizeof c);
  }
  return 0;
}

bool storage_scsi::check_product_name() {
  wqd_get_devinfo info{};
  const int res = get_devinfo(&info);
  if (res != 0) {
    DRV_ERR("get_devinfo failed. err[%d]\n", res);
    return false;
  }
  if (product_is("WQD-K3", 6)) return true;
  for (const char* p : {"QRS-K61U", "QRS-K62U", "QRS-K62F"})
    if (product_is(p, 8)) return true;
  for (const char* p : {"QRS-K740U", "QRS-K740F", "QRS-K850U", "QRS-K850F", "QLX-K960F"})
    if (product_is(p, 9)) return true;
  DRV_ERR("check_product_name failed. Prod.ID=%s\n", m_product_id);
  return false;
}

bool storage_scsi::get_product_id(char* serial17) {
  if (serial17 == nullptr) {
    DRV_ERR("Invalid parameter. productID=0x%p\n", static_cast<void*>(serial17));
    return false;
  }
  wqd_get_devinfo info{};
  if (get_devinfo(&info) != 0) return false;
  std::memcpy(serial17, info.serial, 16);
  serial17[16] = '\0';
  DRV_INFO("ProductSerialNumer=%s\n", serial17);
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  std::memcpy(m_product_serial, serial17, 17);
  set_config();
  return true;
}

int storage_scsi::scsi_identify(wqd_scsi_identify* rec) {
  if (rec == nullptr) return EINVAL;
  *rec = wqd_scsi_identify{};
  rec->words[0] = 1;
  return 0;
}

std::uint64_t storage_scsi::getTimeStamp() { return m_clock->boot_us(); }

// ---------------------------------------------------------------------------
// Mode pages

int storage_scsi::mode_select_3x(const std::uint8_t* data, std::uint16_t len, const char* fail_fmt) {
  std::uint8_t cdb[12] = {0x55, 0x10};
  put_be16(cdb + 7, len);
  std::vector<std::uint8_t> buf(data, data + len);
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_TO_DEV, buf.data(), len);
    result = r.err;
    if (r.err != 0 || r.rc != 0 || r.masked != 0) {
      DRV_ERR(fail_fmt, r.rc, r.masked);
      if (r.check_condition()) {
        std::string text;
        char b[4];
        for (std::uint16_t k = 0; k < len; ++k) {
          std::snprintf(b, sizeof b, "%02X ", data[k]);
          text += b;
        }
        DRV_ERR("buffer data (len=%d):%s\n", len, text.c_str());
      }
    }
  }
  return result;
}

bool storage_scsi::auth_needed_around_mode_select() {
  const bool was = isAuthenticated();
  if (!was) write_authentication_extension(true);
  return was;
}

void storage_scsi::auth_restore_after_mode_select(bool was_authenticated) {
  if (was_authenticated) return;
  withdraw_write_enable();
}

int storage_scsi::setControlMode(bool on) {
  const bool was = auth_needed_around_mode_select();
  std::uint8_t data[20] = {};
  data[0] = 0x0A;
  data[8] = 0x0A;
  data[9] = 0x0A;
  data[13] = on ? 0 : 1;
  const int res = mode_select_3x(data, sizeof data, "MODE_SELECT_10 failed. err(%d) masked_status(%d)\n");
  auth_restore_after_mode_select(was);
  return res;
}

int storage_scsi::getReadWriteBlockSizeModeSense(wqd_read_write_block_size_mode_page* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  std::unique_lock<std::recursive_mutex> g(m_state_lock);
  if (m_rw_block_page[0] == 0xFFFF || m_rw_block_page[1] == 0xFFFF || m_rw_block_page[2] == 0xFFFF) {
    g.unlock();
    std::uint8_t data[20] = {};
    const int res = wqd_mode_sense10(0x22, data, sizeof data);
    if (res != 0) {
      DRV_LOG(kLogNoti, "Connection device may K61U(%d)\n", res);
      return res;
    }
    g.lock();
    m_rw_block_page[0] = get_be16(data + 12);
    m_rw_block_page[1] = get_be16(data + 14);
    m_rw_block_page[2] = get_be16(data + 16);
  }
  for (int i = 0; i < 3; ++i) rec->value[i] = m_rw_block_page[i];
  return 0;
}

int storage_scsi::getReadWriteErrorRecoveryParametersModeSense(
    wqd_read_write_error_recovery_parameters_mode_page* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  std::unique_lock<std::recursive_mutex> g(m_state_lock);
  if (m_recovery_value == 0xFFFF) {
    g.unlock();
    std::uint8_t data[20] = {};
    const int res = wqd_mode_sense10(0x01, data, sizeof data);
    if (res != 0) {
      DRV_ERR("MODE_SENSE10 failed. err(%d)\n", res);
      return res;
    }
    g.lock();
    m_write_unsupported = (data[3] >> 6) & 1;
    const bool big = product_is("QRS-K740U", 9) || product_is("QRS-K740F", 9) || product_is("QRS-K850U", 9) ||
                     product_is("QRS-K850F", 9) || product_is("QLX-K960F", 9);
    m_recovery_value = big ? get_be24(data + 17) : 0;
  }
  *rec = wqd_read_write_error_recovery_parameters_mode_page{};
  rec->write_unsupported = m_write_unsupported;
  rec->recovery_value = m_recovery_value;
  return 0;
}

// ---------------------------------------------------------------------------
// Command result caches

bool storage_scsi::cache_get(int index, void* out, std::size_t len) {
  std::lock_guard<std::mutex> g(m_cache_lock);
  if (index < 0 || index >= CACHE_COUNT || !m_cache_valid[index]) return false;
  const auto& c = m_cache[index];
  std::memset(out, 0, len);
  std::memcpy(out, c.data(), std::min(len, c.size()));
  return true;
}

void storage_scsi::cache_put(int index, const void* data, std::size_t len) {
  std::lock_guard<std::mutex> g(m_cache_lock);
  if (index < 0 || index >= CACHE_COUNT) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  m_cache[index].assign(p, p + len);
  m_cache_valid[index] = true;
}

bool storage_scsi::cache_present(int index) {
  std::lock_guard<std::mutex> g(m_cache_lock);
  return index >= 0 && index < CACHE_COUNT && m_cache_valid[index];
}

int storage_scsi::scsi_cache_check(const std::uint8_t* index) {
  if (index == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(index));
    return EINVAL;
  }
  const int i = *index;
  DRV_DEBG("scsi_cache_check scsi_cmd[%d]", i);
  if (i >= CACHE_COUNT || kCacheNames[i] == nullptr) {
    DRV_WARN("scsi_cache_check unsupport scsi_cmd[%d]", i);
    return 0;
  }
  if (cache_present(i)) return 0;
  DRV_DEBG("%s has no data\n", kCacheNames[i]);
  return ENODATA;
}

int storage_scsi::scsi_cache_clear() {
  std::lock_guard<std::mutex> g(m_cache_lock);
  for (int i = 0; i < CACHE_COUNT; ++i) {
    if (!m_cache_valid[i]) continue;
    m_cache_valid[i] = false;
    m_cache[i].clear();
    DRV_DEBG("%s cache clear\n", kCacheNames[i]);
  }
  return 0;
}

int storage_scsi::notify_unmount(const std::uint32_t* value) {
  if (value == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(value));
    return EINVAL;
  }
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_unmount = static_cast<std::uint8_t>(*value & 0xFF);
  if (m_writable == 0 && m_unmount == 1) m_writable = 1;
  // Stored at once: every renewal re-reads the state file, and a value kept
  // only in memory would be lost before the final cache flush looks at it.
  set_config();
  return 0;
}
