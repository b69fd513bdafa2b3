// jex-util: the process exclusion, the two-level command line and help. The
// argument-error texts, which the commands print too, are in
// JexUtilMessages.cpp.
#include <dirent.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/program_options.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "JEXShell.h"
#include "ShellInternal.h"

namespace po = boost::program_options;

namespace {

constexpr const char* kVersion = "5.5.1";

// Names of live processes (an ended child not yet reaped does not count).
std::vector<std::pair<pid_t, std::string>> liveProcesses() {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* dir = ::opendir("/proc");
  // Without a readable /proc the list is empty, so jexutil finds no other process and goes on.
  if (dir == nullptr) {
    SHELL_LOG(2, L"opendir(/proc) error");
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only a fully numeric entry is a process. "self" fails because no digit was read, and a name
    // with anything after its digits fails on the leftover text.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can end between the directory read and this one; its stat file then yields no line
    // and it is skipped.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself hold spaces or a closing one, so the last
    // closing parenthesis is the true end. "12 (a) b) S 1" gives the name "a) b" and the state S.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    const char state = line[close + 2];
    if (state == 'Z' || state == 'X') continue;
    // Linux cuts this name to 15 characters. Both names that jexutil compares are shorter, so they
    // match in full.
    out.emplace_back(static_cast<pid_t>(pid), line.substr(open + 1, close - open - 1));
  }
  ::closedir(dir);
  return out;
}

// The keys are the command words joined with dashes, the same keys that getCommandSummary uses.
// The first string follows "Usage: " and any others are printed below it as alternative forms.
const std::map<std::string, std::vector<std::string>>& usageLines() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"jex-util", {"jex-util [OPTIONS] COMMAND"}},
      {"jex-util-drive", {"jex-util drive [OPTIONS] COMMAND"}},
      {"jex-util-drive-afpreset", {"jex-util drive afpreset [OPTIONS] DEVICE_PATH"}},
      {"jex-util-drive-info", {"jex-util drive info [OPTIONS] DEVICE_PATH"}},
      {"jex-util-drive-update", {"jex-util drive update [OPTIONS] DEVICE_PATH"}},
      {"jex-util-drive-version", {"jex-util drive version [OPTIONS] DEVICE_PATH"}},
      {"jex-util-media", {"jex-util media [OPTIONS] COMMAND"}},
      {"jex-util-media-info", {"jex-util media info [OPTIONS] DEVICE_PATH"}},
      {"jex-util-media-format", {"jex-util media format [OPTIONS] DEVICE_PATH"}},
      {"jex-util-media-finalize", {"jex-util media finalize [OPTIONS] DEVICE_PATH"}},
      {"jex-util-media-label", {"jex-util media label [OPTIONS] DEVICE_PATH LABEL_NAME"}},
      {"jex-util-media-protect",
       {"jex-util media protect [OPTIONS] DEVICE_PATH enable|disable", "jex-util media protect [OPTIONS] DEVICE_PATH 1|0"}},
      {"jex-util-log", {"jex-util log [OPTIONS] COMMAND"}},
      {"jex-util-log-export", {"jex-util log export [OPTIONS] DESTINATION_PATH"}},
      {"jex-util-config", {"jex-util config [OPTIONS] COMMAND"}},
      {"jex-util-config-inhibit", {"jex-util config inhibit [OPTIONS] enable|disable", "jex-util config inhibit [OPTIONS] 1|0"}},
      {"jex-util-config-parity", {"jex-util config parity [OPTIONS] enable|disable", "jex-util config parity [OPTIONS] 1|0"}},
      {"jex-util-config-sync", {"jex-util config sync [OPTIONS] enable|disable", "jex-util config sync [OPTIONS] 1|0"}},
      {"jex-util-config-verify", {"jex-util config verify [OPTIONS] enable|disable", "jex-util config verify [OPTIONS] 1|0"}},
  };
  return table;
}

// Commands of each group, in help order.
const std::map<std::string, std::vector<std::string>>& groups() {
  // This table decides which words are accepted as well as what help lists. A new command also
  // needs a usage line, a summary, its case in specOf and a branch at the end of jexutil, where
  // the last command of a group is reached by falling through.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"drive", {"afpreset", "info", "update", "version"}},
      {"media", {"finalize", "format", "info", "label", "protect"}},
      {"config", {"inhibit", "parity", "sync", "verify"}},
      {"log", {"export"}},
  };
  return table;
}

