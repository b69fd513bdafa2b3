// Firmware images and the drive's own log: operation commands and the
// jex-util drive commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "FacadeCalls.h"
#include "JEXShell.h"
#include "ShellInternal.h"
#include "jex/platform/paths.h"

namespace {

constexpr JEXShell::UTIL_RESULT kNoModel = 0x401, kModelNotListed = 0x402, kNoImageName = 0x403,
                                kImageOpen = 0x404, kImageStat = 0x405, kImageRead = 0x406;

// What a version check that failed could not find, for the line after the
// message with the code; empty when the code tells nothing more.
std::string versionCheckCause(JEXShell::UTIL_RESULT r, const std::string& model) {
  const std::string dat = "/opt/qorv/jexudf/JEXUtility.dat";
  switch (r) {
    case kModelNotListed: return "The firmware package (" + dat + ") lists no firmware for the model " + model + ".";
    case kNoImageName: return "The firmware package (" + dat + ") names no firmware image for the model " + model + ".";
    case kImageOpen: return "The firmware image of the model " + model + " cannot be opened.";
    case kImageStat:
    case kImageRead: return "The firmware image of the model " + model + " cannot be read.";
    case 0xFFFFFFFF: return "The drive reports a firmware version that is not a number.";
    default: return {};
  }
}

bool isFibreChannel(const std::string& model) {
  return model == "QRS-K62F" || model == "QRS-K740F" || model == "QRS-K850F" || model == "QLX-K960F";
}
bool isUsb(const std::string& model) {
  return model == "QRS-K61U" || model == "QRS-K62U" || model == "QRS-K740U" || model == "QRS-K850U";
}
bool hasAirFilter(const std::string& model) {
  return model == "QRS-K740U" || model == "QRS-K740F" || model == "QRS-K850U" || model == "QRS-K850F" ||
         model == "QLX-K960F";
}

// An image name is one file of the package folder, never a path out of it.
bool usableImageName(const std::string& file) {
  return !file.empty() && file.find('/') == std::string::npos && file != "." && file != "..";
}

bool readVersion(const std::string& text, uint64_t& value) {
  size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (pos >= text.size()) return false;
  value = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return true;
}

// The whole image file; a result code of this command set on failure.
JEXShell::UTIL_RESULT readImage(const std::string& file, std::vector<uint8_t>& image, const char* who) {
  const std::string path = jex::platform::host_path("/opt/qorv/jexudf/" + file);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SHELL_LOG(2, L"%s FW file(%s) open error errno=%d", who, path.c_str(), errno);
    return kImageOpen;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SHELL_LOG(2, L"%s FW file(%s) stat error errno=%d", who, path.c_str(), errno);
    ::close(fd);
    return kImageStat;
  }
  image.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < image.size()) {
    const ssize_t n = ::read(fd, image.data() + got, image.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != image.size()) {
    SHELL_LOG(2, L"%s FW file(%s) read error errno=%d readsize=%d != %d", who, path.c_str(), errno,
              static_cast<int>(got), static_cast<int>(image.size()));
    return kImageRead;
  }
  return 0;
}

}  // namespace

JEXShell::UTIL_RESULT JEXShell::getFWVersion() {
  datFileAnalyze();
  outputArray("updatedVersions", fwInfos.cbegin(), fwInfos.cend());
  notifyResult(0);
  return 0;
}

