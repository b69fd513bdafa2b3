// The drive's internal log: whether it can be read, reading it into a file,
// its file name, and keeping the eight newest files of a folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ConvertException.h"
#include "DriveCtrl.h"
#include "FacadeLog.h"
#include "PathResolution.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace fs = std::filesystem;

namespace {

constexpr UTIL_RESULT kUnsupported = 0x0B000201;
constexpr UTIL_RESULT kOpenError = 0x0B000202;
constexpr UTIL_RESULT kWriteError = 0x0B000203;
constexpr UTIL_RESULT kNotSingle = 0x0B000204;
// driveLogDelete leaves this many distinct time stamps in a folder.
constexpr size_t kKeep = 8;
// Size of the buffer for one log block, and so the most that copyLog writes per block.
constexpr uint32_t kBlock = 65536;

// An empty string is refused, which driveLogKey relies on when a name has nothing after the date.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "QRS-K…_serial_YYYYMMDD_hhmmss.log" gives "YYYYMMDDhhmmss".
bool driveLogKey(const std::string& name, std::string& key) {
  const std::string ext = ".log";
  if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  // Names with other prefixes yield no key, so driveLogDelete neither counts nor removes them.
  if (name.compare(0, 5, "QRS-K") != 0 && name.compare(0, 5, "QLX-K") != 0) return false;
  const size_t u1 = name.find('_');
  if (u1 == std::string::npos) return false;
  // The stamp is taken to begin after the second underscore. In "QRS-K1_S1_20240102_030405.log"
  // the underscores sit at 6 and 9, and rest becomes "20240102_030405". An underscore inside the
  // product or serial would shift this and normally get the name refused.
  const size_t u2 = name.find('_', u1 + 1);
  if (u2 == std::string::npos) return false;
  const std::string rest = name.substr(u2 + 1, name.size() - ext.size() - (u2 + 1));
  // At least nine characters keep substr(9, 6) in range; with exactly nine the time is empty and
  // allDigits refuses it.
  if (rest.size() < 9 || rest[8] != '_') return false;
  const std::string date = rest.substr(0, 8), time = rest.substr(9, 6);
  if (!allDigits(date) || !allDigits(time)) return false;
  // Year first and fixed-width date digits make the text order of the keys their order in time,
  // which the map in driveLogDelete depends on.
  key = date + time;
  return true;
}

// Accepts only a list length of exactly 8; outputDriveLog treats any other length as more than one
// connection. ok is false whenever the query itself fails.
UTIL_RESULT isDriveLogOKFC(DriveCtrl& drive, bool& ok) {
  ok = false;
  uint32_t length = 0;
  if (UTIL_RESULT r = drive.getLunsListLength(length)) return r;
  UL_LOG(1, L"LUNS LIST LENGTH=0x%X", length);
  ok = length == 8;
  return 0;
}

// Leaves a readable reason in failureCause besides throwing the code. The public methods here that
// call it clear that text first, so a reason from an earlier call does not linger.
void openDrive(DriveCtrl& drive) {
  if (UTIL_RESULT r = drive.open()) {
    UL_LOG(2, L"open error");
    failureCause() = "the drive cannot be opened";
    UL_THROW(r);
  }
}

void readIdentity(DriveCtrl& drive, std::string& product, std::string& revision) {
  if (UTIL_RESULT r = drive.getProductID(product, revision)) {
    UL_LOG(2, L"getProductID error");
    failureCause() = "the drive did not answer its identification";
    UL_THROW(r);
  }
}

// Appends every block of the drive's log to the file.
UTIL_RESULT copyLog(DriveCtrl& drive, const std::string& path) {
  uint16_t blocks = 0;
  if (UTIL_RESULT r = drive.getLogSize(blocks)) {
    UL_LOG(2, L"getLogSize error result=0x%08X", r);
    failureCause() = "the drive did not tell the size of its log";
    return r;
  }
  const std::string file = jex::platform::host_path(path);
  // O_APPEND keeps what an existing file holds and adds to its end, O_NOFOLLOW refuses a path
  // whose last part is a symbolic link, and 0600 lets only the owner read a newly created file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    UL_LOG(2, L"%hs open error", file.c_str());
    failureCause() = "the file " + path + " cannot be opened: " + std::strerror(errno);
    return kOpenError;
  }
  UTIL_RESULT result = 0;
  auto buffer = std::make_unique<uint8_t[]>(kBlock);
  for (uint16_t i = 0; i < blocks; ++i) {
    // Set anew for each block, because getLogData may change it to the length it delivered.
    uint32_t length = kBlock;
    if (UTIL_RESULT r = drive.getLogData(buffer.get(), length)) {
      UL_LOG(2, L"getLogData error result=0x%08X", r);
      failureCause() = "the drive stopped handing over its log at block " + std::to_string(i + 1) + " of " +
                       std::to_string(blocks);
      result = r;
      // Leaves the loop instead of returning, so that the descriptor is still closed. Blocks
      // written before the failure stay in the file.
      break;
    }
    // The drive's length is not taken beyond the buffer; without the cap, write would read past
    // its end.
    if (length > kBlock) length = kBlock;
    // A short write counts as a failure as well: 4096 bytes written out of 65536 end the copy with
    // kWriteError.
    if (::write(fd, buffer.get(), length) != static_cast<ssize_t>(length)) {
      UL_LOG(2, L"%hs write error", file.c_str());
      failureCause() = "writing the file " + path + " failed: " + std::strerror(errno);
      result = kWriteError;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

// Answers a question, so firmware without log support is no error: the result is 0 with supported
// false. It throws only when the drive cannot be opened, identified or asked for its list length.
UTIL_RESULT WQDUtilityImpl::isDriveLogVersion(bool& supported, bool allowFibreChannel) {
  failureCause().clear();
  supported = false;
  DriveCtrl drive(devicePath_, false, nullptr);
  openDrive(drive);
  std::string product, revision;
  readIdentity(drive, product, revision);
  bool ok = false;
  if (isOKVersion(product, revision, ok, allowFibreChannel) == 0 && ok) {
    // For these products the firmware alone does not decide; the list length must fit too, just as
    // outputDriveLog demands before it reads the log.
    if (isJEXF(product)) {
      if (UTIL_RESULT r = isDriveLogOKFC(drive, supported)) {
        UL_LOG(2, L"isDriveLogOKFC error");
        UL_THROW(r);
      }
    } else {
      supported = true;
    }
  }
  if (drive.close() != 0) UL_LOG(2, L"close error");
  return 0;
}

// Makes every check before the first log block is read: firmware, connection, then cartridge and
// alarm state. Each refusal throws with its reason in failureCause, whereas a failure of the copy
// itself comes back as a result code.
UTIL_RESULT WQDUtilityImpl::outputDriveLog(const STRING& path, bool allowFibreChannel) {
  failureCause().clear();
  DriveCtrl drive(devicePath_, false, nullptr);
  openDrive(drive);
  // Kept for the log lines and for the driveControl call after the copy.
  const std::string serial = drive.serialNumber();
  std::string product, revision;
  readIdentity(drive, product, revision);
  bool ok = false;
  if (isOKVersion(product, revision, ok, allowFibreChannel) != 0 || !ok) {
    UL_LOG(2, L"firmware version=%hs %hs unsuport driver log", revision.c_str(), product.c_str());
    failureCause() = "the firmware " + revision + " of the " + product + " does not hand over the drive log";
    UL_THROW(kUnsupported);
  }
  if (isJEXF(product)) {
    UL_LOG(1, L"%hs(%hs) will be checked can get driver log", product.c_str(), serial.c_str());
    bool single = false;
    if (UTIL_RESULT r = isDriveLogOKFC(drive, single)) {
      UL_LOG(2, L"isDriveLogOKFC error");
      failureCause() = "the drive did not list its connections";
      UL_THROW(r);
    }
    if (!single) {
      UL_LOG(2, L"%hs(%hs) is not single connection unsuport driver log", product.c_str(), serial.c_str());
      failureCause() = "the drive is reached through more than one connection";
      UL_THROW(kNotSingle);
    }
  }
  bool present = false;
  if (UTIL_RESULT r = drive.checkMediaExistIO(present)) {
    UL_LOG(2, L"checkMediaExistIO error");
    failureCause() = "the drive did not tell whether a cartridge is loaded";
    UL_THROW(r);
  }
  // The alarm state matters only with a cartridge loaded; an empty drive goes straight on to the
  // copy.
  if (present) {
    WQDUtility::AlarmCode alarm;
    if (UTIL_RESULT r = drive.getAlarmCode(alarm)) {
      UL_LOG(2, L"getAlarmCode error");
      failureCause() = "the drive did not tell its alarm state";
      UL_THROW(r);
    }
    // Level 4 refuses the log and level 5 lets it through, despite the loaded cartridge.
    if (alarm.ErrorLevel <= 4) {
      UL_LOG(2, L"media is exist");
      // Reading the log resets the drive, which a working cartridge must not see.
      failureCause() = "a cartridge is loaded: the drive hands over its log only when it is empty or in a serious "
                       "error state; eject the cartridge and try again";
      UL_THROW(result::MEDIA_EXIST);
    }
    UL_LOG(1, L"media is exist, and alarmCode.ErrorLevel=%d", alarm.ErrorLevel);
  }
  // The result is held back so that driveControl and close still run after a failed copy. Their
  // own errors are only logged, and the caller learns how the copy went.
  const UTIL_RESULT result = UL_CONVERT([&] { return copyLog(drive, path); });
  if (UTIL_RESULT r = drive.driveControl(serial, 0, 0)) UL_LOG(2, L"driveControl error result=0x%08X", r);
  if (drive.close() != 0) UL_LOG(2, L"close error");
  return result;
}

// Only builds the name and hands back the serial; no file is created. The number parameter is
// ignored.
UTIL_RESULT WQDUtilityImpl::makeDriveLogFileName(const STRING& folder, uint32_t, STRING& path, STRING& serial) {
  failureCause().clear();
  DriveCtrl drive(devicePath_, false, nullptr);
  openDrive(drive);
  std::string product, revision;
  readIdentity(drive, product, revision);
  if (drive.close() != 0) UL_LOG(2, L"close error");
  serial = drive.serialNumber();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: 2 January 2024, 03:04:05
  // local time gives "20240102_030405".
  std::snprintf(stamp, sizeof stamp, "%04lu%02lu%02lu_%02lu%02lu%02lu", static_cast<unsigned long>(tm.tm_year + 1900),
                static_cast<unsigned long>(tm.tm_mon + 1), static_cast<unsigned long>(tm.tm_mday),
                static_cast<unsigned long>(tm.tm_hour), static_cast<unsigned long>(tm.tm_min),
                static_cast<unsigned long>(tm.tm_sec));
  // driveLogKey takes this pattern apart again. If the order, the underscores or the extension
  // change here, driveLogDelete no longer recognises the files.
  const std::string name = product + "_" + serial + "_" + stamp + ".log";
  path = (fs::path(folder) / name).string();
  return 0;
}

// A folder that cannot be read gives an empty or partial list and still returns 0. Of two files
// with the same stamp only the first one found enters the map, so the other is neither counted nor
// removed.
UTIL_RESULT WQDUtilityImpl::driveLogDelete(const STRING& folderArg) {
  const fs::path folder = jex::platform::host_path(folderArg);
  std::map<std::string, std::string> files;  // key order: oldest first
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string key;
    if (driveLogKey(name, key)) files.emplace(key, name);
  }
  if (files.size() <= kKeep) return 0;
  size_t excess = files.size() - kKeep;
  // With ten stamps the excess is 2, and the two entries at the front, the oldest, are removed.
  // This form of fs::remove throws when the system refuses the deletion.
  for (auto it = files.begin(); excess > 0; ++it, --excess) fs::remove(folder / it->second);
  return 0;
}

}  // namespace WqdUtilityLib
