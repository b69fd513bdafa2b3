// Format, label and finalize: the shared procedures, their operation
// commands, and the console programs mkfs.jexudf, jexudf.label and
// jexudf.finalize.
#include <cmath>
#include <initializer_list>

#include <boost/format.hpp>

#include "FacadeCalls.h"
#include "JEXShell.h"
#include "ShellInternal.h"

namespace {

using Id = JEXShell::StringId;

struct Message {
  int id;
  bool withCode;
};

bool among(uint32_t r, std::initializer_list<uint32_t> codes) {
  for (uint32_t c : codes)
    if (c == r) return true;
  return false;
}
bool within(uint32_t r, uint32_t lo, uint32_t hi) { return r >= lo && r <= hi; }

Message formatMessage(uint32_t r) {
  if (r == 0) return {3, false};
  if (r == 0x00220002) return {22, false};
  if (r == 0x00220003) return {23, false};
  if (r == 0x00120800) return {26, true};
  if (r == 0x00210001) return {28, true};
  if (among(r, {0x00121D00, 0x03000001, 0x03000002})) return {30, true};
  if (r == 0x01000001) return {25, true};
  if (r == 0x01000002) return {29, true};
  if (among(r, {0x00220006, 0x01000003})) return {24, true};
  if (among(r, {0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00120600, 0x00121100, 0x00130300,
                0x00150100, 0x00FF0001, 0x00FF0002}))
    return {26, true};
  if (among(r, {0x00110100, 0x00120900, 0x00210006, 0x00210008, 0x00210009, 0x0021000A})) return {27, true};
  if (among(r, {0x00210004, 0x0021000B, 0x0021000C, 0x0021000D, 0x0021000F, 0x00220001})) return {28, true};
  return {30, true};
}

Message labelMessage(uint32_t r) {
  if (r == 0) return {4, false};
  if (r == 0x00220002) return {35, false};
  if (r == 0x00220003) return {36, false};
  if (r == 0x00120800) return {37, false};
  if (r == 0x00210001) return {38, false};
  if (r == 0x00121D00) return {39, true};
  if (among(r, {0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00FF0002})) return {40, true};
  if (among(r, {0x00110100, 0x00110200, 0x00210006})) return {41, true};
  if (among(r, {0x0021000B, 0x0021000F, 0x00220001})) return {42, true};
  return {43, true};
}

Message finalizeMessage(uint32_t r) {
  if (r == 0) return {5, false};
  if (r == 0x00220002) return {49, false};
  if (r == 0x00220003) return {50, false};
  if (r == 0x00120800) return {51, false};
  if (r == 0x00210001) return {52, false};
  if (r == 0x03000001) return {53, true};
  if (r == 0x03000002) return {59, true};
  if (r == 0x00110500) return {56, true};
  if (among(r, {0x00110600, 0x00110800, 0x00111A00})) return {57, true};
  if (among(r, {0x00010001, 0x00010002, 0x00120100, 0x00120200, 0x00120500, 0x00120600, 0x00130300, 0x00150100}) ||
      within(r, 0x00FF0001, 0x00FF0003))
    return {54, true};
  if (among(r, {0x00110100, 0x00110400, 0x00110A00, 0x00110A02, 0x00110D00, 0x00110F00, 0x00111000, 0x00111300,
                0x00120900, 0x00120A00, 0x00150401, 0x00150402, 0x00210006, 0x00220005, 0x00230001}) ||
      within(r, 0x00210008, 0x0021000A) || within(r, 0x00230101, 0x00230106) || within(r, 0x00230201, 0x00230207))
    return {55, true};
  if (among(r, {0x00111520, 0x00210004, 0x0021000F, 0x00220001}) || within(r, 0x0021000B, 0x0021000D))
    return {58, true};
  return {60, true};
}

constexpr uint32_t kCorrupted = 0x80000030;
constexpr uint32_t kFinalizedBit = 0x00001000;
constexpr uint32_t kRollbackBit = 0x00020000;
constexpr uint32_t kRestrictBit = 0x00080000;

// The flag checks shared by label and finalize: the message to refuse with, or -1.
int flagRefusal(const WqdUtilityLib::WQDUtility::MountInfo& m, int inconsistent, int rolledBack, int inhibited) {
  if (m.mountStatus && *m.mountStatus == kCorrupted && m.writeProtectReasonFlags &&
      (*m.writeProtectReasonFlags & kRestrictBit) != 0) {
    if (m.accessMode && *m.accessMode == 0) return inconsistent;
    if ((*m.writeProtectReasonFlags & kRollbackBit) != 0) return rolledBack;
    return inhibited;
  }
  if (m.writeProtectReasonFlags) {
    if ((*m.writeProtectReasonFlags & kRollbackBit) != 0) return rolledBack;
    if (*m.writeProtectReasonFlags != 0) return inhibited;
  }
  return -1;
}

// An unsigned number with an optional sign; false when it does not convert or exceeds 255.
bool readVolumeType(const std::string& text, uint8_t& out) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos >= text.size()) return false;
  uint64_t v = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFULL) return false;
  }
  const uint32_t value = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  if (value > 255) return false;
  out = static_cast<uint8_t>(value);
  return true;
}

