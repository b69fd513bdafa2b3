#include "CommandLine.h"

#include "CommandWords.h"

namespace JEXDaemon {

namespace {

// The operations program's command words; its developer console is not one.
const char* const kCommandWords[] = {
    "getinfo",        "rollback",          "format",       "finalize",        "getRecoveryRequiredFile",
    "recoveryFile",   "duplicate",         "mediaCheck",   "cmWrite",         "getLogDateList",
    "getLogMessage",  "logExport",         "getLogExportDestination",         "isDriveLogVersion",
    "getDriveLog",    "logFileGC",         "getFWVersion", "firmwareUpdate",  "getUserSetting",
    "getDefaultSetting", "setUserSetting", "eject",        "setLabel",        "systemCheck",
    "clearAlarm",     "salvage",           "getSalvageRequiredFile",          "doChangeCachePath"};

bool known_word(const std::string& w) {
  for (const char* k : kCommandWords)
    if (w == k) return true;
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> tool_arguments(const std::string& line, uid_t client_uid, gid_t client_gid) {
  auto words = JEXUtility::split_command_line(line);
  if (!words || words->empty() || (*words)[0] != kToolProgram) return std::nullopt;
  // Options stand before the command word; the first other word is the command.
  size_t at = 1;
  while (at < words->size() && !(*words)[at].empty() && (*words)[at][0] == '-') ++at;
  if (at >= words->size() || !known_word((*words)[at])) return std::nullopt;
  if ((*words)[at] == "logExport") {
    // The archive is handed to the client, whoever the line names.
    if (words->size() > at + 2) (*words)[at + 2] = std::to_string(client_uid);
    if (words->size() > at + 3) (*words)[at + 3] = std::to_string(client_gid);
  }
  return words;
}

}  // namespace JEXDaemon
