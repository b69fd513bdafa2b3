// The drive report programs: one source built five times. Each checks block
// devices, tells the daemon in at most one message on its drive report
// channel and exits. JEX_DRIVE_KIND picks the program:
//   1 jex-drive.add, 2 jex-drive.change, 3 jex-drive.remove,
//   4 jex-drive.update, 5 jex-drive.all.
#include <dirent.h>
#include <syslog.h>

#include <boost/asio/io_context.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CDevice.h"
#include "CommonLog.h"
#include "SocketClient.h"
#include "SptiCtrlDevice.h"
#include "WQDUtilityLibException.h"
#include "jex/platform/paths.h"
#include "jex/platform/sysfs.h"
#include "jexdaemon/DaemonMessages.h"

#ifndef JEX_DRIVE_KIND
#error "JEX_DRIVE_KIND selects the program"
#endif

namespace {

constexpr int kKind = JEX_DRIVE_KIND;
// Kinds 1 to 3 take a device name as their first argument. This also moves the place of "-debug"
// in main.
constexpr bool kNamesOneDevice = kKind <= 3;

#if JEX_DRIVE_KIND == 1
constexpr const char* kProgram = "jex-drive.add";
// Defined for the first three kinds only, so code that uses it must sit under the same
// preprocessor condition.
constexpr JEXDaemon::DeviceInfo::TYPE kSingleType = JEXDaemon::DeviceInfo::ADD_DRIVE;
#elif JEX_DRIVE_KIND == 2
constexpr const char* kProgram = "jex-drive.change";
constexpr JEXDaemon::DeviceInfo::TYPE kSingleType = JEXDaemon::DeviceInfo::CHANGE_DRIVE;
#elif JEX_DRIVE_KIND == 3
constexpr const char* kProgram = "jex-drive.remove";
constexpr JEXDaemon::DeviceInfo::TYPE kSingleType = JEXDaemon::DeviceInfo::REMOVE_DRIVE;
#elif JEX_DRIVE_KIND == 4
constexpr const char* kProgram = "jex-drive.update";
#else
constexpr const char* kProgram = "jex-drive.all";
#endif

using device_info = JEXDaemon::DriveRecord;

// A logger that writes to syslog or, for "-debug", to standard output. The
// programs' own lines go through the tool log writer, so it changes none of
// their output.
class SimpleLogger {
 public:
  enum OUTPUT_TYPE { OUTPUT_SYSLOG = 0, OUTPUT_STDOUT = 1 };
  enum TYPE { DEBUG = 0, INFO = 1, ERROR = 2 };
  static void set_log_output(OUTPUT_TYPE output) { output_ = output; }
  static void set_loglevel(TYPE) {}
  static bool to_stdout() { return output_ == OUTPUT_STDOUT; }
  // Text beyond 2047 characters is cut. A type outside the three known ones is labelled
  // UNKNOWN_TYPE and goes to syslog with error priority.
  static void log_write(TYPE type, const char*, int, const char* format, ...) __attribute__((format(printf, 4, 5))) {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const char* name = type == DEBUG ? "DEBUG" : type == INFO ? "INFO" : type == ERROR ? "ERROR" : "UNKNOWN_TYPE";
    const int priority = type == DEBUG ? LOG_DEBUG : type == INFO ? LOG_INFO : LOG_ERR;
    if (output_ == OUTPUT_STDOUT) {
      std::printf("%s:%s\n", name, text);
      // Flushed per line so that output sent to a pipe or file appears as it happens and does not
      // wait in the buffer.
      std::fflush(stdout);
    } else {
      syslog(priority, "%s:%s", name, text);
    }
  }

