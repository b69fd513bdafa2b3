// The operation commands of jexutility-tools that are not volume changes:
// information, roll-back and salvage, recovery lists, cartridge actions,
// settings and the cache folder, media check.
#include <unistd.h>

#include <cstdlib>

#include "FacadeCalls.h"
#include "JEXShell.h"
#include "ShellInternal.h"

namespace {

// Carries out the commands that query a drive, act on its cartridge, list files, or handle the
// stored settings and the host check. The device commands check the word count, with the first
// parameter in commands[2], open a WQDUtility with the shell as callback, call the facade, write
// their items and end with notifyResult. Settings, cache folder and host check use static calls
// and open no device. During rollback and salvage the callbacks hold the dialogue and leave stage
// and point in shared members, from which these commands choose their log lines.
std::wstring pointText(uint32_t point) { return L"Rollback point: " + std::to_wstring(point); }

}  // namespace

JEXShell::UTIL_RESULT JEXShell::getinfo() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"getinfo parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  jexshell::InfoView info;
  const UTIL_RESULT r = jexshell::getInformation(*utility, {true, true, true, true, true}, info);
  // A failed query answers with the result line alone, so a reader gets either the whole item list
  // or none of it.
  if (r != 0) {
    notifyResult(r);
    return r;
  }
  // An item without a value is still written, with its name alone. The list therefore has the same
  // items in the same order for each drive and medium.
  const auto text = [this](const char* name, const boost::optional<std::string>& v) {
    stdOutput(v ? getOutput(name, *v) : getOutput(name));
  };
  text("modelName", info.modelName);
  text("serialNumber", info.serialNumber);
  text("firmwareVersion", info.firmwareVersion);
  text("mountPath", info.mountPath);

  const auto& h = info.hoursMeter;
  // The kind selects which of the numbered counters are shown. Without a meter it is 0, which
  // switches all of those groups off.
  const uint32_t kind = h ? h->kind : 0;
  // The member pointer lets one lambda serve all the counters. h is tested first, so the meter is
  // read only when there is one; a counter that is not shown goes out as an empty item.
  const auto hours = [&](const char* name, uint32_t WQDUtility::HoursMeter::*member, bool shown) {
    stdOutput(h && shown ? getOutput(name, (*h).*member) : getOutput(name));
  };
  using H = WQDUtility::HoursMeter;
  hours("operationTime", &H::operationTime, true);
  hours("spindleTime", &H::spindleTime, true);
  hours("laser", &H::laser, true);
  hours("selectCount", &H::selectCount, true);
  hours("seekCount", &H::seekCount, true);
  hours("carryCount", &H::carryCount, true);
  hours("resetableOperationTime", &H::resetableOperationTime, true);
  hours("resetableSpindleTime", &H::resetableSpindleTime, true);
  hours("resetableLaser", &H::resetableLaser, true);
  hours("resetableSelectCount", &H::resetableSelectCount, true);
  hours("resetableSeekCount", &H::resetableSeekCount, true);
  hours("resetableCarryCount", &H::resetableCarryCount, true);
  hours("injectCount", &H::injectCount, true);
  // Kind 1 shows the first group, kinds 2 and 3 the first two, and kind 4 all three. A kind above
  // 4 shows none of them. airFilterParameter follows its own rule below, for kinds 3 and 4.
  const bool g1 = kind >= 1 && kind <= 4, g2 = kind >= 2 && kind <= 4, g3 = kind == 4;
  hours("laser1", &H::laser1, g1);
  hours("seekCount1", &H::seekCount1, g1);
  hours("resetableLaser1", &H::resetableLaser1, g1);
  hours("resetableSeekCount1", &H::resetableSeekCount1, g1);
  hours("laser2", &H::laser2, g2);
  hours("resetableSeekCount2", &H::resetableSeekCount2, g2);
  hours("laser3", &H::laser3, g2);
  hours("resetableSeekCount3", &H::resetableSeekCount3, g2);
  hours("discGuideCounter", &H::discGuideCounter, g3);
  hours("carryMotorHCounter", &H::carryMotorHCounter, g3);
  hours("carryMotorVCounter", &H::carryMotorVCounter, g3);
  hours("airFilterParameter", &H::airFilterParameter, kind == 3 || kind == 4);

  stdOutput(info.alarmCode ? getOutput("mainCode", info.alarmCode->mainCode, true, 2) : getOutput("mainCode"));
  stdOutput(info.alarmCode ? getOutput("subCode", info.alarmCode->subCode, true, 3) : getOutput("subCode"));

  const auto& m = info.mountInfo;
  const auto hex32 = [&](const char* name, const boost::optional<uint32_t>& v) {
    stdOutput(m && v ? getOutput(name, *v, true, 8) : getOutput(name));
  };
  const auto hex8 = [&](const char* name, const boost::optional<uint8_t>& v) {
    stdOutput(m && v ? getOutput(name, *v, true, 2) : getOutput(name));
  };
  // m is tested before it is dereferenced, so without mount information these items go out empty.
  // A field can also be missing on its own inside a record that is there, which the lambdas check
  // separately.
  hex32("mountStatus", m ? m->mountStatus : boost::none);
  hex32("writeProtectReasonFlags", m ? m->writeProtectReasonFlags : boost::none);
  hex32("accessMode", m ? m->accessMode : boost::none);
  hex8("mediumType", m ? m->mediumType : boost::none);
  hex8("volumeStatus", m ? m->volumeStatus : boost::none);
  hex8("volumeType", m ? m->volumeType : boost::none);
  // The flags are plain bools inside the record, so they are empty only when the mount information
  // is missing as a whole.
  const auto flag = [&](const char* name, bool WQDUtility::MountInfo::*member) {
    stdOutput(m ? getOutput(name, (*m).*member) : getOutput(name));
  };
  using M = WQDUtility::MountInfo;
  flag("enableAllDelete", &M::enableAllDelete);
  flag("enableFinalize", &M::enableFinalize);
  flag("enableRollback", &M::enableRollback);
  flag("enableCMWriteProtect", &M::enableCMWriteProtect);
  flag("disableOrEnableCMWrite", &M::disableOrEnableCMWrite);
  flag("enableRecoveryFile", &M::enableRecoveryFile);
  flag("isAllDeleteOnlyBackTrack", &M::isAllDeleteOnlyBackTrack);
  flag("enableDuplicateMedia", &M::enableDuplicateMedia);
  flag("enableMediaCheck", &M::enableMediaCheck);
  flag("enableSalvage", &M::enableSalvage);

  text("mediumSerialNumber", info.mediumSerialNumber);
  text("volumeLabel", info.volumeLabel);

  // The capacity and count items are filled in for just three mount states. In another state, or
  // with none known, they go out empty even if the query returned values for them.
  bool figures = false;
  if (m && m->mountStatus) {
    const uint32_t s = *m->mountStatus;
    figures = s == 0 || s == 0x80000003 || s == 0x80000600;
  }
  const auto figure = [&](const char* name, const auto& v) {
    stdOutput(figures && v ? getOutput(name, *v) : getOutput(name));
  };
  figure("mediaCapacity", info.mediaCapacity);
  figure("freeSpace", info.freeSpace);
  figure("numberOfFiles", info.numberOfFiles);
  figure("numberOfDirectories", info.numberOfDirectories);
  // The cast sends the value as a signed number: a 32-bit 0xFFFFFFFF goes out as -1.
  figure("writeResources", info.writeResources ? boost::optional<int32_t>(static_cast<int32_t>(*info.writeResources))
                                               : boost::none);
  figure("formatCount", info.formatCount);
  figure("rewriteCount", info.rewriteCount);
  stdOutput(info.mediaCheck ? getOutput("mediaCheckResult", info.mediaCheck->mediaCheckResult)
                            : getOutput("mediaCheckResult"));
  // The date is a plain string in the check record. Wrapping it in an optional lets text() write
  // the empty item when there is no record.
  text("mediaCheckDate", info.mediaCheck ? boost::optional<std::string>(info.mediaCheck->mediaCheckDate) : boost::none);
  text("dateLastWritten", info.dateLastWritten);
  text("vendor", info.vendor);
  text("productName", info.productName);
  notifyResult(0);
  return 0;
}