JEXShell::UTIL_RESULT JEXShell::firmwareUpdate() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"firmwareUpdate parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  devicePath = commands[2];
  utility = std::make_unique<WQDUtility>(devicePath, this);
  jexshell::InfoView info;
  UTIL_RESULT r = jexshell::getInformation(*utility, {true, false, false, false, false}, info);
  std::vector<uint8_t> image;
  if (r == 0) {
    if (!info.modelName) {
      SHELL_LOG(2, L"firmwareUpdate cannot get modelname");
      r = kNoModel;
    } else {
      datFileAnalyze();
      const auto it = fwInfos.find(*info.modelName);
      if (it == fwInfos.end()) {
        SHELL_LOG(2, L"firmwareUpdate not found modelname=%s", info.modelName->c_str());
        r = kModelNotListed;
      } else if (!usableImageName(it->second.file)) {
        SHELL_LOG(2, L"firmwareUpdate not found FW filename");
        r = kNoImageName;
      } else {
        r = readImage(it->second.file, image, "firmwareUpdate");
      }
    }
  }
  if (r == 0) {
    const std::wstring drive = jexshell::wide(devicePath);
    SHELL_OPLOG(5, L"%ls Updating the firmware of the drive started.  %ls", drive.c_str(),
                jexshell::processText().c_str());
    functionKind = FIRMWARE_UPDATE;
    bool reset = false;
    r = utility->doUpdateFirmware(image.data(), image.size(), &reset);
    functionKind = -1;
    if (r != 0) {
      SHELL_OPLOG(7, L"%ls Updating the firmware of the drive failed.  %ls %ls:%ls", drive.c_str(),
                  jexshell::processText().c_str(), jexshell::errorText(r).c_str(),
                  jexshell::wide(getErrorReason(r)).c_str());
    } else {
      stdOutput(getOutput("notifyReseted", reset));
      SHELL_OPLOG(5, L"%ls Updating the firmware of the drive finished.  %ls", drive.c_str(),
                  jexshell::processText().c_str());
    }
  }
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::isDriveLogVersion() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"isDriveLogVersion parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  bool supported = false;
  const UTIL_RESULT r = utility->isDriveLogVersion(supported, true);
  const char* digit = r == 0 && supported ? "1" : "0";
  stdOutput(getOutput("notifyVersionOK", digit));
  SHELL_LOG(2, L"isDriveLogVersion ret=%s", digit);
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::getDriveLog() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"getDriveLog parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  std::string path;
  UTIL_RESULT r = utility->makeDriveLogFileName(jexshell::getLogFolder(3), 0xA00000u, path);
  if (r == 0) r = utility->outputDriveLog(path, true);
  const std::string reported = r == 0 ? path : std::string();
  stdOutput(getOutput("notifyLogFilename", reported));
  SHELL_LOG(2, L"getDriveLog ret=%s", reported.c_str());
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::driveVersionCheck(bool& canUpdate, std::string& currentVersion,
                                                  std::string& packageVersion, std::string& firmwareFile,
                                                  std::string& modelName, bool& fibreChannel) {
  canUpdate = false;
  jexshell::InfoView info;
  const UTIL_RESULT r = jexshell::getInformation(*utility, {true, false, false, false, false}, info);
  if (r != 0) {
    SHELL_LOG(2, L"driveVersionCheck getInformation error=0x%X", r);
    return r;
  }
  if (!info.modelName || (!isUsb(*info.modelName) && !isFibreChannel(*info.modelName))) {
    SHELL_LOG(2, L"driveVersionCheck cannot get modelname");
    return kNoModel;
  }
  fibreChannel = isFibreChannel(*info.modelName);
  modelName = *info.modelName;
  const std::string revision = info.firmwareVersion.value_or("");
  currentVersion = transformFWVersion(revision);
  uint64_t current = 0;
  if (!readVersion(revision, current)) {
    SHELL_LOG(2, L"driveVersionCheck Current version(%s) %s", revision.c_str(), "not a number");
    return 0xFFFFFFFF;
  }
  if (fibreChannel) return 0;
  datFileAnalyze();
  const auto it = fwInfos.find(modelName);
  if (it == fwInfos.end()) {
    SHELL_LOG(2, L"driveVersionCheck not found modelname=%s", modelName.c_str());
    return kModelNotListed;
  }
  packageVersion = transformFWVersion(it->second.version);
  firmwareFile = it->second.file;
  uint64_t package = 0;
  if (!readVersion(it->second.version, package)) {
    SHELL_LOG(2, L"driveVersionCmd Packaged version(%s) %s", it->second.version.c_str(), "not a number");
    return 0xFFFFFFFF;
  }
  canUpdate = package >= current;
  return 0;
}

