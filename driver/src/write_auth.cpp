// The write-enable handshake: the drive hands out a challenge (REPORT PROTECT
// KEY), the host answers it (SEND PROTECT KEY) and the drive accepts writes
// until the answer is withdrawn. An answer is renewed when 8 s have passed.
//
// The state of the exchange is the drive session's. Every writer thread
// renews through here under the session's write-enable guard; a renewal in
// progress makes the other writers wait for it.
#include <cerrno>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

constexpr std::uint64_t kAuthPeriodUs = 8000000;

}  // namespace

bool storage_scsi::isAuthenticated() { return m_session.write_enable_active(); }

void storage_scsi::write_authentication_clear() { m_session.forget_write_enable(); }

int storage_scsi::report_protect_key(std::uint8_t* challenge4) {
  if (challenge4 == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(challenge4));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0xC7};
  std::uint8_t data[8] = {};
  CmdResult r = send_cmd("REPORT PROTECT KEY", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  if (r.err != 0) return r.err;
  m_session.hold_challenge(data + 4);
  std::memcpy(challenge4, data + 4, 4);
  return 0;
}

int storage_scsi::set_protect_key(const std::uint8_t* material4) {
  if (material4 == nullptr) {
    DRV_ERR("data null.");
    return EINVAL;
  }
  m_session.hold_answer(material4);
  return 0;
}

// Sends the answer (enable) or the withdrawal and reads back whether the
// drive now protects the medium in software.
int storage_scsi::disable_write_protect(const std::uint8_t* material4, bool enable) {
  const auto guard = m_session.write_enable_guard();
  if (!enable && !m_session.write_enable_active()) {
    std::uint8_t swp = 0;
    const int res = check_SWPStatus(&swp);
    if (res == 0) m_session.set_write_enable_active(swp == 0);
    return res;
  }
  if (material4 == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(material4));
    m_session.set_write_enable_active(false);
    return EINVAL;
  }
  KVXFS_MOUNT_INFORMATION info{};
  int res = get_mount_info(&info);
  if (res != 0) {
    DRV_ERR("get_mount_info failed. err=%d\n", res);
    return res;
  }
  if (!(state().writable != 0 || info.WriteProtectReasonFlags == KVXFS_WRITE_PROTECT_CM_CONDITIONS ||
        m_cartridge_svg != 0)) {
    DRV_ERR("WriteProtectReasonFlags=0x%08X\n", info.WriteProtectReasonFlags);
    return EROFS;
  }
  std::uint8_t key[4];
  std::memcpy(key, material4, 4);
  if (!enable) {
    // A withdrawal is answered to a challenge of its own; the held one is
    // spent either way.
    std::uint8_t challenge[4];
    if (report_protect_key(challenge) == 0) std::memcpy(key, m_session.held_answer().data(), 4);
  }
  std::uint8_t cdb[12] = {0xC8, static_cast<std::uint8_t>(enable ? 0 : 1)};
  std::memcpy(cdb + 6, key, 4);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
  if (r.err != 0 || r.rc != 0 || r.masked != 0) {
    DRV_ERR("SEND PROTECT KEY failed. err(%d), masked_status(%d)\n", r.rc, r.masked);
    m_session.set_write_enable_active(false);
    return r.err != 0 ? r.err : EIO;
  }
  if (enable) m_session.count_answer_sent();
  if (!enable) m_session.challenge_spent();
  std::uint8_t swp = 0;
  res = check_SWPStatus(&swp);
  if (res != 0) {
    m_session.set_write_enable_active(false);
    return res;
  }
  m_session.set_write_enable_active(swp == 0);
  return 0;
}

int storage_scsi::send_write_enable_answer() {
  const auto guard = m_session.write_enable_guard();
  const std::array<std::uint8_t, 4> material = m_session.held_answer();
  return disable_write_protect(material.data(), true);
}

int storage_scsi::withdraw_write_enable() {
  const auto guard = m_session.write_enable_guard();
  const std::array<std::uint8_t, 4> material = m_session.held_answer();
  return disable_write_protect(material.data(), false);
}

