// The developer console of jexutility-tools: reads command words from the
// terminal until "end".
#include <iostream>
#include <string>

#include "JEXShell.h"
#include "ShellInternal.h"

int testMode() {
  std::cout << "testMode: enter a command word, or end" << std::endl;
  std::string word;
  while (std::cout << "> " << std::flush, std::getline(std::cin, word)) {
    if (word == "end") break;
    if (word.empty()) continue;
    std::cout << "unknown command: " << word << std::endl;
  }
  return 0;
}
