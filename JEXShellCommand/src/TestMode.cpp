// The developer console of jexutility-tools: one library call per command
// word, with plain console callbacks instead of the shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "JEXShell.h"
#include "ShellInternal.h"
#include "jex/platform/paths.h"

namespace {

using WqdUtilityLib::ProcessCallback;
using WqdUtilityLib::UTIL_RESULT;
using WqdUtilityLib::WQDUtility;

// Reads up to the next white space, so no answer in this console can contain a space, and a bare
// Enter just keeps waiting. Extra words on a line stay in the stream and answer the following
// prompts. An empty result means that the input ended or failed.
std::string word() {
  std::string w;
  if (!(std::cin >> w)) return std::string();
  return w;
}

std::string ask(const std::string& prompt) {
  std::cout << prompt << std::flush;
  return word();
}

// Only a plain lowercase "y" agrees; "Y", "yes" and the end of input all count as no.
bool askYes(const std::string& prompt) { return ask(prompt) == "y"; }

// Base 0 lets the tester type decimal, hex or octal: "0x10" is 16 and "010" is 8. Text that is not
// a number gives 0, and so does the end of input.
uint32_t askNumber(const std::string& prompt) {
  const std::string w = ask(prompt);
  return static_cast<uint32_t>(std::strtoul(w.c_str(), nullptr, 0));
}

// errorForm is used as a printf format and must contain exactly one conversion for a 32-bit
// unsigned value. With the default form a failed eject prints "doEject error 0x00220003".
void report(const char* operation, UTIL_RESULT r, const char* errorForm = " error 0x%08X") {
  if (r == 0) {
    std::cout << operation << " success" << std::endl;
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, errorForm, r);
    std::cout << operation << buf << std::endl;
  }
}

class ProcessCallbackImpl : public ProcessCallback {
 public:
  void nortifyProgress(uint8_t percent, FunctionKind kind) override {
    // The cast makes the percentage print as a number; a bare uint8_t would go out as a character.
    std::cout << "nortifyProgress progress=" << static_cast<unsigned>(percent) << ", kind=" << static_cast<int>(kind)
              << std::endl;
  }
};

// Shows the disc count and hands the tester's answer back to doAllDelete as the callback's result.
class FormatCallbackImpl : public WQDUtility::FormatCallback {
 public:
  bool notifyDiscNum(uint32_t discs) override {
    std::cout << "Disc Number = " << discs << std::endl;
    return askYes("Continue [y/n]?");
  }
};

// The free space arrives as ready text and is shown as it is; the answer goes back to
// doChangeCachePath.
class ChangeCacheCallbackImpl : public WQDUtility::ChangeCacheCallback {
 public:
  bool notifySapce(const std::string& space) override {
    std::cout << "free space=" << space << std::endl;
    return askYes("continue [y/n]?");
  }
};

// Shared by the roll-back and salvage callbacks, with what as the prefix naming the operation. It
// blocks until a word is typed, giving the tester time to close the programs that still use the
// medium; Enter alone is not enough.
void closeOtherText(uint32_t step, const char* what) {
  // The position in this list is the step number the callbacks pass in, so the order must not
  // change.
  static const char* const kSteps[] = {"キャンセルを実行できません", "ダイアログを閉じられません",
                                       "読み取り専用マウントができません", "ポイントの検索を再開できません",
                                       "書き込み可能マウントができません"};
  // A step past the table prints an empty line instead of reading beyond the array.
  std::cout << (step < 5 ? std::string(what) + kSteps[step] : std::string()) << std::endl;
  std::cout << "他のプログラムがメディア上のファイルを使用しています" << std::endl;
  std::cout << "そのプログラムを終了してから書き込み可能マウントを再開してください" << std::endl;
  std::cout << "準備ができたら何か入力してEnterを押してください" << std::endl;
  (void)word();
}

