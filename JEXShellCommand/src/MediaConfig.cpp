// jex-util media format, finalize, label and protect, and the four config
// commands.
#include <filesystem>
#include <initializer_list>

#include "FacadeCalls.h"
#include "JEXShell.h"
#include "ShellInternal.h"
#include "UtilResult.h"
#include "jex/platform/paths.h"

namespace {

// kCorrupted is compared as a whole value with mountStatus. The three below it are single bits
// tested in writeProtectReasonFlags, where several can be set at once, so they must be masked and
// not compared.
constexpr uint32_t kCorrupted = 0x80000030;
constexpr uint32_t kFinalizedBit = 0x00001000;
constexpr uint32_t kRollbackBit = 0x00020000;
constexpr uint32_t kRestrictBit = 0x00080000;

// Chooses both the checks in mediaPrecheck and the message table in failureLines. A new value
// needs a case in each, or its failures all end in the unexpected-error text.
enum class Op { Format, Finalize, Label, Protect };

bool among(uint32_t r, std::initializer_list<uint32_t> codes) {
  for (uint32_t c : codes)
    if (c == r) return true;
  return false;
}
// Both ends are included: within(r, 0x00210008, 0x0021000A) accepts 0x00210008, 0x00210009 and
// 0x0021000A.
bool within(uint32_t r, uint32_t lo, uint32_t hi) { return r >= lo && r <= hi; }

// The lines that explain a failed media command (the error-code line follows).
std::vector<std::string> failureLines(Op op, uint32_t r) {
  const std::string internal = "An internal error occurred during processing.";
  // Two elements mean two stdOutput calls in the callers' loops. Some texts below hold a newline
  // inside one element instead and go out in one call.
  const std::vector<std::string> inaccessible = {
      "Inaccessible to the media.",
      "The media may be damaged, or the management area of the disc is not written correctly."};
  // The same code can need another text for another operation, so the table is chosen first. For
  // example, 0x00120800 is an internal error for Format and Finalize but a missing cartridge for
  // Label, and 0x00220003 is known to the other three but is unexpected for Format.
  switch (op) {
    case Op::Format:
      if (among(r, {0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00120600, 0x00120800, 0x00121100,
                    0x00130200, 0x00130300, 0x00150100, 0x00150200, 0x00FF0001, 0x00FF0002}))
        return {internal};
      // The range starts at 0x00210008 and 0x00210006 is listed alone because 0x00210007 between
      // them means the volume is in use and is matched further down. Joining them into one range
      // would hide that message.
      if (among(r, {0x00110100, 0x00120300, 0x00120400, 0x00120900, 0x00210006}) || within(r, 0x00210008, 0x0021000A))
        return inaccessible;
      if (among(r, {0x00140200, 0x00210001, 0x00210004, 0x0021000F, 0x00220001}) || within(r, 0x0021000B, 0x0021000D))
        return {"Formatting incompleted.\nCheck that the drive is connected properly, and is turned on."};
      if (among(r, {0x00210010, 0x00220006, 0x01000003}))
        return {"Formatting incompleted.\nFormatting is discontinued due to an error."};
      if (among(r, {0x00130100, 0x00210007}))
        return {"Unable to perform formatting.\nAnother program is using a file on the volume\nTerminate that program, "
                "and then try again formatting."};
      // The codes with a high top byte differ by operation: inhibited recording is 0x01000001 here
      // but 0x03000001 for Finalize. Passing the wrong Op would turn these into the
      // unexpected-error text.
      if (r == 0x01000001) return {"Recording is inhibited."};
      if (r == 0x01000002) return {"Reinject the cartridge, and then try again formatting."};
      break;
    case Op::Finalize:
      // The last range takes in 0x00FF0003, which the Format table does not know.
      if (among(r, {0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00120600, 0x00120800, 0x00130200,
                    0x00130300, 0x00150100, 0x00150200}) ||
          within(r, 0x00FF0001, 0x00FF0003))
        return {internal};
      if (among(r, {0x00110100, 0x00110400, 0x00110A00, 0x00110A02, 0x00110D00, 0x00110F00, 0x00111000, 0x00111300,
                    0x00120300, 0x00120400, 0x00120900, 0x00120A00, 0x00150401, 0x00150402, 0x00210006, 0x00220005,
                    0x00230001}) ||
          within(r, 0x00210008, 0x0021000A) || within(r, 0x00230101, 0x00230106) || within(r, 0x00230201, 0x00230207))
        return inaccessible;
      if (among(r, {0x00110500, 0x00110600, 0x00110800, 0x00111A00}))
        return {"Inaccessible to the media.", "Reinject the cartridge, and then try again finalizing."};
      if (among(r, {0x00111520, 0x00140200, 0x00210001, 0x00210004, 0x0021000F, 0x00220001}) ||
          within(r, 0x0021000B, 0x0021000D))
        return {"Finalizing incompleted.", "Check that the drive is connected properly, and is turned on."};
      if (r == 0x00210010) return {"Finalizing incompleted.", "Finalizing is discontinued due to an error."};
      if (among(r, {0x00130100, 0x00210007}))
        return {"Unable to perform finalizing.", "Another program is using a file on the volume.",
                "Terminate that program, and then try again finalizing."};
      if (r == 0x03000001) return {"Recording is inhibited."};
      if (r == 0x03000002) return {"Reinject the cartridge, and then try again finalizing."};
      if (r == 0x00220002) return {"This is not an Lumivault Drive.", "This software cannot handle this drive."};
      if (r == 0x00220003) return {"No cartridge is injected.", "Inject a cartridge."};
      break;
    case Op::Label:
      if (among(r, {0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00FF0002})) return {internal};
      if (among(r, {0x00110100, 0x00110200, 0x00210006})) return inaccessible;
      if (among(r, {0x00210001, 0x0021000B, 0x0021000F, 0x00220001}))
        return {"The volume label cannot be changed.", "Check that the drive is connected properly, and is turned on."};
      if (r == 0x00220002) return {"This is not an Lumivault Drive.\nThis software cannot handle this drive."};
      if (among(r, {0x00120800, 0x00220003})) return {"No cartridge is injected.\nInject a cartridge."};
      if (r == 0x00121D00) return {"The volume label cannot be changed."};
      if (r == 0x0D000002) return {"The specified label is over the number of regulation characters."};
      break;
    case Op::Protect:
      if (among(r, {0x00010001, 0x00010002, 0x00150100})) return {internal};
      if (among(r, {0x00110100, 0x00110E04, 0x00111404, 0x00120300, 0x00120400, 0x00121200, 0x00121300, 0x0C000001}))
        return inaccessible;
      if (among(r, {0x00210001, 0x0021000F}))
        return {"Unable to changing the write-protect setting.",
                "Check that the drive is connected properly, and is turned on."};
      if (among(r, {0x00210010, 0x0C000002}))
        return {"Unable to changing the write-protect setting.",
                "The write-protect setting is discontinued due to an error."};
      if (among(r, {0x00130100, 0x00210007}))
        return {"Unable to change the write-protect setting.", "Another program is using a file on the volume.",
                "Terminate that program, and then try again the write-protect setting."};
      if (r == 0x00220002) return {"This is not an Lumivault Drive.", "This software cannot handle this drive."};
      if (r == 0x00220003) return {"No cartridge is injected.", "Inject a cartridge."};
      // These codes belong to the eject that goes with a write-protect change, so the text speaks
      // of the cartridge. 0x00140200 and 0x00220001 read as an incomplete operation in the Format
      // and Finalize tables.
      if (among(r, {0x00140200, 0x00140300, 0x0021000E, 0x00220001}))
        return {"Unable to perform ejecting the cartridge.",
                "Check that the drive is connected properly, and is turned on."};
      break;
  }
  // Reached by the break of each case when no code matched. The callers print the error code after
  // these lines, so an unlisted result can still be identified.
  return {"Unexpected error occurred."};
}

}  // namespace