namespace {

bool deviceMissing(const JEXShell& shell, const std::string& device) {
  std::error_code ec;
  const auto st = std::filesystem::status(jex::platform::host_path(device), ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) {
    shell.stdOutput(device + ": No such device.");
    return true;
  }
  return false;
}

}  // namespace

int32_t JEXShell::driveVersionCmd(const std::string& device) {
  if (deviceMissing(*this, device)) return 1;
  utility = std::make_unique<WQDUtility>(device, this);
  bool canUpdate = false, fc = false;
  std::string current, package, file, model;
  const UTIL_RESULT r = driveVersionCheck(canUpdate, current, package, file, model, fc);
  if (r == kNoModel) {
    stdOutput(getNoJEXMessage(device));
    return 1;
  }
  if (r != 0) {
    stdOutput(getUnexpectedErrorMessage(r));
    if (const std::string cause = versionCheckCause(r, model); !cause.empty()) stdOutput(cause);
    return 1;
  }
  if (fc) {
    if (!current.empty()) stdOutputInfo("Current version", current);
    stdOutputInfo("Package version", "");
    stdOutput("Updating Firmware of Lumivault fibre channel drive unit is not supported.");
    return 1;
  }
  if (!current.empty()) stdOutputInfo("Current version", current);
  if (!package.empty()) stdOutputInfo("Package version", package);
  stdOutput(canUpdate ? "Firmware update to " + package + " is available." : "No firmware update is available.");
  return 0;
}

int32_t JEXShell::driveUpdateCmd(const std::string& device, bool yes) {
  if (deviceMissing(*this, device)) return 1;
  devicePath = device;
  utility = std::make_unique<WQDUtility>(device, this);
  bool canUpdate = false, fc = false;
  std::string current, package, file, model;
  const UTIL_RESULT check = driveVersionCheck(canUpdate, current, package, file, model, fc);
  if (check == kNoModel) {
    stdOutput(getNoJEXMessage(device));
    return 1;
  }
  if (check != 0) {
    stdOutput(getUnexpectedErrorMessage(check));
    if (const std::string cause = versionCheckCause(check, model); !cause.empty()) stdOutput(cause);
    return 1;
  }
  if (fc) {
    stdOutput("Updating Firmware of Lumivault fibre channel drive unit is not supported.");
    return 1;
  }
  if (!canUpdate) {
    stdOutput("Firmware update incompleted.");
    stdOutput("Package version should be greater than or equal to current version.");
    return 1;
  }
  if (!usableImageName(file)) {
    SHELL_LOG(2, L"driveUpdateCmd not found FW filename");
    stdOutput("Unexpected error occurred.");
    return 1;
  }
  if (::access(jex::platform::host_path("/opt/qorv/jexudf/" + file).c_str(), R_OK) != 0) {
    SHELL_LOG(2, L"driveUpdateCmd FW file(%s) open error errno=%d", file.c_str(), errno);
    stdOutput("Unexpected error occurred.");
    return 1;
  }
  if (!answerCheck(yes, "Do you want to update the firmware? [y/n]")) return 0;
  std::vector<uint8_t> image;
  if (readImage(file, image, "driveUpdateCmd") != 0) {
    stdOutput("Unexpected error occurred.");
    return 1;
  }
  const std::wstring drive = jexshell::wide(devicePath);
  SHELL_OPLOG(5, L"%ls Updating the firmware of the drive started.  %ls", drive.c_str(),
              jexshell::processText().c_str());
  stdOutput("Updating the firmware.");
  stdOutput("Do not turn off the PC and the drive: do not disconnect cables during the update.");
  functionKind = FIRMWARE_UPDATE;
  spinnerStart("Processing...", true);
  bool reset = false;
  const UTIL_RESULT r = utility->doUpdateFirmware(image.data(), image.size(), &reset);
  spinnerEnd();
  functionKind = -1;
  if (r == 0) {
    SHELL_OPLOG(5, L"%ls Updating the firmware of the drive finished.  %ls", drive.c_str(),
                jexshell::processText().c_str());
    stdOutput("\rFirmware update completed.");
    return 0;
  }
  SHELL_OPLOG(7, L"%ls Updating the firmware of the drive failed.  %ls %ls:%ls", drive.c_str(),
              jexshell::processText().c_str(), jexshell::errorText(r).c_str(),
              jexshell::wide(getErrorReason(r)).c_str());
  const char* key = nullptr;
  switch (r) {
    case 0x00010001: case 0x00010002: key = "firmwareUpdate-result-internalError"; break;
    case 0x00110100: case 0x00110200: case 0x00110901: case 0x00110902: case 0x00110904: case 0x00110905:
    case 0x00210008: case 0x00210009: case 0x0021000A: key = "firmwareUpdate-result-inaccessibleMedia"; break;
    case 0x00140200: case 0x00210001: case 0x00210003: case 0x0021000B: case 0x0021000C: case 0x0021000D:
    case 0x00220001: key = "firmwareUpdate-result-abnormalDrive"; break;
    case 0x00220002: key = "firmwareUpdate-result-unSupportDrive"; break;
    case 0x00220004: key = "firmwareUpdate-result-injectedMedia"; break;
    case 0x09000001: key = "firmwareUpdate-result-incompleted"; break;
    default: break;
  }
  if (key != nullptr) {
    stdOutput(getEnMessage(key));
    stdOutput(getErrorCodeMessage(r));
  } else {
    stdOutput(getUnexpectedErrorMessage(r));
  }
  return 1;
}