bool alreadyFinalized(const WqdUtilityLib::WQDUtility::MountInfo& m) {
  return (m.writeProtectReasonFlags && (*m.writeProtectReasonFlags & kFinalizedBit) != 0) ||
         (m.volumeStatus && (*m.volumeStatus & 0x0F) == 3);
}

// "--help" (or -h) among the words, the values of the options that take
// one (`valued`) not counted.
bool helpAsked(const std::vector<JEXShell::Arg>& args, const std::string& valued) {
  for (size_t i = 1; i < args.size(); ++i) {
    const JEXShell::Arg& a = args[i];
    if (!a.isOption) continue;
    if (a.text == "-help" || a.text == "h") return true;
    if (a.text.size() == 1 && valued.find(a.text[0]) != std::string::npos) ++i;
  }
  return false;
}

}  // namespace

bool JEXShell::notifyDiscNum(uint32_t discs) {
  if (human) {
    const int minutes = static_cast<int>(discs * 10.0 / 12.0 + 0.5);
    const std::string question =
        (boost::format("Once deleted, roll-back points cannot be restored. It takes about %d minutes.Do you want to "
                       "format the media, and restore the capacity of the media? [y/n]") %
         minutes)
            .str();
    if (!answerCheck(assumeYes, question)) return false;
    stdOutput("Formatting the media. Do not eject the cartridge; Do not turn off the drive; do not disconnect");
    stdOutput((boost::format("the cables during formatting. It takes about %d minutes. Please wait for a while.") %
               minutes)
                  .str());
    spinnerStart("Processing...", true);
    return true;
  }
  if (askDiscNum) {
    stdOutput(getOutput("notifyDiscNum", discs));
    const auto pairs = parseInput(stdInput());
    if (pairs.size() == 1 && pairs[0].first == "function" && pairs[0].second == "CANCEL") return false;
  }
  startLogged = true;
  SHELL_OPLOG(5, L"%ls Formatting the media started.  %ls", jexshell::wide(devicePath).c_str(),
              jexshell::processText().c_str());
  return true;
}