// Describes what one command accepts. The option names are the ones the describe helper in jexutil
// knows; the positionals are registered as hidden options, so they are parsed but do not show up
// in help.
struct CommandSpec {
  std::vector<std::string> options;      // visible, help order
  std::vector<std::string> positionals;  // hidden, one position each
};

// Expects a group and command already checked against groups(), because the remaining cases are
// not tested: the last media return serves info, and the final return serves log export.
CommandSpec specOf(const std::string& group, const std::string& command) {
  if (group == "drive") return {command == "update" ? std::vector<std::string>{"help", "yes"} : std::vector<std::string>{"help"}, {"device"}};
  if (group == "media") {
    if (command == "finalize") return {{"help", "yes"}, {"device"}};
    if (command == "format") return {{"help", "restore", "yes"}, {"device"}};
    if (command == "label") return {{"help"}, {"device", "labelname"}};
    if (command == "protect") return {{"help", "status", "yes"}, {"device", "enable"}};
    return {{"help"}, {"device"}};
  }
  if (group == "config") return {{"help", "status"}, {"enable"}};
  return {{"drive", "help", "yes"}, {"destination_path"}};
}

// The parsers are told to let unknown options through, and this finds them afterwards. That lets
// jexutil print its own message and choose which of several mistakes to report first.
bool hasUnregistered(const po::parsed_options& parsed) {
  for (const auto& o : parsed.options)
    if (o.unregistered) return true;
  return false;
}

// "enable"/"1" true, "disable"/"0" false, anything else none.
boost::optional<bool> enableWord(const std::string& w) {
  // The comparison is case-sensitive, so "Enable" counts as neither.
  if (w == "enable" || w == "1") return true;
  if (w == "disable" || w == "0") return false;
  return boost::none;
}

}  // namespace

std::string JEXShell::getOptionDescription(const std::string& key) {
  static const std::map<std::string, std::string> table = {
      {"common-help", "Print help information on the standard output."},
      {"jex-util-version", "Print version information on the standard output."},
      {"common-yes", "Assume that the answer to any question which would be asked is yes."},
      {"restore-capacity",
       "Restore the capacity of the media (RE media only). Set volume type to arg. 0:Parity OFF(Max: 240000 files), "
       "1:Parity ON(Max: 60000 files)"},
      {"protect-status", "Check the current setting."},
      {"log-export-drive", "Export not only driver logs, but also drive logs."},
  };
  const auto it = table.find(key);
  // An unknown key gives an empty text instead of an error.
  return it == table.end() ? std::string() : it->second;
}

