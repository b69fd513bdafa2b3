// The drive object as a whole: construction and end, the state it mirrors,
// and its doors to the drive session and the access LED.
#include "storage_scsi.h"

#include <cerrno>
#include <cstring>

#include "drv_log.h"
#include "jexconfig_setting.h"

using namespace jex::driver;

namespace {

// Here the path serves only as the argument to semDeleteGnrc in the destructor; nothing in these
// methods opens the file.
constexpr const char* kUtilityConf = "/etc/qorv/jexudf/jexudf-utility.conf";

}  // namespace

// The callback captures this, which is sound because the session is a member and the object can't
// be copied, so the pointer stays valid as long as the session does. It takes m_state_lock each
// time the session asks.
storage_scsi::storage_scsi() {
  // The commands' time-outs depend on the loaded medium's type.
  m_session.set_medium_type_source([this] { return medium_type(); });
  DRV_DEBG("mutex init\n");
}

storage_scsi::~storage_scsi() {
  // The LED thread sends commands on the node: it ends before the node is
  // closed, or its last command could go to a reused descriptor number.
  m_led.stop();
  semDeleteGnrc(kUtilityConf);
  m_session.close_node();
  std::memset(m_device_name, 0, sizeof m_device_name);
  {
    // The bitmap has its own lock, separate from m_state_lock. The inner scope releases it before
    // the cache is cleared.
    std::lock_guard<std::mutex> g(m_dfl_lock);
    m_DFLBitmap.reset();
  }
  m_dfl_users = 0;
  DRV_DEBG("mutex destroy\n");
  // The session still exists here, because members are destroyed only after this body has run.
  scsi_cache_clear();
}

// The object keeps no clock of its own: clock() and getTimeStamp() ask the session too.
void storage_scsi::set_clock(std::shared_ptr<DriverClock> clock) { m_session.set_clock(std::move(clock)); }

// Also called back by the session when it needs a time-out. The lock is recursive, so a thread
// that already holds it can call this without blocking itself.
std::uint8_t storage_scsi::medium_type() const {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  return m_mount_info.MediumType;
}

// One lock spans all the copies, so the fields guarded by it belong to the same moment. The caller
// gets its own copy, which does not follow later changes.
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
  // This one is atomic because set_cartridge_svg_flg() writes it without m_state_lock, so it may
  // change while the other fields are being copied.
  v.cartridge_svg = m_cartridge_svg.load();
  v.error_report_mode = m_error_report_mode;
  v.read_block_units = m_ReadBlockSize;
  v.write_block_units = m_WriteBlockSize;
  v.dds_state = m_dds_state;
  v.di_state = m_di_state;
  // Source and target are both three 32-bit words, so each of these copies moves 12 bytes.
  std::memcpy(v.faa, m_FAA, sizeof v.faa);
  std::memcpy(v.laa, m_LAA, sizeof v.laa);
  return v;
}

// Changes the type in memory only; later calls of medium_type(), and so the time-out lookup, see
// the new value.
void storage_scsi::set_medium_type_byte(std::uint8_t type) {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_mount_info.MediumType = type;
}

// Replaces the whole word, so kDdsStateNotRead (bit 28, 0x10000000) is dropped unless the value
// carries it.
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
  // Stored as exactly 0 or 1, whereas set_rec_inhibit() keeps its word as given.
  m_MediumIsWriteProtected = on ? 1 : 0;
}

std::uint32_t storage_scsi::get_reformat_flg() const {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  return m_re_reformat;
}

// Any nonzero setting counts as on, not just 1.
bool storage_scsi::is_verify_on_write() const {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  return m_verify_on_write != 0;
}

// A prefix test: with n = 3, "ABC" matches a product id of "ABCDE". With n = 0 everything matches,
// and an n beyond both terminators makes it an exact comparison.
bool storage_scsi::product_is(const char* name, std::size_t n) const {
  return std::strncmp(m_product_id, name, n) == 0;
}

// Device number 3 gives "sg3".
std::string storage_scsi::sg_name() const { return "sg" + std::to_string(m_session.device_number()); }

int storage_scsi::scsi_identify(wqd_scsi_identify* rec) {
  if (rec == nullptr) return EINVAL;
  *rec = wqd_scsi_identify{};
  // The record was zeroed first, so every other word reads 0. No command goes to the drive.
  rec->words[0] = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// The drive session's doors

int storage_scsi::scsi_open(int flags) { return m_session.open(flags); }

void storage_scsi::scsi_close(int fd) { m_session.close(fd); }

int storage_scsi::scsi_ioctl(int fd, int cdb_len, const std::uint8_t* cdb, int direction, std::uint32_t data_len,
                             void* data, std::uint8_t sense_len, std::uint8_t* sense, int* masked_status) {
  return m_session.exchange(fd, cdb_len, cdb, direction, data_len, data, sense_len, sense, masked_status);
}

// Static, like the two variants below: the result comes from the sense bytes alone, without this
// object's state.
int storage_scsi::get_err_from_sensekey(const std::uint8_t* sense) { return drive_session::err_from_sense(sense); }

int storage_scsi::get_err_from_sensekey_for_write(const std::uint8_t* sense) {
  return drive_session::err_from_sense_for_write(sense);
}

int storage_scsi::get_err_from_sensekey_with_ioreturn(const std::uint8_t* sense, std::uint32_t* ioreturn) {
  return drive_session::err_from_sense_with_ioreturn(sense, ioreturn);
}

// The header defaults cdb_len to 12, so a command of another length must pass its own.
storage_scsi::CmdResult storage_scsi::send_cmd(const char* name, const std::uint8_t* cdb, int direction, void* data,
                                               std::uint32_t len, int cdb_len) {
  return m_session.send(name, cdb, direction, data, len, cdb_len);
}

int storage_scsi::scsi_passthrough_ioctl(wqd_scsi_passthrough* rec) {
  // The record's fields are read below, so null is turned away with EINVAL before anything reaches
  // the session.
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  return m_session.passthrough(rec->cdb, rec->cdb_length, rec->data, rec->data_length);
}

int storage_scsi::scsi_dev_search(int fd, int sg_number) { return m_session.dev_search(fd, sg_number); }

bool storage_scsi::cache_get(int index, void* out, std::size_t len) { return m_session.cache_get(index, out, len); }

void storage_scsi::cache_put(int index, const void* data, std::size_t len) { m_session.cache_put(index, data, len); }

bool storage_scsi::cache_present(int index) { return m_session.cache_present(index); }

int storage_scsi::scsi_cache_check(const std::uint8_t* index) { return m_session.cache_check(index); }

int storage_scsi::scsi_cache_clear() { return m_session.cache_clear(); }

std::uint64_t storage_scsi::getTimeStamp() { return m_session.now_us(); }

void storage_scsi::touch_last_access() { m_session.touch_last_access(); }

// ---------------------------------------------------------------------------
// The access LED's doors

void storage_scsi::set_led_period_us(std::uint64_t us) { m_led.set_period_us(us); }

// The LED was built on m_session, so its commands share the session with all the others.
int storage_scsi::blink_access_led(const std::uint32_t* state) { return m_led.blink(state); }

int storage_scsi::blink_access_led_once() { return m_led.blink_once(); }
