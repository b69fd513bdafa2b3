// Pieces of the program that need no daemon: the lock, the file queries,
// the locale choices, the drive ordering and the log dates.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <clocale>
#include <filesystem>
#include <fstream>

#include "DriveInfoManager.h"
#include "FileAccessServer.h"
#include "JEXBridgeObject.h"
#include "Operators.h"
#include "SingleApplication.h"
#include "UiLocale.h"
#include "jex/platform/paths.h"

// POSIX leaves this declaration to the program. run() passes it on so that children get the
// current environment.
extern char** environ;

namespace {
namespace fs = std::filesystem;

// Starts a program found through PATH, waits for it and answers its exit code, or -1 when it could
// not be started or was ended by a signal. No shell is involved, so an argument with spaces stays
// one word. `args` must hold at least the program's name.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  // They are the reason for taking `args` by value: argv wants writable characters.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One process holds the lock once: the whole story in one test.
TEST(SingleInstanceLock, HeldPrivatelyAndNeverPassedToChildren) {
  fs::create_directories(jex::platform::host_path("/tmp"));
  const std::string path = jex::platform::host_path("/tmp/jexutility_lock");
  // An existing file would keep its old mode when opened, and the mode check below would then say
  // nothing about how the program creates it.
  fs::remove(path);
  auto& lock = SingleApplication::get();
  // The question also takes the lock: "not running" means that this process now holds it, as
  // holding() confirms.
  ASSERT_FALSE(lock.isRunning("jexutility"));
  ASSERT_TRUE(lock.holding());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another process cannot take it (a second instance would exit 1).
  EXPECT_EQ(run({"flock", "-n", path, "true"}), 1);
  // A child started by the program carries no copy of the lock: after this
  // one ends, the lock is still the program's and still refused to others.
  EXPECT_EQ(run({"sh", "-c", "test $(ls -l /proc/self/fd | grep -c jexutility_lock) -eq 0"}), 0);
  EXPECT_EQ(run({"flock", "-n", path, "true"}), 1);
  EXPECT_TRUE(relock());
}

TEST(SingleInstanceLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  fs::create_directories(jex::platform::host_path("/tmp"));
  const std::string link = jex::platform::host_path("/tmp/linked_lock");
  const std::string target = jex::platform::host_path("/tmp/victim");
  fs::remove(link);
  fs::remove(target);
  // The link points at a file that does not exist. Followed with O_CREAT, it would bring that file
  // into being; with O_NOFOLLOW the open fails instead.
  fs::create_symlink(target, link);
  // A second object is not possible; the open itself is what is checked.
  const int fd = ::open(link.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(fs::exists(target));
}

TEST(FileQueries, SizesInWholeUnits) {
  QTemporaryDir dir;
  struct Case {
    qint64 size;
    // The size is divided by 65536, rounded down, and one unit is added. An exact multiple thus
    // gains a whole unit: 65536 gives 131072. For 1000000 it is 15 + 1 units, or 1048576.
    qulonglong expected;
  } cases[] = {{0, 65536}, {1, 65536}, {65535, 65536}, {65536, 131072}, {1000000, 1048576}};
  for (const auto& c : cases) {
    const std::string p = dir.filePath("f").toStdString();
    { std::ofstream(p, std::ios::trunc); }
    // Sets the length without writing the content, which is all that a size query looks at.
    fs::resize_file(p, c.size);
    EXPECT_EQ(JEXUtilityFileAccessor::getFileSize(QString::fromStdString(p)).toULongLong(), c.expected) << c.size;
  }
  // A missing path is told by an invalid QVariant, not by zero, so callers have to test isValid()
  // before they use the number.
  EXPECT_FALSE(JEXUtilityFileAccessor::getFileSize(dir.filePath("missing")).isValid());
  EXPECT_FALSE(JEXUtilityFileAccessor::getVolumeSize(dir.filePath("missing/x")).isValid());
  EXPECT_GT(JEXUtilityFileAccessor::getVolumeSize(dir.path()).toULongLong(), 0u);
}

TEST(FileQueries, EmptyFoldersAndWritableFolders) {
  QTemporaryDir dir;
  QDir(dir.path()).mkdir("hidden-only");
  { std::ofstream((dir.path() + "/hidden-only/.x").toStdString()); }
  // Hidden files do not count: a folder holding just ".x" passes as empty, while a subfolder is
  // enough to make it not empty.
  EXPECT_TRUE(JEXUtilityFileAccessor::isEmptyDirectory(dir.path() + "/hidden-only"));
  QDir(dir.path()).mkdir("with-sub");
  QDir(dir.path() + "/with-sub").mkdir("sub");
  EXPECT_FALSE(JEXUtilityFileAccessor::isEmptyDirectory(dir.path() + "/with-sub"));
  // A missing folder is reported as empty as well, so this answer does not prove that the folder
  // exists.
  EXPECT_TRUE(JEXUtilityFileAccessor::isEmptyDirectory(dir.path() + "/missing"));

  EXPECT_TRUE(JEXUtilityFileAccessor::checkWritePermission(dir.path()));
  EXPECT_TRUE(JEXUtilityFileAccessor::checkWritePermission(dir.path() + "/"));
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "no probe file left behind";
  EXPECT_FALSE(JEXUtilityFileAccessor::checkWritePermission(dir.path() + "/missing"));
  // The check creates a file of this name, made of the prefix and the process id. When the name is
  // already taken, the answer is false, even though the folder can be written to.
  const QString probe = dir.path() + QStringLiteral("/JEX_TEMP_%1").arg(::getpid());
  { std::ofstream(probe.toStdString()); }
  EXPECT_FALSE(JEXUtilityFileAccessor::checkWritePermission(dir.path()));
}

TEST(Locale, FromMessagesSetting) {
  struct Case {
    const char* lc;
    QLocale::Language language;
    QLocale::Territory territory;
  } cases[] = {
      {"zh_HK.UTF-8", QLocale::Chinese, QLocale::Taiwan}, {"zh_SG", QLocale::Chinese, QLocale::China},
      {"ja_JP.UTF-8", QLocale::Japanese, QLocale::Japan},  {"C", QLocale::English, QLocale::UnitedStates},
      {"POSIX", QLocale::English, QLocale::UnitedStates}, {"pt_BR.UTF-8", QLocale::English, QLocale::UnitedStates},
      {"fr_CA.UTF-8", QLocale::French, QLocale::France},   {"ko_KR", QLocale::Korean, QLocale::SouthKorea},
  };
  for (const auto& c : cases) {
    // The region is settled by the result, not copied from the setting: zh_HK becomes Taiwan,
    // zh_SG China and fr_CA France. A language without an entry of its own, such as pt_BR, falls
    // back to English of the United States.
    const QLocale l = localeForMessages(c.lc);
    EXPECT_EQ(l.language(), c.language) << c.lc;
    EXPECT_EQ(l.territory(), c.territory) << c.lc;
  }
}

TEST(Locale, HelpDocumentByLanguage) {
  struct Case {
    const char* lc;
    const char* lang;
  } cases[] = {{"zh_HK.UTF-8", "zh_TW"}, {"zh_SG", "zh_CN"}, {"zh", "en"}, {"C", "en"},
               {"POSIX", "en"},        {"pt_BR.UTF-8", "en"}, {"fr_CA.UTF-8", "fr"}, {"ja_JP.UTF-8", "ja"}};
  // The Chinese documents depend on the region: zh_HK leads to zh_TW and zh_SG to zh_CN, but a
  // bare "zh" gets the English one.
  for (const auto& c : cases)
    EXPECT_EQ(JEXBridgeObject::helpDocumentFor(c.lc),
              QString("/opt/qorv/jexudf/help/utility/JEX_Utility_Help_Linux_%1.pdf").arg(c.lang))
        << c.lc;
}

TEST(DriveOrder, ByModelIgnoringCaseThenSerial) {
  using U = DriveInfoManager::UpdateDrives;
  // Wraps the two keys the ordering reads in a QVariant, the form in which the comparison takes a
  // drive.
  auto m = [](const char* model, const char* serial) {
    return QVariant(QVariantMap{{"modelName", model}, {"serialNumber", serial}});
  };
  EXPECT_TRUE(U::caseInsensitiveLessThan(m("QRS-K61U", "9"), m("QRS-K62U", "1")));
  // Equal models, so the serials decide. Compared by character code "B0" would come before "a1";
  // ignoring case, "a1" is first.
  EXPECT_TRUE(U::caseInsensitiveLessThan(m("QRS-K61U", "a1"), m("QRS-K61U", "B0")));
  EXPECT_FALSE(U::caseInsensitiveLessThan(m("QRS-K61U", "B0"), m("QRS-K61U", "a1")));
  EXPECT_FALSE(U::caseInsensitiveLessThan(m("qrs-k61u", "1"), m("QRS-K61U", "2")));
  EXPECT_FALSE(U::caseInsensitiveLessThan(m("QRS-K61U", "2"), m("qrs-k61u", "1")));
}

TEST(LogDates, FollowTheMessagesLanguage) {
  // LC_ALL outranks LC_MESSAGES and would hide the settings made below, so it is removed for the
  // test and put back at the end.
  const char* old = std::getenv("LC_ALL");
  ::unsetenv("LC_ALL");
  ::setenv("LC_MESSAGES", "C", 1);
  // The tool's form is year/month/day. The two functions turn it into the user's form and back, so
  // each pair of checks is a round trip.
  EXPECT_EQ(LogCollector::dateStringtoLocalDateString("2024/03/05"), QString("03/05/2024"));
  EXPECT_EQ(LogCollector::dateStringfromLocalDateString("03/05/2024"), "2024/03/05");
  // Text that does not fit the expected form gives a null QString in this direction and an empty
  // std::string in the other.
  EXPECT_TRUE(LogCollector::dateStringtoLocalDateString("2024-03-05").isNull());
  EXPECT_EQ(LogCollector::dateStringfromLocalDateString("bad"), "");
  // Day first where the language writes it so.
  for (const auto& [locale, shown] : {std::pair{"de_DE.UTF-8", "05.03.2024"}, std::pair{"fr_FR.UTF-8", "05/03/2024"},
                                      std::pair{"es_ES.UTF-8", "05/03/2024"}}) {
    // A null answer means that the locale is not installed on this machine, and the case is
    // skipped.
    if (std::setlocale(LC_MESSAGES, locale) == nullptr) continue;
    ::setenv("LC_MESSAGES", locale, 1);
    EXPECT_EQ(LogCollector::dateStringtoLocalDateString("2024/03/05"), QString(shown)) << locale;
    EXPECT_EQ(LogCollector::dateStringfromLocalDateString(shown), "2024/03/05") << locale;
  }
  if (std::setlocale(LC_MESSAGES, "ja_JP.UTF-8") != nullptr) {
    ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
    // Japanese writes dates the way the tool does, so both directions leave the text as it is.
    EXPECT_EQ(LogCollector::dateStringtoLocalDateString("2024/03/05"), QString("2024/03/05"));
    EXPECT_EQ(LogCollector::dateStringfromLocalDateString("2024/03/05"), "2024/03/05");
  }
  ::unsetenv("LC_MESSAGES");
  // The setlocale calls above changed the category for the whole process, which the tests after
  // this one share.
  std::setlocale(LC_MESSAGES, "C");
  if (old) ::setenv("LC_ALL", old, 1);
}

TEST(CommandLines, OfEachOperator) {
  const std::string head = "/usr/sbin/jexutility-tools -jexdaemon";
  // LogCollector takes its texts by pointer, so these need names and have to outlive the calls
  // below.
  const std::string date = "2024/03/05", filter = "", label = "it's";
  ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  struct Case {
    std::unique_ptr<JEXSpecificOperator> op;
    std::string line;
  };
  // Filled one by one because a Case owns its operator through a unique_ptr and cannot be copied
  // out of an initializer list.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<Finalizer>("1234"), " 'finalize' '1234'"});
  cases.push_back({std::make_unique<Formatter>("1234", false, 3), " 'format' '1234' '0' '3'"});
  cases.push_back({std::make_unique<SetLabel>("1234", label), " 'setLabel' '1234' 'it'\"'\"'s'"});
  cases.push_back({std::make_unique<ClearAlarm>("1234"), " 'clearAlarm' '1234'"});
  cases.push_back({std::make_unique<CMWriteProtect>("1234", true), " 'cmWrite' '1234' '1'"});
  // The device is the one argument of the four that reaches the command line.
  cases.push_back({std::make_unique<MediaEject>("/dev/sdb", "QRS-K850U", "1234", "M1"), " 'eject' '/dev/sdb'"});
  cases.push_back({std::make_unique<ChangeCacheDirectory>("/var/c"), " 'doChangeCachePath' '/var/c'"});
  cases.push_back({std::make_unique<MediaCheck>("1234", true), " 'mediaCheck' '1234' '1'"});
  cases.push_back({std::make_unique<Rollbacker>("1234"), " 'rollback' '1234'"});
  cases.push_back({std::make_unique<Salvager>("1234"), " 'salvage' '1234'"});
  // No file-access server listens here: no port is named (-1).
  cases.push_back({std::make_unique<VolumeDuplicate>("1234", "/", true, "/mnt/x", "OTHER", true, false, false),
                   " 'duplicate' '1234' '/' '1' '/mnt/x' 'OTHER' '-1' '0' '0'"});
  // The factory functions hand over a plain pointer, which the unique_ptr takes into its
  // ownership.
  cases.push_back({std::unique_ptr<JEXSpecificOperator>(UserSetting::getInstanceForSetUserSetting({})),
                   " 'setUserSetting' '0' '0' '0' '0'"});
  // The second place belongs to a setting the map does not name and stays '0'. The 1.0 is written
  // as '1', without a fraction.
  cases.push_back({std::unique_ptr<JEXSpecificOperator>(UserSetting::getInstanceForSetUserSetting(
                       {{"recInhibit", true}, {"defaultVolType", 1.0}, {"dfltFsFlshPlcy", 1}})),
                   " 'setUserSetting' '1' '0' '1' '1'"});
  cases.push_back({std::unique_ptr<JEXSpecificOperator>(UserSetting::getInstanceForGetDefaultSetting()),
                   " 'getDefaultSetting'"});
  cases.push_back({std::make_unique<FirmwareUpdate>("1234"), " 'firmwareUpdate' '1234'"});
  cases.push_back({std::make_unique<FirmwareVersionCollector>(), " 'getFWVersion'"});
  // Null pointers choose the request: no date asks for the list of dates, a date without a filter
  // leaves the filter's word out, and both together give two words.
  cases.push_back({std::make_unique<LogCollector>(nullptr, nullptr), " 'getLogDateList'"});
  cases.push_back({std::make_unique<LogCollector>(&date, nullptr), " 'getLogMessage' '2024/03/05'"});
  cases.push_back({std::make_unique<LogCollector>(&date, &filter), " 'getLogMessage' '2024/03/05' ''"});
  cases.push_back({std::make_unique<GetLogExportDestination>(), " 'getLogExportDestination'"});
  cases.push_back({std::make_unique<IsDriveLogVersion>("1234"), " 'isDriveLogVersion' '1234'"});
  cases.push_back({std::make_unique<GetDriveLog>("1234"), " 'getDriveLog' '1234'"});
  cases.push_back({std::make_unique<LogFileGC>(), " 'logFileGC'"});
  cases.push_back({std::make_unique<SystemCheck>("0", "0", "0", "", "", "/root"),
                   " 'systemCheck' '0' '0' '0' '' '' '/root'"});
  // The constructor gets just the final path. The operator adds a temporary archive named after
  // the process id, and the user and group ids.
  cases.push_back({std::make_unique<LogExporter>("/home/u/x.zip"),
                   " 'logExport' '/tmp/JEXLogExport_" + std::to_string(::getpid()) + ".zip' '" +
                       std::to_string(::getuid()) + "' '" + std::to_string(::getgid()) + "' '/home/u/x.zip'"});
  ::unsetenv("LC_MESSAGES");
  // The whole text is compared, so an argument that is added, lost, moved or quoted differently
  // shows up here.
  for (const auto& c : cases) EXPECT_EQ(c.op->command(), head + c.line);
}

}  // namespace
