// The drive session: the one SG_IO exchange of the driver, its time-outs and
// retries, the mapping of sense data to error numbers, the command result
// cache and the write-enable state.
#include <fcntl.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "drv_log.h"
#include "jex/platform/scsi_transport.h"
#include "jex/platform/write_key.h"
#include "drive_session.h"

namespace {

constexpr int kMaxAttempts = 10;
// With ten attempts that all ask for a retry, the pauses add 100 ms to the time the commands take.
constexpr std::uint64_t kRetryPauseUs = 10000;
constexpr unsigned char kDidError = 0x07;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr int kCheckCondition = 1;
constexpr std::uint8_t kSenseHardwareError = 0x04;

// Indexed by the cache numbers, so the order must follow them. The null entry makes cache_check
// treat its number as unsupported.
const char* const kCacheNames[CACHE_COUNT] = {
    "m_cache_disc_info_sd",     "m_cache_disc_info_track",   "m_cache_disc_info_pow",
    "m_cache_track_info_track1", "m_cache_track_info_track2", nullptr,
    "m_cache_read_struct_DDS",  "m_cache_read_struct_DI",    "m_cache_get_opc_info",
    "m_cache_inquiry",
};

// Time limit in milliseconds by opcode. A cache flush (0x35) gets 360 s on medium types 0xF1 and
// 0xF2 and 60 s on others; when no source of the medium type is set, exchange passes 0 and the
// shorter limit applies.
unsigned timeout_ms(std::uint8_t opcode, std::uint8_t medium_type) {
  const bool long_flush = medium_type == 0xF1 || medium_type == 0xF2;
  switch (opcode) {
    case 0x04: return 180000;
    case 0x5B: return 120000;
    case 0x35:
    case 0xD2: return long_flush ? 360000 : 60000;
    case 0xA6:
    case 0xDC:
    case 0xE6: return 360000;
    default: return 60000;
  }
}

void log_cdb(int len, const std::uint8_t* cdb) {
  std::string text;
  // Two hex digits, a space and the terminating zero fill the four bytes exactly.
  char b[4];
  for (int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02X ", cdb[i]);
    text += b;
  }
  DRV_ERR("scsi_ioctl err CDB(len=%d):%s\n", len, text.c_str());
}

}  // namespace

using namespace jex::driver;

drive_session::drive_session() : m_clock(system_clock()) { m_last_access_us = m_clock->boot_us(); }

drive_session::~drive_session() { close_node(); }

// A null clock selects the system clock. The last access is restarted from the new clock, because
// times taken from two clocks cannot be compared.
void drive_session::set_clock(std::shared_ptr<DriverClock> clock) {
  m_clock = clock ? std::move(clock) : system_clock();
  std::lock_guard<std::mutex> g(m_access_lock);
  m_last_access_us = m_clock->boot_us();
}

std::uint64_t drive_session::now_us() { return m_clock->boot_us(); }

void drive_session::touch_last_access() {
  // The clock is read before the lock is taken, so the lock covers no more than the assignment.
  const std::uint64_t now = now_us();
  std::lock_guard<std::mutex> g(m_access_lock);
  m_last_access_us = now;
}

std::uint64_t drive_session::last_access_us() {
  std::lock_guard<std::mutex> g(m_access_lock);
  return m_last_access_us;
}

void drive_session::set_medium_type_source(std::function<std::uint8_t()> source) {
  m_medium_type = std::move(source);
}

// Also forgets the device number, so open() fails with -1 until dev_search has matched a drive
// again.
void drive_session::close_node() {
  std::lock_guard<std::mutex> g(m_open_lock);
  m_devnum = -1;
  if (m_fd >= 0) {
    jex::platform::sg_close(m_fd);
    m_fd = -1;
  }
}

