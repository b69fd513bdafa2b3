// The shell as the facade's callback: progress, roll-back and salvage
// decisions, copy progress and cancel, the cache-space question, log lines.
#include <cstdio>
#include <cstdlib>

#include "JEXShell.h"
#include "ShellInternal.h"

namespace {

// Why a salvage that ends with no file found may still have lost one.
constexpr const char* kSalvageNothingCause =
    "A file written after the volume's last flush left no entry on the disc and cannot be salvaged.";

// Status numbers index the table, so its order has to follow both RB_Status and SV_Status, which
// are both passed in here. A number of 5 or more gives an empty word instead of a read past the
// array.
const char* statusWord(uint32_t status) {
  static const char* const kWords[] = {"SEARCHING", "SEARCH_FINISH", "MOUNT_ERROR", "MOUNT_READONLY", "MOUNT_WRITABLE"};
  return status < 5 ? kWords[status] : "";
}

// The words follow the step numbers of RB_Function and SV_Function. They mirror the numbers of
// functionChoice, except that 3 goes out as RESTART and comes in as SEARCHING.
const char* functionWord(uint32_t step) {
  static const char* const kWords[] = {"CANCEL", "CANCEL_BY_CLOSE", "MOUNT", "RESTART", "WRITABLE"};
  return step < 5 ? kWords[step] : "";
}

// The choice of a "function" value; -1 for SUSPEND, 0 for anything unknown.
int functionChoice(const std::string& value) {
  if (value == "CANCEL") return 0;
  if (value == "CANCEL_BY_CLOSE") return 1;
  if (value == "MOUNT") return 2;
  if (value == "SEARCHING") return 3;
  if (value == "WRITABLE") return 4;
  if (value == "SUSPEND") return -1;
  return 0;
}

// An unsigned decimal with an optional sign; '-' negates modulo 2^32.
bool readUnsigned(const std::string& text, uint32_t& out) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  // An empty text or a lone sign has no digits and is refused. On each refusal out keeps its old
  // value.
  if (pos >= text.size()) return false;
  uint64_t v = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // sum cannot overflow. 4294967295 passes and 4294967296 is refused.
    if (v > 0xFFFFFFFFULL) return false;
  }
  out = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return true;
}

// One decision line of a roll-back or salvage question (SUSPEND lines wait
// for the next one); the choice, with the point and back-track flag set.
int readDecision(JEXShell& shell, const char* pointKey, bool withBackTrack, uint32_t& point, bool& backTrack) {
  for (;;) {
    const auto pairs = shell.parseInput(shell.stdInput());
    // Both answers are cleared for each line read, so a point or flag that came with a SUSPEND
    // does not leak into the next answer.
    point = 0;
    backTrack = false;
    // An answer without any pair counts as 0, the same choice as CANCEL.
    if (pairs.empty()) return 0;
    int choice = 0;
    bool suspend = false;
    // The pairs may come in either order: function MOUNT with the point key at 12 returns 2 and
    // sets point to 12.
    for (const auto& [key, value] : pairs) {
      if (key == "function") {
        const int c = functionChoice(value);
        // SUSPEND is the one word with a negative number. The rest of its line is dropped.
        if (c < 0) {
          suspend = true;
          break;
        }
        // functionChoice also gives 0 for an unknown word, so the word itself is compared again.
        // An unknown word then leaves choice as it was instead of overwriting it with a cancel.
        if (value == "CANCEL" || value == "CANCEL_BY_CLOSE" || value == "MOUNT" || value == "SEARCHING" ||
            value == "WRITABLE")
          choice = c;
      } else if (key == pointKey) {
        uint32_t n = 0;
        if (readUnsigned(value, n)) point = n;
      } else if (withBackTrack && key == "bBackTrack") {
        backTrack = value == "true";
      }
    }
    if (!suspend) return choice;
    shell.stdOutput(shell.getOutput("status", "SUSPEND"));
  }
}

}  // namespace

