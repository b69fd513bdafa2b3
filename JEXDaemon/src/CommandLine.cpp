#include "CommandLine.h"

#include <cstring>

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

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("/._-,:=+@%", c);
}

}  // namespace

std::optional<std::vector<std::string>> split_command_line(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && line[i] == ' ') ++i;
    if (i >= n) break;
    std::string word;
    bool any = false;
    while (i < n && line[i] != ' ') {
      if (line[i] == '\'') {
        const size_t end = line.find('\'', i + 1);
        if (end == std::string::npos) return std::nullopt;
        word.append(line, i + 1, end - i - 1);
        i = end + 1;
        any = true;
      } else if (line[i] == '\\' && i + 1 < n && line[i + 1] == '\'') {
        word += '\'';
        i += 2;
        any = true;
      } else if (plain(line[i])) {
        word += line[i++];
        any = true;
      } else {
        return std::nullopt;  // anything a shell would read as syntax
      }
    }
    if (any) words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::vector<std::string>> tool_arguments(const std::string& line, uid_t client_uid, gid_t client_gid) {
  auto words = split_command_line(line);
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