namespace jexshell {

// The checks before a media command; 0 to go on, else the exit status.
int mediaPrecheck(JEXShell& shell, Op op, const std::string& device, bool restore, jexshell::InfoView& info,
                  std::unique_ptr<WqdUtilityLib::WQDUtility>& utility) {
  // The error_code overload keeps a failed lookup from throwing; it ends in the same message as a
  // missing path or a directory. Only this test uses the host_path form, while the messages and
  // the WQDUtility get the device name as it was given.
  std::error_code ec;
  const auto st = std::filesystem::status(jex::platform::host_path(device), ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) {
    shell.stdOutput(device + ": No such device.");
    return 1;
  }
  // This fills the shell's own utility member, passed in by reference, and the commands call
  // through it once this function returns 0. It stays set after a refusal too.
  utility = std::make_unique<WqdUtilityLib::WQDUtility>(device, &shell);
  const bool media = op == Op::Format || op == Op::Finalize;
  // The last flag is true only for Format and Finalize, the two operations whose mountPath is
  // tested below. A failure returns the library's code itself, which is not 0 here and so still
  // stops the command.
  const auto r = jexshell::getInformation(*utility, {true, false, false, true, media}, info);
  if (r != 0) {
    shell.stdOutput(shell.getUnexpectedErrorMessage(r));
    return static_cast<int>(r);
  }
  // Refusals share status 2, which keeps them apart from 1 for a missing device and from the
  // library's codes.
  const auto refuse = [&](const std::string& text) {
    shell.stdOutput(text);
    return 2;
  };
  // A mounted volume stops Format and Finalize before the model and the cartridge are looked at.
  // Label and Protect have no such test and go on with mounted media.
  if (op == Op::Format && info.mountPath)
    return refuse("Unable to perform formatting.\nPlease unmount the media before execute this command.");
  if (op == Op::Finalize && info.mountPath)
    return refuse("Unable to perform finalizing.\nPlease unmount the media before execute this command.");
  if (!shell.isJEX(info.modelName)) return refuse(shell.getNoJEXMessage(device));
  // Past this line mountInfo is set, and zarorUritectCmd dereferences it without a test of its
  // own. Keep this check ahead of every return of 0.
  if (!info.mountInfo) return refuse("No cartridge is injected.\nInject a cartridge.");
  const auto& m = *info.mountInfo;
  // Decides whether the write-protect reasons are looked at. Label always looks and Protect never
  // does; Format and Finalize skip them when the medium reports that the operation itself is
  // possible. With enableAllDelete set, a Format goes on even if the roll-back bit 0x00020000 is
  // present.
  bool flags = op != Op::Protect;
  if (op == Op::Format && m.enableAllDelete) flags = false;
  if (op == Op::Finalize && m.enableFinalize) flags = false;
  if (flags) {
    // Asked only when enableFinalize is not set, so this explains a refusal and does not override
    // a medium that reports it can be finalized.
    if (op == Op::Finalize && shell.isREMedium(m.mediumType) == true)
      return refuse("Finalization cannot be performed to a REWRITABLE media.");
    // The default of 0 makes the bit tests harmless when the flags are absent. Absent and zero
    // still differ below, where the optional itself is tested.
    const uint32_t w = m.writeProtectReasonFlags.value_or(0);
    // Has to come before the general tests: the restrict bit makes w non-zero, so this case would
    // otherwise end as "Recording is inhibited." It needs all three optionals present, and a
    // missing one skips it.
    if (m.mountStatus && *m.mountStatus == kCorrupted && m.writeProtectReasonFlags && (w & kRestrictBit) != 0 &&
        m.accessMode && *m.accessMode == 0)
      return refuse("Some inconsistency happened in the volume.");
    if (m.writeProtectReasonFlags) {
      // The tests run from the specific reason to the general one. With w = 0x00021000, Format
      // reports the finalized media, while Label skips this test and reports the roll-back. With w
      // = 0x00001000, Label falls through to "Recording is inhibited."
      if (op != Op::Label && ((w & kFinalizedBit) != 0 || (m.volumeStatus && *m.volumeStatus == 0x83)))
        return refuse("It is not possible to write because the media has been finalized.");
      if ((w & kRollbackBit) != 0)
        return refuse("It is not possible to write because the roll-back has been running on the media.");
      if (w != 0) return refuse("Recording is inhibited.");
    } else if (op != Op::Label && m.volumeStatus && *m.volumeStatus == 0x83) {
      // Without reason flags, volume status 0x83 is the only sign of finalized media that is used.
      // Label passes here.
      return refuse("It is not possible to write because the media has been finalized.");
    }
  }
  // Stands outside the block above so that it also holds when enableAllDelete skipped the
  // write-protect reasons.
  if (op == Op::Format && restore && shell.isREMedium(m.mediumType) == false)
    return refuse("Capacity restore option cannot be applied to the WRITE-ONCE media.");
  // Applies to a status query as well, because zarorUritectCmd runs these checks before it looks
  // at its status argument.
  if (op == Op::Protect && !m.enableCMWriteProtect) return refuse("Unable to change CMWriteProtect.");
  return 0;
}

}  // namespace jexshell

