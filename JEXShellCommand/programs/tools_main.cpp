// jexutility-tools: one operation command in the tool line protocol.
#include <csignal>
#include <cstdio>
#include <string>

#include "JEXShell.h"
#include "ShellInternal.h"

namespace {

// Turns one command line into one machine-mode operation and an exit status. A request for help is
// answered before any shell exists. Otherwise main builds the shell, lets toolAnalize go first,
// and then hands control either to the developer console or to run(). The code that run() returns
// decides both whether the usage text goes to standard error and what the exit status is. The
// shell is a local object of main, so pJEXShell is cleared on each way out once it has been set.
const char kUsage[] =
    "Usage: jexutility-tools [-jexdaemon] COMMAND [PARAMETER...]\n"
    "\n"
    "Runs one operation and reports it in the tool line protocol: one line per item,\n"
    "then \"success\" or \"error=0xXXXXXXXX\" as the last line, after the item errorCause\n"
    "where the cause of the failure is known. With -jexdaemon the caller is the\n"
    "daemon's client and answers the questions on standard input.\n"
    "\n"
    "Commands:\n"
    "  getinfo DEVICE                         drive and volume information\n"
    "  format DEVICE [RESTORE VOLUME_TYPE]    format (RESTORE 1: restore the capacity)\n"
    "  setLabel DEVICE LABEL                  change the volume label\n"
    "  finalize DEVICE                        finalize the medium\n"
    "  rollback DEVICE                        roll the volume back to a chosen point\n"
    "  salvage DEVICE                         volume check\n"
    "  getRecoveryRequiredFile DEVICE         files that need recovery\n"
    "  getSalvageRequiredFile DEVICE          files that need salvage\n"
    "  recoveryFile DEVICE PATH FOLDER PORT   recover a file into FOLDER\n"
    "  duplicate DEVICE SOURCE ATTRIBUTES DESTINATION JEX|OTHER [PORT [PROTECT [RESTRICT]]]\n"
    "                                         copy a volume\n"
    "  mediaCheck DEVICE RESUME               check the medium\n"
    "  cmWrite DEVICE ENABLE                  cartridge write protection\n"
    "  eject DEVICE                           eject the cartridge\n"
    "  clearAlarm DEVICE                      clear the drive's alarm\n"
    "  getFWVersion                           firmware versions of the package\n"
    "  firmwareUpdate DEVICE                  update the drive's firmware\n"
    "  isDriveLogVersion DEVICE               whether the drive log can be read\n"
    "  getDriveLog DEVICE                     write the drive log\n"
    "  logFileGC                              remove old drive logs\n"
    "  getLogDateList [LEVELS]                days that have log messages\n"
    "  getLogMessage YYYY/MM/DD [LEVELS]      the log messages of one day\n"
    "  logExport ARCHIVE UID GID DESTINATION  pack the logs into ARCHIVE\n"
    "  getLogExportDestination                the folder of the last export\n"
    "  getUserSetting                         the operation settings\n"
    "  getDefaultSetting                      the default operation settings\n"
    "  setUserSetting INHIBIT VERIFY VOLUME_TYPE FLUSH_POLICY\n"
    "                                         change the operation settings\n"
    "  systemCheck DRIVES GENERATION [SKIP [DEVICES [KINDS [USER]]]]\n"
    "                                         check the host\n"
    "  doChangeCachePath PATH                 move the local cache folder\n"
    "\n"
    "Exit status: 0 on success, otherwise the low byte of the error code (1 when that\n"
    "byte is 0, or for a missing or unknown command or parameter).\n";

bool asksHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-help") return true;
    // Only leading option words can ask for help. The first word that is empty or has no "-" ends
    // the search, so "-jexdaemon -h" prints the usage, while in "getinfo -h" the option is left to
    // the command.
    if (a.empty() || a[0] != '-') return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXLIB);
  if (asksHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  JEXShell shell(argc, argv, false);
  // The pointer is set before the handler is installed, so a SIGINT arriving right afterwards
  // already finds its shell.
  pJEXShell = &shell;
  std::signal(SIGINT, handler);
  shell.toolAnalize();
  if (shell.isTestMode()) {
    // The console is for a developer at the terminal, never for the daemon's clients.
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
      // The raw words are scanned here, up to the first one without a "-". An empty word ends the
      // loop too, because its first character is the terminator.
      if (std::string(argv[i]) == "-jexdaemon") {
        SHELL_LOG(2, L"testMode refused with -jexdaemon");
        pJEXShell = nullptr;
        return jexshell::exitStatus(JEXShell::kParameterError);
      }
    }
    // testMode is a free function that gets no shell from here, so the handler's pointer is
    // withdrawn before it starts.
    pJEXShell = nullptr;
    return testMode();
  }
  // The code is kept in full width, since the comparison below needs all of 0x101. Only exitStatus
  // at the end narrows it.
  const uint32_t result = shell.run();
  // Standard output is the protocol: what was wrong with the command line
  // goes to standard error.
  if (result == JEXShell::kParameterError) {
    std::fputs("jexutility-tools: a command is missing, unknown or lacks parameters.\n", stderr);
    std::fputs(kUsage, stderr);
  }
  pJEXShell = nullptr;
  return jexshell::exitStatus(result);
}