int JEXShell::formatImpl(std::string device, bool restore, uint8_t volumeType, std::string label) {
  devicePath = device;
  utility = std::make_unique<WQDUtility>(device, this);
  functionKind = FORMAT;
  startLogged = false;
  if (human) {
    printMessage(static_cast<Id>(0));
    if (restore && volumeType == 0) printMessage(static_cast<Id>(14));
    if (restore && volumeType == 1) printMessage(static_cast<Id>(15));
    nortifyProgress(0, FORMAT);
    jexshell::InfoView info;
    if (jexshell::getInformation(*utility, {true, false, false, true, false}, info) == 0) {
      int refuse = -1;
      if (info.mountPath) {
        refuse = 16;
      } else if (info.mountInfo) {
        const auto& m = *info.mountInfo;
        if (!m.enableAllDelete) {
          if (m.mountStatus && *m.mountStatus == kCorrupted && m.writeProtectReasonFlags &&
              (*m.writeProtectReasonFlags & kRestrictBit) != 0 && m.accessMode && *m.accessMode == 0) {
            refuse = 17;
          } else if (!m.writeProtectReasonFlags) {
            if (m.volumeStatus && *m.volumeStatus == 0x83) refuse = 18;
          } else if ((*m.writeProtectReasonFlags & kFinalizedBit) != 0 ||
                     (m.volumeStatus && *m.volumeStatus == 0x83)) {
            refuse = 18;
          } else if ((*m.writeProtectReasonFlags & kRollbackBit) != 0) {
            refuse = 19;
          } else if (*m.writeProtectReasonFlags != 0) {
            refuse = 20;
          }
        }
        if (refuse < 0 && restore && isREMedium(m.mediumType) == false) refuse = 21;
      }
      if (refuse >= 0) {
        functionKind = -1;
        printMessage(static_cast<Id>(refuse));
        return 2;
      }
    }
  }
  if (!restore) {
    startLogged = true;
    SHELL_OPLOG(5, L"%ls Formatting the media started.  %ls", jexshell::wide(devicePath).c_str(),
                jexshell::processText().c_str());
  }
  askDiscNum = arrayMode;
  // A capacity restore starts its spinner once the user said yes to it.
  if (human && !restore) spinnerStart("Processing...", true);
  const UTIL_RESULT r = utility->doAllDelete(restore, volumeType, this);
  functionKind = -1;
  if (startLogged) {
    const std::wstring capacity = restore ? L"Capacity recovery" : L"";
    if (r == 0) {
      SHELL_OPLOG(5, L"%ls Formatting the media finished.  %ls %ls", jexshell::wide(devicePath).c_str(),
                  jexshell::processText().c_str(), capacity.c_str());
    } else {
      SHELL_OPLOG(7, L"%ls Formatting the media failed.  %ls %ls %ls:%ls", jexshell::wide(devicePath).c_str(),
                  jexshell::processText().c_str(), capacity.c_str(), jexshell::errorText(r).c_str(),
                  jexshell::wide(getErrorReason(r)).c_str());
    }
  }
  if (!human) {
    notifyResult(r);
    return static_cast<int>(r);
  }
  spinnerEnd();
  const Message msg = formatMessage(r);
  if (msg.withCode)
    printMessage(static_cast<Id>(msg.id), static_cast<unsigned>(r));
  else
    printMessage(static_cast<Id>(msg.id));
  printFailureCause(r);
  if (r == 0 && !label.empty()) return labelImpl(device, label);
  return static_cast<int>(r);
}

int JEXShell::labelImpl(std::string device, std::string label) {
  devicePath = device;
  utility = std::make_unique<WQDUtility>(device, this);
  // Every road that sets a label checks it, the protocol's one included; an
  // empty label is a missing parameter.
  if (label.empty() || !labaelCheck(label)) {
    if (human) {
      printMessage(static_cast<Id>(label.empty() ? 9 : 13));
      return 1;
    }
    SHELL_LOG(2, L"setLabel label refused");
    notifyResult(kParameterError);
    return static_cast<int>(kParameterError);
  }
  if (human) {
    printMessage(static_cast<Id>(1));
    jexshell::InfoView info;
    if (jexshell::getInformation(*utility, {true, false, false, true, false}, info) == 0) {
      int refuse = -1;
      if (info.mountPath)
        refuse = 31;
      else if (info.mountInfo)
        refuse = flagRefusal(*info.mountInfo, 32, 33, 34);
      if (refuse >= 0) {
        printMessage(static_cast<Id>(refuse));
        return 2;
      }
    }
  }
  if (human) spinnerStart("Processing...", false);
  const UTIL_RESULT r = utility->cheangeLabel(label);
  if (!human) {
    notifyResult(r);
  } else {
    spinnerEnd();
    const Message msg = labelMessage(r);
    if (msg.withCode)
      printMessage(static_cast<Id>(msg.id), static_cast<unsigned>(r));
    else
      printMessage(static_cast<Id>(msg.id));
    printFailureCause(r);
  }
  const std::wstring newLabel = jexshell::wide("New volume label: " + label);
  if (r == 0) {
    SHELL_OPLOG(5, L"%ls Changing the volume label finished. -> %ls", jexshell::wide(devicePath).c_str(),
                newLabel.c_str());
  } else if (r == 0x0D000002) {
    SHELL_OPLOG(7,
                L"%ls Changing the volume label failed because the length of file names are over the limitation. "
                L"-> %ls %ls:%ls",
                jexshell::wide(devicePath).c_str(), newLabel.c_str(), jexshell::errorText(r).c_str(), L"");
  } else {
    SHELL_OPLOG(7, L"%ls Changing the volume label failed. -> %ls %ls:%ls", jexshell::wide(devicePath).c_str(),
                newLabel.c_str(), jexshell::errorText(r).c_str(), jexshell::wide(getErrorReason(r)).c_str());
  }
  return static_cast<int>(r);
}