// Opens the node on first use and returns the same descriptor afterwards; flags count just for the
// call that really opens it. The descriptor is stored after the version check, so a node that
// fails the check is closed and tried again next time.
int drive_session::open(int flags) {
  std::lock_guard<std::mutex> g(m_open_lock);
  if (m_fd >= 0) return m_fd;
  if (m_devnum == -1) return -1;
  char node[32];
  std::snprintf(node, sizeof node, "/dev/sg%d", m_devnum);
  int fd = jex::platform::sg_open(node, flags);
  if (fd < 0) {
    DRV_ERR("SCSI:open(%s) fail.\n", node);
    return -1;
  }
  int version = 0;
  int rc = jex::platform::sg_get_version(fd, &version);
  // 30000 is version 3.0.0 of the sg driver, the first with the SG_IO interface used by exchange.
  if (rc < 0 || version < 30000) {
    DRV_ERR("SG_IO is not supported. err=%d, version=%d\n", rc < 0 ? errno : 0, version);
    jex::platform::sg_close(fd);
    return -1;
  }
  m_fd = fd;
  return fd;
}

// Empty on purpose of the session: the descriptor is shared by later commands and stays open until
// close_node. The calls in send and passthrough mark where a command is done with it.
void drive_session::close(int) {}

// Runs one command with its retries. Returns 0 when the command went through or its outcome is to
// be read from the sense data, -1 or EIO when it failed, and EINVAL for bad arguments.
// *masked_status is set unless the arguments were refused, and has to be read along with the
// result.
int drive_session::exchange(int fd, int cdb_len, const std::uint8_t* cdb, int direction, std::uint32_t data_len,
                              void* data, std::uint8_t sense_len, std::uint8_t* sense, int* masked_status) {
  if (fd < 0 || cdb_len <= 0 || cdb == nullptr || sense == nullptr) {
    DRV_ERR("Invalid parameter. fd=%d, cdb_len=%d, cdb=0x%p, transfer_direction=%d, sense_buf=0x%p\n", fd, cdb_len,
            static_cast<const void*>(cdb), direction, static_cast<void*>(sense));
    return EINVAL;
  }
  const std::uint8_t opcode = cdb[0];
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.interface_id = 'S';
  hdr.dxfer_direction = direction;
  hdr.cmd_len = static_cast<unsigned char>(cdb_len);
  hdr.mx_sb_len = sense_len;
  hdr.iovec_count = 0;
  hdr.dxfer_len = data_len;
  hdr.dxferp = data;
  hdr.cmdp = const_cast<unsigned char*>(cdb);
  hdr.sbp = sense;
  hdr.timeout = timeout_ms(opcode, m_medium_type ? m_medium_type() : 0);

  int result = -1;
  bool done = false;
  for (int attempt = 0; attempt < kMaxAttempts && !done; ++attempt) {
    bool retry = false;
    // The output fields and the sense buffer are reset for each attempt. Otherwise the status or
    // sense of an earlier try could be taken for that of the last one.
    hdr.masked_status = 0;
    hdr.host_status = 0;
    hdr.driver_status = 0;
    hdr.sb_len_wr = 0;
    hdr.info = 0;
    std::memset(sense, 0, sense_len);
    if (jex::platform::sg_io(fd, &hdr) < 0) {
      const int e = errno;
      DRV_ERR("IOCTL_ERROR:0x%08X, errno=%d\n", static_cast<unsigned>(-1), e);
      // Lack of memory for the request may pass, so the command is tried again. Other ioctl errors
      // end the loop at once.
      if (e == ENOMEM) {
        DRV_WARN("SCSI [%02X] ioctl err_no = %d retry %d \n", opcode, e, attempt);
        retry = true;
      } else {
        result = -1;
        done = true;
      }
    } else if ((hdr.info & SG_INFO_OK_MASK) == SG_INFO_OK) {
      result = 0;
      done = true;
    } else {
      if (hdr.masked_status == 0)
        DRV_DEBG("SCSI:GOOD OPC=%02X\n", opcode);
      else if (hdr.masked_status == 1)
        DRV_WARN("!!NOTICE!! SCSI:CHECK_CONDITION OPC=%02X : SK/ASC/ASCQ=%02X/%02X/%02X\n", opcode, sense[2],
                 sense_len > 12 ? sense[12] : 0, sense_len > 13 ? sense[13] : 0);
      else
        DRV_ERR("SCSI:UNKNOWN OPC=%02X : sg_hdr.masked_status=%02X\n", opcode, hdr.masked_status);

      if (hdr.host_status == 0) {
        if (hdr.driver_status != 0) DRV_ERR("DRIVER_STATUS:0x%04X\n", hdr.driver_status);
        // A check condition over a working host adapter also ends here with -1. send tells it from
        // a transport failure by the masked status, not by this value.
        result = -1;
        done = true;
      } else if (hdr.host_status == kDidError) {
        DRV_WARN("SG_ERR_DID_ERROR ignore\n");
        if (hdr.driver_status != 0) DRV_ERR("DRIVER_STATUS:0x%04X\n", hdr.driver_status);
        // A GOOD status that crossed a failing host adapter proves nothing:
        // the command is sent again and, if that never succeeds, failed.
        // A CHECK CONDITION still came from the drive and is judged by the
        // caller from its sense data (READ(10) is retried in any case). Any
        // other status has no sense to judge by: the command failed.
        if (opcode == kOpRead10 || hdr.masked_status == 0) {
          if (opcode == kOpRead10)
            DRV_WARN("READ_10 SCSI [%02X] ioctl err_no = %d retry %d \n", opcode, 0, attempt);
          else
            DRV_WARN("SCSI [%02X] ioctl err_no = %d retry %d \n", opcode, 0, attempt);
          retry = true;
        } else {
          // With a check condition the result is 0, so the caller has to look at the masked
          // status: 0 alone does not mean the command succeeded.
          result = hdr.masked_status == kCheckCondition ? 0 : EIO;
          done = true;
        }
      } else {
        DRV_ERR("HOST_STATUS:0x%04X\n", hdr.host_status);
        if (hdr.driver_status != 0) DRV_ERR("DRIVER_STATUS:0x%04X\n", hdr.driver_status);
        result = -1;
        done = true;
      }
    }
    if (retry) {
      // Also runs after the last attempt. The result is then settled below, since a retry leaves
      // it undecided until the attempts are used up.
      m_clock->sleep_us(kRetryPauseUs);
      if (attempt + 1 == kMaxAttempts) {
        // Out of attempts: a lost READ(10) keeps the exchange's -1; any other
        // command that never got through is an I/O error.
        result = (hdr.host_status == kDidError && opcode != kOpRead10) ? EIO : -1;
      }
    }
  }
  // A CHECK CONDITION that came without sense data gives no reason; the
  // zeroed buffer would read as NO SENSE, a success. It reads as a hardware
  // error instead: a command that did not end GOOD never succeeded.
  if (hdr.masked_status == kCheckCondition && hdr.sb_len_wr == 0 && sense_len > 2) {
    DRV_WARN("SCSI:CHECK_CONDITION OPC=%02X without sense data\n", opcode);
    // 0x70 marks fixed-format sense data. With key 4 in byte 2, err_from_sense returns EIO instead
    // of 0.
    sense[0] = 0x70;
    sense[2] = kSenseHardwareError;
  }
  if (masked_status != nullptr) *masked_status = hdr.masked_status;
  // The failed command is logged once, after the retries. A result of 0 with a check condition is
  // not logged here.
  if (result == -1 || result == EIO) log_cdb(cdb_len, cdb);
  return result;
}

