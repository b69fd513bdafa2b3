// recoveryFile and duplicate: the two commands that reach files outside the
// volume, through the caller's file-access server when it names one.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "FileOperationClient.h"
#include "JEXShell.h"
#include "ShellInternal.h"

namespace {

using WqdUtilityLib::WQDUtility;
using UTIL_RESULT = WqdUtilityLib::UTIL_RESULT;

// A decimal number as the command words carry it (the shell's own strict reading).
bool number(const JEXShell& shell, const std::string& text, int& out) { return shell.strToNum(text, out); }

}  // namespace

// Recovers one file, named by commands[3], from the device in commands[2]. The path is looked up
// in the list of files that need recovery; a hit passes the whole record to doRecoveryFile, a miss
// passes the bare path. Parameter errors only return their code, while an unreachable file server
// and the recovery's own outcome also go through notifyResult.
JEXShell::UTIL_RESULT JEXShell::recoveryFile() {
  if (commands.size() < 6) {
    SHELL_LOG(2, L"recoveryFile parameter error paramnum %u <= 5", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  devicePath = commands[2];
  utility = std::make_unique<WQDUtility>(devicePath, this);
  WQDUtility::VecRecoveryRequiredFile files;
  boost::optional<WQDUtility::RecoveryRequiredFile> record;
  // A failed listing does not stop the command: record stays empty and the path form is used
  // below.
  if (utility->getRecoveryRequiredFile(files) == 0) {
    for (const auto& f : files) {
      if (f.path == commands[3]) {
        record = f;
        break;
      }
    }
  }
  // Marks the running operation while the utility can call back into this object. Each exit below
  // has to put it back to -1.
  functionKind = FILE_RECOVERY;
  int port = 0;
  if (!number(*this, commands[5], port)) {
    functionKind = -1;
    SHELL_LOG(2, L"recoveryFile parameter error param[5] %s", commands[5].c_str());
    return kParameterError;
  }
  // The context and client are declared at this level because fileOp points at the client, which
  // must outlive the doRecoveryFile call.
  boost::asio::io_context io;
  JEXUtility::FileOperationClient client(io);
  WQDUtility::FileOperationCallback* fileOp = nullptr;
  // Port 0 means no file server, and fileOp then stays null.
  if (port != 0) {
    if (!client.connectServer(port)) {
      functionKind = -1;
      SHELL_LOG(2, L"recoveryFile connectServer port=%d error", port);
      notifyResult(kFileServerUnreachable);
      return kFileServerUnreachable;
    }
    fileOp = &client;
  }
  const std::wstring drive = jexshell::wide(devicePath);
  SHELL_OPLOG(5, L"%ls Recovering files started.  %ls", drive.c_str(), jexshell::processText().c_str());
  std::string written;
  const UTIL_RESULT r = record ? utility->doRecoveryFile(*record, commands[4], this, written, fileOp)
                               : utility->doRecoveryFile(commands[3], commands[4], this, written, fileOp);
  functionKind = -1;
  if (r == 0) {
    stdOutput(getOutput("recoveredFileName", written));
    SHELL_OPLOG(5, L"%ls Recovering files finished.  %ls", drive.c_str(), jexshell::processText().c_str());
  } else {
    // Only the file name goes into the operation log, not its folder.
    const std::wstring file = jexshell::wide("File: " + std::filesystem::path(commands[3]).filename().string());
    SHELL_OPLOG(7, L"%ls Recovering files failed.  %ls %ls:%ls %ls", drive.c_str(), jexshell::processText().c_str(),
                jexshell::errorText(r).c_str(), jexshell::wide(getErrorReason(r)).c_str(), file.c_str());
  }
  notifyResult(r);
  return r;
}

// Runs a duplication as a dialogue with the calling program. After the parameter, read-only and
// space checks it prints a status, reads one reply of key and value pairs, carries out the
// function named there, and repeats until END or an unusable reply. The outcome is collected in
// result and reported once after the loop.
JEXShell::UTIL_RESULT JEXShell::duplicate() {
  if (commands.size() < 7) {
    SHELL_LOG(2, L"duplicate parameter error paramnum %u <= 6", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  if (commands[6] != "JEX" && commands[6] != "OTHER") {
    SHELL_LOG(2, L"duplicate parameter error parameter[6] %s", commands[6].c_str());
    return kParameterError;
  }
  askDiscNum = false;
  startLogged = false;
  const std::string source = commands[2];
  const auto wantKind = commands[6] == "JEX" ? WQDUtility::DRIVE_JEX : WQDUtility::DRIVE_OTHER;
  int attributes = 0;
  // An unreadable attribute word counts as 0, which means without attributes, rather than as a
  // parameter error.
  if (!number(*this, commands[4], attributes)) attributes = 0;
  // These defaults hold when the optional words are absent or not numbers; otherwise 0 switches
  // the setting off and any other number switches it on.
  bool protect = true, restrictSpan = false;
  if (int v = 0; commands.size() > 8 && number(*this, commands[8], v)) protect = v != 0;
  if (int v = 0; commands.size() > 9 && number(*this, commands[9], v)) restrictSpan = v != 0;

  boost::asio::io_context io;
  JEXUtility::FileOperationClient client(io);
  WQDUtility::FileOperationCallback* fileOp = nullptr;
  // The presence of the eighth word decides whether a file server is used. It is connected before
  // the first check, as the destination checks already go through fileOp.
  if (commands.size() >= 8) {
    int port = 0;
    if (!number(*this, commands[7], port)) {
      SHELL_LOG(2, L"duplicate parameter error parameter[7] %s", commands[7].c_str());
      return kParameterError;
    }
    if (!client.connectServer(port)) {
      SHELL_LOG(2, L"duplicate connectServer port=%d error", port);
      notifyResult(kFileServerUnreachable);
      return kFileServerUnreachable;
    }
    fileOp = &client;
  }
  // Shared exit for failures before the dialogue starts: the caller is notified, the error is
  // logged, and the same code is returned.
  const auto fail = [&](UTIL_RESULT r) {
    notifyResult(r);
    duplicateErrorLog(r);
    return r;
  };
  if (const UTIL_RESULT r = WQDUtility::checkReadonly(commands[5], fileOp); r != 0) return fail(r);
  utility = std::make_unique<WQDUtility>(source, this);
  WQDUtility::FilesInfo totals;
  // The totals filled here are printed for the caller now and used again in the log entry when a
  // copy starts.
  if (const UTIL_RESULT r = utility->getFilesDuplicateMedia(commands[3], attributes != 0, totals, protect); r != 0)
    return fail(r);
  stdOutput(getOutput("totalFileNumber", totals.files) + "," + getOutput("totalFileSize", totals.size));
  const auto checkText = [](WQDUtility::CheckResult c) {
    return c == 0 ? "OK" : c == 1 ? "SPACE" : c == 2 ? "NUM" : "";
  };
  {
    bool re = false;
    WQDUtility::CheckResult c = WQDUtility::CHECK_OK;
    // A check that itself fails is reported as SPACE, so the caller never reads it as OK.
    if (utility->checkDuplicateMedia(wantKind, commands[5], false, re, c, fileOp) != 0) c = WQDUtility::CHECK_SPACE;
    stdOutput(getOutput("spaceResult", checkText(c)));
  }

  const std::wstring drive = jexshell::wide(source);
  std::string status = "READY";
  bool backupPending = false, finished = false;
  UTIL_RESULT result = kReplyError;
  // The code of the last copy or format that did not succeed: the run does
  // not end with success after it, whatever the clean-up says.
  UTIL_RESULT failedStep = 0;
  for (;;) {
    // A status is shown once and then falls back to READY. After a copy that sets FINISH, the next
    // turn prints FINISH and the one after that READY, unless another function changes it.
    stdOutput(getOutput("status", status.c_str()));
    status = "READY";
    std::string function, destDir;
    // Declared inside the loop so that nothing carries over from the previous reply. The value -1
    // marks a word that was missing or not recognised, which SPACE_CHECK and START test for.
    int kind = -1, policy = -1, type = -1;
    bool afterFormat = false, backTrack = false, remove = false;
    uint8_t volumeType = 0;
    for (const auto& [key, value] : parseInput(stdInput())) {
      if (key == "function") {
        function = value;
      } else if (key == "destDir") {
        destDir = value;
      } else if (key == "kind") {
        if (value == "JEX") kind = 0;
        else if (value == "OTHER") kind = 1;
        else SHELL_LOG(2, L"duplicate parameter error kind=%s", value.c_str());
      } else if (key == "bAfterFormat") {
        afterFormat = value == "true";
      } else if (key == "bBackTrack") {
        backTrack = value == "true";
      } else if (key == "delete") {
        remove = value == "true";
      } else if (key == "volumeType") {
        int v = 0;
        // The range test comes before the cast: 256 would otherwise wrap to 0 unnoticed, whereas
        // here it is logged and replaced by 0.
        if (number(*this, value, v) && v >= 0 && v <= 255) {
          volumeType = static_cast<uint8_t>(v);
        } else {
          SHELL_LOG(2, L"duplicate parameter error volumeType=%s", value.c_str());
          volumeType = 0;
        }
      } else if (key == "policy") {
        if (value == "END") policy = 0;
        else if (value == "RETRY") policy = 1;
        else SHELL_LOG(2, L"duplicate parameter error policy=%s", value.c_str());
      } else if (key == "type") {
        if (value == "SRC_TO_DEST") type = 0;
        else if (value == "SRC_TO_TEMP") type = 1;
        else if (value == "TEMP_TO_DEST") type = 2;
        else SHELL_LOG(2, L"duplicate parameter error type=%s", value.c_str());
      }
    }
    // Reports a failed step without leaving the dialogue: the code is printed now and the new
    // status at the top of the next turn, so the caller can choose what to do next.
    const auto duplicateError = [&](UTIL_RESULT code, const char* newStatus) {
      status = newStatus;
      stdOutput(getOutput("duplicateError", code, true, 8));
    };
    if (function == "READONLY_CHECK") {
      stdOutput(getOutput("readonlyResult", WQDUtility::checkReadonly(destDir, fileOp) != 0));
    } else if (function == "SPACE_CHECK") {
      // Without a valid kind the check cannot be made, and the dialogue ends with kReplyError.
      if (kind < 0) {
        SHELL_LOG(2, L"duplicate input error SPACE_CHECK");
        result = kReplyError;
        break;
      }
      bool re = false;
      WQDUtility::CheckResult c = WQDUtility::CHECK_OK;
      if (utility->checkDuplicateMedia(static_cast<WQDUtility::DriveKind>(kind), destDir, afterFormat, re, c,
                                       fileOp) != 0)
        c = WQDUtility::CHECK_SPACE;
      // The bRE flag is printed only when the caller asked about the space after a format.
      if (afterFormat)
        stdOutput(getOutput("spaceResult", checkText(c)) + "," + getOutput("bRE", re));
      else
        stdOutput(getOutput("spaceResult", checkText(c)));
    } else if (function == "SAME_CHECK") {
      bool same = false;
      if (const UTIL_RESULT r = utility->isSameMedia(same); r != 0) duplicateError(r, "ERROR");
      else stdOutput(getOutput("sameMedia", same));
    } else if (function == "MOUNT_CHECK") {
      bool mounted = false;
      if (const UTIL_RESULT r = utility->isMounted(mounted); r != 0) duplicateError(r, "ERROR");
      else stdOutput(getOutput("mounted", mounted));
    } else if (function == "START") {
      // All three words are required, whichever type is chosen; one missing or misspelled ends the
      // dialogue.
      if (policy < 0 || type < 0 || kind < 0) {
        SHELL_LOG(2, L"duplicate input error START");
        result = kReplyError;
        break;
      }
      // TEMP_TO_DEST logs only the chosen destination. The other two types log a started
      // duplication with source, file count, size and attribute setting.
      if (type == 2) {
        SHELL_OPLOG(5, L"Selected duplication %ls", jexshell::wide("destination: " + destDir).c_str());
      } else {
        const std::wstring where = jexshell::wide((type == 0 ? "destination: " : "backup: ") + destDir);
        SHELL_OPLOG(5, L"%ls Volume duplication started. %ls %ls %ls %ls %ls %ls", drive.c_str(),
                    jexshell::processText().c_str(), jexshell::wide("souce: " + commands[3]).c_str(), where.c_str(),
                    (std::to_wstring(totals.files) + L" files").c_str(),
                    ZORMLogger::L_TOTAL_NUMBER_OF_BYTES(totals.size).c_str(),
                    (std::wstring(attributes != 0 ? L"with" : L"without") + L" attributes of cartridge memory.").c_str());
      }
      WQDUtility::DuplicateResult counts;
      std::vector<WQDUtility::FileResult> fileResults;
      const UTIL_RESULT r = utility->doDuplicateMedia(
          static_cast<WQDUtility::WriteErrorPolicy>(policy), static_cast<WQDUtility::DuplicateType>(type),
          static_cast<WQDUtility::DriveKind>(kind), destDir, counts, fileResults, restrictSpan, this, fileOp);
      // A copy to the temporary folder gets its own log entry here. A cancelled one, 0x0600FFFF,
      // gets neither entry.
      if (type == 1) {
        if (r == 0) SHELL_OPLOG(5, L"Completed backuping.");
        else if (r != 0x0600FFFF) SHELL_OPLOG(7, L"Failed to backup. %ls", jexshell::wide(getErrorReason(r)).c_str());
      }
      failedStep = r;
      const bool typeOneFinish = r != 0x0600FFFF && !(r >= 0x06000101 && r <= 0x06000105) && type == 1;
      // Codes 0x06000101 to 0x06000105 are reported as an error without counters. Others print
      // counters and per-file results: 0x0600FFFF gives CANCELED, and both 0 and a code such as
      // 0x06000106 give FINISH.
      if (r >= 0x06000101 && r <= 0x06000105) {
        duplicateError(r, "ERROR");
      } else {
        status = r == 0x0600FFFF ? "CANCELED" : "FINISH";
        stdOutput(getOutput("total", counts.total) + "," + getOutput("success", counts.success) + "," +
                  getOutput("renamed", counts.renamed) + "," + getOutput("recoveryCompleted", counts.recoveryCompleted) +
                  "," + getOutput("recoveryIncmpleted", counts.recoveryIncmpleted) + "," +
                  getOutput("writeError", counts.writeError) + "," + getOutput("readError", counts.readError) + "," +
                  getOutput("pending", counts.pending));
        outputArrayBegin("duplicateResults");
        for (const auto& f : fileResults)
          stdOutput(getOutput("srcPath", f.source) + "," + getOutput("destPath", f.destination) + "," +
                    getOutput("status", f.status, true, 2));
        outputArrayEnd();
        // Only a copy that reaches the destination can count as finished; SRC_TO_TEMP is just the
        // first half.
        if (status == "FINISH" && (type == 0 || type == 2)) finished = true;
      }
      // Remembers that a backup was made but not yet written to a destination. A later START of
      // another type clears it, so END can tell an abandoned duplication from a complete one.
      backupPending = typeOneFinish;
    } else if (function == "FORMAT") {
      functionKind = FORMAT;
      askDiscNum = false;
      // A format with back-track is not logged as a format, neither at its start nor at its end.
      startLogged = !backTrack;
      if (!backTrack)
        SHELL_OPLOG(5, L"%ls Formatting the media started.  %ls", drive.c_str(), jexshell::processText().c_str());
      devicePath = source;
      const UTIL_RESULT r = utility->doAllDelete(backTrack, volumeType, this);
      functionKind = -1;
      if (startLogged) {
        const std::wstring capacity = backTrack ? L"Capacity recovery" : L"";
        if (r == 0)
          SHELL_OPLOG(5, L"%ls Formatting the media finished.  %ls %ls", drive.c_str(), capacity.c_str(),
                      jexshell::processText().c_str());
        else
          SHELL_OPLOG(7, L"%ls Formatting the media failed.  %ls %ls %ls:%ls", drive.c_str(), capacity.c_str(),
                      jexshell::processText().c_str(), jexshell::errorText(r).c_str(),
                      jexshell::wide(getErrorReason(r)).c_str());
      }
      if (r != 0) {
        failedStep = r;
        duplicateError(r, "FORMAT_ERROR");
      } else {
        // The mount information is read again after the format so the caller learns the mount
        // path. A failed query or an absent path is treated like a failed format, the latter with
        // 0xFFFFFFFF.
        WQDUtility::GetInformationSelect select;
        select.driveInformation = true;
        select.mountInformation = true;
        WQDUtility::Information info;
        const UTIL_RESULT ir = utility->getInformation(select, info, nullptr);
        if (ir != 0) failedStep = ir;
        else if (!info.mountPath) failedStep = 0xFFFFFFFF;
        if (ir != 0) duplicateError(ir, "FORMAT_ERROR");
        else if (info.mountPath) stdOutput(getOutput("mountPath", *info.mountPath));
        else duplicateError(0xFFFFFFFF, "FORMAT_ERROR");
      }
    } else if (function == "EJECT") {
      (void)utility->doEject();
    } else if (function == "END") {
      if (backupPending) SHELL_OPLOG(6, L"Quitted duplicating the volume.");
      result = utility->closeDuplicateMedia(remove, fileOp);
      // An error from closing takes precedence. If closing returns 0 but a step failed with, say,
      // 0x06000101, that code becomes the result, so the caller does not see success.
      if (result == 0 && failedStep != 0) {
        SHELL_LOG(2, L"duplicate ends after a failed step 0x%08X", failedStep);
        result = failedStep;
      }
      break;
    } else {
      // Any other function word ends the dialogue, and so does a reply without one, which keeps an
      // empty reply from looping.
      SHELL_LOG(2, L"duplicate input error END");
      result = kReplyError;
      break;
    }
  }
  notifyResult(result);
  if (result != 0) {
    duplicateErrorLog(result);
  } else if (!backupPending) {
    if (finished)
      SHELL_OPLOG(5, L"%ls Volume duplication finished. %ls", drive.c_str(), jexshell::processText().c_str());
    else
      SHELL_OPLOG(6, L"Quitted duplicating the volume.");
  }
  return result;
}