void JEXShell::nortifyProgress(uint8_t percent, FunctionKind kind) {
  // A command sets functionKind just before its facade call, as rollback, salvage and mediaCheck
  // do, and resets it to -1 afterwards. Reports of another kind are logged and dropped.
  if (static_cast<int32_t>(kind) != functionKind) {
    SHELL_LOG(2, L"progress %u kind=%d not specified", static_cast<unsigned>(percent), static_cast<int>(kind));
    return;
  }
  if (human) {
    std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
    spinnerActive = true;
    // The drawn figure stays within 0 to 100: a report of 130 is logged and shown as 100.
    if (percent > 100) {
      SHELL_LOG(2, L"progress %u > 100 kind=%d", static_cast<unsigned>(percent), static_cast<int>(kind));
      percent = 100;
    }
    spinnerPercent = percent;
    spinnerPrint();
    return;
  }
  stdOutput(getOutput("nortifyProgress", static_cast<uint32_t>(percent)));
}

// The step goes on the spinner's line; the line protocol has no item for it.
void JEXShell::nortifyStep(const STRING& step) {
  if (!human) return;
  std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
  // Without a spinner thread there is no line to extend, so the step is dropped.
  if (!spinnerThread) return;
  spinnerStep = step;
  spinnerPrint();
}

uint32_t JEXShell::notifyStatus(WQDUtility::RB_Status status, const boost::optional<std::vector<uint32_t>>& points,
                                uint32_t& chosen, bool& backtrack) {
  // After SIGINT no question is asked. The 0 means cancel, and rollbackStatus keeps the stage
  // reached before.
  if (canceled) return 0;
  // The indexes have to precede the status line, because the wait for the answer begins right
  // after it.
  if (points) {
    outputArrayBegin("rollbackPointIndexes");
    for (uint32_t p : *points) stdOutput(getOutput("index", p));
    outputArrayEnd();
  }
  if (status == WQDUtility::SEARCH_FINISH) SHELL_OPLOG(5, L"Completed searching roll-back points.");
  if (status == WQDUtility::MOUNT_READONLY || status == WQDUtility::MOUNT_WRITABLE)
    SHELL_OPLOG(5, L"Completed applying read-only mount.");
  if (status == WQDUtility::MOUNT_ERROR) SHELL_OPLOG(7, L"Failed to apply read-only mount.");
  std::string line = getOutput("status", statusWord(status));
  // The asker sees the library's flag here. readDecision then replaces it with the flag of the
  // answer, or false if the answer has none.
  if (status == WQDUtility::MOUNT_WRITABLE) line += "," + getOutput("bBackTrack", backtrack);
  stdOutput(line);
  const int choice = readDecision(*this, "rollbackPointNo", true, chosen, backtrack);
  if (choice == 2) {
    rollbackPoint = chosen;
    SHELL_OPLOG(5, L"Started performing read-only mount.");
  } else if (choice == 4) {
    SHELL_OPLOG(5, L"%ls Rollback started.  %ls", jexshell::wide(devicePath).c_str(), jexshell::processText().c_str());
    rollbackBackTrack = backtrack;
  }
  // rollback() reads this stage once doRollback has returned, to tell a failed search (3) from a
  // failed mount (2) or a failed roll-back (4).
  rollbackStatus = choice;
  return static_cast<uint32_t>(choice);
}

void JEXShell::notifyCloseOther(WQDUtility::RB_Function step) {
  // The library is held here until a line has been read from the other side. Its content is
  // ignored.
  stdOutput(getOutput("notifyCloseOther", functionWord(step)));
  (void)stdInput();
}

void JEXShell::notifyRollbackPoint(const WQDUtility::RollbackPoint& point) { stdOutput(getOutput(point)); }

void JEXShell::notifyError(uint32_t result) { stdOutput(getOutput("notifyError", result, true, 8)); }

