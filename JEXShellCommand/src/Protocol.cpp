// The tool line protocol: escaped output lines, items, arrays, the final
// line, the user-mode command request and the reply lines.
#include <boost/format.hpp>
#include <cstdio>
#include <iostream>

#include "JEXShell.h"
#include "ShellInternal.h"

namespace {

// Percent signs are doubled, and bytes 0x01 to 0x1F become a percent sign plus the character 0x30
// higher: a newline (0x0A) turns into "%:" and a tab (0x09) into "%9". The shifted characters run
// from 0x31 to 0x4F and so never collide with "%%". An embedded newline therefore cannot split one
// protocol line into two. UTF-8 bytes from 0x80 up pass unchanged.
std::string escapeLine(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%') {
      out += "%%";
    } else if (c >= 0x01 && c <= 0x1F) {
      out += '%';
      out += static_cast<char>(c + 0x30);
    } else {
      out += ch;
    }
  }
  return out;
}

// A text value: cut at its first NUL, quotes and backslashes escaped.
std::string textValue(const std::string& value) {
  std::string out;
  for (const char c : std::string(value.c_str())) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Adds the quotes but escapes nothing; the std::string overload of getOutput runs its value
// through textValue first.
std::string item(const std::string& name, const std::string& valueText) { return name + ":\"" + valueText + "\""; }

std::string number(uint64_t value, bool hex, unsigned long width) {
  if (!hex) return std::to_string(value);
  char buf[40];
  // The width is a minimum digit count and cuts nothing: 0x1F with width 8 gives 0x0000001F, with
  // width 0 it gives 0x1F. The 40 bytes hold the prefix, the digits and the NUL for widths up to
  // 37.
  std::snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>(width), static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace

std::ostream& JEXShell::stdOutput(const std::string& text, bool newline) const {
  std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
  // Escaping covers the text only; the newline below is added afterwards and stays a real line
  // end.
  std::cout << (human ? text : escapeLine(text));
  if (newline) std::cout << '\n';
  // userModeCommand sends a request and then blocks on the reply, so the line must not stay in a
  // buffer.
  std::cout.flush();
  std::cout.clear();  // a closed standard output does not stop the command
  return std::cout;
}

// End of input and an empty line both return an empty string; inputEnded is what tells them apart,
// and printFailureCause reads it later.
std::string JEXShell::stdInput() const {
  std::string line;
  if (!std::getline(std::cin, line)) {
    inputEnded = true;
    return std::string();
  }
  return line;
}

// Splits at commas, then at the first colon of each piece, and keeps order and duplicates. A
// backslash takes the next character literally, so a:1,b:x\,y gives (a, 1) and (b, "x,y").
// Backslashes are gone before the colon search, so an escaped colon still splits. A lone backslash
// at the end is dropped.
std::vector<std::pair<std::string, std::string>> JEXShell::parseInput(const std::string& line) const {
  std::vector<std::string> items;
  std::string current;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 < line.size()) current += line[++i];
    } else if (c == ',') {
      items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) items.push_back(current);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& it : items) {
    const size_t colon = it.find(':');
    // Pieces without a colon are skipped, which also removes the empty ones left by doubled
    // commas.
    if (colon == std::string::npos) continue;
    pairs.emplace_back(it.substr(0, colon), it.substr(colon + 1));
  }
  return pairs;
}

// The cause recorded by the library wins; the fixed texts are tried only while none is known, and
// with no cause at all nothing is printed. The ended-input text needs just the low 16 bits to be
// 0xFFFF, whatever the upper half holds.
void JEXShell::printFailureCause(uint32_t result) const {
  if (result == 0) return;
  std::string cause = result == 0x00210006 ? WQDUtility::getMountFailureCause() : WQDUtility::getFailureCause();
  // A question nobody answered ends the operation as a cancel would.
  if (cause.empty() && inputEnded && (result & 0xFFFF) == 0xFFFF)
    cause = "no answer came: the standard input ended while a question was open";
  // The drive checks every operation makes first mean the same everywhere.
  if (cause.empty() && result == 0x00220001) cause = "no archive drive was found at the device named";
  if (cause.empty() && result == 0x00220002) cause = "the drive is not a supported model";
  if (cause.empty() && result == 0x00220003) cause = "no cartridge is loaded";
  if (cause.empty()) return;
  stdOutput(human ? "Cause: " + cause + "." : getOutput("errorCause", cause));
}