int JEXShell::mediaFormatCmd(const std::string& device, bool restore, bool parity, bool yes) {
  // These members are set before mediaPrecheck creates the utility with this shell as its second
  // argument. Each return below first puts functionKind back to -1, and a new early return must do
  // the same.
  startLogged = false;
  functionKind = FORMAT;
  devicePath = device;
  jexshell::InfoView info;
  if (const int stop = jexshell::mediaPrecheck(*this, Op::Format, device, restore, info, utility)) {
    functionKind = -1;
    return stop;
  }
  if (!answerCheck(yes, "If you format it, all files saved on it are deleted.\nAre you sure you want to format the "
                        "media? [y/n]")) {
    functionKind = -1;
    return 0;
  }
  // The type is 0 with parity and 1 without, the same coding as defaultVolType in configParityCmd.
  // Reversing it would format with the opposite choice.
  const uint8_t volumeType = parity ? 0 : 1;
  UTIL_RESULT r = 0;
  if (restore) {
    // Set before the call because doAllDelete receives this shell and can raise the disc-count
    // question while it runs. The plain format passes nullptr and prints its own notice first.
    assumeYes = yes;
    r = utility->doAllDelete(true, volumeType, this);
  } else {
    stdOutput("Formatting the media.\nDo not eject the cartridge; do not turn off the drive; do not disconnect\n"
              "cables during formatting.");
    spinnerStart("Processing...", true);
    r = utility->doAllDelete(false, volumeType, nullptr);
  }
  functionKind = -1;
  spinnerEnd();
  // A "n" to the disc-count question declines the restore: nothing was
  // written, and a declined question is no failure.
  if (restore && WqdUtilityLib::result::isCancelled(r)) return 0;
  const std::wstring drive = jexshell::wide(devicePath);
  // Only marks the operation log entries of a restore; for a plain format the field stays empty.
  const std::wstring capacity = restore ? L"Capacity recovery" : L"";
  if (r == 0) {
    stdOutput("Format completed.");
    SHELL_OPLOG(5, L"%ls Formatting the media finished.  %ls %ls", drive.c_str(), jexshell::processText().c_str(),
                capacity.c_str());
  } else {
    // The explanation comes first, then the error code, then the cause. The other media commands
    // keep the same order.
    for (const std::string& line : failureLines(Op::Format, r)) stdOutput(line);
    stdOutput(getErrorCodeMessage(r));
    printFailureCause(r);
    SHELL_OPLOG(7, L"%ls Formatting the media failed.  %ls %ls %ls:%ls", drive.c_str(),
                jexshell::processText().c_str(), capacity.c_str(), jexshell::errorText(r).c_str(),
                jexshell::wide(getErrorReason(r)).c_str());
  }
  // Zero on success, else the library's full 32-bit code, not the 1 or 2 used by the checks.
  return static_cast<int>(r);
}

