/*
 * Carries SCSI commands to a device handle through the SG_IO ioctl and runs the key exchange that
 * switches cartridge write protection. The handle is borrowed, so a missing or unopened device is
 * caught before the ioctl and raised as an exception, while a failed command comes back as a plain
 * false. For the exchange the drive's key is read, answered with a host key and sent back with the
 * wanted direction.
 */
#include "SptiCtrlDevice.h"

#include "DriveControlLog.h"
#include "WQDUtilityLibException.h"
#include "jex/platform/write_key.h"

namespace WqdUtilityLib {

bool SptiCtrlDevice::sendSCSICommand(sg_io_hdr& header) {
  if (m_pDevice == nullptr) {
    DC_LOG(LEVEL_I, L"m_pDevice is NULL");
    DC_THROW(0x00FF0002);
  }
  if (!m_pDevice->IsOpenned()) {
    DC_LOG(LEVEL_I, L"Drive not opend");
    DC_THROW(0x00FF0001);
  }
  return m_pDevice->IOControl(SG_IO, &header);
}

bool SptiCtrlDevice::open(const std::string& driveName, bool readOnly) {
  // The name serves the log lines. The node that gets opened is m_devicePath, fixed at
  // construction.
  m_driveName = driveName;
  return m_pDevice != nullptr && m_pDevice->Open(m_devicePath, readOnly);
}

bool SptiCtrlDevice::close() {
  if (m_pDevice) m_pDevice->Close();
  return true;
}

bool SptiCtrlDevice::isOpend() const { return m_pDevice != nullptr && m_pDevice->IsOpenned(); }

bool SptiCtrlDevice::reportProtectKey(uint8_t deviceKey[4]) { return getReportProtectKey(deviceKey) == 0; }

bool SptiCtrlDevice::changeWriteProtect(bool enable) {
  uint8_t deviceKey[4] = {};
  if (!reportProtectKey(deviceKey)) return false;
  // The platform's one answer, the same the driver and the drive use.
  const jex::platform::ProtectKey hostKey =
      jex::platform::write_enable_answer({deviceKey[0], deviceKey[1], deviceKey[2], deviceKey[3]});
  // The host key answers the device key just read, so each switch needs its own fresh report.
  const int result = enable ? enableWriteProtectKey(hostKey.data()) : disableWriteProtectKey(hostKey.data());
  if (result == 0) return true;
  DC_LOG(LEVEL_I, L"Drive(%hs) %hs error <DeviceKey=0x%02x%02x%02x%02x HostKey=0x%02x%02x%02x%02x>\n",
         m_driveName.c_str(), enable ? "enableWriteProtect" : "disableWriteProtect", deviceKey[0], deviceKey[1],
         deviceKey[2], deviceKey[3], hostKey[0], hostKey[1], hostKey[2], hostKey[3]);
  return false;
}

bool SptiCtrlDevice::enableWriteProtect() { return changeWriteProtect(true); }
bool SptiCtrlDevice::disableWriteProtect() { return changeWriteProtect(false); }

}  // namespace WqdUtilityLib