// Reduces sense data to success or EIO. Keys 0 (no sense) and 1 (recovered error) count as
// success, because the drive did complete the command.
int drive_session::err_from_sense(const std::uint8_t* sense) {
  if (sense == nullptr) {
    DRV_ERR("Invalid parameter sense_buf=%p\n", static_cast<const void*>(sense));
    return EINVAL;
  }
  return sense[2] < 2 ? 0 : EIO;
}

// Like err_from_sense, but a write refused for protection gets its own number so that the caller
// can authenticate and try again: 05/27/00 gives EAGAIN, 05/27/01 gives EIO. The buffer must hold
// at least 14 bytes, as the qualifier is at byte 13.
int drive_session::err_from_sense_for_write(const std::uint8_t* sense) {
  if (sense == nullptr) {
    DRV_ERR("Invalid parameter sense_buf=%p\n", static_cast<const void*>(sense));
    return EINVAL;
  }
  const std::uint8_t sk = sense[2];
  if (sk < 2) return 0;
  if ((sk == 3 || sk == 5) && sense[12] == 0x27 && sense[13] == 0x00) return EAGAIN;
  return EIO;
}

// Derives two results from one sense buffer: an error number, returned, and a finer reason stored
// through ioreturn, which may be null. Both are chosen together in the switch, so a new case has
// to set the pair.
int drive_session::err_from_sense_with_ioreturn(const std::uint8_t* sense, std::uint32_t* ioreturn) {
  if (sense == nullptr) {
    DRV_ERR("Invalid parameter sense_buf=%p\n", static_cast<const void*>(sense));
    return EINVAL;
  }
  const std::uint8_t sk = sense[2], asc = sense[12], ascq = sense[13];
  int err = EIO;
  std::uint32_t io = IORETURN_OTHER;
  switch (sk) {
    case 0:
    case 1: err = 0; io = 0; break;
    case 2: err = EACCES; io = IORETURN_NOT_READY; break;
    case 3: err = EIO; io = IORETURN_ERROR; break;
    case 4: err = EIO; io = IORETURN_DEVICE_ERROR; break;
    case 5:
      // The exact pair must be tested before the wider test on 0x30: 05/30/10 is unformatted media
      // with ENXIO, while 05/30/00 falls through to bad media.
      if (asc == 0x30 && ascq == 0x10) {
        err = ENXIO; io = IORETURN_UNFORMATTED_MEDIA;
      } else if (asc == 0x30 || asc == 0x31) {
        err = 1; io = IORETURN_BAD_MEDIA;
      } else {
        err = EIO; io = IORETURN_ERROR;
      }
      break;
    case 6:
      // 06/28/00 reports that the medium may have changed; it is treated as a drive that is not
      // ready yet, while other unit attentions give EIO.
      if (asc == 0x28 && ascq == 0x00) {
        err = EACCES; io = IORETURN_NOT_READY;
      } else {
        err = EIO; io = IORETURN_OTHER;
      }
      break;
    case 7: err = 1; io = IORETURN_NOT_PERMITTED; break;
    case 8: err = 1; io = IORETURN_BLANK; break;
    case 11: err = EIO; io = IORETURN_ABORTED; break;
    default: err = EIO; io = IORETURN_OTHER; break;
  }
  if (ioreturn != nullptr) *ioreturn = io;
  return err;
}

