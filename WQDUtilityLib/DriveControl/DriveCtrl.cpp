// Binding to a drive, clean-up, and the small shared functions.
#include "DriveCtrl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DeviceLookup.h"
#include "DriveControlLog.h"
#include "PathResolution.h"
#include "ProductID.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

using namespace DriveLookup;

bool getVal(const std::string& line, const std::string& key, std::string& value) {
  if (line.compare(0, key.size(), key) != 0 || line.size() < key.size()) return false;
  value = line.substr(key.size());
  return true;
}

// Opens `node` read-only and reads product ID and serial number. With
// matchSerial the drive must carry `wanted`. Failures drop the sender.
bool DriveCtrl::tryOpenAndIdentify(const std::string& node, bool matchSerial, const std::string& wanted) {
  m_pSptiCtrl = std::make_unique<SptiCtrlDevice>(&m_device, node);
  if (!m_pSptiCtrl->open(m_serialNumber, true)) {
    DC_LOG(LEVEL_I, L"m_pSptiCtrl->open(m_serialNumber, true) error");
    m_pSptiCtrl.reset();
    return false;
  }
  std::string product, serial;
  if (m_pSptiCtrl->getProductIDFromINQUIRY(product) != 0) {
    DC_LOG(LEVEL_I, L"m_pSptiCtrl->getProductIDFromINQUIRY(strProductID) error");
    m_pSptiCtrl.reset();
    return false;
  }
  if (m_pSptiCtrl->getSerialNoFromINQUIRY(serial) != 0) {
    DC_LOG(LEVEL_I, L"m_pSptiCtrl->getSerialNoFromINQUIRY(strSerialNo) error");
    m_pSptiCtrl.reset();
    return false;
  }
  if (matchSerial && serial != wanted) return false;
  m_serialNumber = serial;
  return true;
}

namespace {
// A drive is named by its block device, its generic node, its serial number
// or the mount path of its volume; a mount path becomes the block device.
std::string byDevice(const std::string& designation) {
  if (designation.empty() || designation[0] != '/' || designation.compare(0, 5, "/dev/") == 0) return designation;
  std::string mountPath = designation;
  while (mountPath.size() > 1 && mountPath.back() == '/') mountPath.pop_back();
  const std::string device = DeviceFilePathFromMountPath(mountPath, g_DeviceType);
  return device.empty() ? designation : device;
}
}  // namespace

DriveCtrl::DriveCtrl(const std::string& designation, bool giveBack, ProcessCallback* callback)
    : m_giveBack(giveBack), m_serialNumber(byDevice(designation)), m_callback(callback) {
  const std::string drive = m_serialNumber;
  DC_LOG(LEVEL_D, L"[####]drive=%hs)", drive.c_str());
  const std::string kind = drive.substr(0, 7);
  if (kind == "/dev/sd") {
    m_deviceSgName = get_generic_device(drive.substr(5));
    if (!m_deviceSgName.empty()) {
      const std::string found = GetMountPathFromDevicePath(drive, g_DeviceType);
      m_devicePath = drive;
      // A mounted volume is reached through its block device.
      std::string node = "/dev/" + m_deviceSgName;
      if (!found.empty()) {
        m_mountPath = found;
        node = drive;
      }
      DC_LOG(LEVEL_D, L"[####]m_pSptiCtrl.reset(new SptiCtrlDevice(&m_device, openName=%hs))", node.c_str());
      // A block node that does not carry SCSI commands (a loop device
      // standing for the drive) leaves the generic node.
      if (!tryOpenAndIdentify(node, false, {}) && node != "/dev/" + m_deviceSgName)
        tryOpenAndIdentify("/dev/" + m_deviceSgName, false, {});
    }
  } else if (kind == "/dev/sg") {
    m_deviceSgName = drive.substr(5);
    m_devicePath = "/dev/" + m_deviceSgName;
    for (const auto& [device, path] : GetMountPathFromDevicePath(g_DeviceType)) {
      if (device.compare(0, 5, "/dev/") == 0 && get_generic_device(device.substr(5)) == m_deviceSgName) {
        m_devicePath = device;
        m_mountPath = path;
        break;
      }
    }
    DC_LOG(LEVEL_D, L"[####]m_pSptiCtrl.reset(new SptiCtrlDevice(&m_device, m_devicePath=%hs))",
           m_devicePath.c_str());
    if (!tryOpenAndIdentify(m_devicePath, false, {}) && m_devicePath != "/dev/" + m_deviceSgName)
      tryOpenAndIdentify("/dev/" + m_deviceSgName, false, {});
  } else {
    bool found = false;
    for (const auto& [device, path] : GetMountPathFromDevicePath(g_DeviceType)) {
      m_devicePath = device;
      if (tryOpenAndIdentify(device, true, drive)) {
        m_deviceSgName = device.compare(0, 5, "/dev/") == 0 ? get_generic_device(device.substr(5)) : std::string();
        m_mountPath = path;
        found = true;
        break;
      }
    }
    if (!found) {
      for (const std::string& name : GetDeviceSgName()) {
        m_deviceSgName = name;
        m_devicePath = "/dev/" + name;
        if (tryOpenAndIdentify(m_devicePath, true, drive)) {
          found = true;
          break;
        }
      }
      // Found through its generic node: its volume may still be mounted.
      for (const auto& [device, path] : found ? GetMountPathFromDevicePath(g_DeviceType)
                                              : std::vector<std::pair<std::string, std::string>>{}) {
        if (device.compare(0, 5, "/dev/") == 0 && get_generic_device(device.substr(5)) == m_deviceSgName) {
          m_devicePath = device;
          m_mountPath = path;
          break;
        }
      }
    }
    if (!found) {
      DC_LOG(LEVEL_I, L"!bFound");
      m_pSptiCtrl.reset();
    }
  }
  if (!m_pSptiCtrl) {
    DC_LOG(LEVEL_I, L"%hs not found", drive.c_str());
    DC_THROW(0x00220001);
  }
  DC_LOG(LEVEL_I, L"mountPath=%hs devicePath=%hs deviceSgName=%hs", m_mountPath.c_str(), m_devicePath.c_str(),
         m_deviceSgName.c_str());
  m_unmounted = m_mountPath.empty();
  m_initialMountPath = m_mountPath;
}

DriveCtrl::~DriveCtrl() {
  // Protection, privileged mode, the control file, the own mount directory
  // and the hand-back to the desktop (VolumeControl/).
  releaseVolume();
  m_pSptiCtrl.reset();
}

bool DriveCtrl::mountCheck() {
  m_mountPath = GetMountPathFromDevicePath(m_devicePath, g_DeviceType);
  m_unmounted = m_mountPath.empty();
  return !m_unmounted;
}

// One single-quoted shell word, so a path never reaches a shell unquoted.
std::string DriveCtrl::esc(const std::string& s) { return WqdUtilityLib::esc(s); }

int DriveCtrl::systemCmd(const std::string& command, std::list<std::string>& lines) {
  lines.clear();
  const std::string joined = command + " 2>&1";
  FILE* pipe = JEX_popen(joined.c_str(), "r");
  if (pipe == nullptr) {
    DC_LOG(LEVEL_I, L"popen failed %hs", joined.c_str());
    return JEX_system((command + " > /dev/null 2>&1").c_str());
  }
  char buffer[1024];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) lines.emplace_back(buffer);
  return JEX_pclose(pipe);
}

uint32_t DriveCtrl::NextRUB(uint32_t lsn, uint32_t count) const {
  const uint32_t r = getRUBSectorNum();
  return (lsn + count + r - 1) / r * r;
}

}  // namespace WqdUtilityLib