int JEXShell::mediaFinalizeCmd(const std::string& device, bool yes) {
  startLogged = false;
  functionKind = FINALIZE;
  devicePath = device;
  jexshell::InfoView info;
  if (const int stop = jexshell::mediaPrecheck(*this, Op::Finalize, device, false, info, utility)) {
    functionKind = -1;
    return stop;
  }
  if (!answerCheck(yes, "If you finalize it, it is altered to be read-only. Once started finalizing, it is "
                        "irreversible.\nAre you sure you want to finalize the media? [y/n]")) {
    functionKind = -1;
    return 0;
  }
  const std::wstring drive = jexshell::wide(devicePath);
  // Logged after the confirmation and before the irreversible step, so a run that breaks off
  // midway still leaves a trace. A declined question leaves none.
  SHELL_OPLOG(5, L"%ls Finalizing the media started.  %ls", drive.c_str(), jexshell::processText().c_str());
  stdOutput("Finalizing the media.");
  stdOutput("Do not eject the cartridge, do not turn off the drive, and do not disconnect cables during finalizing.");
  spinnerStart("Processing...", true);
  // The result is kept while the spinner is stopped, so that the messages below do not mix with
  // its output.
  const UTIL_RESULT r = utility->doFinalize();
  spinnerEnd();
  functionKind = -1;
  if (r == 0) {
    stdOutput("Finalization completed.");
    SHELL_OPLOG(5, L"%ls Finalizing the media finished.  %ls", drive.c_str(), jexshell::processText().c_str());
  } else {
    for (const std::string& line : failureLines(Op::Finalize, r)) stdOutput(line);
    stdOutput(getErrorCodeMessage(r));
    printFailureCause(r);
    SHELL_OPLOG(7, L"%ls Finalizing the media failed.  %ls %ls:%ls", drive.c_str(), jexshell::processText().c_str(),
                jexshell::errorText(r).c_str(), jexshell::wide(getErrorReason(r)).c_str());
  }
  return static_cast<int>(r);
}

