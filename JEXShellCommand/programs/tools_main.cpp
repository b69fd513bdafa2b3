// jexutility-tools: one operation command in the tool line protocol.
#include <csignal>

#include "JEXShell.h"
#include "ShellInternal.h"

int main(int argc, char** argv) {
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXLIB);
  JEXShell shell(argc, argv, false);
  pJEXShell = &shell;
  std::signal(SIGINT, handler);
  shell.toolAnalize();
  if (shell.isTestMode()) {
    // The console is for a developer at the terminal, never for the daemon's clients.
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
      if (std::string(argv[i]) == "-jexdaemon") {
        SHELL_LOG(2, L"testMode refused with -jexdaemon");
        pJEXShell = nullptr;
        return jexshell::exitStatus(JEXShell::kParameterError);
      }
    }
    pJEXShell = nullptr;
    return testMode();
  }
  const uint32_t result = shell.run();
  pJEXShell = nullptr;
  return jexshell::exitStatus(result);
}