JEXShell::UTIL_RESULT JEXShell::rollback() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"rollback parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  devicePath = commands[2];
  // 3 is the search stage, the same number as the SEARCHING choice. It has to be set before the
  // call, so that a failure before the first question is logged as a failed search.
  rollbackStatus = 3;
  utility = std::make_unique<WQDUtility>(devicePath, this);
  // nortifyProgress drops reports whose kind differs from this one, so it has to be set while
  // doRollback runs and is withdrawn straight after.
  functionKind = ROLLBACK;
  SHELL_OPLOG(5, L"Started searching roll-back points.");
  const UTIL_RESULT r = utility->doRollback(this);
  functionKind = -1;
  // The caller gets its final protocol line here. What follows only writes the operation log and
  // no longer changes the result.
  notifyResult(r);
  const std::wstring drive = jexshell::wide(devicePath);
  // The flag is set by notifyStatus when the answer is WRITABLE, so the note appears only for a
  // roll-back that was told to back-track.
  const std::wstring capacity = rollbackBackTrack ? L"Capacity recovery" : L"";
  const std::wstring reason = jexshell::wide(getErrorReason(r));
  if (r == 0) {
    SHELL_OPLOG(5, L"%ls Rollback finished.  %ls %ls %ls", drive.c_str(), jexshell::processText().c_str(),
                capacity.c_str(), pointText(rollbackPoint).c_str());
  } else if (r == 0x0500FFFF) {
    // A quit is tested before the stages, because it can happen at any of them and must not be
    // logged as a failure.
    SHELL_OPLOG(5, L"Quitted the roll-back.");
  } else if (rollbackStatus == 3) {
    // The stage is still 3 if no answer came, and is 3 again after a SEARCHING answer.
    SHELL_OPLOG(7, L"Failed to search roll-back points. %ls", reason.c_str());
  } else if (rollbackStatus == 4) {
    SHELL_OPLOG(7, L"%ls Rollback failed.  %ls %ls %ls %ls:%ls", drive.c_str(), jexshell::processText().c_str(),
                capacity.c_str(), pointText(rollbackPoint).c_str(), jexshell::errorText(r).c_str(), reason.c_str());
  } else if (rollbackStatus == 2) {
    // This one code is logged as a failed mount without a reason; other codes get a lower level
    // and their reason. Stages 0 and 1, the two cancel answers, match no branch, so an error after
    // them adds no line here.
    if (r == 0x00210006)
      SHELL_OPLOG(7, L"Failed to apply read-only mount. %ls", L"");
    else
      SHELL_OPLOG(6, L"Unable to perform read-only mount. %ls", reason.c_str());
  }
  return r;
}