int storage_scsi::disable_write_protect_for_wqdioc(const wqd_protect_key_request* req, bool enable) {
  const auto guard = m_session.write_enable_guard();
  if (req == nullptr) {
    DRV_ERR("data null.");
    m_session.set_write_enable_active(false);
    return EINVAL;
  }
  if (!enable && !m_session.write_enable_active()) return disable_write_protect(req->key, false);
  KVXFS_MOUNT_INFORMATION info{};
  int res = get_mount_info(&info);
  if (res != 0) {
    DRV_ERR("get_mount_info failed. err=%d\n", res);
    return res;
  }
  if (!(state().writable != 0 || info.WriteProtectReasonFlags == KVXFS_WRITE_PROTECT_CM_CONDITIONS)) {
    DRV_ERR("WriteProtectReasonFlags=0x%08X\n", info.WriteProtectReasonFlags);
    return EROFS;
  }
  return disable_write_protect(req->key, enable);
}

int storage_scsi::write_authentication_extension(bool force) {
  const auto guard = m_session.write_enable_guard();
  const state_view st = state();
  if (!st.product_supported) {
    DRV_ERR("PRODUCT_NAME failed. err[%d]\n", ENOTTY);
    return ENOTTY;
  }
  const std::uint32_t reasons = st.mount_info.WriteProtectReasonFlags;
  if (st.writable == 0 && reasons != KVXFS_WRITE_PROTECT_CM_CONDITIONS && m_cartridge_svg == 0) {
    DRV_WARN("WriteProtectReasonFlags.[0x%08x]\n", reasons);
    return ENOTTY;
  }
  if (!force && m_session.write_enable_fresh()) return 0;
  int res = 0;
  for (int retry = 0; retry < 2; ++retry) {
    const bool fetch_new = force || retry > 0 || !m_session.challenge_held();
    if (fetch_new) {
      std::uint8_t challenge[4];
      res = report_protect_key(challenge);
      if (res != 0) {
        DRV_ERR("report_protect_key failed. err[%d] retry_cnt[%d]\n", res, retry);
        continue;
      }
    }
    const std::array<std::uint8_t, 4> material = m_session.held_answer();
    res = disable_write_protect(material.data(), true);
    if (res == 0) {
      m_session.renew_write_enable_until(getTimeStamp() + kAuthPeriodUs);
      return 0;
    }
    DRV_ERR("disable_write_protect failed[%d] retry_cnt[%d]\n", res, retry);
    m_session.drop_challenge();
  }
  return res;
}

int storage_scsi::write_authentication_extension_for_wqdioc(const wqd_protect_key_request* req) {
  if (req == nullptr) {
    DRV_ERR("data null.");
    return EINVAL;
  }
  const auto guard = m_session.write_enable_guard();
  const state_view st = state();
  if (!st.product_supported) {
    DRV_ERR("PRODUCT_NAME failed. err[%d]\n", ENOTTY);
    return ENOTTY;
  }
  const std::uint32_t reasons = st.mount_info.WriteProtectReasonFlags;
  if (st.writable == 0 && reasons != KVXFS_WRITE_PROTECT_CM_CONDITIONS) {
    DRV_WARN("WriteProtectReasonFlags.[0x%08x]\n", reasons);
    return ENOTTY;
  }
  if (req->reuse_challenge == 0) m_session.drop_challenge();
  // As for the driver's own writers: an answer still in force serves, and
  // the drive is not asked again (nor its protect state read back) within
  // its period. The file system asks before every integrity write.
  else if (m_session.write_enable_fresh() && m_session.write_enable_active())
    return 0;
  int res = 0;
  for (int retry = 0; retry < 2; ++retry) {
    wqd_protect_key_request answer = *req;
    if (retry > 0 || !m_session.challenge_held()) {
      std::uint8_t challenge[4];
      res = report_protect_key(challenge);
      if (res != 0) {
        DRV_ERR("report_protect_key failed. err[%d] retry_cnt[%d]\n", res, retry);
        continue;
      }
      // The request's answer belongs to the challenge it was computed for;
      // a fresh challenge is answered with its own key.
      std::memcpy(answer.key, m_session.held_answer().data(), 4);
    }
    res = disable_write_protect_for_wqdioc(&answer, true);
    if (res == 0) {
      m_session.renew_write_enable_until(getTimeStamp() + kAuthPeriodUs);
      return 0;
    }
    DRV_ERR("disable_write_protect failed[%d] retry_cnt[%d]\n", res, retry);
    m_session.drop_challenge();
  }
  return res;
}

// Around a MODE SELECT: the answer is given when none is in force, and
// withdrawn again after it.

bool storage_scsi::auth_needed_around_mode_select() {
  const bool was = isAuthenticated();
  if (!was) write_authentication_extension(true);
  return was;
}

void storage_scsi::auth_restore_after_mode_select(bool was_authenticated) {
  if (was_authenticated) return;
  withdraw_write_enable();
}