// The menu shared by roll-back and salvage; the choice read.
uint32_t menu(uint32_t status, const boost::optional<std::vector<uint32_t>>& points, bool searchTest,
              const char* mountedText, const char* writableText, bool& known) {
  // The returned 0 is also the number for cancel, so known is what separates a cancel typed by the
  // tester from a status this menu cannot handle.
  known = true;
  switch (status) {
    case 0:
      // While the search runs, the menu is normally skipped and 3, the number for going on with
      // the search, is returned at once. With searchTest on, the menu appears here too, so that
      // choices made during a search can be tried.
      if (!searchTest) return 3;
      std::cout << "検索中です" << std::endl;
      break;
    case 1:
      std::cout << "検索が終了しました" << std::endl;
      // The list of points may be absent even though the search has ended. The No. shown is the
      // position in the list, counted from 0.
      if (points)
        for (size_t i = 0; i < points->size(); ++i)
          std::cout << "No.=" << i << " Index=" << (*points)[i] << std::endl;
      break;
    case 2: std::cout << "読み取り専用マウントに失敗しました" << std::endl; break;
    // Both states report a successful read-only mount, but only status 4 adds the entry for
    // applying the point writable.
    case 3:
    case 4: std::cout << mountedText << std::endl; break;
    default:
      std::cout << "!!!!!! 想定外のstatus=" << status << std::endl;
      known = false;
      return 0;
  }
  std::cout << "選択してください" << std::endl;
  std::cout << "   0:cancel" << std::endl;
  std::cout << "   1:cancel(閉じる)" << std::endl;
  std::cout << "   2:ポイントを選択して読み取り専用マウント" << std::endl;
  std::cout << "   3:検索を再開" << std::endl;
  if (status == 4) std::cout << "   4:" << writableText << std::endl;
  // At the end of input askNumber gives 0, which the menu lists as cancel.
  return askNumber("> ");
}

// Turns the shared menu into the replies doRollback expects, asking for a point number or for
// BackTrack where the choice needs one. searchTest has to be set before the call.
class RollbackCallbackImpl : public WQDUtility::RollbackCallback {
 public:
  bool searchTest = false;
  uint32_t notifyStatus(WQDUtility::RB_Status status, const boost::optional<std::vector<uint32_t>>& points,
                        uint32_t& chosen, bool& backtrack) override {
    // Cleared on each call, so only a "y" given in this call can turn it on.
    backtrack = false;
    bool known = true;
    const uint32_t choice = menu(status, points, searchTest, "ロールバックの読み取り専用マウントに成功しました",
                                 "このロールバックポイントを書き込み可能で適用", known);
    if (!known) return 0;
    // Written only for choice 2; for the other choices the variable of the caller stays untouched.
    if (choice == 2) chosen = askNumber("Input rollback point No. ");
    if (choice == 4) backtrack = askYes("BackTrack [y/n]?");
    return choice;
  }
  void notifyCloseOther(WQDUtility::RB_Function step) override { closeOtherText(step, "ロールバック: "); }
  void notifyRollbackPoint(const WQDUtility::RollbackPoint& p) override {
    std::cout << p.number << ":" << p.time << " index=" << p.index << " DiscNo=" << static_cast<unsigned>(p.discNumber)
              << " MFE=" << p.mfeLsn << " FSD=" << p.fsdLsn << std::endl;
  }
  // Decimal here, unlike the hex of report(): 0x00220003 shows as 2228227.
  void notifyError(uint32_t result) override { std::cout << " errCode=" << result << std::endl; }
};

// Uses the same menu as roll-back with its own texts. The number typed is returned directly, with
// no further question.
class SalvageCallbackImpl : public WQDUtility::SalvageCallback {
 public:
  bool searchTest = false;
  uint32_t notifySalvageStatus(WQDUtility::SV_Status status, const boost::optional<std::vector<uint32_t>>& points,
                               uint32_t&) override {
    bool known = true;
    return menu(status, points, searchTest, "サルベージの読み取り専用マウントに成功しました",
                "このサルベージポイントを書き込み可能で適用", known);
  }
  void notifySalvageCloseOther(WQDUtility::SV_Function step) override { closeOtherText(step, "サルベージ: "); }
  void notifySalvagePoint(const WQDUtility::SalvagePoint& p) override {
    std::cout << p.path << ":" << p.name << std::endl;
  }
  void notifySalvageError(uint32_t result) override {
    char buf[48];
    std::snprintf(buf, sizeof buf, "notifyError error:0x%08X", result);
    std::cout << buf << std::endl;
  }
};

// Lets the tester cancel a recovery at a chosen moment by counting how often the library asks.
// With cancelTest off it never cancels and does not count.
class RecoveryFileCallbackImpl : public WQDUtility::RecoveryFileCallback {
 public:
  bool cancelTest = false;
  int cancelCount = 0;
  unsigned queries = 0;
  bool isCanceled() override {
    if (!cancelTest) return false;
    // The count is compared before it is raised, so cancelCount is the number of queries that are
    // let through: with 2, the first two return false and the third and later ones true. With 0
    // the first query already cancels.
    return static_cast<int>(queries++) >= cancelCount;
  }
};