// Opens the drive if needed, runs the command and fills three results: rc is the outcome of
// exchange, masked the status, err the verdict for callers. A recovered error can leave rc or
// masked nonzero while err is 0, so a caller that wants a clean finish has to test all three.
drive_session::CmdResult drive_session::send(const char* name, const std::uint8_t* cdb, int direction, void* data,
                                             std::uint32_t len, int cdb_len) {
  CmdResult r;
  const int fd = open(O_RDWR | O_SYNC);
  if (fd < 0) {
    DRV_ERR("scsi_open failed.\n");
    r.opened = false;
    r.rc = r.err = ENODEV;
    return r;
  }
  r.rc = exchange(fd, cdb_len, cdb, direction, len, data, sizeof r.sense, r.sense, &r.masked);
  // Runs whether or not the command succeeded, and before the errors are mapped: a load that
  // failed may still have ended the write enabling. Sense is passed along just for a check
  // condition, as it has no meaning otherwise.
  note_write_enable_loss(cdb, r.masked == 1 ? r.sense : nullptr);
  if (r.rc != 0 || r.masked != 0) {
    if (name != nullptr) DRV_ERR("%s failed. err(%d), masked_status(%d)\n", name, r.rc, r.masked);
    // With a check condition the sense data decides and rc is set aside. In other cases there is
    // no sense to judge by, and rc itself becomes the error.
    r.err = r.masked == 1 ? err_from_sense(r.sense) : r.rc;
  }
  close(fd);
  return r;
}

