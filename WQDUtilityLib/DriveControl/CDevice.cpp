/*
 * Passes open, close and ioctl requests for one drive node from CDevice to CDeviceImpl, which owns
 * the descriptor. A successful Open sets that descriptor, IOControl needs it, and Close or
 * destruction gives it back to the platform layer.
 */
#include "CDevice.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "DriveControlLog.h"
#include "WQDUtilityLibException.h"
#include "jex/platform/scsi_transport.h"

namespace WqdUtilityLib {

CDeviceImpl::~CDeviceImpl() { Close(); }

// Any earlier node is closed first, even if the new open then fails. A node that refuses O_RDWR
// but accepts O_RDONLY still gives true, and only the read-only attempt's errno reaches the
// caller.
bool CDeviceImpl::Open(const std::string& path, bool readOnly, int* error) {
  Close();
  if (!readOnly) {
    m_fd = jex::platform::sg_open(path, O_RDWR);
    if (m_fd >= 0) return true;
  }
  m_fd = jex::platform::sg_open(path, O_RDONLY);
  if (m_fd >= 0) return true;
  const int e = errno;
  if (error) *error = e;
  DC_LOG(LEVEL_I, L"open(path=%hs, O_RDONLY) <errno=%d>", path.c_str(), e);
  return false;
}

void CDeviceImpl::Close() {
  if (m_fd >= 0) jex::platform::sg_close(m_fd);
  // Resetting to -1 makes a repeated Close harmless.
  m_fd = -1;
}

bool CDeviceImpl::IOControl(unsigned long request, void* argument) {
  if (m_fd < 0) {
    DC_LOG(LEVEL_I, L"Drive not opend");
    DC_THROW(0x00FF0001);
  }
  // SG_IO goes through the platform's transport, which also reaches the virtual drive.
  const int r = request == SG_IO ? jex::platform::sg_io(m_fd, static_cast<sg_io_hdr_t*>(argument))
                                 : ::ioctl(m_fd, request, argument);
  // For SG_IO, success means the request was carried out; the SCSI status still has to be read
  // from the header.
  if (r == -1) {
    DC_LOG(LEVEL_I, L"ioctl:(request=%lu) <errno=%d>", request, errno);
    return false;
  }
  DC_LOG(LEVEL_D, L"IOControl success. request=%lu", request);
  return true;
}

CDevice::CDevice() : m_impl(std::make_unique<CDeviceImpl>()) {}
CDevice::~CDevice() = default;

bool CDevice::Open(const std::string& path, bool readOnly) {
  if (m_openedBefore) return m_impl->Open(path, readOnly);
  // Set before the attempt, so a failed first open also counts and later failures skip the extra
  // log line.
  m_openedBefore = true;
  int error = 0;
  if (m_impl->Open(path, readOnly, &error)) return true;
  DC_LOG(LEVEL_I, L"open error: path=\"%.512hs\" errno=%d", path.c_str(), error);
  return false;
}

void CDevice::Close() { m_impl->Close(); }
bool CDevice::IsOpenned() const { return m_impl->IsOpenned(); }
bool CDevice::IOControl(unsigned long request, void* argument) { return m_impl->IOControl(request, argument); }

}  // namespace WqdUtilityLib
