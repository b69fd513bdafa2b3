// jex-util's argument-error texts, which the commands of every group print
// as well as the command line itself.
#include <boost/format.hpp>

#include "JEXShell.h"

std::string JEXShell::getNoJEXMessage(const std::string& device) {
  return (boost::format("'%1%' is not an Lumivault Drive.\nThis software cannot handle this device.") % device).str();
}

std::string JEXShell::getSeeHelpMessage(const std::string& command) {
  return (boost::format("See '%1% --help'.") % command).str();
}

std::string JEXShell::getArgumentMessage(const std::string& command, int count) {
  // Each pattern numbers its fields by the order they are fed below, so the help hint is %1%
  // although it prints last. A count of 2 for 'jex-util media label' gives "requires exactly 2
  // arguments." and then the hint.
  const char* pattern = count == 0   ? "'%2%' no arguments.\n%1%"
                        : count == 1 ? "'%2%' requires exactly %3% argument.\n%1%"
                                     : "'%2%' requires exactly %3% arguments.\n%1%";
  boost::format f(pattern);
  // The zero-count pattern has no %3%, yet the count is still fed. With the default mask
  // boost::format would throw too_many_args for it.
  f.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
  return (f % getSeeHelpMessage(command) % command % count).str();
}

std::string JEXShell::getUnknownCmdMessage(const std::string& command, const std::string& word) {
  // Only word is quoted as rejected; command just feeds the help hint.
  return (boost::format("jex-util: '%2%' is an invalid command.\n%1%") % getSeeHelpMessage(command) % word).str();
}

std::string JEXShell::getInvalidArgumentMessage(const std::string& command) {
  return (boost::format("Invalid argument was supplied to '%2%'.\n%1%") % getSeeHelpMessage(command) % command).str();
}