int32_t JEXShell::driveAFPResetCmd(const std::string& device) {
  if (deviceMissing(*this, device)) return 1;
  utility = std::make_unique<WQDUtility>(device, this);
  jexshell::InfoView info;
  const UTIL_RESULT r = jexshell::getInformation(*utility, {true, false, false, true, false}, info);
  if (r != 0) {
    stdOutput(getUnexpectedErrorMessage(r));
    return static_cast<int32_t>(r);
  }
  if (!isJEX(info.modelName)) {
    stdOutput(getNoJEXMessage(device));
    return 2;
  }
  if (info.mountInfo) {
    stdOutput("Unable to reset Air Filter Parameter when a cartridge is injected.\nEject the cartridge.");
    return 2;
  }
  if (!hasAirFilter(*info.modelName)) {
    stdOutput("Air Filter Parameter Reset cannot be applied to the model.");
    return 2;
  }
  if (!answerCheck(false,
                   "After replacing the air filter, always reset the Air Filter Parameter. Not resetting or resetting "
                   "without replacing the air filter disables the unit from notifying you of the proper filter "
                   "replacement time,\nand may cause read/write errors that may lead to failure.\nAre you sure you "
                   "want to reset Air Filter Parameter? [y/n]"))
    return 0;
  stdOutput("Resetting Air Filter Parameter.");
  stdOutput(
      "Do not inject the cartridge; do not turn off the drive; do not disconnect cables during resetting Air Filter "
      "Parameter.");
  spinnerStart("Processing...", false);
  const UTIL_RESULT cleared = utility->doClearAlarm();
  spinnerEnd();
  if (cleared == 0) {
    stdOutput("Air Filter Parameter Reset completed.");
    return 0;
  }
  stdOutput("Air Filter Parameter Reset incompleted.");
  stdOutput("Air Filter Parameter Reset is discontinued due to an error.");
  stdOutput(getErrorCodeMessage(cleared));
  return static_cast<int32_t>(cleared);
}