 private:
  static inline OUTPUT_TYPE output_ = OUTPUT_SYSLOG;
};

// A line of the program: to the tool log, and with "-debug" also to
// standard output, so a person running it by hand sees what it did.
void note(SimpleLogger::TYPE type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The message is formatted once, then passed on as an argument of "%s" or "%hs", so a percent sign
// in a device's text is not read as a directive.
void note(SimpleLogger::TYPE type, const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (type == SimpleLogger::ERROR)
    JEXU_LOG(LEVEL_E, L"%hs", text);
  else
    JEXU_LOG(LEVEL_I, L"%hs", text);
  if (SimpleLogger::to_stdout()) SimpleLogger::log_write(type, "", 0, "%s", text);
}

// What a check found: a drive to report, a device that is not ours, or a
// device that could not be checked (the cause is in `why`).
enum class Found { Drive, Other, Unchecked };

// The report client: connects to the daemon, sends one frame, reads nothing.
class Sender : public JEXUtility::TcpConnectionHandler {
 public:
  // Connects at once, so building a Sender already fails when the daemon cannot be reached. The
  // callers therefore make one only when they have something to send.
  Sender() : client_(io_) {
    connection_ = client_.connect_server(JEXDaemon::kDriveReportPort);
    connection_->handler_ = this;
  }
  // The connection is shared and may outlive this object, so its plain pointer back to the handler
  // is cleared before the members go.
  ~Sender() {
    if (connection_) connection_->handler_ = nullptr;
  }
  void send_to_daemon() { connection_->send_json_sync(JEXDaemon::update_report()); }
  void send_to_daemon(JEXDaemon::DeviceInfo::TYPE type, const device_info& info) {
    connection_->send_json_sync(JEXDaemon::drive_report(type, info));
  }
  void send_to_daemon(const std::vector<device_info>& infos) {
    connection_->send_json_sync(JEXDaemon::connected_report(infos));
  }

  void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE>) override {}
  void on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer>) override {}
  void on_socket_eof() override {}
  void on_receive_error(const boost::system::error_code&) override {}

 private:
  // Stays above client_, which is built on it: members are destroyed in reverse order, so the
  // client goes before its context.
  boost::asio::io_context io_;  // never run: every send is synchronous
  JEXUtility::SocketClient client_;
  std::shared_ptr<JEXUtility::TcpConnection> connection_;
};

void start_log(const char* sd = nullptr) {
  if (sd)
    note(SimpleLogger::INFO, "%s start sd=%s", kProgram, sd);
  else
    note(SimpleLogger::INFO, "%s start", kProgram);
}

void exit_log() { note(SimpleLogger::INFO, "%s exit", kProgram); }

// Returns a strdup copy that the caller has to release with free, or null after a line to syslog.
// The directory path built here serves the length check and the messages, while scsi_generic_of
// does the lookup.
char* get_generic_device(const char* name) {
  const std::string dir = std::string("/sys/block/") + name + "/device/scsi_generic/";
  if (dir.size() > 255) {
    syslog(LOG_ERR, "Can't open directory %s : %s\n", dir.c_str(), std::strerror(ENAMETOOLONG));
    return nullptr;
  }
  const std::string sg = jex::platform::scsi_generic_of(name);
  if (sg.empty()) {
    syslog(LOG_ERR, "Can't open directory %s : %s\n", dir.c_str(), std::strerror(errno));
    return nullptr;
  }
  return strdup(sg.c_str());
}

// The vendor must match in full and the product by its first five characters, so QORV with
// "QRS-K20" passes. A product shorter than five characters simply compares unequal.
bool supported(const std::string& vendor, const std::string& product) {
  return (vendor == "QORV" && product.compare(0, 5, "QRS-K") == 0) ||
         (vendor == "KERDAX" && product.compare(0, 5, "QLX-K") == 0);
}

