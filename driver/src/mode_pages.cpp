// Mode pages: MODE SENSE(10) and MODE SELECT(10), the medium type of the mode
// header, the block-size and error-recovery pages, and the bits the driver
// reads from them.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "drv_bytes.h"
#include "drv_log.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// One bit of a mode page: MODE SENSE(10) of `len` bytes, bit `shift` of byte
// `byte` into *bit, its state logged.
int read_mode_bit(storage_scsi* s, std::uint8_t* bit, std::uint8_t page, std::uint16_t len, int byte, int shift,
                  const char* set_text, const char* clear_text) {
  // Callers must keep len at 18 or less and byte below len, since the answer lands in an 18-byte
  // buffer. *bit is written only on success; after an error it keeps the caller's value.
  if (bit == nullptr) {
    DRV_ERR("invalid param.\n");
    return EINVAL;
  }
  std::uint8_t data[18] = {};
  const int res = s->wqd_mode_sense10(page, data, len);
  if (res != 0) {
    DRV_ERR("MODE_SENSE10 failed. err(%d)\n", res);
    return res;
  }
  *bit = (data[byte] >> shift) & 1;
  DRV_DEBG(*bit ? set_text : clear_text);
  return 0;
}

}  // namespace

// Tries the command up to three times and returns 0 at the first clean answer. A device that can't
// be opened ends the loop at once, as a repeat would not help. The caller's buffer must hold len
// bytes.
int storage_scsi::wqd_mode_sense10(std::uint8_t page, std::uint8_t* buf, std::uint16_t len) {
  if (buf == nullptr) {
    DRV_ERR("Invalid parameter. modeSenseData=%p\n", static_cast<void*>(buf));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0x5A, 0, page};
  // Bytes 7 and 8 of the command carry the allocation length, high byte first: 18 becomes 00 12.
  put_be16(cdb + 7, len);
  int err = 0;
  for (int retry = 0; retry < 3; ++retry) {
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, buf, len);
    err = r.err;
    if (r.opened && r.rc == 0 && r.masked == 0) return 0;
    DRV_ERR("MODE_SENSE_10 PageCode(%02x) RETRY(%d) failed.(%d), masked_status(%d)\n", page, retry, r.rc, r.masked);
    if (!r.opened) break;
  }
  return err;
}

int storage_scsi::mode_select_3x(const std::uint8_t* data, std::uint16_t len, const char* fail_fmt) {
  std::uint8_t cdb[12] = {0x55, 0x10};
  put_be16(cdb + 7, len);
  // The command is sent from a private copy, so the caller's const data is never handed out as a
  // writable buffer.
  std::vector<std::uint8_t> buf(data, data + len);
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_TO_DEV, buf.data(), len);
    result = r.err;
    if (r.err != 0 || r.rc != 0 || r.masked != 0) {
      DRV_ERR(fail_fmt, r.rc, r.masked);
      // The parameter bytes are dumped only on a check condition, where the drive itself answered
      // and the contents may explain the refusal.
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

// Answers from three cached values and asks the drive only while one of them still holds 0xFFFF,
// the mark for not read yet. A failed read leaves the cache as it was, so the next call tries
// again.
int storage_scsi::getReadWriteBlockSizeModeSense(wqd_read_write_block_size_mode_page* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  std::unique_lock<std::recursive_mutex> g(m_state_lock);
  if (m_rw_block_page[0] == 0xFFFF || m_rw_block_page[1] == 0xFFFF || m_rw_block_page[2] == 0xFFFF) {
    // The lock is dropped while the command runs, so other threads are not held up by the drive.
    // Two threads may therefore both read the page; the later one simply stores its own answer
    // over the first.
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

// Caches like the block-size page, but m_recovery_value alone decides whether the drive is asked.
// The write-unsupported bit is refreshed only together with it.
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
    // Byte 3 belongs to the mode header, not to the page, and bit 6 is the one
    // check_writeUnsupport reads: 0x40 gives 1.
    m_write_unsupported = (data[3] >> 6) & 1;
    const bool big = product_is("QRS-K740U", 9) || product_is("QRS-K740F", 9) || product_is("QRS-K850U", 9) ||
                     product_is("QRS-K850F", 9) || product_is("QLX-K960F", 9);
    // The three bytes 17 to 19 are the last of the 20-byte buffer. Other products get 0, which
    // also counts as read and stops further commands.
    m_recovery_value = big ? get_be24(data + 17) : 0;
  }
  *rec = wqd_read_write_error_recovery_parameters_mode_page{};
  rec->write_unsupported = m_write_unsupported;
  rec->recovery_value = m_recovery_value;
  return 0;
}

// Reads the type from byte 2 of the mode header and stores it through set_config. A failed command
// is not an error here: the type becomes 0xE0, and the return value is that of set_config alone.
int storage_scsi::get_medium_type_scsi(std::uint8_t* type) {
  if (type == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(type));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0x5A, 0, 0x01, 0, 0, 0, 0, 0, 18};
  std::uint8_t data[18] = {};
  CmdResult r = send_cmd("MODE_SENSE_10", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  if (r.err == 0 && r.rc == 0 && r.masked == 0) {
    m_mount_info.MediumType = data[2];
  } else {
    m_mount_info.MediumType = 0xE0;
    DRV_WARN("MediumType Unknown.\n");
  }
  const int res = set_config();
  if (res == 0) *type = m_mount_info.MediumType;
  return res;
}

int storage_scsi::get_medium_type(std::uint8_t* type) {
  if (type == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(type));
    return EINVAL;
  }
  const int res = get_config();
  if (res != 0) {
    DRV_ERR("get_config failed. err=%d\n", res);
    return res;
  }
  const std::uint8_t t = medium_type();
  // Only these known codes are taken from the stored configuration. Anything else, including the
  // 0xE0 stored after a failed read, sends the question to the drive again.
  if ((t >= 0xE1 && t <= 0xE8) || t == 0xF1 || t == 0xF2) {
    *type = t;
    return 0;
  }
  DRV_WARN("MediaType unknown(0x%x). retry\n", t);
  return get_medium_type_scsi(type);
}

// The bit sits in byte 3 of the mode header, so page 0x01 merely serves to get a header back: 0x80
// gives 1, 0x40 gives 0.
int storage_scsi::check_writeprotected(std::uint8_t* wp) {
  return read_mode_bit(this, wp, 0x01, 18, 3, 7, "WP bit is valid.\n", "WP bit is invalid.\n");
}

int storage_scsi::check_writeUnsupport(std::uint8_t* wu) {
  return read_mode_bit(this, wu, 0x01, 18, 3, 6, "WU bit is valid.\n", "WU bit is invalid.\n");
}

// Unlike the two checks above, this bit lies beyond the 8-byte header, in byte 12, so the page
// code and the length of 16 matter here.
int storage_scsi::check_SWPStatus(std::uint8_t* swp) {
  return read_mode_bit(this, swp, 0x1C, 16, 12, 0, "SWP bit is valid.\n", "SWP bit is invalid.\n");
}
