// jex-util drive info and media info: labelled report lines.
#include <cstdio>
#include <filesystem>

#include "FacadeCalls.h"
#include "JEXShell.h"
#include "ShellInternal.h"
#include "jex/platform/paths.h"
#include "kvxfs_medium_name.h"

namespace {

// The match is exact and case-sensitive. The answer opens the extra laser, seek, carry motor (V)
// and air filter lines in the drive report, and takes part in the one case where the media report
// blanks the write resources.
bool isListB(const std::string& model) {
  return model == "QRS-K740U" || model == "QRS-K740F" || model == "QRS-K850U" || model == "QRS-K850F" ||
         model == "QLX-K960F";
}

// Puts a backslash before each double quote and backslash so that device text can stand inside a
// quoted value: a"b\c becomes a\"b\\c. Other characters pass through unchanged.
std::string escapedText(const std::string& v) {
  std::string out;
  // Going through c_str() ends the text at its first NUL, so padding or leftovers after a
  // terminator do not reach the report.
  for (char c : std::string(v.c_str())) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A std::string must not be built from a null pointer, so a type the lookup has no name for is
// shown as three dashes.
std::string mediumName(uint8_t type) {
  const char* name = kvxfs_medium_type_name(type);
  return name ? name : "---";
}

// Type 0 is parity on and type 1 is parity off; a higher type gives an empty string, which the
// media report prints as a blank value. The file limit depends on the medium as well: medium 0xF1
// with type 1 gives "PARITY OFF (Max: 480000 files)", while a medium not tested here gets 240000
// for the same type.
std::string volumeTypeText(uint8_t medium, uint8_t type) {
  if (type > 1) return std::string();
  const char* files = "60000";
  const char* offFiles = "240000";
  // For these media one limit serves both types, so both pointers are set together and the type
  // then changes only the ON or OFF wording.
  if (medium == 0xF1 || medium == 0xE5) files = offFiles = "480000";
  if (medium == 0xF2) files = offFiles = "800000";
  return type == 0 ? std::string("PARITY ON (Max: ") + files + " files)"
                   : std::string("PARITY OFF (Max: ") + offFiles + " files)";
}

// Picks the message key for an alarm by main code first and sub code second. Null means there is
// no text for the pair, and driveInfoCmd then prints the code line alone. The keys go to
// getEnMessage exactly as spelled here, so a key that is respelled must be respelled where its
// message is defined too.
const char* alarmKey(uint8_t main, uint16_t sub) {
  auto in = [sub](std::initializer_list<uint16_t> l) {
    for (uint16_t v : l)
      if (v == sub) return true;
    return false;
  };
  switch (main) {
    case 0x00: return sub == 0x000 ? "alarm-code-test-ok-alarm" : nullptr;
    case 0x02: case 0x12: return in({0x605, 0x685, 0x705, 0x785}) ? "alarm-code-02-605" : nullptr;
    // This main code has a text for every sub code: 0x117 has its own and the rest share the
    // general one. The other main codes return null for a sub code they do not list.
    case 0x20: return sub == 0x117 ? "alarm-code-20-117" : "alarm-code-sensor-drive-detected-machanicalControl";
    case 0x21:
      if (sub == 0x001) return "alarm-code-cartridge-insert-cycle";
      if (sub == 0x100) return "alarm-code-cartridge-disk-crack";
      // Different pairs may share a key on purpose of the mapping: 21-101 and 6D-002 both give
      // this one, just as 21-001 and 6D-000 share the insert cycle text.
      if (sub == 0x101) return "alarm-code-6D-002";
      if (sub == 0x102) return "alarm-code-21-102";
      return nullptr;
    case 0x22: return sub == 0x001 ? "alarm-code-operation-simultaneousAccess" : nullptr;
    case 0x37:
      if (in({0x900, 0xA00, 0xB00, 0xC00})) return "alarm-code-sensor-drive-risen-temperature";
      if (in({0x901, 0xA01, 0xB01, 0xC01})) return "alarm-code-sensor-drive-abnormal-temperature";
      return nullptr;
    case 0x3E:
      if (sub == 0x500) return "alarm-code-sensor-drive-notSetHorizontally-setting";
      if (sub == 0x501) return "alarm-code-sensor-drive-notSetHorizontally-setting-offOn";
      return nullptr;
    case 0x3F: return sub == 0x511 ? "alarm-code-air-filter-replace" : nullptr;
    case 0x47: return in({0x901, 0xA01, 0xB01, 0xC01}) ? "alarm-code-sensor-drive-abnormal-temperature" : nullptr;
    case 0x50: return in({0x010, 0x011}) ? "alarm-code-cartridge-insert-unreadable-disc" : nullptr;
    case 0x51:
      if (in({0x020, 0x500})) return "alarm-code-cartridge-insert-unreadable-disc";
      if (sub == 0x021) return "alarm-code-cartridge-insert-unsupported-disc";
      return nullptr;
    case 0x52: case 0x72:
      return in({0x00B, 0x08B, 0x10B, 0x18B}) ? "alarm-code-sensor-drive-inaccessible-disc" : nullptr;
    case 0x53: return sub == 0x502 ? "alarm-code-operation-detectedError-discArea" : nullptr;
    case 0x54:
      // The sub code is unsigned, so this one comparison covers exactly 0x000 to 0x003; the tests
      // below it start at 0x004.
      if (sub <= 0x003) return "alarm-code-cartridge-insert-unsupportedFormat-disc";
      if (in({0x004, 0x005, 0x007})) return "alarm-code-cartridge-insert-inccessible-memory";
      if (sub == 0x006) return "alarm-code-cartridge-insert-unsupportedFormat-memory";
      if (sub == 0x008) return "alarm-code-cartridge-insert-unreadable-disc";
      if (sub == 0x009) return "alarm-code-cartridge-insert-correspond-disc";
      if (in({0x200, 0x201})) return "alarm-code-operation-detectedError-discArea";
      if (sub == 0x300) return "alarm-code-physical-format-restored";
      return nullptr;
    case 0x6D:
      if (sub == 0x000) return "alarm-code-cartridge-insert-cycle";
      if (sub == 0x001) return "alarm-code-operation-disk-crack";
      if (sub == 0x002) return "alarm-code-6D-002";
      return nullptr;
    case 0x6F: case 0x8F:
      if (in({0xE00, 0xE80, 0xF00, 0xF80})) return "alarm-code-sensor-drive-unbleWrite-disc";
      if (in({0xE03, 0xE83, 0xF03, 0xF83})) return "alarm-code-sensor-drive-inccessible-disc";
      return nullptr;
    case 0x91:
      if (sub == 0x552) return "alarm-code-mount-error-occurred";
      if (sub == 0x553) return "alarm-code-read-error-occurred";
      if (sub == 0x554) return "alarm-code-write-error-occurred";
      if (sub == 0x556) return "alarm-code-91-556";
      return nullptr;
    case 0x95:
      if (in({0x50D, 0x51D})) return "alarm-code-sensor-drive-abnormal-temperature";
      if (sub == 0x50E) return "alarm-code-sensor-drive-risen-temperature";
      if (in({0x50F, 0x51F, 0x52F})) return "alarm-code-sensor-drive-risen-temperature-callservice";
      if (in({0x517, 0x518})) return "alarm-code-cartridge-insert-inccessible-memory";
      if (sub == 0x52A) return "alarm-code-serial-number-mismatch-detected";
      return nullptr;
    default: return nullptr;
  }
}

// The common start of both reports; 0 to go on, else the exit status.
int startReport(JEXShell& shell, const std::string& device, bool media, jexshell::InfoView& info,
                std::unique_ptr<WqdUtilityLib::WQDUtility>& utility) {
  std::error_code ec;
  // With the error_code overload a failed lookup is reported in ec instead of being thrown. A
  // lookup error, a path that does not exist and a directory all end in the same message. Only
  // this check uses the mapped host path; the message and the utility object get the device path
  // as the user gave it.
  const auto st = std::filesystem::status(jex::platform::host_path(device), ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) {
    shell.stdOutput(device + ": No such device.");
    return 1;
  }
  // The caller passes the shell's own utility member, so the object stays alive after this
  // function returns, and a second report would replace it. It also receives a pointer to the
  // shell, which therefore has to outlive it.
  utility = std::make_unique<WqdUtilityLib::WQDUtility>(device, &shell);
  // Both reports request the first four groups of data; the fifth is requested for the media
  // report alone.
  const auto r = jexshell::getInformation(*utility, {true, true, true, true, media}, info);
  if (r != 0) {
    shell.stdOutput(shell.getUnexpectedErrorMessage(r));
    return 1;
  }
  // Both reports later dereference info.modelName without testing it, so this check has to stay
  // ahead of any code that does so.
  if (!shell.isJEX(info.modelName)) {
    shell.stdOutput(shell.getNoJEXMessage(device));
    return 1;
  }
  return 0;
}

}  // namespace

// Collects everything first, then blanks what the mount status does not support, and only then
// prints. A value that is missing still gets its label with an empty value, unlike in the drive
// report, so the first nine labels appear for every medium. The closing lines depend on what
// isREMedium answers. The result is 0 even when the mount status is an error, because the report
// itself succeeded.
int32_t JEXShell::mediaInfoCmd(const std::string& device) {
  jexshell::InfoView info;
  if (const int refused = startReport(*this, device, true, info, utility)) return refused;
  const auto& m = info.mountInfo;
  // Each field is lifted into its own optional, so a missing mountInfo and a missing single field
  // look the same to the code below.
  const boost::optional<uint32_t> S = m ? m->mountStatus : boost::none;
  const boost::optional<uint32_t> W = m ? m->writeProtectReasonFlags : boost::none;
  const boost::optional<uint8_t> T = m ? m->mediumType : boost::none;
  const boost::optional<uint8_t> V = m ? m->volumeType : boost::none;
  const std::string P = info.mountPath.value_or("");
  // Capacity, space and counters are kept for these three statuses only. With any other status,
  // such as 0x80000010, or with none, they are cleared here and later print as blanks. This has to
  // come before getMountDetailString, which is given the free space.
  if (!(S && (*S == 0 || *S == 0x80000003 || *S == 0x80000600))) {
    info.mediaCapacity = boost::none;
    info.freeSpace = boost::none;
    info.numberOfFiles = boost::none;
    info.numberOfDirectories = boost::none;
    info.writeResources = boost::none;
    info.formatCount = boost::none;
    info.rewriteCount = boost::none;
  }
  const std::string detail = getMountDetailString(P, S, W, info.freeSpace);
  if (!detail.empty()) stdOutput(detail);
  // Tells a missing number from zero: none gives an empty string, while 0 gives "0". The unit
  // follows after one space, and an empty unit leaves the bare number, as the file and directory
  // counts need.
  const auto num = [](const auto& v, const std::string& unit) -> std::string {
    if (!v) return std::string();
    const std::string n = std::to_string(*v);
    return unit.empty() ? n : n + " " + unit;
  };
  stdOutputInfo("Volume Label", info.volumeLabel ? escapedText(*info.volumeLabel) : "");
  stdOutputInfo(getEnMessage("media-info-mediaSerialNumber-title"),
                info.mediumSerialNumber ? escapedText(*info.mediumSerialNumber) : "");
  stdOutputInfo(getEnMessage("media-info-mediumType-title"), T ? mediumName(*T) : "");
  // Both values are needed, because the file limit in the text is chosen by the medium and the
  // parity wording by the volume type.
  stdOutputInfo(getEnMessage("media-info-volumeType-title"), T && V ? volumeTypeText(*T, *V) : "");
  std::string mount;
  if (S) {
    // The codes 0x80000300 to 0x80000600 share one message, although only 0x80000600 among them
    // keeps its figures above. A code that is not in the table leaves the mount status blank.
    static const std::pair<uint32_t, const char*> kWords[] = {
        {0x80000001, "mount-status-driver-error"},      {0x80000002, "mount-status-drive-error"},
        {0x80000003, "mount-status-system-guard"},      {0x80000010, "mount-status-unformat"},
        {0x80000020, "mount-status-media-unsupport"},   {0x80000030, "mount-status-media-error"},
        {0x80000100, "mount-status-volume-unsupport"},  {0x80000200, "mount-status-volume-error"},
        {0x80000300, "mount-status-volume-inconsistency"}, {0x80000400, "mount-status-volume-inconsistency"},
        {0x80000500, "mount-status-volume-inconsistency"}, {0x80000600, "mount-status-volume-inconsistency"},
    };
    if (*S == 0) {
      // Status 0 alone does not say that the volume is mounted; the mount path decides between the
      // two messages.
      mount = getEnMessage(P.empty() ? "mount-status-unmounting" : "mount-status-noError");
    } else {
      for (const auto& [code, key] : kWords)
        if (*S == code) mount = getEnMessage(key);
    }
  }
  stdOutputInfo(getEnMessage("media-info-mountStatus"), mount);
  // Status 0 without a path: nothing is wrong, but nothing is mounted either. The write operation
  // and the write resources are both left blank in that state.
  const bool unmountedClean = S && *S == 0 && P.empty();
  std::string writeOp;
  if (S && W && !unmountedClean) {
    // The order is the priority, since the loop stops at the first bit that is set. If the
    // cartridge memory condition and the user setting are both flagged, the report names the
    // cartridge memory. Moving a row changes which reason users see.
    static const std::pair<const char*, const char*> kBits[] = {
        {"KVXFS_WRITE_PROTECT_CM_CONDITIONS", "writeOperation-cartridgeMemory-broken"},
        {"KVXFS_WRITE_PROTECT_MEDIA_SETTINGS", "writeOperation-cartridgeSetting-protect"},
        {"KVXFS_WRITE_PROTECT_CM_SETTINGS", "writeOperation-cartridgeMemory-protect"},
        {"KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE", "writeOperation-drive-unsupported"},
        {"KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS", "writeOperation-drive-error"},
        {"KVXFS_WRITE_PROTECT_FINALIZED_MEDIA", "writeOperation-finalize-completed"},
        {"KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA", "writeOperation-media-unsupported"},
        {"KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS", "writeOperation-media-defect"},
        {"KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME", "writeOperation-rollback"},
        {"KVXFS_WRITE_PROTECT_USER_SETTINGS", "writeOperation-userSetting"},
        {"KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA", "writeOperation-media-worm-out"},
        {"KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION", "writeOperation-driver-restrict"},
        {"KVXFS_WRITE_PROTECT_TEMPORAL_LOCK", "writeOperation-driver-restrict-temporary"},
    };
    // This stays in place when none of the listed bits is set in the flags.
    writeOp = getEnMessage("writeOperation-enabled");
    for (const auto& [name, key] : kBits) {
      // The table holds names, and getStatusCode turns each into its mask at run time.
      if ((*W & static_cast<uint32_t>(getStatusCode(name))) != 0) {
        writeOp = getEnMessage(key);
        break;
      }
    }
  }
  stdOutputInfo(getEnMessage("media-info-writeProtectReasonFlags-title"), writeOp);
  const std::string bytes = getEnMessage("media-info-unit-bytes");
  stdOutputInfo(getEnMessage("media-info-mediaCapacity-title"), num(info.mediaCapacity, bytes));
  stdOutputInfo(getEnMessage("media-info-freeSpace-title"), num(info.freeSpace, bytes));
  stdOutputInfo(getEnMessage("media-info-numberOfDirectories-title"), num(info.numberOfDirectories, ""));
  stdOutputInfo(getEnMessage("media-info-numberOfFiles-title"), num(info.numberOfFiles, ""));
  const boost::optional<bool> re = isREMedium(T);
  // When the medium cannot be sorted into either kind, the report ends here without the counter or
  // write resource lines.
  if (!re) return 0;
  const std::string times = getEnMessage("drive-info-unit-times");
  // One kind of medium reports how often it was rewritten and formatted, the other how much
  // writing is left; a medium never gets both sets.
  if (*re) {
    stdOutputInfo(getEnMessage("media-info-rewriteCount-title"), num(info.rewriteCount, times));
    stdOutputInfo(getEnMessage("media-info-formatCount-title"), num(info.formatCount, times));
    return 0;
  }
  std::string resource;
  if (S && W && info.writeResources && !unmountedClean) {
    // All three conditions must hold together: a listed model, one of four medium types and this
    // flag bit. The label is still printed then, with an empty value.
    const bool hidden = isListB(*info.modelName) &&
                        (*T == 0xE1 || *T == 0xE3 || *T == 0xE7 || *T == 0xD2) && (*W & 0x00000200) != 0;
    if (!hidden) {
      static const char* const kKeys[] = {"media-info-writeResources-empty", "media-info-writeResources-few",
                                          "media-info-writeResources-full"};
      // The range test guards the array index. A value of 1 gives the "few" message, and a value
      // outside 0 to 2 leaves the line blank.
      if (*info.writeResources >= 0 && *info.writeResources <= 2) resource = getEnMessage(kKeys[*info.writeResources]);
    }
  }
  stdOutputInfo(getEnMessage("media-info-writeResources-title"), resource);
  return 0;
}

// Prints identity first, then the hour meter if there is one, then the alarm if there is one. A
// missing hour meter or alarm is not an error and the result is still 0.
int32_t JEXShell::driveInfoCmd(const std::string& device) {
  jexshell::InfoView info;
  if (const int refused = startReport(*this, device, false, info, utility)) return refused;
  // Drops a line whose value is empty, so the drive report leaves out what the drive did not give.
  const auto line = [this](const std::string& label, const std::string& value) {
    if (!value.empty()) stdOutputInfo(label, value);
  };
  const std::string hoursUnit = getEnMessage("drive-info-unit-hours");
  const std::string times = getEnMessage("drive-info-unit-times");
  // Minutes are cut down to whole hours: 119 becomes 1 and 59 becomes 0.
  const auto h60 = [&](uint32_t minutes) { return std::to_string(minutes / 60) + " " + hoursUnit; };
  const auto cnt = [&](uint32_t n) { return std::to_string(n) + " " + times; };
  line(getEnMessage("drive-info-modelName-title"), escapedText(*info.modelName));
  line(getEnMessage("drive-info-serialNumber-title"), escapedText(info.serialNumber.value_or("")));
  line(getEnMessage("drive-info-fwCurrent-title"), transformFWVersion(info.firmwareVersion.value_or("")));
  // Goes past the line helper on purpose of the output: the label appears even when there is no
  // mount path.
  stdOutputInfo("Mount Path", escapedText(info.mountPath.value_or("")));
  const bool listB = isListB(*info.modelName);
  if (info.hoursMeter) {
    const auto& h = *info.hoursMeter;
    const uint32_t K = h.kind;
    // The kind decides how many laser and seek values are shown. Kind 0 or 5 gives one unnumbered
    // value; kind 1 gives numbers 0 and 1; kind 3 gives 0 to 3 on a listed model and 0 and 1 on
    // others.
    const bool k14 = K >= 1 && K <= 4, k24 = K >= 2 && K <= 4;
    line("Operation Hours", h60(h.resetableOperationTime));
    if (!k14) {
      line("Laser Parameter", h60(h.laser));
    } else {
      line("Laser Parameter 0", h60(h.laser));
      line("Laser Parameter 1", h60(h.laser1));
      if (listB && k24) {
        line("Laser Parameter 2", h60(h.laser2));
        line("Laser Parameter 3", h60(h.laser3));
      }
    }
    if (!k14) {
      line("Seek Counter", cnt(h.resetableSeekCount));
    } else {
      line("Seek Counter 0", cnt(h.resetableSeekCount));
      line("Seek Counter 1", cnt(h.resetableSeekCount1));
      if (listB && k24) {
        line("Seek Counter 2", cnt(h.resetableSeekCount2));
        line("Seek Counter 3", cnt(h.resetableSeekCount3));
      }
    }
    line("Spindle Running Hours", h60(h.resetableSpindleTime));
    line("Inject Counter", cnt(h.injectCount));
    line("Select Counter", cnt(h.resetableSelectCount));
    line("Carry Counter", cnt(h.resetableCarryCount));
    if (K == 4) {
      line("Disc Guide Counter", cnt(h.discGuideCounter));
      line("Carry Motor (H) Counter", cnt(h.carryMotorHCounter));
    }
    if (listB) {
      // The two counters above need only kind 4; this one needs a listed model too.
      if (K == 4) line("Carry Motor (V) Counter", cnt(h.carryMotorVCounter));
      // Divided by 60 like the hours but printed without a unit, so 300 shows as 5.
      if (K == 3 || K == 4) line("Air Filter Parameter", std::to_string(h.airFilterParameter / 60));
    }
  }
  if (info.alarmCode) {
    char code[16];
    // Upper-case hex, padded to two and three digits: main 0x02 with sub 0x605 prints as 02-605.
    std::snprintf(code, sizeof code, "%02X-%03X", info.alarmCode->mainCode, info.alarmCode->subCode);
    line(getEnMessage("drive-info-alarmCode-title"), code);
    if (const char* key = alarmKey(info.alarmCode->mainCode, info.alarmCode->subCode)) stdOutput(getEnMessage(key));
  }
  return 0;
}