// The fields have a fixed width and may lack a terminator, so strnlen stops at the field's end.
// Blank padding is removed because supported compares the vendor exactly: "QORV    " becomes
// "QORV".
std::string trimmed(const char* field, size_t size) {
  std::string s(field, strnlen(field, size));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Finds the generic node of a block device, opens it, asks for its identification and compares
// vendor and product. `out` is filled only for Drive and `why` only for Unchecked, so callers must
// look at the result first.
Found is_qrs_device(const char* name, device_info& out, std::string& why) {
  // A removed device can no longer be opened or asked, so its name is reported unchecked and with
  // an empty generic path.
  if (kKind == 3) {
    out = device_info{std::string("/dev/") + name, "", false};
    return Found::Drive;
  }
  note(SimpleLogger::INFO, "sd_name=[%s]", name);
  std::unique_ptr<char, decltype(&free)> sg(get_generic_device(name), &free);
  if (!sg) {
    note(SimpleLogger::INFO, "%s is not found.", name);
    why = std::string(name) + ": no such block device with a SCSI generic node";
    return Found::Unchecked;
  }
  note(SimpleLogger::INFO, "psgname=[%s]", sg.get());
  // Declared before spti, which is given its address, so that it is destroyed after it.
  WqdUtilityLib::CDevice device;
  WqdUtilityLib::SptiCtrlDevice spti(&device, std::string("/dev/") + sg.get());
  if (!spti.open(std::string("/dev/") + sg.get(), true)) {
    // Saved at once, since the logging below makes calls that may change errno before the text is
    // built.
    const int err = errno;
    note(SimpleLogger::ERROR, "open error.(%s)", sg.get());
    why = std::string("/dev/") + sg.get() + ": cannot be opened: " + std::strerror(err);
    return Found::Unchecked;
  }
  wqd_get_devinfo info{};
  const int result = spti.getDeviceInformation(info);
  // Closed before the result is examined, so the failure path and the normal one both leave the
  // device closed.
  spti.close();
  if (result != 0) {
    note(SimpleLogger::ERROR, "getDeviceInformation error. 0x%08X", static_cast<unsigned>(result));
    char code[16];
    // The cast matches what %X expects, and a negative result shows its bit pattern: -1 reads
    // 0xFFFFFFFF.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    why = std::string("/dev/") + sg.get() + ": the device does not answer its identification (" + code + ")";
    return Found::Unchecked;
  }
  const std::string vendor = trimmed(info.vendor, sizeof info.vendor);
  const std::string product = trimmed(info.product, sizeof info.product);
  if (!supported(vendor, product)) {
    note(SimpleLogger::INFO, "%s is not a supported drive (VenderID:'%s' ProductID:'%s')", name, vendor.c_str(),
         product.c_str());
    // Not a failure: the single-device programs send nothing and still exit with 0.
    return Found::Other;
  }
  note(SimpleLogger::INFO, "found sd=%s,sg=%s VenderID:'%s' ProductID:'%s'", name, sg.get(), vendor.c_str(),
       product.c_str());
  out = device_info{std::string("/dev/") + name, std::string("/dev/") + sg.get(), false};
  return Found::Drive;
}

[[maybe_unused]] void send_device_info(const device_info& info) {
#if JEX_DRIVE_KIND <= 3
  Sender sender;
  sender.send_to_daemon(kSingleType, info);
#else
  (void)info;
#endif
}

// False, with the cause, when the device could not be checked.
[[maybe_unused]] bool specific_sd_device_check(const char* name, std::string& why) {
  device_info info;
  const Found f = is_qrs_device(name, info, why);
  if (f == Found::Drive) send_device_info(info);
  // Both a reported drive and a foreign device count as done. Only Unchecked makes main print the
  // cause and return 2.
  return f != Found::Unchecked;
}

// Looks at no device and sends a report without a drive list.
[[maybe_unused]] void sd_device_noCheck() {
  Sender sender;
  sender.send_to_daemon();
}

// Unlike a scan that finds nothing and stays silent, the empty list is sent:
// the daemon answers a drive-list request only after a scan report.
void sd_device_check_in_list(const std::vector<std::string>& names) {
  std::vector<device_info> found;
  for (const auto& n : names) {
    // Partitions and the like cannot be checked: they are simply not drives.
    device_info info;
    std::string why;
    if (is_qrs_device(n.c_str(), info, why) == Found::Drive) found.push_back(info);
  }
  // Connects only after the devices have been checked, so the daemon does not hold an idle
  // connection during the scan.
  Sender sender;
  sender.send_to_daemon(found);
}

[[maybe_unused]] bool all_sd_device_check(std::string& why) {
  DIR* d = opendir(jex::platform::host_path("/dev/").c_str());
  if (d == nullptr) {
    why = std::string("cannot read /dev/: ") + std::strerror(errno);
    note(SimpleLogger::ERROR, "Can't open directory /dev/ : %s", std::strerror(errno));
    return false;
  }
  // The prefix test also lets partitions such as sdb1 through. They drop out later, in
  // is_qrs_device.
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "sd", 2) == 0) names.emplace_back(e->d_name);
  closedir(d);
  sd_device_check_in_list(names);
  // A scan that found no drive is a success too. Only an unreadable /dev/ gives false.
  return true;
}

