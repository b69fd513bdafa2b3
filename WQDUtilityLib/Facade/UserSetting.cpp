/*
 * Maps the user settings and the cache path to key=value lines of the utility settings file. File
 * access is left to getSetting, rewriteUtilitySettings and readUtilitySetting; the code here pairs
 * fields with keys and turns file failures into result codes. Reading starts from the defaults, so
 * a setting absent from the file keeps its default.
 */
#include <cerrno>
#include <cstdio>

#include "FacadeLog.h"
#include "Util.h"
#include "UtilResult.h"
#include "UtilitySettings.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

// The trailing '=' is part of the key: lines are matched by prefix, and what follows the prefix is
// the value.
const STRING WQDUtilityImpl::gStrUserSettingValueRecInhibit = "Rec Inhibit=";
const STRING WQDUtilityImpl::gStrUserSettingValueVerifyOnWrite = "Verify On Write=";
const STRING WQDUtilityImpl::gStrUserSettingValueDefaultVolType = "Generate Parity=";
const STRING WQDUtilityImpl::gStrUserSettingValueDfltFsFlshPlcy = "Default Fs Flush Policy=";
const STRING WQDUtilityImpl::gStrUserSettingValueMaxRcvryRdRetry = "MaxRcvryRdRetry=";

namespace {

// Gives 1 as 0x00000001; the 0x prefix lets getSetting, which parses with base 0, read it back as
// hexadecimal.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

UTIL_RESULT WQDUtilityImpl::getUserSettingDefault(WQDUtility::UserSetting& setting) {
  setting = WQDUtility::UserSetting{};
  return result::OK;
}

UTIL_RESULT WQDUtilityImpl::getUserSetting(WQDUtility::UserSetting& setting) {
  getUserSettingDefault(setting);
  // The indexes below rely on this order.
  std::vector<SettingFile> items = {{gStrUserSettingValueRecInhibit},
                                    {gStrUserSettingValueVerifyOnWrite},
                                    {gStrUserSettingValueDefaultVolType},
                                    {gStrUserSettingValueDfltFsFlshPlcy}};
  if (!getSetting(items)) {
    UL_LOG(2, L"getSetting error");
    UL_THROW(result::GET_USER_SETTING);
  }
  if (items[0].found) setting.recInhibit = items[0].value != 0;
  if (items[1].found) setting.verifyOnWrite = items[1].value != 0;
  if (items[2].found) setting.defaultVolType = static_cast<uint8_t>(items[2].value);
  if (items[3].found) setting.dfltFsFlshPlcy = items[3].value;
  // Larger numbers count as 1, so a file holding 5 yields 1.
  if (setting.dfltFsFlshPlcy > 1) setting.dfltFsFlshPlcy = 1;
  return result::OK;
}

UTIL_RESULT WQDUtilityImpl::setUserSetting(const WQDUtility::UserSetting& setting) {
  RewriteResult r = rewriteUtilitySettings({
      {gStrUserSettingValueRecInhibit, hex32(setting.recInhibit ? 1 : 0)},
      {gStrUserSettingValueVerifyOnWrite, hex32(setting.verifyOnWrite ? 1 : 0)},
      {gStrUserSettingValueDefaultVolType, hex32(setting.defaultVolType)},
      {gStrUserSettingValueDfltFsFlshPlcy, hex32(setting.dfltFsFlshPlcy)},
  });
  if (r != RewriteResult::OK) UL_THROW(result::SET_USER_SETTING);
  return result::OK;
}

UTIL_RESULT WQDUtilityImpl::getCurrentCachePath(STRING& path) {
  // A missing file or key is no error: path keeps this default and OK is returned.
  path = kDefaultLocalCachePath;
  int openError = 0;
  STRING value;
  if (readUtilitySetting(kLocalCachePathKey, value, &openError)) {
    path = value;
    return result::OK;
  }
  if (openError != 0) {
    UL_LOG(2, L"open(%s) error. errno:%d", kUtilitySettingsFile, openError);
    return result::CACHE_SETTING_FILE;
  }
  return result::OK;
}

}  // namespace WqdUtilityLib