class DuplicateMediaCallbackImpl : public WQDUtility::DuplicateMediaCallback {
 public:
  void progress(const WQDUtility::FilesInfo& info) override {
    std::cout << "processed files=" << info.files << " bytes=" << static_cast<unsigned>(info.size) << std::endl;
  }
  // This console offers no way to cancel a copy, so a duplication runs until the library ends it.
  bool cancelCheck() override { return false; }
};

// Gives the form 2012-Jan-23. The casts are needed because the Boost year and day are class types,
// which must not be passed to a printf-style function.
std::string dateText(const boost::gregorian::date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%s-%02d", static_cast<int>(d.year()), d.month().as_short_string(),
                static_cast<int>(d.day()));
  return buf;
}

// Maps each command word to a handler that asks for its own input, makes the library calls and
// prints the outcome. Commands that need a drive share the single object held in utility_; the
// static ones work without it.
class Console {
 public:
  using Command = std::function<int()>;

  // Handlers that open a drive capture this, while the others call static functions. getU and
  // getUD share one function and differ only in the flag. A new command needs a row here and one
  // in printhelp; "end" is missing on purpose, because loop handles it before the lookup.
  Console() {
    table_ = {
        {"allDel", [this] { return allDel(); }},       {"finalize", [this] { return finalize(); }},
        {"rollback", [this] { return rollback(); }},   {"recover", [this] { return recover(); }},
        {"updateFW", [this] { return updateFW(); }},   {"cmWP", [this] { return cmWP(); }},
        {"getInfo", [this] { return getInfo(); }},     {"setU", [] { return setU(); }},
        {"getU", [] { return getU(false); }},          {"getUD", [] { return getU(true); }},
        {"getLogDate", [] { return getLogDate(); }},   {"getLog", [] { return getLog(); }},
        {"label", [this] { return label(); }},         {"eject", [this] { return eject(); }},
        {"duplicate", [this] { return duplicate(); }}, {"systemCheck", [] { return systemCheck(); }},
        {"salvage", [this] { return salvage(); }},     {"doClearAlarm", [this] { return clearAlarm(); }},
        {"GetDriverLog", [] { return getDriverLog(); }}, {"getCartridgeType", [this] { return cartridgeType(); }},
        {"getCache", [] { return getCache(); }},       {"changeCache", [] { return changeCache(); }},
    };
  }

  int loop() {
    for (;;) {
      printhelp();
      std::cout << "command?>" << std::flush;
      const std::string w = word();
      // Nobody can type at the end of input: the console ends as for "end".
      if (w == "end" || (w.empty() && !std::cin.good())) return 0;
      // find is used rather than the index operator, which would insert an empty function for
      // every mistyped word; calling that would throw.
      const auto it = table_.find(w);
      if (it == table_.end()) {
        std::cout << "bad command:" << w << std::endl;
        continue;
      }
      // The handler's status is dropped: a failed command has already printed its error, and the
      // console goes on to the next prompt.
      it->second();
    }
  }

 private:
  static void printhelp() {
    std::cout << "[コマンド一覧]" << std::endl;
    static const std::pair<const char*, const char*> kList[] = {
        {"end", "テスト終了"},
        {"allDel", "全削除"},
        {"finalize", "ファイナライズ"},
        {"rollback", "ロールバック"},
        {"recover", "ファイル復旧"},
        {"updateFW", "ファームウェア更新"},
        {"cmWP", "カートリッジメモリ書き込み禁止"},
        {"getInfo", "情報取得"},
        {"setU", "ユーザー設定保存"},
        {"getU", "ユーザー設定取得"},
        {"getUD", "ユーザー設定デフォルト取得"},
        {"getLogDate", "ログ日付一覧"},
        {"getLog", "ログ取得"},
        {"label", "ラベル変更"},
        {"eject", "イジェクト"},
        {"duplicate", "メディア複製"},
        {"systemCheck", "システムチェック"},
        {"salvage", "サルベージ"},
        {"doClearAlarm", "フィルター交換"},
        {"GetDriverLog", "ドライバーログ取得"},
        {"getCartridgeType", "カートリッジタイプ取得"},
        {"getCache", "キャッシュパス取得"},
        {"changeCache", "キャッシュパス変更"},
    };
    for (const auto& [w, d] : kList) std::cout << w << " " << d << std::endl;
  }

  // Asks for the serial number on every call and replaces the previous drive object. The reference
  // it returns is valid only until the next call, so a handler calls it once and keeps the result.
  // The serial stays text, which preserves leading zeros such as those in 001234.
  WQDUtility& drive() {
    const std::string serial = ask("serial No?(ex. 001234) ");
    utility_ = std::make_unique<WQDUtility>(serial, &progress_);
    return *utility_;
  }

