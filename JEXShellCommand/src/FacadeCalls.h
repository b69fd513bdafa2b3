// The shell's calls into the administration facade. Each call is compiled
// only when the facade offers the operation; until then it answers
// kNotAvailable, so the commands and their output stay the same while the
// library grows.
#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "WQDUtility.h"

namespace jexshell {

using WqdUtilityLib::UTIL_RESULT;
using WqdUtilityLib::WQDUtility;

// The library cannot run the operation (an internal error of the library).
constexpr UTIL_RESULT kNotAvailable = 0x00010002;
UTIL_RESULT notAvailable(const char* operation);

// What the shell reads of the facade's information record.
struct InfoView {
  struct Hours {
    uint32_t operationTime = 0, spindleTime = 0, laser = 0, selectCount = 0, seekCount = 0, carryCount = 0;
    uint32_t resetableOperationTime = 0, resetableSpindleTime = 0, resetableLaser = 0, resetableSelectCount = 0;
    uint32_t resetableSeekCount = 0, resetableCarryCount = 0, injectCount = 0;
    uint32_t laser1 = 0, seekCount1 = 0, resetableLaser1 = 0, resetableSeekCount1 = 0;
    uint32_t laser2 = 0, resetableSeekCount2 = 0, laser3 = 0, resetableSeekCount3 = 0;
    uint32_t airFilterParameter = 0, kind = 0;
    uint32_t discGuideCounter = 0, carryMotorHCounter = 0, carryMotorVCounter = 0;
  };
  struct Alarm {
    uint8_t mainCode = 0;
    uint16_t subCode = 0;
  };
  struct Mount {
    boost::optional<uint32_t> mountStatus, writeProtectReasonFlags, accessMode;
    boost::optional<uint8_t> mediumType, volumeStatus, volumeType;
    bool enableAllDelete = false, enableFinalize = false, enableRollback = false, enableCMWriteProtect = false;
    bool disableOrEnableCMWrite = false, enableRecoveryFile = false, isAllDeleteOnlyBackTrack = false;
    bool enableDuplicateMedia = false, enableMediaCheck = false, enableSalvage = false;
  };
  boost::optional<std::string> modelName, serialNumber, firmwareVersion, mountPath;
  boost::optional<Hours> hoursMeter;
  boost::optional<Alarm> alarmCode;
  boost::optional<Mount> mountInfo;
  boost::optional<std::string> mediumSerialNumber, volumeLabel;
  boost::optional<uint64_t> mediaCapacity, freeSpace;
  boost::optional<uint32_t> numberOfFiles, numberOfDirectories;
  boost::optional<int32_t> writeResources;
  boost::optional<uint32_t> formatCount;
  boost::optional<uint16_t> rewriteCount;
  boost::optional<int32_t> mediaCheckResult;
  boost::optional<std::string> mediaCheckDate, dateLastWritten, vendor, productName;
};

struct InfoSelect {
  bool drive = false, hours = false, alarm = false, mount = false, media = false;
};

namespace detail {

template <class T, class S>
void take(boost::optional<T>& to, const S& from) {
  if (from) to = static_cast<T>(*from);
}

template <class U>
concept HasInformation = requires(U& u, typename U::GetInformationSelect s, typename U::Information i) {
  s.driveInformation = true;
  s.hoursMeter = true;
  s.alarmCode = true;
  s.mountInformation = true;
  s.mediaInformation = true;
  { u.getInformation(s, i, static_cast<const char*>(nullptr)) } -> std::convertible_to<UTIL_RESULT>;
  *i.modelName;
  *i.serialNumber;
  *i.firmwareVersion;
  *i.mountPath;
  i.hoursMeter->operationTime;
  i.hoursMeter->kind;
  i.hoursMeter->discGuideCounter;
  i.hoursMeter->airFilterParameter;
  i.alarmCode->mainCode;
  i.alarmCode->subCode;
  *i.mountInfo->mountStatus;
  *i.mountInfo->writeProtectReasonFlags;
  *i.mountInfo->accessMode;
  *i.mountInfo->mediumType;
  *i.mountInfo->volumeStatus;
  *i.mountInfo->volumeType;
  i.mountInfo->enableAllDelete;
  i.mountInfo->enableSalvage;
  *i.mediumSerialNumber;
  *i.volumeLabel;
  *i.mediaCapacity;
  *i.freeSpace;
  *i.numberOfFiles;
  *i.numberOfDirectories;
  *i.writeResources;
  *i.formatCount;
  *i.rewriteCount;
  *i.vendor;
  *i.productName;
};

template <class I>
void copyInformation(const I& i, InfoView& v) {
  take(v.modelName, i.modelName);
  take(v.serialNumber, i.serialNumber);
  take(v.firmwareVersion, i.firmwareVersion);
  take(v.mountPath, i.mountPath);
  if (i.hoursMeter) {
    const auto& h = *i.hoursMeter;
    InfoView::Hours o;
    o.operationTime = h.operationTime;
    o.spindleTime = h.spindleTime;
    o.laser = h.laser;
    o.selectCount = h.selectCount;
    o.seekCount = h.seekCount;
    o.carryCount = h.carryCount;
    o.resetableOperationTime = h.resetableOperationTime;
    o.resetableSpindleTime = h.resetableSpindleTime;
    o.resetableLaser = h.resetableLaser;
    o.resetableSelectCount = h.resetableSelectCount;
    o.resetableSeekCount = h.resetableSeekCount;
    o.resetableCarryCount = h.resetableCarryCount;
    o.injectCount = h.injectCount;
    o.laser1 = h.laser1;
    o.seekCount1 = h.seekCount1;
    o.resetableLaser1 = h.resetableLaser1;
    o.resetableSeekCount1 = h.resetableSeekCount1;
    o.laser2 = h.laser2;
    o.resetableSeekCount2 = h.resetableSeekCount2;
    o.laser3 = h.laser3;
    o.resetableSeekCount3 = h.resetableSeekCount3;
    o.airFilterParameter = h.airFilterParameter;
    o.kind = static_cast<uint32_t>(h.kind);
    o.discGuideCounter = h.discGuideCounter;
    o.carryMotorHCounter = h.carryMotorHCounter;
    o.carryMotorVCounter = h.carryMotorVCounter;
    v.hoursMeter = o;
  }
  if (i.alarmCode) v.alarmCode = InfoView::Alarm{static_cast<uint8_t>(i.alarmCode->mainCode),
                                                 static_cast<uint16_t>(i.alarmCode->subCode)};
  if (i.mountInfo) {
    const auto& m = *i.mountInfo;
    InfoView::Mount o;
    take(o.mountStatus, m.mountStatus);
    take(o.writeProtectReasonFlags, m.writeProtectReasonFlags);
    take(o.accessMode, m.accessMode);
    take(o.mediumType, m.mediumType);
    take(o.volumeStatus, m.volumeStatus);
    take(o.volumeType, m.volumeType);
    o.enableAllDelete = m.enableAllDelete;
    o.enableFinalize = m.enableFinalize;
    o.enableRollback = m.enableRollback;
    o.enableCMWriteProtect = m.enableCMWriteProtect;
    o.disableOrEnableCMWrite = m.disableOrEnableCMWrite;
    o.enableRecoveryFile = m.enableRecoveryFile;
    o.isAllDeleteOnlyBackTrack = m.isAllDeleteOnlyBackTrack;
    o.enableDuplicateMedia = m.enableDuplicateMedia;
    o.enableMediaCheck = m.enableMediaCheck;
    o.enableSalvage = m.enableSalvage;
    v.mountInfo = o;
  }
  take(v.mediumSerialNumber, i.mediumSerialNumber);
  take(v.volumeLabel, i.volumeLabel);
  take(v.mediaCapacity, i.mediaCapacity);
  take(v.freeSpace, i.freeSpace);
  take(v.numberOfFiles, i.numberOfFiles);
  take(v.numberOfDirectories, i.numberOfDirectories);
  take(v.writeResources, i.writeResources);
  take(v.formatCount, i.formatCount);
  take(v.rewriteCount, i.rewriteCount);
  take(v.vendor, i.vendor);
  take(v.productName, i.productName);
}

}  // namespace detail

template <class U = WQDUtility>
UTIL_RESULT getInformation(U& u, const InfoSelect& want, InfoView& view) {
  if constexpr (detail::HasInformation<U>) {
    typename U::GetInformationSelect s{};
    s.driveInformation = want.drive;
    s.hoursMeter = want.hours;
    s.alarmCode = want.alarm;
    s.mountInformation = want.mount;
    s.mediaInformation = want.media;
    typename U::Information info{};
    const UTIL_RESULT r = u.getInformation(s, info, static_cast<const char*>(nullptr));
    if (r == 0) detail::copyInformation(info, view);
    return r;
  } else {
    return notAvailable("getInformation");
  }
}

template <class U = WQDUtility>
UTIL_RESULT doAllDelete(U& u, bool restore, uint8_t volumeType, WQDUtility::FormatCallback* cb) {
  if constexpr (requires { { u.doAllDelete(restore, volumeType, cb) } -> std::convertible_to<UTIL_RESULT>; })
    return u.doAllDelete(restore, volumeType, cb);
  else
    return notAvailable("doAllDelete");
}

template <class U = WQDUtility>
UTIL_RESULT doFinalize(U& u) {
  if constexpr (requires { { u.doFinalize() } -> std::convertible_to<UTIL_RESULT>; })
    return u.doFinalize();
  else
    return notAvailable("doFinalize");
}

template <class U = WQDUtility>
UTIL_RESULT cheangeLabel(U& u, const std::string& label) {
  if constexpr (requires { { u.cheangeLabel(label) } -> std::convertible_to<UTIL_RESULT>; })
    return u.cheangeLabel(label);
  else
    return notAvailable("cheangeLabel");
}

template <class U = WQDUtility>
UTIL_RESULT doEject(U& u) {
  if constexpr (requires { { u.doEject() } -> std::convertible_to<UTIL_RESULT>; })
    return u.doEject();
  else
    return notAvailable("doEject");
}

template <class U = WQDUtility>
UTIL_RESULT doClearAlarm(U& u) {
  if constexpr (requires { { u.doClearAlarm() } -> std::convertible_to<UTIL_RESULT>; })
    return u.doClearAlarm();
  else
    return notAvailable("doClearAlarm");
}

template <class U = WQDUtility>
UTIL_RESULT doCMWriteProtect(U& u, bool protect) {
  if constexpr (requires { { u.doCMWriteProtect(protect, false) } -> std::convertible_to<UTIL_RESULT>; })
    return u.doCMWriteProtect(protect, false);
  else
    return notAvailable("doCMWriteProtect");
}

template <class U = WQDUtility>
UTIL_RESULT doRollback(U& u, WQDUtility::RollbackCallback* cb) {
  if constexpr (requires { { u.doRollback(cb) } -> std::convertible_to<UTIL_RESULT>; })
    return u.doRollback(cb);
  else
    return notAvailable("doRollback");
}

template <class U = WQDUtility>
UTIL_RESULT doSalvage(U& u, WQDUtility::SalvageCallback* cb) {
  if constexpr (requires { { u.doSalvage(cb) } -> std::convertible_to<UTIL_RESULT>; })
    return u.doSalvage(cb);
  else
    return notAvailable("doSalvage");
}

template <class U = WQDUtility>
UTIL_RESULT getRecoveryRequiredFile(U& u, WQDUtility::VecRecoveryRequiredFile& files) {
  if constexpr (requires { { u.getRecoveryRequiredFile(files) } -> std::convertible_to<UTIL_RESULT>; })
    return u.getRecoveryRequiredFile(files);
  else
    return notAvailable("getRecoveryRequiredFile");
}

template <class U = WQDUtility>
UTIL_RESULT getSalvageRequiredFile(U& u, WQDUtility::VecRecoveryRequiredFile& files) {
  if constexpr (requires { { u.getSalvageRequiredFile(files) } -> std::convertible_to<UTIL_RESULT>; })
    return u.getSalvageRequiredFile(files);
  else
    return notAvailable("getSalvageRequiredFile");
}

// The verdict as a number 0-2 (or another value the library gives).
template <class U = WQDUtility>
UTIL_RESULT doMediaCheck(U& u, bool resume, uint32_t& verdict, WQDUtility::MediaCheckCallback* cb) {
  if constexpr (requires(WQDUtility::MediaCheckResult m) {
                  { u.doMediaCheck(resume, m, cb) } -> std::convertible_to<UTIL_RESULT>;
                }) {
    WQDUtility::MediaCheckResult m = WQDUtility::MC_OK;
    const UTIL_RESULT r = u.doMediaCheck(resume, m, cb);
    verdict = static_cast<uint32_t>(m);
    return r;
  } else {
    return notAvailable("doMediaCheck");
  }
}

template <class U = WQDUtility>
UTIL_RESULT doUpdateFirmware(U& u, const uint8_t* image, size_t size, bool* reset) {
  if constexpr (requires { { u.doUpdateFirmware(image, size, reset) } -> std::convertible_to<UTIL_RESULT>; })
    return u.doUpdateFirmware(image, size, reset);
  else
    return notAvailable("doUpdateFirmware");
}

template <class U = WQDUtility>
UTIL_RESULT doChangeCachePath(const std::string& path, WQDUtility::ChangeCacheCallback* cb) {
  if constexpr (requires { { U::doChangeCachePath(path, cb) } -> std::convertible_to<UTIL_RESULT>; })
    return U::doChangeCachePath(path, cb);
  else
    return notAvailable("doChangeCachePath");
}

// The dates with operation-log entries, over the four browsed log families.
template <class U = WQDUtility>
UTIL_RESULT getLogDateList(WQDUtility::LogDateSet& dates) {
  if constexpr (requires(const std::vector<std::string>& levels, const typename U::VecLogFile& files) {
                  { U::getLogDateList(levels, files, dates) } -> std::convertible_to<UTIL_RESULT>;
                }) {
    typename U::VecLogFile sources;
    const auto add = [&](typename U::LogKind kind, const char* pattern, bool keyword) {
      typename U::LogFile f;
      f.type = 0;
      f.folder = U::getLogFolder(kind);
      f.pattern = pattern;
      if (keyword) f.keywords.push_back({"{ZEVUVOR_LOG}", true});
      sources.push_back(f);
    };
    add(U::LOG_FILESYSTEM, "LogMsg-*.log", true);
    add(U::LOG_USERAGENT, "JEXUSERAGENT_*.log", false);
    add(U::LOG_LIBRARY, "JEXLIB_*.log", false);
    add(U::LOG_UTILITY, "JEXUTILITY_*.log", false);
    return U::getLogDateList({"1", "2", "3"}, sources, dates);
  } else {
    return notAvailable("getLogDateList");
  }
}

template <class U = WQDUtility>
UTIL_RESULT getLogMessage(const WQDUtility::LogDate& date, const std::string& levels, WQDUtility::LogHandler& h) {
  if constexpr (requires { { U::getLogMessage(date, levels, h) } -> std::convertible_to<UTIL_RESULT>; })
    return U::getLogMessage(date, levels, h);
  else
    return notAvailable("getLogMessage");
}

template <class U = WQDUtility>
UTIL_RESULT isDriveLogVersion(U& u, bool& supported) {
  if constexpr (requires { { u.isDriveLogVersion(supported, true) } -> std::convertible_to<UTIL_RESULT>; })
    return u.isDriveLogVersion(supported, true);
  else
    return notAvailable("isDriveLogVersion");
}

// The folder of a log family (0 file system, 1 user agent, 2 library, 3 utility, 4 command line).
template <class U = WQDUtility>
std::string getLogFolder(int kind) {
  if constexpr (requires { { U::getLogFolder(static_cast<typename U::LogKind>(kind)) } -> std::convertible_to<std::string>; })
    return U::getLogFolder(static_cast<typename U::LogKind>(kind));
  else
    return "/var/log/qorv/jexudf";
}

template <class U = WQDUtility>
UTIL_RESULT makeDriveLogFileName(U& u, const std::string& folder, std::string& name) {
  if constexpr (requires { { u.makeDriveLogFileName(folder, 0xA00000u, name) } -> std::convertible_to<UTIL_RESULT>; })
    return u.makeDriveLogFileName(folder, 0xA00000u, name);
  else
    return notAvailable("makeDriveLogFileName");
}

template <class U = WQDUtility>
UTIL_RESULT outputDriveLog(U& u, const std::string& path) {
  if constexpr (requires { { u.outputDriveLog(path, true) } -> std::convertible_to<UTIL_RESULT>; })
    return u.outputDriveLog(path, true);
  else
    return notAvailable("outputDriveLog");
}

template <class U = WQDUtility>
UTIL_RESULT driveLogDelete(const std::string& folder) {
  if constexpr (requires { { U::driveLogDelete(folder) } -> std::convertible_to<UTIL_RESULT>; })
    return U::driveLogDelete(folder);
  else
    return notAvailable("driveLogDelete");
}

template <class U = WQDUtility>
UTIL_RESULT systemCheck(uint32_t drives, uint32_t maxGen, const std::vector<std::string>& devices,
                        const std::vector<uint32_t>& kinds, const std::string& user, bool skip, std::string& caused,
                        std::string& causedG3, uint32_t& mask) {
  if constexpr (requires {
                  { U::systemCheck(drives, maxGen, devices, kinds, user, skip, caused, causedG3, mask) }
                      -> std::convertible_to<UTIL_RESULT>;
                })
    return U::systemCheck(drives, maxGen, devices, kinds, user, skip, caused, causedG3, mask);
  else
    return notAvailable("systemCheck");
}

template <class U = WQDUtility>
void checkUSB() {
  if constexpr (requires { U::checkUSB(); }) (void)U::checkUSB();
}

template <class U = WQDUtility>
bool getSystemLog(const std::string& folder, std::vector<std::string>& files, bool privateParts) {
  if constexpr (requires { { U::getSystemLog(folder, files, privateParts) } -> std::convertible_to<bool>; })
    return U::getSystemLog(folder, files, privateParts);
  else
    return false;
}

template <class U = WQDUtility>
bool logExportImpl(const std::string& archive, const std::vector<std::string>& files) {
  if constexpr (requires { { U::logExportImpl(archive, files) } -> std::convertible_to<bool>; }) {
    return U::logExportImpl(archive, files);
  } else {
    notAvailable("logExportImpl");
    return false;
  }
}

}  // namespace jexshell
