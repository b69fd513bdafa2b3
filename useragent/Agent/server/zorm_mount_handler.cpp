// The concrete request server's mount and unmount: the volume settings, the
// volume opened in the file API, the mount verdict sent to the core, and the
// local cache prepared and released.
#include <jex/platform/paths.h>
#include <jexconfig_setting.h>
#include <kvxfs_mount_info.h>
#include <wqd_client.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ctrl_volume.h"
#include "handler_errors.h"
#include "ua_log.h"
#include "win_shims.h"
#include "zorm_handler.h"

namespace fs = std::filesystem;

namespace {

// Turns a mount request into an open volume handle and undoes it on unmount. OnMount gathers the
// settings, fixes the cache root and the disc's folder, drops a cache it cannot vouch for, then
// opens the volume, sends the verdict and prepares the cache. The order matters: the volume is
// opened with the finished settings, and the cache folder is removed before InitializeCache makes
// it anew. m_volumeHandle decides the final answer, and exceptions end in guardAnswer as EINVAL.
#define JEXC_LOG(level, fmt, ...) UA_LOG_JEXC((level), L"(tid=%08x)" fmt, UaLog::threadTag(), ##__VA_ARGS__)

constexpr uint8_t kMediumTypeR = 0xD2;

// Logs an exception escaping mount or unmount; the answer is EINVAL.
errno_t guardAnswer() {
  // Rethrows the exception being handled to find its type, so it may be called only from inside a
  // catch block; elsewhere the bare throw would terminate the process. filesystem_error is caught
  // before std::exception, its base, which would otherwise take it.
  try {
    throw;
  } catch (const fs::filesystem_error& e) {
    JEXC_LOG(UaLog::ERR, "agent: catch exception filesystem_error=%d msg=%s\n", e.code().value(), e.what());
  } catch (const std::exception& e) {
    JEXC_LOG(UaLog::ERR, "agent: catch exception msg=%s\n", e.what());
  } catch (YWE_RESULT r) {
    JEXC_LOG(UaLog::ERR, "agent: catch exception YWE_RESULT=%d\n", r);
  } catch (int code) {
    JEXC_LOG(UaLog::ERR, "agent: catch exception errcode=%08X\n", code);
  } catch (...) {
    JEXC_LOG(UaLog::ERR, "agent: catch exception msg=Unknown\n");
  }
  return EINVAL;
}

}  // namespace

// Ignores the path and fills in fixed defaults, and its answer is 0 even for a null param. OnMount
// later replaces the flush policy and cache path, and the span threshold and verify setting if the
// config file opens.
extern "C" int GetPListParam(const char* /*path*/, Volume_Param* param) {
  if (param == nullptr) return 0;
  *param = Volume_Param{};
  param->flags = 0;
  param->maxWriteRetryR = 9;
  param->verifyOnWrite = 1;
  param->discSpanThld = 0;
  param->cacheFolderPath = L"/tmp";
  param->discSpanInhibit = 0;
  param->dfltFsFlshPlcy = 1;
  param->pckdWrtMaxFNum = 8192;
  param->pckdWrtEndSects = 2097152;
  param->disableLocalCache = 0;
  return 0;
}

CZORMHandler::CZORMHandler() = default;

CZORMHandler::~CZORMHandler() = default;