  // The serial number and the BackTrack answer are collected first; the question whether to
  // continue comes from the callback, during doAllDelete.
  int allDel() {
    WQDUtility& u = drive();
    const bool backTrack = askYes("BackTrack [y/n]?");
    FormatCallbackImpl cb;
    const UTIL_RESULT r = u.doAllDelete(backTrack, 0, &cb);
    report("doAllDelete", r);
    return r == 0 ? 0 : 1;
  }
  // Nothing but the serial number is asked: the command goes to the drive without a confirmation
  // from this console.
  int finalize() {
    const UTIL_RESULT r = drive().doFinalize();
    report("doFinalize", r);
    return r == 0 ? 0 : 1;
  }
  int rollback() {
    WQDUtility& u = drive();
    RollbackCallbackImpl cb;
    // Decides whether the callback shows its menu while the search is still running or simply lets
    // the search continue.
    cb.searchTest = askYes("検索中の処理確認test[y/n]? ");
    const UTIL_RESULT r = u.doRollback(&cb);
    report("doRollback", r, " error ret:0x%08X");
    return r == 0 ? 0 : 1;
  }
  int salvage() {
    WQDUtility& u = drive();
    SalvageCallbackImpl cb;
    cb.searchTest = askYes("検索中の処理確認test[y/n]? ");
    const UTIL_RESULT r = u.doSalvage(&cb);
    report("doSalvage", r, " error ret:0x%08X");
    return r == 0 ? 0 : 1;
  }
  // The file comes either from the library's own list or from a typed path. Returns 0 on success,
  // 1 when a library call fails, and 2 when the list is empty or the number typed is not in it.
  int recover() {
    WQDUtility& u = drive();
    boost::optional<WQDUtility::RecoveryRequiredFile> record;
    std::string path;
    if (askYes("get recovery required file information list[y/n]? ")) {
      u.initializeRecoveryFile();
      WQDUtility::VecRecoveryRequiredFile files;
      const UTIL_RESULT r = u.getRecoveryRequiredFile(files);
      report("getRecoveryRequiredFile", r);
      if (r != 0) return 1;
      for (size_t i = 0; i < files.size(); ++i)
        std::cout << "No.=" << i << " Index=" << files[i].entryId << " name=" << files[i].path << std::endl;
      if (files.empty()) {
        std::cout << "Recovery Required File not exist." << std::endl;
        return 2;
      }
      const uint32_t n = askNumber("Input No. ");
      // Valid numbers run from 0 to size - 1, so with three files 3 is refused. Text that is not a
      // number reads as 0 and picks the first file.
      if (n >= files.size()) return 2;
      record = files[n];
    } else {
      path = ask("Recovery Required File?(ex. /xxx/aaa.eee) ");
    }
    const std::string output = ask("output Path?(ex. /xxx) ");
    RecoveryFileCallbackImpl cb;
    cb.cancelTest = askYes("cancel test[y/n]? ");
    if (cb.cancelTest) cb.cancelCount = static_cast<int>(askNumber("cancel throw count? "));
    std::string written;
    // A record picked from the list selects the overload that takes the entry itself; otherwise
    // the typed path is used. The name the library puts into written is printed after a failure as
    // well.
    const UTIL_RESULT r = record ? u.doRecoveryFile(*record, output, &cb, written, nullptr)
                                 : u.doRecoveryFile(path, output, &cb, written, nullptr);
    if (r == 0)
      std::cout << "doRecoveryFile success";
    else
      std::printf("doRecoveryFile error 0x%08X", r), std::fflush(stdout);
    std::cout << " recoverdFileName=" << written << std::endl;
    return r == 0 ? 0 : 1;
  }
  // Loads the whole file into memory before the library is asked to do anything with it. The
  // descriptor is closed on each path before doUpdateFirmware starts, and a file that cannot be
  // read in full ends the command with 1.
  int updateFW() {
    WQDUtility& u = drive();
    const std::string name = ask("firmware file name? ");
    // O_CLOEXEC keeps the descriptor from being inherited by any program started in the meantime.
    const int fd = ::open(jex::platform::host_path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cout << name << " open error" << std::endl;
      return 1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      std::cout << name << " fstat error" << std::endl;
      return 1;
    }
    std::vector<uint8_t> image(static_cast<size_t>(st.st_size));
    const ssize_t n = ::read(fd, image.data(), image.size());
    ::close(fd);
    // A short read counts as an error just like -1, so a truncated image never reaches the drive.
    // The size is cast to the signed type because read can return -1.
    if (n != static_cast<ssize_t>(image.size())) {
      std::cout << name << " read error" << std::endl;
      return 1;
    }
    bool reset = false;
    const UTIL_RESULT r = u.doUpdateFirmware(image.data(), image.size(), &reset);
    report("doUpdateFirmware", r);
    return r == 0 ? 0 : 1;
  }
  int cmWP() {
    WQDUtility& u = drive();
    // The question is about disabling writes, so "y" passes true for protection and any other
    // answer passes false.
    const bool protect = askYes("Disable CM Write[y/n]?");
    const UTIL_RESULT r = u.doCMWriteProtect(protect, false);
    report("doCMWriteProtect", r);
    return r == 0 ? 0 : 1;
  }
  // The answers fill the selection for the library and also decide which groups are printed.
  // Within a chosen group a value that was not delivered appears as "no <name>", which sets it
  // apart from a group that was not requested.
  int getInfo() {
    WQDUtility& u = drive();
    WQDUtility::GetInformationSelect s;
    s.driveInformation = askYes("Get Drive Information [y/n]?");
    s.hoursMeter = askYes("Get Hours Meter [y/n]?");
    s.alarmCode = askYes("Get Alarm Code [y/n]?");
    s.mountInformation = askYes("Get Mount Information [y/n]?");
    s.mediaInformation = askYes("Get other Media Information [y/n]?");
    WQDUtility::Information info;
    const UTIL_RESULT r = u.getInformation(s, info, nullptr);
    report("getInformation", r);
    if (r != 0) return 1;
    const auto line = [](const std::string& name, const std::string& value) {
      // setw holds for the next item only, so the name is padded to 26 columns and the equals
      // signs line up; a longer name would be printed in full.
      std::cout << std::left << std::setw(26) << name << "=" << value << std::endl;
    };
    const auto text = [&](const char* name, const boost::optional<std::string>& v) {
      // The quotes make an empty text or trailing spaces visible.
      if (v) line(name, "\"" + *v + "\"");
      else std::cout << "no " << name << std::endl;
    };
    const auto hex = [](uint64_t v) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
      return std::string(buf);
    };
    // The auto parameter lets one lambda serve optionals of different number types. Like text, it
    // needs a value that can be tested for presence.
    const auto num = [&](const char* name, const auto& v) {
      if (v) line(name, std::to_string(*v));
      else std::cout << "no " << name << std::endl;
    };
    if (s.driveInformation) {
      text("modelName", info.modelName);
      text("serialNumber", info.serialNumber);
      text("firmwareVersion", info.firmwareVersion);
      text("mountPath", info.mountPath);
    }
    if (s.hoursMeter) {
      if (info.hoursMeter) {
        const auto& h = *info.hoursMeter;
        line("operationTime", std::to_string(h.operationTime));
        line("spindleTime", std::to_string(h.spindleTime));
        line("laser", std::to_string(h.laser));
        line("injectCount", std::to_string(h.injectCount));
        line("kind", std::to_string(h.kind));
      } else {
        std::cout << "no hoursMeter" << std::endl;
      }
    }
    if (s.alarmCode) {
      if (info.alarmCode) {
        line("mainCode", hex(info.alarmCode->mainCode));
        line("subCode", hex(info.alarmCode->subCode));
      } else {
        std::cout << "no alarmCode" << std::endl;
      }
    }
    if (s.mountInformation) {
      // Absence is possible on two levels: the whole block may be missing, and within it the
      // status, the protect flags and the medium type may each be missing. The three enable fields
      // are plain values and are printed whenever the block exists.
      if (info.mountInfo) {
        const auto& m = *info.mountInfo;
        if (m.mountStatus) line("mountStatus", hex(*m.mountStatus));
        else std::cout << "no mountStatus" << std::endl;
        if (m.writeProtectReasonFlags) line("writeProtectReasonFlags", hex(*m.writeProtectReasonFlags));
        else std::cout << "no writeProtectReasonFlags" << std::endl;
        if (m.mediumType) line("mediumType", hex(*m.mediumType));
        else std::cout << "no mediumType" << std::endl;
        line("enableAllDelete", hex(m.enableAllDelete));
        line("enableFinalize", hex(m.enableFinalize));
        line("enableRollback", hex(m.enableRollback));
      } else {
        std::cout << "no mountInfo" << std::endl;
      }
    }
    if (s.mediaInformation) {
      text("mediumSerialNumber", info.mediumSerialNumber);
      text("volumeLabel", info.volumeLabel);
      num("mediaCapacity", info.mediaCapacity);
      num("freeSpace", info.freeSpace);
      num("numberOfFiles", info.numberOfFiles);
      num("numberOfDirectories", info.numberOfDirectories);
      num("formatCount", info.formatCount);
      num("rewriteCount", info.rewriteCount);
      text("vendor", info.vendor);
      text("productName", info.productName);
    }
    return 0;
  }
  // All four settings are asked for and saved together, without loading the current ones first. An
  // answer other than "y" therefore stores false, and a number that cannot be read stores 0.
  static int setU() {
    WQDUtility::UserSetting s;
    s.recInhibit = askYes("RecInhibit set to \"true\" [y/n]?");
    s.verifyOnWrite = askYes("VerifyOnWrite set to \"true\" [y/n]?");
    // Cut to 8 bits, so an entry of 0x101 is stored as 1.
    s.defaultVolType = static_cast<uint8_t>(askNumber("DefaultVolType ?"));
    s.dfltFsFlshPlcy = askNumber("Input DfltFsFlshPlcy ?");
    const UTIL_RESULT r = WQDUtility::setUserSetting(s);
    report("setUserSetting", r);
    return r == 0 ? 0 : 1;
  }
  // The stored settings and the defaults share one output form, with the library function's name
  // telling them apart. report() is used for failures only, because the success line carries the
  // values as well.
  static int getU(bool defaults) {
    WQDUtility::UserSetting s;
    const UTIL_RESULT r = defaults ? WQDUtility::getUserSettingDefault(s) : WQDUtility::getUserSetting(s);
    const char* name = defaults ? "getUserSettingDefault" : "getUserSetting";
    if (r != 0) {
      report(name, r);
      return 1;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s success RecInhibit=%s VerifyOnWrite=%s DefaultVolType=0x%02X DfltFsFlshPlcy=%u",
                  name, s.recInhibit ? "true" : "false", s.verifyOnWrite ? "true" : "false", s.defaultVolType,
                  s.dfltFsFlshPlcy);
    std::cout << buf << std::endl;
    return 0;
  }
  // Asks the library for the dates found in two groups of log files. Both lie in the same folder,
  // and the file name pattern keeps them apart; only the first group also has a keyword.
  static int getLogDate() {
    WQDUtility::VecLogFile sources;
    WQDUtility::LogFile fsLog;
    fsLog.folder = "/var/log/qorv/jexudf";
    fsLog.pattern = "LogMsg-*.log*";
    fsLog.keywords.push_back({"{ZEVUVOR_LOG}", true});
    sources.push_back(fsLog);
    WQDUtility::LogFile utilLog;
    utilLog.folder = "/var/log/qorv/jexudf";
    utilLog.pattern = "JEXUTILITY_*.log";
    sources.push_back(utilLog);
    WQDUtility::LogDateSet dates;
    const UTIL_RESULT r = WQDUtility::getLogDateList({"1", "2", "3", "I", "D", "W", "E"}, sources, dates);
    report("getLogDateList", r);
    if (r == 0)
      for (const auto& d : dates) std::cout << "    " << dateText(d) << std::endl;
    return r == 0 ? 0 : 1;
  }
  static int getLog() {
    const std::string date = ask("Input date (ex. 2012/1/23)> ");
    const std::string kind = ask("Input kind (ex. 123)> ");
    unsigned y = 0, m = 0, d = 0;
    // All three numbers must be read: "2012/1" yields two and is reported as a parameter error
    // without calling the library.
    if (std::sscanf(date.c_str(), "%u/%u/%u", &y, &m, &d) != 3) {
      report("getLogMessage", JEXShell::kParameterError);
      return 1;
    }
    std::vector<WQDUtility::LogMessage> messages;
    UTIL_RESULT r = 0;
    // An exception thrown while the date is built or the messages are fetched becomes the same
    // parameter error, so a bad entry does not end the console. The messages are not printed; only
    // the result is.
    try {
      r = WQDUtility::getLogMessage(WQDUtility::LogDate(y, m, d), kind, messages);
    } catch (const std::exception&) {
      r = JEXShell::kParameterError;
    }
    report("getLogMessage", r);
    return r == 0 ? 0 : 1;
  }
  int label() {
    WQDUtility& u = drive();
    const std::string l = ask("new label? ");
    const UTIL_RESULT r = u.cheangeLabel(l);
    report("cheangeLabel", r);
    return r == 0 ? 0 : 1;
  }
  int eject() {
    const UTIL_RESULT r = drive().doEject();
    report("doEject", r);
    return r == 0 ? 0 : 1;
  }
  // Counts the source files, lets the tester choose the kind of copy, and runs it in one pass or,
  // for kind 2, in two passes through temporary files. The outcome of each step is printed, while
  // the return value is 0 in all cases.
  int duplicate() {
    WQDUtility& u = drive();
    const std::string source = ask("source Path?(ex. /xxx) ");
    const bool attributes = askYes("Duplicate volume attributes[y/n]? ");
    WQDUtility::FilesInfo totals;
    bool remove = false;
    const UTIL_RESULT r = u.getFilesDuplicateMedia(source, attributes, totals, true);
    if (r != 0) {
      report("getFilesDuplicateMedia", r);
    } else {
      std::cout << "getFilesDuplicateMedia success" << std::endl;
      std::cout << " fileNum = " << totals.files << std::endl << " fileSize= " << totals.size << std::endl;
      uint32_t kind = 0;
      // kind starts at 0, outside the accepted range 1 to 3, so the question is asked at least
      // once and repeated after a wrong number.
      while (kind < 1 || kind > 3) {
        std::cout << "Input duplicate kind." << std::endl << " 1: another JEX" << std::endl << " 2: same JEX"
                  << std::endl << " 3: HDD" << std::endl;
        kind = askNumber("");
      }
      const auto policy = askYes("Write error policy is 'End'[y/n]? ") ? WQDUtility::END : WQDUtility::RETRY;
      int status = pass(u, kind, policy);
      // Kind 2 uses the same drive for source and destination, so the first pass copies to
      // temporary files and the second one writes them out. The second runs only if the first
      // returned 0. The two optional tests in between can be repeated as often as the tester
      // likes.
      if (kind == 2 && status == 0) {
        while (askYes("Do you want isSameMedia function test[y/n]? ")) {
          bool same = false;
          const UTIL_RESULT s = u.isSameMedia(same);
          if (s == 0) std::cout << "isSameMedia success: ret = " << (same ? "true" : "false") << std::endl;
          else report("isSameMedia", s);
        }
        while (askYes("Do you want isMounted function test[y/n]? ")) {
          bool mounted = false;
          const UTIL_RESULT s = u.isMounted(mounted);
          if (s == 0) std::cout << "isMounted success: ret = " << (mounted ? "true" : "false") << std::endl;
          else report("isMounted", s);
        }
        // 4 is not offered in the menu; it is the number pass() uses for the second half of kind
        // 2.
        status = pass(u, 4, policy);
      }
      // Only kind 2 creates temporary files through its first pass; for the other kinds remove
      // stays false.
      if (kind == 2) remove = askYes("Do you want delete temp files[y/n]? ");
    }
    // Reached after a failed count or a failed pass too, so the duplication is closed on every
    // path.
    report("closeDuplicateMedia", u.closeDuplicateMedia(remove, nullptr));
    return 0;
  }
  // Runs one copy pass and returns 0 when it succeeds, 2 when the copy fails and 3 when the
  // destination does not pass the read-only check. duplicate() starts the second pass only after a
  // 0.
  static int pass(WQDUtility& u, uint32_t kind, WQDUtility::WriteErrorPolicy policy) {
    const std::string dest = ask("destination Path?(ex. /Volumes/xxx) ");
    const UTIL_RESULT ro = WQDUtility::checkReadonly(dest, nullptr);
    report("checkReadonly", ro);
    // Leaves before anything is copied.
    if (ro != 0) return 3;
    // The kind decides direction and drive type: 1 goes from source to a JEX destination, 2 from
    // source to temporary files, 3 from source to another kind of drive, and 4 from temporary
    // files to a JEX destination.
    const WQDUtility::DuplicateType type = kind == 2 ? WQDUtility::SRC_TO_TEMP
                                           : kind == 4 ? WQDUtility::TEMP_TO_DEST
                                                       : WQDUtility::SRC_TO_DEST;
    const WQDUtility::DriveKind driveKind = kind == 1 || kind == 4 ? WQDUtility::DRIVE_JEX : WQDUtility::DRIVE_OTHER;
    bool re = false;
    WQDUtility::CheckResult verdict = WQDUtility::CHECK_OK;
    const UTIL_RESULT c = u.checkDuplicateMedia(driveKind, dest, kind == 4, re, verdict, nullptr);
    // The verdict is shown to the tester only; the copy below starts whatever it says.
    if (c == 0) std::cout << "checkDuplicateMedia success: result=" << verdict << std::endl;
    else report("checkDuplicateMedia", c);
    WQDUtility::DuplicateResult result;
    std::vector<WQDUtility::FileResult> files;
    DuplicateMediaCallbackImpl cb;
    const UTIL_RESULT d = u.doDuplicateMedia(policy, type, driveKind, dest, result, files, true, &cb, nullptr);
    report("doDuplicateMedia", d);
    // The counters and the file list are printed after a failed copy as well, so the tester can
    // see how far it got.
    std::printf("Result\nTotal                           = %u\nSuccessfully completed          = %u\n"
                "Renamed                         = %u\nRecovery completed              = %u\n"
                "Recovery incompleted            = %u\nFailure due to write error      = %u\n"
                "Failure due to read error       = %u\n",
                result.total, result.success, result.renamed, result.recoveryCompleted, result.recoveryIncmpleted,
                result.writeError, result.readError);
    for (const auto& f : files)
      std::printf("src  = %s\ndest = %s\nstat = 0x%02X\n", f.source.c_str(), f.destination.c_str(), f.status);
    std::fflush(stdout);
    return d == 0 ? 0 : 2;
  }
  // Collects the input for the library's check. The two lists are typed as single words: the
  // devices separated by commas, the kinds as a run of hex digits.
  static int systemCheck() {
    const uint32_t drives = askNumber("drive Number? ");
    const uint32_t gen = askNumber("max Generation ?");
    const uint32_t next = askNumber("next?(0|1) ");
    const std::string home = ask("home directory ?");
    const std::string list = ask("blockdevice list ?");
    const std::string kinds = ask("Generation and Connection Kind list ?");
    std::vector<std::string> devices;
    // Empty fields are kept, so that positions in the list do not shift: "a,,b" gives three
    // entries and "a," gives two, the last one empty. The condition allows at to equal the size
    // because of that last field; an empty list yields one empty entry.
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = list.find(',', at);
      devices.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    std::vector<uint32_t> digits;
    // Each character is one number of its own: "3a" becomes 3 and 10. The two-character array
    // gives strtoul a terminated string, and a character that is not a hex digit counts as 0.
    for (char c : kinds) {
      const char s[2] = {c, '\0'};
      digits.push_back(static_cast<uint32_t>(std::strtoul(s, nullptr, 16)));
    }
    std::string caused, causedG3;
    uint32_t mask = 0;
    const UTIL_RESULT r = WQDUtility::systemCheck(drives, gen, devices, digits, home, next != 0, caused, causedG3, mask);
    report("systemCheck", r);
    // The mask is printed only when the check itself ran without an error.
    if (r == 0) std::printf("checkResult = 0x%08X\n", mask), std::fflush(stdout);
    return r == 0 ? 0 : 1;
  }
  static int getDriverLog() {
    const std::string path = ask("export path ? ");
    const int flag = static_cast<int>(askNumber("flag ? "));
    const UTIL_RESULT r = WQDUtility::GetDriverLog(flag, path);
    report("GetDriverLog", r);
    return r == 0 ? 0 : 1;
  }
  int cartridgeType() {
    uint8_t type = 0;
    const UTIL_RESULT r = drive().getCartridgeType(type);
    report("getCartridgeType", r);
    // Without the cast the uint8_t would be printed as a character.
    if (r == 0) std::cout << "CartridgeType=" << static_cast<unsigned>(type) << std::endl;
    return r == 0 ? 0 : 1;
  }
  int clearAlarm() {
    const UTIL_RESULT r = drive().doClearAlarm();
    report("doClearAlarm", r);
    return r == 0 ? 0 : 1;
  }
  static int getCache() {
    std::string path;
    const UTIL_RESULT r = WQDUtility::getCurrentCachePath(path);
    report("getCurrentCachePath", r);
    if (r == 0) std::cout << "path=" << path << std::endl;
    return r == 0 ? 0 : 1;
  }
  // The library calls back with the free space while it works, and the tester's answer there is
  // what it gets as permission to continue. The callback object lives on the stack and is needed
  // only during the call.
  static int changeCache() {
    const std::string path = ask("path?");
    ChangeCacheCallbackImpl cb;
    const UTIL_RESULT r = WQDUtility::doChangeCachePath(path, &cb);
    report("doChangeCachePath", r);
    return r == 0 ? 0 : 1;
  }

  std::map<std::string, Command> table_;
  // Declared before utility_ because members are destroyed in reverse order: the drive object was
  // given a pointer to this callback and has to go first.
  ProcessCallbackImpl progress_;
  // Null until the first command that needs a drive, then the drive used last; it stays open
  // between commands until drive() replaces it or the console ends.
  std::unique_ptr<WQDUtility> utility_;
};

}  // namespace

// Returns 0 in every case, since loop() ends only on "end" or at the end of input. Leaving the
// function destroys the console and the drive object it still holds.
int testMode() {
  Console console;
  return console.loop();
}