int JEXShell::finalizeImpl(std::string device) {
  devicePath = device;
  utility = std::make_unique<WQDUtility>(device, this);
  functionKind = FINALIZE;
  startLogged = false;
  if (human) {
    printMessage(static_cast<Id>(2));
    nortifyProgress(0, FINALIZE);
    jexshell::InfoView info;
    if (jexshell::getInformation(*utility, {true, false, false, true, false}, info) == 0) {
      int refuse = -1;
      if (info.mountPath) {
        refuse = 44;
      } else if (info.mountInfo && !info.mountInfo->enableFinalize) {
        if (isREMedium(info.mountInfo->mediumType) == true)
          refuse = 45;
        else
          refuse = flagRefusal(*info.mountInfo, 46, 47, 48);
      }
      if (refuse >= 0) {
        functionKind = -1;
        printMessage(static_cast<Id>(refuse));
        // "Recording is inhibited" does not say why: a finalized medium is the usual reason.
        if (refuse == 48 && alreadyFinalized(*info.mountInfo))
          stdOutput("jexudf.finalize: The medium has already been finalized.");
        return 2;
      }
    }
  }
  const std::wstring drive = jexshell::wide(devicePath);
  SHELL_OPLOG(5, L"%ls Finalizing the media started.  %ls", drive.c_str(), jexshell::processText().c_str());
  if (human) spinnerStart("Processing...", true);
  const UTIL_RESULT r = utility->doFinalize();
  functionKind = -1;
  if (!human) {
    notifyResult(r);
  } else {
    spinnerEnd();
    const Message msg = finalizeMessage(r);
    if (msg.withCode)
      printMessage(static_cast<Id>(msg.id), static_cast<unsigned>(r));
    else
      printMessage(static_cast<Id>(msg.id));
    printFailureCause(r);
  }
  if (r == 0) {
    SHELL_OPLOG(5, L"%ls Finalizing the media finished.  %ls", drive.c_str(), jexshell::processText().c_str());
  } else {
    SHELL_OPLOG(7, L"%ls Finalizing the media failed.  %ls %ls:%ls", drive.c_str(), jexshell::processText().c_str(),
                jexshell::errorText(r).c_str(), jexshell::wide(getErrorReason(r)).c_str());
  }
  return static_cast<int>(r);
}

JEXShell::UTIL_RESULT JEXShell::format() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"format parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  int restore = 0;
  if (commands.size() > 3 && !strToNum(commands[3], restore)) restore = 0;
  uint8_t volumeType = 0;
  if (restore != 0) {
    if (commands.size() < 5) {
      SHELL_LOG(2, L"format parameter error -r endl");
      return 1;
    }
    if (!readVolumeType(commands[4], volumeType)) {
      SHELL_LOG(2, L"format parameter error -r %s", commands[4].c_str());
      return 1;
    }
  }
  return static_cast<UTIL_RESULT>(formatImpl(commands[2], restore != 0, volumeType, std::string()));
}