// Goes to standard output when asked for with --help, and to standard error after a wrong
// argument.
void usage(FILE* to) {
  if (kNamesOneDevice)
    std::fprintf(to, "Usage: %s DEVICE_NAME [-debug]\n", kProgram);
  else
    std::fprintf(to, "Usage: %s [-debug]\n", kProgram);
  std::fprintf(to, "\n");
#if JEX_DRIVE_KIND == 1
  std::fprintf(to, "Tells the daemon that the block device DEVICE_NAME (a kernel name such as sdb)\narrived, when it is a supported drive.\n");
#elif JEX_DRIVE_KIND == 2
  std::fprintf(to, "Tells the daemon that the block device DEVICE_NAME (a kernel name such as sdb)\nchanged, when it is a supported drive.\n");
#elif JEX_DRIVE_KIND == 3
  std::fprintf(to, "Tells the daemon that the block device DEVICE_NAME (a kernel name such as sdb)\nwas removed.\n");
#elif JEX_DRIVE_KIND == 4
  std::fprintf(to, "Tells the daemon to bring its drive information up to date.\n");
#else
  std::fprintf(to, "Tells the daemon every supported drive among the block devices /dev/sd*.\n");
#endif
  std::fprintf(to, "\n  -debug   also print what the program does on standard output\n  --help   print this text\n");
  std::fprintf(to, "\nExit status: 0 done, 1 wrong arguments, 2 the device could not be checked\nor the daemon could not be told.\n");
}

}  // namespace

// Checks the arguments completely before any device is touched or the daemon contacted, then runs
// the one action that the kind selects. Wrong arguments return 1, while a failed check or an
// exception returns 2.
int main(int argc, char** argv) {
  // Must come before the first log line, because the category can no longer be changed once the
  // log manager exists.
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXLIB);
  // Help wins wherever it stands, even beside arguments that would otherwise be refused.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
  }
  // Index of the optional "-debug": 2 in "jex-drive.add sdb -debug", 1 in "jex-drive.all -debug".
  const int debugArg = kNamesOneDevice ? 2 : 1;
  if (kNamesOneDevice && argc < 2) {
    JEXU_LOG(LEVEL_E, L"parameter error.");
    std::fprintf(stderr, "%s: parameter error: the device name is missing.\n", kProgram);
    usage(stderr);
    return 1;
  }
  // Past the device name only "-debug" has a meaning.
  const char* wrong = nullptr;
  // A device name may not begin with a dash, so "jex-drive.add -debug" is refused and not taken as
  // a device called "-debug". The tests run from left to right and the first argument that does
  // not fit is the one named: in "jex-drive.all -debug x" it is x.
  if (kNamesOneDevice && argv[1][0] == '-') wrong = argv[1];
  else if (argc > debugArg && std::strcmp(argv[debugArg], "-debug") != 0) wrong = argv[debugArg];
  else if (argc > debugArg + 1) wrong = argv[debugArg + 1];
  if (wrong != nullptr) {
    JEXU_LOG(LEVEL_E, L"parameter error.");
    std::fprintf(stderr, "%s: parameter error: unknown argument '%s'.\n", kProgram, wrong);
    usage(stderr);
    return 1;
  }
  // The checks above leave "-debug" as the only possible argument here, so its presence is enough.
  if (argc > debugArg) SimpleLogger::set_log_output(SimpleLogger::OUTPUT_STDOUT);
  std::string why;
  try {
    start_log(kNamesOneDevice ? argv[1] : nullptr);
#if JEX_DRIVE_KIND <= 3
    const bool done = specific_sd_device_check(argv[1], why);
#elif JEX_DRIVE_KIND == 4
    sd_device_noCheck();
    const bool done = true;
#else
    const bool done = all_sd_device_check(why);
#endif
    // Written for a failed check as well, but an exception skips it, so a log with a start line
    // and no exit line points to one of the handlers below.
    exit_log();
    if (!done) {
      std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return 2;
    }
    return 0;
  } catch (const WqdUtilityLib::WQDUtilityLibException& e) {
    note(SimpleLogger::ERROR, "WQDUtilityLibException:0x%08X", static_cast<unsigned>(e.getResult()));
    std::fprintf(stderr, "%s: error 0x%08X\n", kProgram, static_cast<unsigned>(e.getResult()));
  } catch (const boost::exception& e) {
    note(SimpleLogger::ERROR, "boost::exception : %s", boost::diagnostic_information(e).c_str());
    std::fprintf(stderr, "%s: %s\n", kProgram, boost::diagnostic_information(e).c_str());
  } catch (const boost::system::system_error& e) {
    // The socket layer throws this when the daemon is not there.
    note(SimpleLogger::ERROR, "boost::exception : %s", e.what());
    // system_error derives from std::exception, so this handler has to stand above the general one
    // to give its clearer message.
    std::fprintf(stderr, "%s: the daemon cannot be reached: %s\n", kProgram, e.what());
  } catch (const std::exception& e) {
    note(SimpleLogger::ERROR, "std::exception : %s", e.what());
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
  }
  // Each handler logs and prints its cause and then ends up here, so a daemon that could not be
  // told gives the same status as a device that could not be checked.
  return 2;
}
