// jex-util: the administrator's command groups.
#include <csignal>

#include "JEXShell.h"
#include "ShellInternal.h"

// Runs one jex-util command in console mode and keeps pJEXShell set for the SIGINT handler only
// while that command works.
int main(int argc, char** argv) {
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXCLI);
  JEXShell shell(argc, argv, true);
  pJEXShell = &shell;
  std::signal(SIGINT, handler);
  const int result = shell.jexutil(argc, argv);
  pJEXShell = nullptr;
  return jexshell::exitStatus(static_cast<uint32_t>(result));
}
