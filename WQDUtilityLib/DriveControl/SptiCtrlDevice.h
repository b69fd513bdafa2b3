// The command sender over an open SCSI generic node.
#pragma once

#include "CDevice.h"
#include "SptiCtrl.h"

namespace WqdUtilityLib {

class SptiCtrlDevice : public SptiCtrl {
 public:
  // The device stays the caller's; nothing is opened here.
  SptiCtrlDevice(CDevice* device, const std::string& devicePath) : m_pDevice(device), m_devicePath(devicePath) {}

  bool sendSCSICommand(sg_io_hdr& header) override;
  bool open(const std::string& driveName, bool readOnly) override;
  bool close() override;
  bool isOpend() const override;

  // Cartridge write protection by the drive's key exchange.
  bool reportProtectKey(uint8_t deviceKey[4]);
  bool enableWriteProtect();
  bool disableWriteProtect();

  const std::string& devicePath() const { return m_devicePath; }

 private:
  bool changeWriteProtect(bool enable);

  CDevice* m_pDevice;
  std::string m_devicePath;
};

}  // namespace WqdUtilityLib
