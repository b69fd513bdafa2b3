// Identification of the drive: INQUIRY with its serial and medium pages, and
// the check that the product is one this system drives.
#include <cerrno>
#include <cstring>

#include "drv_log.h"
#include "storage_scsi.h"

// Queries the drive in steps that depend on each other: standard INQUIRY, the serial page 0x80,
// the mechanism status and, when that status allows it, the medium page 0xC1. The answers fill the
// caller's record and then the object's own vendor, product and revision texts, which the product
// check compares and the serial lookup leaves refreshed. Both other methods run the full
// identification again on each call, so each of them sends commands to the drive.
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
    // Either length covers bytes 4 to 19, the only ones the serial loop reads.
    const std::uint8_t alloc =
        (product_is("QRS-K850U", 9) || product_is("QRS-K850F", 9) || product_is("QLX-K960F", 9)) ? 32 : 20;
    std::uint8_t cdb[12] = {0x12, 0x01, 0x80, 0, alloc};
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, vpd80, sizeof vpd80);
    if (!r.opened) return ENODEV;
    if (r.rc != 0 || r.masked != 0) return EIO;
  }
  // Cleared only after both pages arrived; the zeros also end a serial shortened by the filter
  // below.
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
  // The top three bits must equal 1, so 0x20 to 0x3F pass; otherwise medium_id stays zero.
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

  // Reached only when no step returned early, so a failed command keeps the previous identity.
  std::memcpy(m_product_id, inq + 16, 9);
  m_product_id[9] = '\0';
  std::memcpy(m_vendor_id, inq + 8, 6);
  m_vendor_id[6] = '\0';
  std::memcpy(m_revision, inq + 32, 4);
  m_revision[4] = '\0';
  if (have_c1) {
    // Fourteen identifier bytes plus one that stays zero.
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
  // Six characters are compared here, so one entry covers a whole series.
  if (product_is("WQD-K3", 6)) return true;
  for (const char* p : {"QRS-K61U", "QRS-K62U", "QRS-K62F"})
    if (product_is(p, 8)) return true;
  for (const char* p : {"QRS-K740U", "QRS-K740F", "QRS-K850U", "QRS-K850F", "QLX-K960F"})
    if (product_is(p, 9)) return true;
  DRV_ERR("check_product_name failed. Prod.ID=%s\n", m_product_id);
  return false;
}

// Gives the serial, not the product name; the buffer needs 17 bytes, 16 characters and the
// terminator.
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
  // Taken after the drive commands, so the lock covers only the stored serial and set_config.
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  std::memcpy(m_product_serial, serial17, 17);
  set_config();
  return true;
}
