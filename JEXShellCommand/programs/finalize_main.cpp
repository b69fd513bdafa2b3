// jexudf.finalize: the console front end of one volume operation.
#include <csignal>

#include "JEXShell.h"
#include "ShellInternal.h"

int main(int argc, char** argv) {
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXUTILITY);
  JEXShell shell(argc, argv, true);
  pJEXShell = &shell;
  std::signal(SIGINT, handler);
  const int result = shell.finalizeCmd();
  pJEXShell = nullptr;
  return jexshell::exitStatus(static_cast<uint32_t>(result));
}