int JEXShell::mediaLabelCmd(const std::string& device, const std::string& label) {
  // An empty label is no label: the command line lacks its argument.
  if (label.empty()) {
    // The two arguments counted are the device and the label.
    stdOutput(getArgumentMessage("jex-util media label", 2));
    return 1;
  }
  devicePath = device;
  jexshell::InfoView info;
  // The device is checked before the label text, so a missing drive is reported even if the label
  // is also unusable. Nothing has been changed on the medium by then.
  if (const int stop = jexshell::mediaPrecheck(*this, Op::Label, device, false, info, utility)) return stop;
  // The label is checked here as on every road that sets one.
  if (!labaelCheck(label)) {
    stdOutput("The specified label is over the number of regulation characters, or is using the prohibition "
              "character.");
    return 1;
  }
  stdOutput("Changing the volume label is started.");
  spinnerStart("Processing...", false);
  const UTIL_RESULT r = utility->cheangeLabel(label);
  spinnerEnd();
  const std::wstring drive = jexshell::wide(devicePath);
  const std::wstring newLabel = jexshell::wide("New volume label: " + label);
  if (r == 0) {
    stdOutput("The volume label was changed.");
    SHELL_OPLOG(5, L"%ls Changing the volume label finished. -> %ls", drive.c_str(), newLabel.c_str());
  } else {
    for (const std::string& line : failureLines(Op::Label, r)) stdOutput(line);
    stdOutput(getErrorCodeMessage(r));
    printFailureCause(r);
    // This code has its own log text, which already states the reason, so the cause field is left
    // empty instead of calling getErrorReason. The console lines above are the same for both
    // branches.
    if (r == 0x0D000002)
      SHELL_OPLOG(7,
                  L"%ls Changing the volume label failed because the length of file names are over the limitation. "
                  L"-> %ls %ls:%ls",
                  drive.c_str(), newLabel.c_str(), jexshell::errorText(r).c_str(), L"");
    else
      SHELL_OPLOG(7, L"%ls Changing the volume label failed. -> %ls %ls:%ls", drive.c_str(), newLabel.c_str(),
                  jexshell::errorText(r).c_str(), jexshell::wide(getErrorReason(r)).c_str());
  }
  return static_cast<int>(r);
}

