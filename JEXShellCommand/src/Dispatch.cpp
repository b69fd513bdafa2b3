// jexutility-tools: one command word per run, dispatched by name.
#include <utility>

#include "JEXShell.h"
#include "ShellInternal.h"

// Picks the command named by the second word and hands control to the matching method, whose
// result becomes the result of the run. Options are read first, so arrayMode is already set when
// the command starts. Only the presence of the command word is checked here; recoveryFile and
// duplicate, for example, count their own parameters. A missing or unknown word is logged and
// gives kParameterError.
JEXShell::UTIL_RESULT JEXShell::run() {
  if (commands.size() < 2) {
    SHELL_LOG(2, L"no parameter");
    return kParameterError;
  }
  for (const std::string& o : options)
    if (o == "jexdaemon") arrayMode = true;

  using Command = UTIL_RESULT (JEXShell::*)();
  static const std::pair<const char*, Command> kCommands[] = {
      {"getinfo", &JEXShell::getinfo},
      {"rollback", &JEXShell::rollback},
      {"format", &JEXShell::format},
      {"finalize", &JEXShell::finalize},
      {"getRecoveryRequiredFile", &JEXShell::getRecoveryRequiredFile},
      {"recoveryFile", &JEXShell::recoveryFile},
      {"duplicate", &JEXShell::duplicate},
      {"mediaCheck", &JEXShell::mediaCheck},
      {"cmWrite", &JEXShell::cmWrite},
      {"getLogDateList", &JEXShell::getLogDateList},
      {"getLogMessage", &JEXShell::getLogMessage},
      {"logExport", &JEXShell::logExport},
      {"getLogExportDestination", &JEXShell::getLogExportDestination},
      {"isDriveLogVersion", &JEXShell::isDriveLogVersion},
      {"getDriveLog", &JEXShell::getDriveLog},
      {"logFileGC", &JEXShell::logFileGC},
      {"getFWVersion", &JEXShell::getFWVersion},
      {"firmwareUpdate", &JEXShell::firmwareUpdate},
      {"getUserSetting", &JEXShell::getUserSetting},
      {"getDefaultSetting", &JEXShell::getDefaultSetting},
      {"setUserSetting", &JEXShell::setUserSetting},
      {"eject", &JEXShell::eject},
      {"setLabel", &JEXShell::setLabel},
      {"systemCheck", &JEXShell::systemCheck},
      {"clearAlarm", &JEXShell::clearAlarm},
      {"salvage", &JEXShell::salvage},
      {"getSalvageRequiredFile", &JEXShell::getSalvageRequiredFile},
      {"doChangeCachePath", &JEXShell::doChangeCachePath},
  };
  // Names are compared exactly, case included, so "Format" does not match "format". A new command
  // needs just one more row in the table.
  for (const auto& [word, command] : kCommands)
    if (commands[1] == word) return (this->*command)();
  SHELL_LOG(2, L"unknown command=%s", commands[1].c_str());
  return kParameterError;
}