// In tool mode the cause goes out first, so "success" or "error=0x00220003" remains the last line.
// In human mode no cause is printed here.
void JEXShell::notifyResult(uint32_t result) const {
  if (!human) printFailureCause(result);
  if (result == 0) {
    stdOutput("success");
  } else {
    stdOutput((boost::format("error=0x%08X") % result).str());
  }
}

std::string JEXShell::getOutput(const std::string& name) const { return name + ":"; }

std::string JEXShell::getOutput(const std::string& name, const std::string& value, bool, unsigned long) const {
  return item(name, textValue(value));
}

// A string literal would otherwise pick the bool overload, because pointer to bool ranks above the
// conversion to std::string. Null becomes an empty value.
std::string JEXShell::getOutput(const std::string& name, const char* value, bool, unsigned long) const {
  return item(name, value != nullptr ? value : "");
}

std::string JEXShell::getOutput(const std::string& name, bool value, bool, unsigned long) const {
  return item(name, value ? "true" : "false");
}

std::string JEXShell::getOutput(const std::string& name, uint8_t value, bool hex, unsigned long width) const {
  return item(name, number(value, hex, width));
}

std::string JEXShell::getOutput(const std::string& name, uint16_t value, bool hex, unsigned long width) const {
  return item(name, number(value, hex, width));
}

std::string JEXShell::getOutput(const std::string& name, uint32_t value, bool hex, unsigned long width) const {
  return item(name, number(value, hex, width));
}

std::string JEXShell::getOutput(const std::string& name, uint64_t value, bool hex, unsigned long width) const {
  return item(name, number(value, hex, width));
}

// The cast to 32 bits keeps -1 at 0xFFFFFFFF; widened directly it would show sixteen digits.
// Decimal bypasses number(), which is unsigned and would lose the sign.
std::string JEXShell::getOutput(const std::string& name, int32_t value, bool hex, unsigned long width) const {
  if (hex) return item(name, number(static_cast<uint32_t>(value), true, width));
  return item(name, std::to_string(value));
}

std::string JEXShell::getOutput(const WQDUtility::RollbackPoint& point) const {
  return getOutput("rollbackPointNo", point.number) + "," + getOutput("string", point.time) + "," +
         getOutput("index", point.index) + "," + getOutput("discNo", point.discNumber) + "," +
         getOutput("mfe", point.mfeLsn);
}

// The format puts the name first, so "files" opens as "files:[". Outside array mode both brackets
// are left out while the elements are still printed.
void JEXShell::outputArrayBegin(const std::string& name) {
  if (arrayMode) stdOutput((boost::format("%2%%1%[") % ":" % name).str());
}

void JEXShell::outputArrayEnd() {
  if (arrayMode) stdOutput("]");
}

void JEXShell::outputArray(const std::string& name, FWInfoMap::const_iterator first, FWInfoMap::const_iterator last) {
  outputArrayBegin(name);
  for (auto it = first; it != last; ++it)
    stdOutput(getOutput("versionNumber", it->second.version) + "," + getOutput("modelName", it->first));
  outputArrayEnd();
}

void JEXShell::outputArray(const std::string& name, const WQDUtility::VecRecoveryRequiredFile& files) {
  outputArrayBegin(name);
  for (const auto& f : files) stdOutput(getOutput("fileIndex", f.entryId) + "," + getOutput("fileName", f.path));
  outputArrayEnd();
}

// Blocks until the other side answers. Any other reply, including the empty one at end of input,
// is logged and the operation goes on.
void JEXShell::userModeCommand(const std::string& command) {
  stdOutput("userModeCommand=" + command);
  const std::string reply = stdInput();
  if (reply != "userModeCommand:done") SHELL_LOG(2, L"userModeCommand unexpected return %s", reply.c_str());
}

// False tells the caller that human mode is on and no request was sent; an empty command in tool
// mode still returns true.
bool JEXShell::nortifyUserModeCommand(const STRING& command) {
  if (human) return false;
  if (!command.empty()) userModeCommand(command);
  return true;
}

std::string JEXShell::getOutputInfo(const std::string& name, const std::string& value) const {
  // The name is the unit here: "<value> <unit>", or the value alone.
  return name.empty() ? value : (boost::format("%1% %2%") % value % name).str();
}

// Writes directly and without escapeLine, so it takes the output lock itself. A missing value is
// shown as "---".
void JEXShell::stdOutputInfo(const std::string& name, const std::string& value) const {
  std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
  if (value.empty()) {
    std::cout << (boost::format("%2%%1% ---") % ":" % name).str() << '\n';
  } else {
    std::cout << (boost::format("%2%%1% %3%") % ":" % name % value).str() << '\n';
  }
  std::cout.flush();
}