// Asks the salvage question the way notifyStatus asks the roll-back one, but without a back-track
// flag and with an explanation when a search ends empty. The stage goes to salvageStatus for the
// closing log line of salvage().
uint32_t JEXShell::notifySalvageStatus(WQDUtility::SV_Status status,
                                       const boost::optional<std::vector<uint32_t>>& points, uint32_t& chosen) {
  if (canceled) return 0;
  if (points) {
    outputArrayBegin("salvagePointIndexes");
    for (uint32_t p : *points) stdOutput(getOutput("index", p));
    outputArrayEnd();
  }
  if (status == WQDUtility::SEARCH_FINISH || status == WQDUtility::MOUNT_READONLY ||
      status == WQDUtility::MOUNT_WRITABLE)
    SHELL_OPLOG(5, L"[Volume Check]Completed searching roll-back points.");
  if (status == WQDUtility::MOUNT_ERROR) SHELL_OPLOG(7, L"[Volume Check]Failed to apply read-only mount.");
  if (status == WQDUtility::SEARCH_FINISH && salvageFiles == 0) {
    // Salvage brings back files whose entries reached the disc; a file written
    // after the volume's last flush (before a crash, say) has none. Said plainly,
    // so that nobody takes the empty list for a search that missed it.
    const std::string found = getEnMessage("salvage-searching-unref-files-not-found-msg");
    const std::string cause = kSalvageNothingCause;
    SHELL_OPLOG(5, L"[Volume Check]%ls %ls", jexshell::wide(found).c_str(), jexshell::wide(cause).c_str());
    stdOutput(getOutput("salvageMessage", found) + "," + getOutput("salvageCause", cause));
  }
  stdOutput(getOutput("status", statusWord(status)));
  // readDecision wants a place for the flag; it stays false because the back-track key is switched
  // off in this call.
  bool unused = false;
  const int choice = readDecision(*this, "salvagePointNo", false, chosen, unused);
  if (choice == 2) {
    salvagePoint = chosen;
    SHELL_OPLOG(5, L"[Volume Check]Started performing read-only mount.");
  } else if (choice == 4) {
    SHELL_OPLOG(5, L"[Volume Check]%ls Rollback started.  %ls", jexshell::wide(devicePath).c_str(),
                jexshell::processText().c_str());
  }
  salvageStatus = choice;
  return static_cast<uint32_t>(choice);
}

void JEXShell::notifySalvageCloseOther(WQDUtility::SV_Function step) {
  stdOutput(getOutput("notifySalvageCloseOther", functionWord(step)));
  (void)stdInput();
}

void JEXShell::notifySalvagePoint(const WQDUtility::SalvagePoint& point) {
  ++salvageFiles;
  stdOutput(getOutput("path", point.path) + "," + getOutput("name", point.name));
}

void JEXShell::notifySalvageError(uint32_t result) { stdOutput(getOutput("notifySalvageError", result, true, 8)); }

void JEXShell::progress(const WQDUtility::FilesInfo& info) {
  stdOutput(getOutput("copiedFileNumber", info.files) + "," + getOutput("copiedFileSize", info.bytes()) + "," +
            getOutput("progressType", info.progressType()));
}

bool JEXShell::cancelCheck() {
  // After SIGINT the copy stops: an interrupt is a request to cancel.
  if (canceled) return true;
  stdOutput(getOutput("status", "COPYING"));
  const auto pairs = parseInput(stdInput());
  // The copy goes on unless the answer is exactly the one pair function CANCEL. An empty answer,
  // or CANCEL next to a second pair, does not stop it.
  return pairs.size() == 1 && pairs[0].first == "function" && pairs[0].second == "CANCEL";
}

bool JEXShell::notifySapce(const STRING& space) {
  stdOutput(getOutput("notifySpace", space));
  // The first "continue" pair decides, and only the exact word "true" agrees. Without such a pair
  // the answer is no.
  for (const auto& [key, value] : parseInput(stdInput()))
    if (key == "continue") return value == "true";
  return false;
}

void JEXShell::operator()(const STRING& level, const boost::posix_time::ptime& time, const STRING& message) {
  if (canceled) return;  // the reader's caller ends the listing with its own final line
  char clock[32] = "";
  // A special time, such as not_a_date_time, has no clock fields, so its time item goes out empty.
  if (!time.is_special()) {
    const auto t = time.time_of_day();
    // fractional_seconds counts ticks whose length depends on how Boost was built. Scaling by
    // ticks_per_second gives milliseconds: 250000 ticks at 1000000 per second print as 250.
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", static_cast<int>(t.hours()),
                  static_cast<int>(t.minutes()), static_cast<int>(t.seconds()),
                  static_cast<int>(t.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second()));
  }
  stdOutput(getOutput("loglevel", level) + "," + getOutput("time", std::string(clock)) + "," +
            getOutput("message", message));
}