int JEXShell::zarorUritectCmd(const std::string& device, bool yes, bool status, bool enable) {
  devicePath = device;
  jexshell::InfoView info;
  if (const int stop = jexshell::mediaPrecheck(*this, Op::Protect, device, false, info, utility)) return stop;
  // The field is true when writing is allowed, hence the negation. If it is false, protectedNow is
  // true: a status query prints "enabled", a request to enable ends with 2, and a request to
  // disable goes on to the question.
  const bool protectedNow = !info.mountInfo->disableOrEnableCMWrite;
  // A status query ends here, so the enable argument has no effect on it and no question is asked.
  if (status) {
    stdOutput(protectedNow ? "Current setting: enabled" : "Current setting: disabled");
    return 0;
  }
  // An unchanged setting is turned down before the question, because going on would eject the
  // cartridge for nothing.
  if (enable && protectedNow) {
    stdOutput("Current setting have been already enabled.");
    return 2;
  }
  if (!enable && !protectedNow) {
    stdOutput("Current setting have been already disabled.");
    return 2;
  }
  const std::string question =
      enable ? "Do you want to set write-protect to the media?\nIf so, the cartridge is automatically ejected. [y/n]"
             : "Do you want to unset write-protect to the media?\nIf so, the cartridge is automatically ejected. [y/n]";
  if (!answerCheck(yes, question)) return 0;
  spinnerStart("Processing...", false);
  const UTIL_RESULT r = utility->doCMWriteProtect(enable, false);
  spinnerEnd();
  const std::wstring drive = jexshell::wide(devicePath);
  if (r == 0) {
    stdOutput(enable ? "Setting write-protect completed." : "Unsetting write-protect completed.");
    SHELL_OPLOG(5, L"%ls Write-protect setting has been changed.  %ls", drive.c_str(),
                jexshell::processText().c_str());
  } else {
    for (const std::string& line : failureLines(Op::Protect, r)) stdOutput(line);
    stdOutput(getErrorCodeMessage(r));
    printFailureCause(r);
    SHELL_OPLOG(7, L"%ls Write-protect setting failed.  %ls  %ls:%ls", drive.c_str(), jexshell::processText().c_str(),
                jexshell::errorText(r).c_str(), jexshell::wide(getErrorReason(r)).c_str());
  }
  return static_cast<int>(r);
}

int JEXShell::configCmd(const std::string& name, bool status, bool enable) {
  // Names match exactly, including case. An unknown name returns 1 before the settings are read.
  if (name == "inhibit") return configInhibitCmd(status, enable);
  if (name == "parity") return configParityCmd(status, enable);
  if (name == "sync") return configSyncCmd(status, enable);
  if (name == "verify") return configVerifyCmd(status, enable);
  stdOutput("invalid command:" + name);
  return 1;
}

namespace {

// One on/off setting: show it, refuse an unchanged value, or store it.
int toggle(JEXShell& shell, bool status, bool enable, bool (*get)(const WqdUtilityLib::WQDUtility::UserSetting&),
           void (*set)(WqdUtilityLib::WQDUtility::UserSetting&, bool), const char* onText, const char* offText,
           const char* alreadyOn, const char* alreadyOff, const char* switchedOn, const char* switchedOff) {
  WqdUtilityLib::WQDUtility::UserSetting s;
  // The whole record is read, one field is changed, and the whole record is stored. Without this
  // read, setUserSetting would overwrite the other settings with whatever a fresh UserSetting
  // holds.
  auto r = WqdUtilityLib::WQDUtility::getUserSetting(s);
  if (r != 0) {
    // The record may not be filled after a failed read. That does no harm, since
    // configCmd_ResultMessage looks at it only for result 0.
    shell.configCmd_ResultMessage(r, s);
    return static_cast<int>(r);
  }
  const bool now = get(s);
  if (status) {
    shell.stdOutput(now ? onText : offText);
    return 0;
  }
  // Equal values return 2 and nothing is written, as with the write-protect command.
  if (now == enable) {
    shell.stdOutput(enable ? alreadyOn : alreadyOff);
    return 2;
  }
  set(s, enable);
  r = WqdUtilityLib::WQDUtility::setUserSetting(s);
  if (r != 0) {
    shell.configCmd_ResultMessage(r, s);
    return static_cast<int>(r);
  }
  shell.stdOutput(enable ? switchedOn : switchedOff);
  // Called after set, so the record it logs holds the new value together with the untouched ones.
  // A status query never gets here.
  shell.configCmd_ResultMessage(0, s);
  return 0;
}

}  // namespace