JEXShell::UTIL_RESULT JEXShell::setLabel() {
  if (commands.size() < 4) {
    SHELL_LOG(2, L"setLabel parameter error paramnum %u <= 3", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  return static_cast<UTIL_RESULT>(labelImpl(commands[2], commands[3]));
}

JEXShell::UTIL_RESULT JEXShell::finalize() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"finalize parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  return static_cast<UTIL_RESULT>(finalizeImpl(commands[2]));
}

int JEXShell::formatCmd() {
  const auto usage = [this] {
    printMessage(static_cast<Id>(8));
    return 1;
  };
  if (helpAsked(args, "rL")) {
    printMessage(static_cast<Id>(8));
    stdOutput("");
    stdOutput("Formats the medium in the drive: every file on it is deleted.");
    stdOutput("  -f              required: confirms the format");
    stdOutput("  -L label        sets the volume label afterwards");
    stdOutput("  -r volume type  restores the capacity of a rewritable medium: 0 parity on, 1 parity off");
    stdOutput("  --help          prints this text");
    stdOutput("Exit status: 0 done, 1 wrong arguments, 2 refused before anything was done,");
    stdOutput("otherwise the low byte of the error code (1 when that byte is 0).");
    return 0;
  }
  bool force = false, restore = false;
  boost::optional<std::string> device, label;
  uint8_t volumeType = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const Arg& a = args[i];
    if (!a.isOption) {
      if (device) return usage();
      device = a.text;
      continue;
    }
    if (a.text == "f") {
      force = true;
    } else if (a.text == "r") {
      if (restore || i + 1 >= args.size() || args[i + 1].isOption) return usage();
      if (!readVolumeType(args[++i].text, volumeType)) return usage();
      restore = true;
    } else if (a.text == "L") {
      if (label || i + 1 >= args.size()) return usage();
      ++i;
      label = args[i].isOption ? std::string(OPTION_TOP) + args[i].text : args[i].text;
    } else {
      return usage();
    }
  }
  if (!force || !device || (label && label->empty())) return usage();
  if (label && !labaelCheck(*label)) {
    printMessage(static_cast<Id>(11));
    return 1;
  }
  if (volumeType > 1) {
    printMessage(static_cast<Id>(12));
    return 1;
  }
  return formatImpl(*device, restore, volumeType, label.value_or(""));
}

int JEXShell::labelCmd() {
  const auto usage = [this] {
    printMessage(static_cast<Id>(9));
    return 1;
  };
  if (helpAsked(args, "L")) {
    printMessage(static_cast<Id>(9));
    stdOutput("");
    stdOutput("Changes the volume label of the medium in the drive.");
    stdOutput("  -L label  the new label");
    stdOutput("  --help    prints this text");
    stdOutput("Exit status: 0 done, 1 wrong arguments, 2 refused before anything was done,");
    stdOutput("otherwise the low byte of the error code (1 when that byte is 0).");
    return 0;
  }
  boost::optional<std::string> device, label;
  for (size_t i = 1; i < args.size(); ++i) {
    const Arg& a = args[i];
    if (!a.isOption) {
      if (device) return usage();
      device = a.text;
    } else if (a.text == "L") {
      if (label || i + 1 >= args.size()) return usage();
      ++i;
      label = args[i].isOption ? std::string(OPTION_TOP) + args[i].text : args[i].text;
    } else {
      return usage();
    }
  }
  if (!device || !label || label->empty()) return usage();
  if (!labaelCheck(*label)) {
    printMessage(static_cast<Id>(13));
    return 1;
  }
  return labelImpl(*device, *label);
}

int JEXShell::finalizeCmd() {
  if (helpAsked(args, "")) {
    printMessage(static_cast<Id>(10));
    stdOutput("");
    stdOutput("Finalizes the medium in the drive: nothing can be written to it afterwards.");
    stdOutput("  --help  prints this text");
    stdOutput("Exit status: 0 done, 1 wrong arguments, 2 refused before anything was done,");
    stdOutput("otherwise the low byte of the error code (1 when that byte is 0).");
    return 0;
  }
  boost::optional<std::string> device;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].isOption) {
      printMessage(static_cast<Id>(10));
      return 1;
    }
    if (device) {
      printMessage(static_cast<Id>(10));
      return 1;
    }
    device = args[i].text;
  }
  if (!device) {
    printMessage(static_cast<Id>(10));
    return 1;
  }
  return finalizeImpl(*device);
}