JEXShell::UTIL_RESULT JEXShell::salvage() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"Salvage parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  devicePath = commands[2];
  salvageStatus = 3;
  // The count has to start at 0 for each run: notifySalvagePoint raises it, and
  // notifySalvageStatus takes 0 at the end of a search to mean that nothing was found.
  salvageFiles = 0;
  utility = std::make_unique<WQDUtility>(devicePath, this);
  functionKind = SALVAGE;
  SHELL_OPLOG(5, L"[Volume Check]Started searching roll-back points.");
  const UTIL_RESULT r = utility->doSalvage(this);
  functionKind = -1;
  notifyResult(r);
  const std::wstring drive = jexshell::wide(devicePath);
  const std::wstring reason = jexshell::wide(getErrorReason(r));
  if (r == 0) {
    // The cases come in the same order as in rollback(), with a quit code of their own. The empty
    // text fills the place of the capacity note, as a salvage has no back-track choice.
    SHELL_OPLOG(5, L"[Volume Check]%ls Rollback finished.  %ls %ls %ls", drive.c_str(),
                jexshell::processText().c_str(), L"", pointText(salvagePoint).c_str());
  } else if (r == 0x0F00FFFF) {
    SHELL_OPLOG(5, L"[Volume Check]Quitted the roll-back.");
  } else if (salvageStatus == 3) {
    SHELL_OPLOG(7, L"[Volume Check]Failed to search roll-back points. %ls", reason.c_str());
  } else if (salvageStatus == 4) {
    SHELL_OPLOG(7, L"[Volume Check]%ls Rollback failed.  %ls %ls %ls %ls:%ls", drive.c_str(),
                jexshell::processText().c_str(), L"", pointText(salvagePoint).c_str(), jexshell::errorText(r).c_str(),
                reason.c_str());
  } else if (salvageStatus == 2) {
    if (r == 0x00210006)
      SHELL_OPLOG(7, L"[Volume Check]Failed to apply read-only mount. %ls", L"");
    else
      SHELL_OPLOG(6, L"[Volume Check]Unable to perform read-only mount. %ls", reason.c_str());
  }
  return r;
}

