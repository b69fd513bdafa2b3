// The open SCSI generic node of one drive.
#pragma once

#include <memory>
#include <string>

namespace WqdUtilityLib {

class CDeviceImpl {
 public:
  CDeviceImpl() = default;
  ~CDeviceImpl();
  CDeviceImpl(const CDeviceImpl&) = delete;
  CDeviceImpl& operator=(const CDeviceImpl&) = delete;

  // Read-write unless asked otherwise; falls back to read-only.
  bool Open(const std::string& path, bool readOnly, int* error = nullptr);
  void Close();
  bool IsOpenned() const { return m_fd >= 0; }
  bool IOControl(unsigned long request, void* argument);

 private:
  int m_fd = -1;
};

class CDevice {
 public:
  CDevice();
  ~CDevice();
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  bool Open(const std::string& path, bool readOnly);
  void Close();
  bool IsOpenned() const;
  bool IOControl(unsigned long request, void* argument);

 private:
  std::unique_ptr<CDeviceImpl> m_impl;
  bool m_openedBefore = false;
};

}  // namespace WqdUtilityLib