// Runs a caller's own command as a transfer from the device. It returns the raw result of
// exchange: sense data is not mapped to an error and not handed back.
int drive_session::passthrough(std::uint8_t* cdb, int cdb_len, void* data, std::uint32_t data_len) {
  const int fd = open(O_RDWR | O_SYNC);
  if (fd < 0) {
    DRV_ERR("scsi_open failed.\n");
    return ENODEV;
  }
  std::uint8_t sense[16] = {};
  int masked = 0;
  // A longer command is cut to 16 bytes, and exchange refuses a length of 0 or less.
  const int len = cdb_len > 16 ? 16 : cdb_len;
  int rc = exchange(fd, len, cdb, SCSI_DIR_FROM_DEV, data_len, data, sizeof sense, sense, &masked);
  // A passed-through load or reset ends the write enabling just as one issued by the driver, so it
  // has to be noted here as well.
  note_write_enable_loss(cdb, masked == 1 ? sense : nullptr);
  if (rc != 0 || masked != 0) DRV_ERR("SCSI_CMD_PASSTHROUGH(%02X):failed. err(%d)\n", cdb[0], rc);
  close(fd);
  return rc;
}

// Sends INQUIRY on a descriptor the caller opened and, if vendor and product match, records
// sg_number, which open() needs to build the node's path. Returns 0 on a match, -1 for another
// device, or the error of a failed INQUIRY.
int drive_session::dev_search(int fd, int sg_number) {
  std::uint8_t cdb[12] = {0x12, 0, 0, 0, 36};
  std::uint8_t inq[36] = {};
  std::uint8_t sense[16] = {};
  int masked = 0;
  int rc = exchange(fd, 12, cdb, SCSI_DIR_FROM_DEV, sizeof inq, inq, sizeof sense, sense, &masked);
  if (rc != 0 || masked != 0) {
    DRV_ERR("INQUIRY failed. err(%d) masked_status(%d)\n", rc, masked);
    return masked == 1 ? err_from_sense(sense) : rc;
  }
  const std::string vendor(reinterpret_cast<const char*>(inq + 8), 8);
  // Takes the first 8 of the 16 product bytes. A name in the list below that is longer than 8
  // characters could therefore never match.
  const std::string product(reinterpret_cast<const char*>(inq + 16), 8);
  const bool vendor_ok = vendor.find("QORV") != std::string::npos || vendor.find("KERDAX") != std::string::npos;
  bool product_ok = false;
  for (const char* p : {"WQD-K3", "QRS-K61U", "QRS-K62U", "QRS-K62F"})
    if (product.find(p) != std::string::npos) product_ok = true;
  if (vendor_ok && product_ok) {
    m_devnum = sg_number;
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Command result cache

bool drive_session::cache_get(int index, void* out, std::size_t len) {
  std::lock_guard<std::mutex> g(m_cache_lock);
  // On a miss the output buffer is left untouched.
  if (index < 0 || index >= CACHE_COUNT || !m_cache_valid[index]) return false;
  const auto& c = m_cache[index];
  // Zeroed first because the entry may be shorter than the buffer: 12 stored bytes read into 32
  // leave 20 zeros. A longer entry is cut to len.
  std::memset(out, 0, len);
  std::memcpy(out, c.data(), std::min(len, c.size()));
  return true;
}

void drive_session::cache_put(int index, const void* data, std::size_t len) {
  std::lock_guard<std::mutex> g(m_cache_lock);
  if (index < 0 || index >= CACHE_COUNT) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The entry takes its own copy and its size from len, so the caller's buffer may go away
  // afterwards.
  m_cache[index].assign(p, p + len);
  m_cache_valid[index] = true;
}

bool drive_session::cache_present(int index) {
  std::lock_guard<std::mutex> g(m_cache_lock);
  return index >= 0 && index < CACHE_COUNT && m_cache_valid[index];
}

// Tells by return value whether an entry is filled: 0 if it is, ENODATA if not. A number that is
// out of range or has no name also gives 0, so 0 alone does not prove that data is there.
int drive_session::cache_check(const std::uint8_t* index) {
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

// Drops the stored results under one hold of the lock, so another thread sees the cache either
// before or after the clearing.
int drive_session::cache_clear() {
  std::lock_guard<std::mutex> g(m_cache_lock);
  for (int i = 0; i < CACHE_COUNT; ++i) {
    if (!m_cache_valid[i]) continue;
    m_cache_valid[i] = false;
    m_cache[i].clear();
    DRV_DEBG("%s cache clear\n", kCacheNames[i]);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Write-enable state

std::unique_lock<std::recursive_mutex> drive_session::write_enable_guard() {
  // Lets a caller hold the state over several steps. The lock is recursive, so the methods below
  // can take it again on the same thread without blocking.
  return std::unique_lock<std::recursive_mutex>(m_write_enable_lock);
}

bool drive_session::write_enable_active() {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  return m_write_enable_active;
}

void drive_session::set_write_enable_active(bool on) {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  m_write_enable_active = on;
}

// Stores the drive's four challenge bytes and works out the matching answer at once, so
// held_answer has it ready. The expiry is left alone: holding an answer does not yet make it count
// as fresh.
void drive_session::hold_challenge(const std::uint8_t* challenge4) {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  std::memcpy(m_challenge.data(), challenge4, 4);
  m_answer = jex::platform::write_enable_answer(m_challenge);
  m_answer_given = false;
  m_challenge_held = true;
}

// Takes an answer supplied from outside in place of a computed one. m_answer_given tells the two
// apart, and the stored challenge is not changed.
void drive_session::hold_answer(const std::uint8_t* answer4) {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  std::memcpy(m_answer.data(), answer4, 4);
  m_answer_given = true;
  m_challenge_held = true;
}

std::array<std::uint8_t, 4> drive_session::held_answer() {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  return m_answer;
}

bool drive_session::challenge_held() {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  return m_challenge_held;
}

void drive_session::drop_challenge() {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  m_challenge_held = false;
}

// Besides dropping the challenge it zeroes the expiry, which drop_challenge leaves as it was. The
// answer bytes stay.
void drive_session::challenge_spent() {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  m_challenge_held = false;
  m_write_enable_expiry_us = 0;
}

// The most thorough of the resets: it also wipes the challenge and the answer.
// m_write_enable_active is not touched and has to be set separately.
void drive_session::forget_write_enable() {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  m_challenge_held = false;
  m_answer_given = false;
  m_challenge.fill(0);
  m_answer.fill(0);
  m_write_enable_expiry_us = 0;
}

// The time is a point on the session's clock in microseconds, not a duration, because
// write_enable_fresh compares it with now_us().
void drive_session::renew_write_enable_until(std::uint64_t expiry_us) {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  m_write_enable_expiry_us = expiry_us;
}

// A disc load or unload, a drive reset or a unit attention ends the drive's
// write enabling: the answer is no longer taken as in force, so the next
// renewal asks the drive again.
void drive_session::note_write_enable_loss(const std::uint8_t* cdb, const std::uint8_t* sense) {
  const bool load = cdb[0] == 0xA6 || cdb[0] == 0x1B;
  const bool reset = cdb[0] == 0xDC && cdb[1] == 1 && cdb[2] == 0;
  // The mask leaves the sense key alone, since byte 2 also carries flag bits above it. Key 6 is
  // unit attention.
  const bool attention = sense != nullptr && (sense[2] & 0x0F) == 6;
  if (!load && !reset && !attention) return;
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  // The held challenge is kept: an expiry of 0 is enough to make write_enable_fresh return false.
  m_write_enable_expiry_us = 0;
  m_write_enable_active = false;
}

bool drive_session::write_enable_fresh() {
  std::lock_guard<std::recursive_mutex> g(m_write_enable_lock);
  // Both conditions are needed, and the comparison is strict: at the very microsecond of the
  // expiry the answer already counts as stale.
  return m_challenge_held && now_us() < m_write_enable_expiry_us;
}

void drive_session::count_answer_sent() { ++m_answers_sent; }