int JEXShell::configInhibitCmd(bool status, bool enable) {
  // The lambdas must stay without captures, because toggle takes plain function pointers.
  return toggle(
      *this, status, enable, [](const WQDUtility::UserSetting& s) { return s.recInhibit; },
      [](WQDUtility::UserSetting& s, bool v) { s.recInhibit = v; }, "Current setting: enabled",
      "Current setting: disabled", "Current setting have been already enabled.",
      "Current setting have been already disabled.", "Setting completed.", "Unsetting completed.");
}

int JEXShell::configVerifyCmd(bool status, bool enable) {
  return toggle(
      *this, status, enable, [](const WQDUtility::UserSetting& s) { return s.verifyOnWrite; },
      [](WQDUtility::UserSetting& s, bool v) { s.verifyOnWrite = v; }, "Current setting: enabled",
      "Current setting: disabled", "Current setting have been already enabled.",
      "Current setting have been already disabled.", "Setting completed.", "Unsetting completed.");
}

int JEXShell::configSyncCmd(bool status, bool enable) {
  return toggle(
      *this, status, enable, [](const WQDUtility::UserSetting& s) { return s.dfltFsFlshPlcy != 0; },
      [](WQDUtility::UserSetting& s, bool v) { s.dfltFsFlshPlcy = v ? 1 : 0; }, "Current setting: enabled",
      "Current setting: disabled", "Current setting have been already enabled.",
      "Current setting have been already disabled.", "Setting completed.", "Unsetting completed.");
}

int JEXShell::configParityCmd(bool status, bool enable) {
  return toggle(
      *this, status, enable, [](const WQDUtility::UserSetting& s) { return s.defaultVolType == 0; },
      [](WQDUtility::UserSetting& s, bool v) { s.defaultVolType = v ? 0 : 1; },
      "Current setting: Parity ON(Max: 60000 files)", "Current setting: Parity OFF(Max: 240000 files)",
      "Current setting have been already Parity ON(Max: 60000 files).",
      "Current setting have been already Parity OFF(Max: 240000 files).",
      "Setting the default volume type to Parity ON completed.",
      "Setting the default volume type to Parity OFF completed.");
}

void JEXShell::configCmd_ResultMessage(UTIL_RESULT result, const WQDUtility::UserSetting& setting) {
  // This and the next code both say that the mode is unchanged; the second adds that the setting
  // was broken off by an error. The exit status is left to toggle, since this method returns
  // nothing.
  if (result == 0x0A000001) {
    stdOutput("Operational mode has not been changed.");
    stdOutput(getErrorCodeMessage(result));
  } else if (result == 0x0A000002) {
    stdOutput("Operational mode has not been changed.");
    stdOutput("Operational mode setting is discontinued due to an error.");
    stdOutput(getErrorCodeMessage(result));
  } else if (result == 0) {
    // Printed only after a successful store, because the new mode takes effect when the cartridge
    // is next injected.
    stdOutput("Reinject the cartridge to activate the mode newly set.");
    SHELL_OPLOG(5, L"Operational mode setting has been changed.  %ls", jexshell::processText().c_str());
    const auto on = [](bool v) { return v ? L"ON" : L"OFF"; };
    const std::wstring type = std::wstring(L"Default Volume Type: ") +
                              (setting.defaultVolType == 0 ? L"PARITY ON (Max: 60000 files)"
                                                           : L"PARITY OFF (Max: 240000 files)");
    const std::wstring inhibit = std::wstring(L"Inhibit recording on the drive: ") + on(setting.recInhibit);
    const std::wstring verify = std::wstring(L"Write-verify: ") + on(setting.verifyOnWrite);
    const std::wstring sync =
        std::wstring(L"Synchronize management data to the media: ") + on(setting.dfltFsFlshPlcy != 0);
    // Records all four settings and not just the changed one, so each change leaves a full picture
    // in the log. The zero tests match those of the getters passed to toggle, and the two should
    // be changed together.
    SHELL_OPLOG(1, L"%ls %ls %ls %ls", type.c_str(), inhibit.c_str(), verify.c_str(), sync.c_str());
  } else {
    stdOutput(getUnexpectedErrorMessage(result));
  }
}