std::string JEXShell::getCommandSummary(const std::string& key) {
  static const std::map<std::string, std::string> table = {
      {"jex-util", "Lumivault Utility Command Line Interface"},
      {"jex-util-drive", "Manage drives."},
      {"jex-util-drive-afpreset", "Reset air filter parameter of the drive."},
      {"jex-util-drive-info", "Show drive information."},
      {"jex-util-drive-update", "Update firmware of a drive."},
      {"jex-util-drive-version", "Show firmware version of a drive and whether it is able to be updated."},
      {"jex-util-media", "Manage media."},
      {"jex-util-media-finalize", "Finalize the media."},
      {"jex-util-media-format", "Format the media."},
      {"jex-util-media-info", "Show media information."},
      {"jex-util-media-label", "Set the volume label to the media."},
      {"jex-util-media-protect", "Set or unset write-protect to the media."},
      {"jex-util-config", "Manage the operation mode settings of the Lumivault Utility."},
      {"jex-util-config-inhibit", "Set whether inhibit writing on the media in the drive or not."},
      {"jex-util-config-parity", "Set whether the default volume type of the Lumivault 1 media to Parity ON or not."},
      {"jex-util-config-sync",
       "Set whether synchronize management data to media immediately after completion of writing files."},
      {"jex-util-config-verify", "Set or unset Write-verify in the Lumivault 1 media."},
      {"jex-util-log", "Manage logs."},
      {"jex-util-log-export", "Export log files."},
  };
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

std::string JEXShell::getCommandListRow(const std::string& key) {
  const size_t dash = key.rfind('-');
  // Keeps the last word of the key: "jex-util-drive-info" becomes "info". The bare program name
  // holds a dash of its own and would shrink to "util", so it is excepted.
  std::string word = key == "jex-util" || dash == std::string::npos ? key : key.substr(dash + 1);
  // Pads the word to 22 columns so that the summaries line up. A longer word is not cut; its
  // summary simply follows at once.
  if (word.size() < 22) word.append(22 - word.size(), ' ');
  return "  " + word + getCommandSummary(key) + "\n";
}

// Builds the whole page in one string: usage, summary, the option text rendered by the caller,
// then a command list and closing hint where the key has commands below it. The key alone selects
// these parts, so the same method serves the program, a group and a single command.
void JEXShell::printHelpMessage(const std::string& key, const std::string& options) {
  std::ostringstream out;
  const auto& usage = usageLines();
  if (const auto it = usage.find(key); it != usage.end()) {
    out << "Usage: " << it->second[0];
    // The seven spaces match the width of "Usage: ", so further forms start under the first one.
    for (size_t i = 1; i < it->second.size(); ++i) out << "\n       " << it->second[i];
    out << "\n";
  } else {
    out << "\n";
  }
  out << "\n" << getCommandSummary(key) << "\n\n" << options;
  const auto& g = groups();
  if (key == "jex-util") {
    out << "\nManagement Commands: \n";
    for (const char* group : {"config", "drive", "log", "media"}) out << getCommandListRow(std::string("jex-util-") + group);
  }
  for (const auto& [group, commandsOfGroup] : g) {
    // At most one group matches, and none does for the program itself or for a single command.
    if (key != "jex-util-" + group) continue;
    out << "\nCommands: \n";
    for (const auto& c : commandsOfGroup) out << getCommandListRow(key + "-" + c);
  }
  // Stays empty for a single command, which has nothing below it, so its help ends without the
  // closing hint.
  std::string name;
  if (key == "jex-util") name = "jex-util";
  for (const auto& entry : g)
    if (key == "jex-util-" + entry.first) name = "jex-util " + entry.first;
  if (!name.empty()) out << (boost::format("\nRun '%1% COMMAND --help' for more information on a command.\n") % name).str();
  stdOutput(out.str(), false);
}

// Parses the line in three passes, for the program, the group and the command, each pass looking
// only at the words that its level needs. A level with no command word shows its help or version
// and returns. Once the words are checked, one command method is called and its result becomes the
// exit status; mistakes in the words give 1.
int JEXShell::jexutil(int argc, char** argv) {
  try {
    // Runs before any parsing, so even a request for help is refused while one of these processes
    // is alive. The process's own entry is told apart by its pid.
    for (const auto& [pid, name] : liveProcesses()) {
      if (name == "jexutility") {
        stdOutput("Unable to execute jex-util command because process of Lumivault Utility is running.");
        return 1;
      }
      if (name == "jex-util" && pid != ::getpid()) {
        stdOutput("Unable to execute jex-util command because process of another jex-util command is running.");
        return 1;
      }
    }

    // Registers the one option whose name matches and does nothing for another name. Calling it in
    // the order of CommandSpec::options sets the order in help.
    const auto describe = [this](po::options_description& d, const std::string& opt) {
      if (opt == "help") d.add_options()("help,h", getOptionDescription("common-help").c_str());
      if (opt == "version") d.add_options()("version,v", getOptionDescription("jex-util-version").c_str());
      if (opt == "yes") d.add_options()("yes,y", getOptionDescription("common-yes").c_str());
      if (opt == "restore")
        d.add_options()("restore,r", po::value<std::string>(), getOptionDescription("restore-capacity").c_str());
      if (opt == "status") d.add_options()("status,s", getOptionDescription("protect-status").c_str());
      if (opt == "drive") d.add_options()("drive,d", getOptionDescription("log-export-drive").c_str());
    };
    const auto text = [](const po::options_description& d) {
      std::ostringstream s;
      s << d;
      return s.str();
    };
    // Returns 1 so that callers can report and leave in a single return statement.
    const auto invalidOptions = [this](const std::string& name) {
      stdOutput("Invalid options are given.");
      stdOutput(getSeeHelpMessage(name));
      return 1;
    };

    // Top level.
    po::options_description topVisible("Options", 80, 40);
    describe(topVisible, "help");
    describe(topVisible, "version");
    po::options_description topHidden("Global Hidden Options");
    topHidden.add_options()("command", po::value<std::string>(), "command to execute")(
        "subargs", po::value<std::vector<std::string>>(), "Arguments for command");
    po::options_description topAll;
    topAll.add(topVisible).add(topHidden);
    po::positional_options_description topPos;
    // The first plain word is the command, and -1 lets subargs take all the plain words after it.
    // The group level uses the same layout again.
    topPos.add("command", 1).add("subargs", -1);
    // Options of the deeper levels are unknown here. Without allow_unregistered, the -y in
    // "jex-util drive update DEVICE -y" would throw before the group was even looked up.
    const po::parsed_options top =
        po::command_line_parser(argc, argv).options(topAll).positional(topPos).allow_unregistered().run();
    po::variables_map vm;
    po::store(top, vm);
    if (!vm.count("command")) {
      // An unknown option outranks help and version. After that help wins over version, and a call
      // with no words at all also shows help.
      if (hasUnregistered(top)) return invalidOptions("jex-util");
      if (vm.count("help") || !vm.count("version")) {
        printHelpMessage("jex-util", text(topVisible));
        return 0;
      }
      stdOutput("Lumivault Utility Command Line Interface");
      stdOutput(std::string("Version ") + kVersion);
      return 0;
    }
    const std::string group = vm["command"].as<std::string>();
    const auto g = groups().find(group);
    if (g == groups().end()) {
      stdOutput(getUnknownCmdMessage("jex-util", group));
      return 1;
    }

    // Group level: the words after the group.
    std::vector<std::string> groupWords;
    // With the program name in argv[0] and the group in argv[1], the words of the group start at
    // index 2.
    for (int i = 2; i < argc; ++i) groupWords.emplace_back(argv[i]);
    const std::string groupName = "jex-util " + group;
    po::options_description groupVisible("Options", 80, 40);
    describe(groupVisible, "help");
    po::options_description groupHidden("Sub Command Hidden Options");
    groupHidden.add_options()("command", po::value<std::string>(), "command to execute")(
        "subargs", po::value<std::vector<std::string>>(), "Arguments for command");
    po::options_description groupAll;
    groupAll.add(groupVisible).add(groupHidden);
    // Unlike the argc and argv form, the parser takes a vector as it is and skips no program name,
    // so the list must hold the group's words alone.
    const po::parsed_options second =
        po::command_line_parser(groupWords).options(groupAll).positional(topPos).allow_unregistered().run();
    po::variables_map gvm;
    po::store(second, gvm);
    // A group without a command shows the help of the group, whether or not help was asked for,
    // and counts as success.
    if (!gvm.count("command")) {
      if (hasUnregistered(second)) return invalidOptions(groupName);
      printHelpMessage("jex-util-" + group, text(groupVisible));
      return 0;
    }
    const std::string command = gvm["command"].as<std::string>();
    // From here on the pair of group and command is known to be valid; specOf and the dispatch at
    // the end rely on that.
    if (std::find(g->second.begin(), g->second.end(), command) == g->second.end()) {
      stdOutput(getUnknownCmdMessage(groupName, command));
      return 1;
    }
    const CommandSpec spec = specOf(group, command);
    po::options_description cmdVisible("Options", 80, 40);
    for (const auto& o : spec.options) describe(cmdVisible, o);
    const std::string helpKey = "jex-util-" + group + "-" + command;
    // Help is answered before the command's own words are parsed, so "jex-util media label --help"
    // works without a device or a label.
    if (gvm.count("help")) {
      printHelpMessage(helpKey, text(cmdVisible));
      return 0;
    }

    // Command level: the group words without the command word.
    std::vector<std::string> cmdWords(groupWords.begin() + (groupWords.empty() ? 0 : 1), groupWords.end());
    const std::string name = groupName + " " + command;
    po::options_description cmdHidden("Sub Command Hidden Options");
    po::positional_options_description cmdPos;
    for (const auto& p : spec.positionals) {
      cmdHidden.add_options()(p.c_str(), po::value<std::string>(),
                              p == "destination_path" ? "save location for log files" : "");
      cmdPos.add(p.c_str(), 1);
    }
    // Collects plain words beyond the expected ones, so that a surplus gets the argument message
    // below; with no place for them the parser would throw instead.
    cmdHidden.add_options()("extra-words", po::value<std::vector<std::string>>(), "");
    cmdPos.add("extra-words", -1);
    po::options_description cmdAll;
    cmdAll.add(cmdVisible).add(cmdHidden);
    po::variables_map cvm;
    // parsed_options has no default constructor. This empty one is declared outside the try block
    // because hasUnregistered reads the result after it.
    po::parsed_options third(nullptr);
    try {
      third = po::command_line_parser(cmdWords).options(cmdAll).positional(cmdPos).allow_unregistered().run();
      po::store(third, cvm);
    } catch (const po::invalid_command_line_syntax& e) {
      // Catches --restore given without its value, to print the same kind of text as for other
      // mistakes. Other syntax errors go on to the handlers at the end of the method.
      if (command == "format" && e.kind() == po::invalid_syntax::missing_parameter) {
        stdOutput("The option '--restore' requires an argument.");
        stdOutput(getSeeHelpMessage(name));
        return 1;
      }
      throw;
    }
    const int N = static_cast<int>(spec.positionals.size());
    if (cvm.count("extra-words")) {
      stdOutput(getArgumentMessage(name, command == "protect" ? 1 : N));
      return 1;
    }
    const bool unregistered = hasUnregistered(third);
    // Gives none for a word that was not supplied. The dispatch below dereferences the result
    // directly, which holds because the loop over the positionals has returned by then if one is
    // missing.
    const auto word = [&](const char* key) -> boost::optional<std::string> {
      if (!cvm.count(key)) return boost::none;
      return cvm[key].as<std::string>();
    };
    bool restoreGiven = false, parity = true;
    if (command == "format" && cvm.count("restore")) {
      const std::string arg = cvm["restore"].as<std::string>();
      // Here 1 means parity on and 0 parity off, the reverse of the volume type numbers in
      // volumeTypeText, so the argument cannot be passed on as such a type.
      if (arg != "1" && arg != "0") {
        stdOutput("Invalid argument was supplied to the option '--restore'.");
        stdOutput(getSeeHelpMessage(name));
        return 1;
      }
      restoreGiven = true;
      parity = arg == "1";
    }
    const bool yes = cvm.count("yes") != 0;
    const bool status = cvm.count("status") != 0;
    if (group == "config") {
      const auto e = word("enable");
      // For config a wrong word is reported ahead of a missing word or an unknown option, and it
      // is refused even when --status is given.
      if (e && !enableWord(*e)) {
        stdOutput(getInvalidArgumentMessage(name));
        return 1;
      }
      if (!status && !e) {
        if (unregistered) return invalidOptions(name);
        stdOutput(getArgumentMessage(name, 1));
        return 1;
      }
      if (unregistered) return invalidOptions(name);
      // When only --status is given there is no word to convert, and false fills the place.
      return configCmd(command, status, e ? *enableWord(*e) : false);
    }
    // Handled apart from the general check below because the second word may be left out with
    // --status: "protect DEVICE --status" is complete with one word.
    if (command == "protect") {
      const auto device = word("device");
      const auto e = word("enable");
      const boost::optional<bool> enable = e ? enableWord(*e) : boost::none;
      if (device && (status || enable)) {
        if (unregistered) return invalidOptions(name);
        assumeYes = yes;
        return zarorUritectCmd(*device, yes, status, enable.value_or(false));
      }
      // Here an unknown option is reported before a wrong word, the other way round from config.
      if (unregistered) return invalidOptions(name);
      if (e && !enable) {
        stdOutput(getInvalidArgumentMessage(name));
        return 1;
      }
      stdOutput(getArgumentMessage(name, 2));
      return 1;
    }
    // Every positional must be present. An unknown option is reported first, so a call with both
    // mistakes gets the invalid options message.
    for (const auto& p : spec.positionals) {
      if (!cvm.count(p)) {
        if (unregistered) return invalidOptions(name);
        stdOutput(getArgumentMessage(name, N));
        return 1;
      }
    }
    if (unregistered) return invalidOptions(name);
    // Set before the command method runs, so the answer is in place by the time that method might
    // ask a question.
    assumeYes = yes;
    if (group == "drive") {
      const std::string device = *word("device");
      if (command == "afpreset") return driveAFPResetCmd(device);
      if (command == "info") return driveInfoCmd(device);
      if (command == "update") return driveUpdateCmd(device, yes);
      // Reached only for version, as the command was checked against groups(); label is the
      // untested last case of the media branch in the same way. A new command needs its test above
      // the fall-through.
      return driveVersionCmd(device);
    }
    if (group == "media") {
      const std::string device = *word("device");
      if (command == "finalize") return mediaFinalizeCmd(device, yes);
      if (command == "format") return mediaFormatCmd(device, restoreGiven, parity, yes);
      if (command == "info") return mediaInfoCmd(device);
      return mediaLabelCmd(device, *word("labelname"));
    }
    return logExportCmd(*word("destination_path"), yes, cvm.count("drive") != 0);
  } catch (const std::exception& e) {
    // Exceptions, such as parse errors that were not handled above, go to standard error, while
    // the expected mistakes are printed through stdOutput. Both give status 1.
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    // An unknown failure is still a failure for the caller's script.
    std::cerr << "Exception of unknown type!" << std::endl;
    return 1;
  }
}