JEXShell::UTIL_RESULT JEXShell::getRecoveryRequiredFile() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"getRecoveryRequiredFile parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  utility->initializeRecoveryFile();
  WQDUtility::VecRecoveryRequiredFile files;
  const UTIL_RESULT r = utility->getRecoveryRequiredFile(files);
  // The array is written only after a successful query. An empty list still goes through
  // outputArray, so it differs from a failure, which gives the result line alone.
  if (r == 0) outputArray("recoveryRequiredFiles", files);
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::getSalvageRequiredFile() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"getSalvageRequiredFile parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  utility->initializeRecoveryFile();
  WQDUtility::VecRecoveryRequiredFile files;
  const UTIL_RESULT r = utility->getSalvageRequiredFile(files);
  // The array has the same name as in getRecoveryRequiredFile, so a reader can take both lists in
  // the same way.
  if (r == 0) outputArray("recoveryRequiredFiles", files);
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::mediaCheck() {
  if (commands.size() < 4) {
    SHELL_LOG(2, L"mediaCheck parameter error paramnum %u <= 3", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  int resume = 0;
  // The word has to be a number and serves as a flag: 0 means no resume, any other number means
  // resume. A word that cannot be read ends the command before a device is opened.
  if (!strToNum(commands[3], resume)) {
    SHELL_LOG(2, L"mediaCheck parameter error parameter[3] %s", commands[3].c_str());
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  // The starting value is not a verdict. It reaches the output only through the success branch,
  // after doMediaCheck has had the chance to set it.
  WQDUtility::MediaCheckResult check = WQDUtility::MC_OK;
  // The check says how much of the data it has read; the graphical
  // program's media check takes these items.
  functionKind = MEDIA_CHECK;
  const UTIL_RESULT r = utility->doMediaCheck(resume != 0, check, this);
  functionKind = -1;
  const uint32_t verdict = static_cast<uint32_t>(check);
  if (r == 0) {
    // The verdict's number is the index, so the words have to stay in the order of
    // MediaCheckResult. A number of 3 or more gives an empty word instead of a read past the
    // array.
    static const char* const kWords[] = {"MC_OK", "MC_MIGRATE_ASAP", "MC_MIGRATE_IMMEDIATELY"};
    stdOutput(getOutput("mediaCheckResult", verdict < 3 ? kWords[verdict] : ""));
  } else if (r == 0x0700FFFF) {
    // A stopped check has judged nothing: no verdict, only its empty item.
    stdOutput(getOutput("mediaCheckResult"));
  }
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::cmWrite() {
  if (commands.size() < 4) {
    SHELL_LOG(2, L"cmWrite parameter error paramnum %u <= 3", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  devicePath = commands[2];
  int enable = 0;
  // As with RESUME in mediaCheck, any number but 0 switches the protection on, and an unreadable
  // word is refused before the device is touched.
  if (!strToNum(commands[3], enable)) {
    SHELL_LOG(2, L"cmWrite parameter error parameter[3] %s", commands[3].c_str());
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(devicePath, this);
  const UTIL_RESULT r = utility->doCMWriteProtect(enable != 0, false);
  notifyResult(r);
  if (r == 0) {
    SHELL_OPLOG(5, L"%ls Write-protect setting has been changed.  %ls", jexshell::wide(devicePath).c_str(),
                jexshell::processText().c_str());
  } else {
    SHELL_OPLOG(7, L"%ls Write-protect setting failed.  %ls  %ls:%ls", jexshell::wide(devicePath).c_str(),
                jexshell::processText().c_str(), jexshell::errorText(r).c_str(),
                jexshell::wide(getErrorReason(r)).c_str());
  }
  return r;
}

JEXShell::UTIL_RESULT JEXShell::eject() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"eject parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  const UTIL_RESULT r = utility->doEject();
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::clearAlarm() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"clearAlarm parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  utility = std::make_unique<WQDUtility>(commands[2], this);
  const UTIL_RESULT r = utility->doClearAlarm();
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::doChangeCachePath() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"doChangeCachePath parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  // No device is opened for this. The shell goes along as callback, so the library can put its
  // space question through notifySapce before the call returns.
  const UTIL_RESULT r = WQDUtility::doChangeCachePath(commands[2], this);
  notifyResult(r);
  return r;
}

namespace {

// An unsigned 32-bit decimal with an optional sign ('-' negates modulo 2^32).
bool readUnsigned32(const std::string& text, uint32_t& out) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  // A text without digits is refused here, before the loop, which would otherwise accept it as 0.
  // On each refusal out is left unchanged.
  if (pos >= text.size()) return false;
  uint64_t v = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // The limit is tested per digit, which keeps the 64-bit value from overflowing however long
    // the text is.
    if (v > 0xFFFFFFFFULL) return false;
  }
  // Unsigned subtraction wraps by definition, so "-1" gives 4294967295 and "-0" gives 0.
  out = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return true;
}

}  // namespace

JEXShell::UTIL_RESULT JEXShell::setUserSetting() {
  if (commands.size() < 6) {
    SHELL_LOG(2, L"setUserSetting parameter error paramnum %u <= 5", static_cast<unsigned>(commands.size()));
    // Unlike the other commands here, a short command line also gets a result line, not just the
    // returned code.
    notifyResult(kParameterError);
    return kParameterError;
  }
  // A word that is not a number keeps the value stored now.
  WQDUtility::UserSetting setting;
  WQDUtility::getUserSetting(setting);
  // The words are read into temporaries, and a field is assigned only after its own word has been
  // read. One bad word therefore does not hold back the other three.
  int a = 0, b = 0;
  uint32_t c = 0, d = 0;
  if (strToNum(commands[2], a)) setting.recInhibit = a != 0;
  if (strToNum(commands[3], b)) setting.verifyOnWrite = b != 0;
  // Only the low byte is stored: 1 stays 1, 256 becomes 0 and -1 becomes 255.
  if (readUnsigned32(commands[4], c)) setting.defaultVolType = static_cast<uint8_t>(c & 0xFF);
  if (readUnsigned32(commands[5], d)) setting.dfltFsFlshPlcy = d;
  const UTIL_RESULT r = WQDUtility::setUserSetting(setting);
  notifyResult(r);
  if (r == 0) {
    SHELL_OPLOG(5, L"Operational mode setting has been changed.  %ls", jexshell::processText().c_str());
    const auto on = [](bool v) { return v ? L"ON" : L"OFF"; };
    // The log shows the values just stored, including any that were kept from before. Volume type
    // 0 reads as PARITY ON and any other number as PARITY OFF.
    const std::wstring type = std::wstring(L"Default Volume Type: ") +
                              (setting.defaultVolType == 0 ? L"PARITY ON (Max: 60000 files)"
                                                           : L"PARITY OFF (Max: 240000 files)");
    const std::wstring inhibit = std::wstring(L"Inhibit recording on the drive: ") + on(setting.recInhibit);
    const std::wstring verify = std::wstring(L"Write-verify: ") + on(setting.verifyOnWrite);
    // The flush policy is stored as a number but logged as a switch, so 1 and 2 both read as ON.
    const std::wstring sync =
        std::wstring(L"Synchronize management data to the media: ") + on(setting.dfltFsFlshPlcy != 0);
    SHELL_OPLOG(1, L"%ls %ls %ls %ls", type.c_str(), inhibit.c_str(), verify.c_str(), sync.c_str());
  }
  return r;
}

namespace {

// Shared by getUserSetting and getDefaultSetting, so both answer with the same items. Their order
// is that of the parameters of setUserSetting.
void printSetting(const JEXShell& shell, const WqdUtilityLib::WQDUtility::UserSetting& s) {
  shell.stdOutput(shell.getOutput("recInhibit", s.recInhibit));
  shell.stdOutput(shell.getOutput("verifyOnWrite", s.verifyOnWrite));
  shell.stdOutput(shell.getOutput("defaultVolType", s.defaultVolType));
  shell.stdOutput(shell.getOutput("dfltFsFlshPlcy", s.dfltFsFlshPlcy));
}

}  // namespace

JEXShell::UTIL_RESULT JEXShell::getUserSetting() {
  WQDUtility::UserSetting s;
  const UTIL_RESULT r = WQDUtility::getUserSetting(s);
  // The settings are written only if they could be read; a failure gives the result line alone.
  if (r == 0) printSetting(*this, s);
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::getDefaultSetting() {
  WQDUtility::UserSetting s;
  const UTIL_RESULT r = WQDUtility::getUserSettingDefault(s);
  if (r == 0) printSetting(*this, s);
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::systemCheck() {
  if (commands.size() < 4) {
    SHELL_LOG(2, L"systemCheck parameter error paramnum %u <= 3", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  uint32_t drives = 0;
  if (!readUnsigned32(commands[2], drives)) {
    SHELL_LOG(2, L"systemCheck parameter error %s", commands[2].c_str());
    // A word that is not a number ends the command with 1, not kParameterError, before any check
    // is made.
    return 1;
  }
  int maxGen = 0;
  if (!strToNum(commands[3], maxGen)) {
    SHELL_LOG(2, L"systemCheck parameter error %s", commands[3].c_str());
    return 1;
  }
  SHELL_LOG(2, L"maxGen=%d", maxGen);
  bool skip = false;
  std::vector<std::string> devices;
  std::vector<uint32_t> kinds;
  std::string user;
  // The optional words depend on their position: each is looked at only if the one before it is
  // present, so DEVICES cannot be given without SKIP. Those left out keep the false or empty
  // values set above.
  if (commands.size() > 4) {
    int v = 0;
    if (!strToNum(commands[4], v)) {
      SHELL_LOG(2, L"systemCheck parameter error %s", commands[4].c_str());
      return 1;
    }
    skip = v != 0;
    if (commands.size() > 5) {
      const std::string& list = commands[5];
      size_t at = 0;
      // At most "drives" names are taken and the rest of the list is ignored. With 2 drives
      // "a,b,c" gives a and b; with 3 drives "a,b" gives just those two; with 0 drives the list is
      // not read.
      while (devices.size() < drives) {
        const size_t comma = list.find(',', at);
        if (comma == std::string::npos) {
          // The last piece has no comma behind it. After a trailing comma, at equals the length of
          // the list, which substr accepts, so the piece is an empty name.
          devices.push_back(list.substr(at));
          break;
        }
        devices.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
      if (commands.size() > 6) {
        const std::string& digits = commands[6];
        // KINDS has one hexadecimal digit per drive, without separators. With 3 drives "2A" gives
        // 2, 10 and 0: the missing digit becomes an empty text, which strtoul reads as 0, as it
        // does a character that is no hexadecimal digit.
        for (uint32_t i = 0; i < drives; ++i) {
          const char c = i < digits.size() ? digits[i] : '\0';
          const char s[2] = {c, '\0'};
          kinds.push_back(static_cast<uint32_t>(std::strtoul(s, nullptr, 16)));
        }
        if (commands.size() > 7) user = commands[7];
      }
    }
  }
  std::string caused, causedG3;
  uint32_t mask = 0;
  // devices may hold fewer entries than drives, while kinds has either none or exactly one for
  // each drive.
  const UTIL_RESULT r = WQDUtility::systemCheck(drives, static_cast<uint32_t>(maxGen), devices, kinds, user, skip,
                                              caused, causedG3, mask);
  if (r == 0) {
    // The two device items are left out when empty, unlike the empty items of getinfo. checkResult
    // is written after each successful call, whatever its value, so a reader can rely on it when
    // the result is success.
    if (!caused.empty()) stdOutput(getOutput("causedDevice", caused));
    if (!causedG3.empty()) stdOutput(getOutput("causedDeviceG3", causedG3));
    stdOutput(getOutput("checkResult", mask, true, 8));
  }
  notifyResult(r);
  return r;
}
