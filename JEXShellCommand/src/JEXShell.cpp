// The shell object: construction, the argument model, the installed version
// record and the cancel flag.
#include "JEXShell.h"

#include <errno.h>
#include <iconv.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <clocale>
#include <cstring>
#include <fstream>
#include <locale>

#include "FacadeCalls.h"
#include "ShellInternal.h"
#include "jex/platform/paths.h"

const char* const OPTION_TOP = "-";
const char* const keyLogExportDestination = "LogExportDestination=";
// While this is null, handler drops the signal, so it has to point at a living shell for a cancel
// to be seen.
JEXShell* pJEXShell = nullptr;

namespace jexshell {

// The lock is recursive, so a thread that already holds it can take it again. As a local static it
// is created on first use, whichever thread comes first.
std::recursive_mutex& outputLock() {
  static std::recursive_mutex lock;
  return lock;
}

// A process status keeps only eight bits. 0x80000003 gives 3, while 0x80000100 has a zero low byte
// and gives 1, so a failure does not come out as success.
int exitStatus(uint32_t result) {
  if (result == 0) return 0;
  const int low = static_cast<int>(result & 0xFF);
  return low != 0 ? low : 1;
}

std::wstring wide(const std::string& text) {
  iconv_t cd = ::iconv_open("WCHAR_T", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::wstring(text.begin(), text.end());
  // A UTF-8 character takes at least one byte, so one wide character per input byte is enough
  // room, with one to spare.
  std::wstring out(text.size() + 1, L'\0');
  std::string in = text;
  char* src = in.data();
  size_t srcLeft = in.size();
  char* dst = reinterpret_cast<char*>(out.data());
  size_t dstLeft = out.size() * sizeof(wchar_t);
  while (srcLeft > 0 && ::iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
    // A byte that is not UTF-8 becomes '?' and the rest goes on.
    if (errno != EILSEQ && errno != EINVAL) break;
    // Skips just the offending byte; iconv has already moved both pointers past what it converted,
    // so the loop resumes right after it.
    ++src;
    --srcLeft;
    if (dstLeft < sizeof(wchar_t)) break;
    *reinterpret_cast<wchar_t*>(dst) = L'?';
    dst += sizeof(wchar_t);
    dstLeft -= sizeof(wchar_t);
  }
  ::iconv_close(cd);
  // Cuts off the unused tail. One three-byte character starts with 4 slots, leaves 3 unused and
  // ends with length 1.
  out.resize(out.size() - dstLeft / sizeof(wchar_t));
  return out;
}

std::wstring processText() { return L"Utility: " + std::to_wstring(::getpid()); }

std::wstring errorText(uint32_t result) {
  wchar_t buf[32];
  std::swprintf(buf, 32, L"Error: 0x%08X", result);
  return buf;
}

}  // namespace jexshell

namespace {

bool startsWith(const char* name, const char* head) { return std::strncmp(name, head, std::strlen(head)) == 0; }

std::string trimmed(const std::string& s) { return boost::algorithm::trim_copy_if(s, boost::algorithm::is_space(std::locale::classic())); }

}  // namespace

JEXShell::JEXShell(int argc, char** argv, bool human) : human(human) {
  const char* name = std::setlocale(LC_MESSAGES, "");
  if (name == nullptr) name = std::setlocale(LC_MESSAGES, nullptr);
  japanese = name != nullptr && (startsWith(name, "ja_JP") || startsWith(name, "japanese"));
  for (int i = 0; i < argc; ++i) {
    const char* word = argv[i] != nullptr ? argv[i] : "";
    SHELL_OPLOG(1, L"argv[%d]:%s", i, word);
    Arg arg;
    // One leading dash is removed and remembered in isOption: "-y" is kept as "y" and "--yes" as
    // "-yes".
    if (startsWith(word, OPTION_TOP)) {
      arg.text = word + std::strlen(OPTION_TOP);
      arg.isOption = true;
    } else {
      arg.text = word;
    }
    args.push_back(arg);
  }
  for (const StringRow& row : strTable) messages[row.id] = row.text;
}

JEXShell::~JEXShell() {
  // The thread is detached, not joined, so destruction does not wait for it.
  if (spinnerThread) {
    spinnerThread->detach();
    spinnerThread.reset();
  }
  utility.reset();
}

// Options count only up to the first plain word. For "tool -a x -b" the options are "a" and the
// commands are "tool", "x" and "-b", the last with its dash put back.
void JEXShell::toolAnalize() {
  commands.clear();
  options.clear();
  if (args.empty()) return;
  commands.push_back(args[0].text);
  bool positional = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const Arg& a = args[i];
    if (!positional && a.isOption) {
      options.push_back(a.text);
      continue;
    }
    positional = true;
    commands.push_back(a.isOption ? std::string(OPTION_TOP) + a.text : a.text);
  }
}

bool JEXShell::isTestMode() const { return commands.size() >= 2 && commands[1] == "testMode"; }

void JEXShell::signalHandler(int signal) {
  // Signal 2 is SIGINT. Only the flag is set here; running work has to poll isCanceled to stop.
  if (signal == 2) canceled = true;
}

bool JEXShell::isCanceled() { return canceled; }

bool JEXShell::isMediaCheckCanceled() { return canceled; }

// Accepts an optional sign and decimal digits within the 32-bit signed range. On failure out is
// left untouched.
template <typename T>
bool JEXShell::strToNum(const std::string& text, T& out) const {
  if (text.empty()) return false;
  size_t pos = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos >= text.size()) return false;
  uint64_t value = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing on long input. 2147483648
    // may pass here because it is valid with a minus sign; the positive branch refuses it.
    if (value > 2147483648ULL) return false;
  }
  if (negative) {
    out = static_cast<T>(-static_cast<int64_t>(value));
  } else {
    if (value > 2147483647ULL) return false;
    out = static_cast<T>(value);
  }
  return true;
}
// The template body is in this source file, so every type used elsewhere needs its own
// instantiation here.
template bool JEXShell::strToNum<int>(const std::string&, int&) const;

// The part of the key before "Version" or "Apl" names the entry, so two lines fill the version and
// file of one record. If the file cannot be opened, fwInfos stays as it was.
void JEXShell::datFileAnalyze() {
  std::ifstream in(jex::platform::host_path("/opt/qorv/jexudf/JEXUtility.dat"));
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = trimmed(line.substr(eq + 1));
    if (const size_t v = key.find("Version"); v != std::string::npos) {
      fwInfos[trimmed(key.substr(0, v))].version = value;
    } else if (const size_t a = key.find("Apl"); a != std::string::npos) {
      fwInfos[key.substr(0, a)].file = value;
    }
  }
}

bool equalFile(const WqdUtilityLib::WQDUtility::RecoveryRequiredFile& file, const std::string& name) {
  return name == std::string(file.path.c_str());
}

void handler(int signal) {
  if (pJEXShell != nullptr) pJEXShell->signalHandler(signal);
}
