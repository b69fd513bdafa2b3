// Console dialogue: the y/n question, the volume-label check and the
// spinner, each written once for every console program.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cctype>
#include <cstdio>
#include <iostream>

#include "JEXShell.h"
#include "ShellInternal.h"

// Handles the console side of the programs: a yes/no question, a check of volume-label text, and
// an animated progress line. The spinner runs from spinnerStart through optional spinnerSetPercent
// calls to spinnerEnd, while a background thread in spinnerRun redraws it. Its frame fields are
// shared by both threads, so they are touched under the output lock. spinnerMutex is the stop
// signal: it stays locked while the spinner turns, and unlocking it ends the thread.
bool JEXShell::answerCheck(bool yes, const std::string& question) {
  if (yes) return true;
  for (;;) {
    stdOutput(question, false);
    std::string answer = stdInput();
    // At the end of input nobody can answer: that is no, not an endless question.
    if (answer.empty() && !std::cin.good()) {
      stdOutput("");
      return false;
    }
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    stdOutput("Please input y or n.");
  }
}

// The label must fit in 126 bytes of UTF-16LE, so 63 units pass and a 64th makes iconv fail. An
// empty label converts to no units and is accepted.
bool JEXShell::labaelCheck(const std::string& label) {
  iconv_t cd = ::iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // A label that cannot be checked is not written.
    SHELL_LOG(4, L"iconv_open error errno=%d", errno);
    return false;
  }
  char buffer[126];
  std::string in = label;
  char* src = in.data();
  size_t srcLeft = in.size();
  char* dst = buffer;
  size_t dstLeft = sizeof buffer;
  const size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  // errno is saved at once, since iconv_close may overwrite it before it is logged.
  const int err = errno;
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    // Too long or not UTF-8: either way the label is refused.
    SHELL_LOG(4, L"iconv error errno=%d", err);
    return false;
  }
  const size_t units = (sizeof buffer - dstLeft) / 2;
  for (size_t i = 0; i < units; ++i) {
    const auto lo = static_cast<unsigned char>(buffer[2 * i]);
    const auto hi = static_cast<unsigned char>(buffer[2 * i + 1]);
    // The low byte comes first: "A:" becomes 41 00 3A 00, so i = 1 gives 0x003A and the label is
    // refused.
    const unsigned unit = lo | (hi << 8);
    const bool refused = unit <= 0x1F || unit == 0x7F || unit == 0x22 || unit == 0x2A || unit == 0x2F ||
                         unit == 0x3A || unit == 0x3C || unit == 0x3E || unit == 0x3F || unit == 0x5C ||
                         unit == 0x7C;
    if (refused) {
      SHELL_LOG(4, L"invalid char[%u] = 0x%04X", static_cast<unsigned>(i), unit);
      return false;
    }
  }
  return true;
}

std::ostream& JEXShell::spinnerPrint() {
  std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
  static const char kFrames[] = {'|', '/', '-', '\\'};
  std::string frame = "\r";
  // The unsigned cast keeps the index within 0 to 3 whatever the counter's sign.
  frame += kFrames[static_cast<uint32_t>(spinnerCount) % 4];
  frame += ' ';
  frame += spinnerText;
  if (!spinnerStep.empty()) frame += " " + spinnerStep;
  if (spinnerShowPercent) {
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(spinnerPercent));
    frame += pct;
  }
  // A shorter frame than the last one blanks out what the last one left.
  const size_t width = frame.size();
  if (width < spinnerWidth) frame.append(spinnerWidth - width, ' ');
  spinnerWidth = std::max(spinnerWidth, width);
  return stdOutput(frame, false);
}

void JEXShell::spinnerStart(const std::string& text, bool showPercent) {
  {
    std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
    spinnerActive = true;
    spinnerText = text;
    spinnerShowPercent = showPercent;
    spinnerCount = 0;
    spinnerPercent = 0;
    spinnerStep.clear();
    spinnerWidth = 0;
    spinnerPrint();
  }
  // Locked before the thread exists; otherwise the thread's first timed_lock would succeed and it
  // would stop at once.
  spinnerMutex.lock();
  if (spinnerThread) spinnerThread->detach();
  spinnerThread = std::make_unique<boost::thread>([this] { spinnerRun(); });
}

void JEXShell::spinnerRun() {
  for (;;) {
    const boost::posix_time::ptime deadline =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(100);
    // The timeout doubles as the frame delay: 100 ms without the lock means draw again, getting it
    // means spinnerEnd has released it.
    if (spinnerMutex.timed_lock(deadline)) {
      spinnerMutex.unlock();
      return;
    }
    std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
    ++spinnerCount;
    spinnerPrint();
  }
}

void JEXShell::spinnerSetPercent(uint8_t percent) {
  std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
  spinnerPercent = percent;
  spinnerPrint();
}

void JEXShell::spinnerEnd() {
  if (!spinnerThread) return;
  spinnerMutex.unlock();
  // The caller must not hold the output lock here, because the thread may need it for a last frame
  // before it can finish.
  spinnerThread->join();
  spinnerThread.reset();
  stdOutput("");
}