std::string CZORMHandler::CacheFolderName(const std::string& identifier) {
  std::string name;
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, count as
  // below 0x20 and turn into "_". "A/B" becomes "A_B".
  for (char c : identifier) name += (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  // Stays under the usual limit of 255 bytes for one file name, even with the "_" added below.
  if (name.size() > 200) name.resize(200);
  // Covers the names that are no folder of their own: "" becomes "_" and ".." becomes "_..".
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

errno_t CZORMHandler::OnMount() {
  JEXC_LOG(UaLog::DEBG, "********Enter [%s(tid=%08x)]********\n", "OnMount", UaLog::threadTag());
  try {
    Volume_Param param;
    if (GetPListParam(JEXCONF_UTILITY_FILE, &param) != 0)
      JEXC_LOG(UaLog::DEBG, "plist was found (%s). Load plist parameter.\n", JEXCONF_UTILITY_FILE);
    else
      JEXC_LOG(UaLog::DEBG, "plist was not found (%s). Load default parameter.\n", JEXCONF_UTILITY_FILE);

    // Taken before the config file is opened and released after it is closed, so all three values
    // are read under one lock.
    if (!sgconf_lock(true)) {
      JEXC_LOG(UaLog::ERR, "config file mutex lock error");
      return EINVAL;
    }
    uint8_t volumeType = 0;
    // If the file does not open, the defaults from GetPListParam stand and volumeType stays 0.
    if (FILE* f = config_open()) {
      int len = 4;
      unsigned int v = 0;
      param.discSpanThld = config_get_uint32(f, "Disc Change Threshold", &len, &v) >= 0 ? v : 0;
      // The length is passed by pointer, so it is set again before each read.
      len = 4;
      v = 0;
      // Once the file is open, a missing entry means off, although the default was 1.
      param.verifyOnWrite = (config_get_uint32(f, "Verify On Write", &len, &v) >= 0 && v != 0) ? 1 : 0;
      len = 1;
      unsigned char t = 0;
      if (config_get_uint8(f, "Volume Type", &len, &t) >= 0 && t != 0) volumeType = 1;
      config_close(f);
    }
    if (!sgconf_lock(false)) {
      JEXC_LOG(UaLog::ERR, "config file mutex unlock error");
      return EINVAL;
    }

    param.dfltFsFlshPlcy = getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Default Fs Flush Policy", 1);
    char cachePath[4096] = {0};
    int size = sizeof cachePath;
    if (getGnrcConfigString(JEXCONF_UTILITY_FILE, "Local Cache Path", cachePath, &size, "/tmp") != 0 ||
        cachePath[0] == '\0')
      std::strcpy(cachePath, "/tmp");
    // Ends the string even if the whole buffer was filled.
    cachePath[sizeof cachePath - 1] = '\0';
    param.cacheFolderPath = zorm_conv::to_utf32(cachePath);

    // Only the folder used on disk goes through host_path; param keeps the path as configured.
    m_cacheRoot = (fs::path(jex::platform::host_path(cachePath)) / ".#WQD_CACHE").string();
    // Failing here, before KVXAPI_CreateVolume, leaves no volume to close.
    if (!ProvideCacheRoot()) return EINVAL;

    const std::string identifier = zorm_conv::to_utf8(GetVolumeSetIdentifier().c_str());
    // Without an identifier there is no name for the disc's folder, so the mount ends here.
    if (identifier.empty()) {
      JEXC_LOG(UaLog::ERR, "GetVolumeSetIdentifier Failed");
      return EINVAL;
    }
    // The identifier comes from the disc: it names one folder right under
    // the cache root, whatever it holds.
    m_cacheDir = (fs::path(m_cacheRoot) / CacheFolderName(identifier)).string();

    const std::string mountPoint = GetMountPoint();
    uint32_t state = 0;
    // Starts as true, so a failed state query also drops the cache: it is kept only when the query
    // succeeds and reports 0.
    bool dropCache = true;
    if (fsctl(mountPoint.c_str(), KVXFSCTL_GET_CACHEFILE_STATE, &state, 0) != 0) {
      JEXC_LOG(UaLog::ERR, "fsctl(%s, KVXFSCTL_GET_CACHEFILE_STATE) err=%d", mountPoint.c_str(), errno);
    } else {
      JEXC_LOG(UaLog::INFO, "fsctl(%s KVXFSCTL_GET_CACHEFILE_STATE) status=0x%X", mountPoint.c_str(), state);
      dropCache = state != 0;
    }
    if (dropCache) {
      std::error_code ec;
      const auto removed = fs::remove_all(m_cacheDir, ec);
      if (!ec && removed != 0 && !fs::exists(fs::symlink_status(m_cacheDir)))
        JEXC_LOG(UaLog::INFO, "CACHE (%s) deleted", m_cacheDir.c_str());
      else
        JEXC_LOG(UaLog::ERR, "remove_all(%s) err=%d", m_cacheDir.c_str(), ec ? ec.value() : errno);
    }

    KVXFS_DEVICE_INFORMATION device{};
    // Only the success of this query is used, as the condition for asking for the mount
    // information. If either fails, the mount goes on with m_isRmedia and the flags unchanged.
    if (fsctl(mountPoint.c_str(), KVXFSCTL_GET_DEVICE_INFORMATION, &device, 0) != 0) {
      JEXC_LOG(UaLog::ERR, "fsctl(%s, KVXFSCTL_GET_DEVICE_INFORMATION) err=%d", mountPoint.c_str(), errno);
    } else {
      KVXFS_MOUNT_INFORMATION info{};
      if (fsctl(mountPoint.c_str(), KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info, 0) != 0) {
        JEXC_LOG(UaLog::ERR, "fsctl(%s, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION) err=%d", mountPoint.c_str(), errno);
      } else {
        // These bits travel to KVXAPI_CreateVolume in param, and any set bit shows as "Inhibit
        // recording on the drive: ON" in the settings log.
        param.flags |= info.WriteProtectReasonFlags;
        if (info.MediumType == kMediumTypeR) m_isRmedia = true;
        m_redirectionManager.SetIsRmedia(m_isRmedia);
      }
    }

    wchar_t settings[512];
    // swprintf takes its size in wide characters, here 512; sizeof alone would give bytes and
    // overstate the room.
    swprintf(settings, sizeof settings / sizeof settings[0], L"%ls %ls %ls %ls",
             param.dfltFsFlshPlcy != 0 ? L"Synchronize management data to the media: ON"
                                       : L"Synchronize management data to the media: OFF",
             param.verifyOnWrite != 0 ? L"Write-verify: ON" : L"Write-verify: OFF",
             param.flags != 0 ? L"Inhibit recording on the drive: ON" : L"Inhibit recording on the drive: OFF",
             volumeType == 0 ? L"Default Volume Type: PARITY ON (Max: 60000 files)"
                             : L"Default Volume Type: PARITY OFF (Max: 240000 files)");
    LogFunc::WriteLogUA(UaLog::DEBG, LogFunc::MOD_LOGG, LogFunc::CMT_MESSAGE, "", 0, 0, L"%ls", settings);

    m_volumeHandle = KVXAPI_CreateVolume(GetMountPointW().c_str(), &param);
    JEXC_LOG(UaLog::DEBG, "GetMountPoint()=%s", mountPoint.c_str());
    if (m_volumeHandle == ZORM_INVALID_HANDLE) {
      ZORMAPI_Error("KVXAPI_CreateVolume");
    } else {
      ZORM_ERROR volumeError = 0;
      uint32_t volumeFlags = 0;
      // When the query fails, both values are reset to 0 and the verdict is built from them; the
      // volume stays open.
      if (KVXAPI_GetVolumeInformation(m_volumeHandle, &volumeError, &volumeFlags) != ZORM_TRUE) {
        volumeError = 0;
        volumeFlags = 0;
        ZORMAPI_Error("KVXAPI_GetVolumeInformation");
      }
      JEXC_LOG(UaLog::DEBG, "zorm_err=%ld", static_cast<long>(volumeError));
      // Zeroed first, so that defined values are sent even if GetMountInformation writes nothing.
      KVXFS_FILTER_MOUNT_INFORMATION verdict{0, 0};
      GetMountInformation(volumeError, volumeFlags, &verdict);
      // A verdict that cannot be delivered is only logged and does not fail the mount;
      // m_MountAcknowledged then keeps its value.
      if (fsctl(mountPoint.c_str(), KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION, &verdict, 0) != 0)
        JEXC_LOG(UaLog::ERR, "fsctl(%S, KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION) err=%d",
                 GetMountPointW().c_str(), errno);
      else
        m_MountAcknowledged = true;
      // Runs after the verdict has been sent. On failure the volume is closed and the handle made
      // invalid, which turns the answer below into EINVAL.
      if (!InitializeCache()) {
        JEXC_LOG(UaLog::ERR, "InitializeCache(%s) error", m_cacheDir.c_str());
        (void)KVXAPI_CloseVolume(m_volumeHandle);
        m_volumeHandle = ZORM_INVALID_HANDLE;
      }
    }
    JEXC_LOG(UaLog::DEBG, "m_volumeHandle=%u\n", static_cast<unsigned>(m_volumeHandle));
    return m_volumeHandle == ZORM_INVALID_HANDLE ? EINVAL : 0;
  } catch (...) {
    return guardAnswer();
  }
}

errno_t CZORMHandler::OnUnmount() {
  JEXC_LOG(UaLog::DEBG, "********Enter [%s(tid=%08x)]********\n", "OnUnmount", UaLog::threadTag());
  try {
    // A failed close is logged and the teardown goes on, so the redirection manager and the cache
    // are still released and the answer is 0.
    if (KVXAPI_CloseVolume(m_volumeHandle) != ZORM_TRUE) {
      ZORMAPI_Error("KVXAPI_CloseVolume");
      (void)GetErrorZormToPosix(ZormContext::CloseVolume, KVXAPI_GetLastError());
    }
    // Reset even after a failed close, so the old handle is not used again.
    m_volumeHandle = ZORM_INVALID_HANDLE;
    m_redirectionManager.Uninitialize();
    // Comes after the volume is closed, since the sweep inside may delete this disc's folder.
    FinalizeCache();
    return 0;
  } catch (...) {
    return guardAnswer();
  }
}

// Asks twice: first with no buffer to learn the length, then with one to fetch the text. Every
// failure gives an empty string, which OnMount treats as fatal.
std::wstring CZORMHandler::GetVolumeSetIdentifier() {
  const std::string mountPoint = GetMountPoint();
  KVXFS_VOLUME_SET_IDENTIFIER_STRING request{};
  std::string identifier;
  std::vector<char> buffer;
  request.BufferLength = 0;
  request.VolumeSetIdentifierStrBuffer = 0;
  // A length of 0 or above 4096 is refused before anything is allocated from it.
  if (fsctl(mountPoint.c_str(), KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING, &request, 0) != 0 ||
      request.BufferLength == 0 || request.BufferLength > 4096) {
    const int err = errno;
    JEXC_LOG(UaLog::DEBG, "fsctl(%s, KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING) err=%d(%s)", mountPoint.c_str(), err,
             std::strerror(err));
  } else {
    // Rounds up to a multiple of 16: 37 + 15 = 52 becomes 48, while 32 stays 32.
    buffer.assign((request.BufferLength + 15u) & ~15u, '\0');
    request.BufferLength = static_cast<uint32_t>(buffer.size());
    // The request carries the address as an integer, so the buffer must not be resized before the
    // second call returns.
    request.VolumeSetIdentifierStrBuffer = reinterpret_cast<uintptr_t>(buffer.data());
    if (fsctl(mountPoint.c_str(), KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING, &request, 0) != 0) {
      const int err = errno;
      JEXC_LOG(UaLog::DEBG, "fsctl(%s, KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING) err=%d(%s)", mountPoint.c_str(),
               err, std::strerror(err));
    } else {
      // strnlen stops at the buffer's end, so the text need not be NUL-terminated.
      identifier.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
      JEXC_LOG(UaLog::DEBG, "volumeSetIdentifier(%s)", identifier.c_str());
      while (!identifier.empty() && std::isspace(static_cast<unsigned char>(identifier.back()))) identifier.pop_back();
      JEXC_LOG(UaLog::DEBG, "boost::algorithm::trim_right(%s)", identifier.c_str());
    }
  }
  JEXC_LOG(UaLog::DEBG, "KVXFS_VOLUME_SET_IDENTIFIER_STRING BufferLength(%lu) VolumeSetIdentifierStrBuffer(0x%08llX)",
           static_cast<unsigned long>(request.BufferLength),
           static_cast<unsigned long long>(request.VolumeSetIdentifierStrBuffer));
  return zorm_conv::to_utf32(identifier.c_str());
}
