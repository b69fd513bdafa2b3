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
constexpr bool kNamesOneDevice = kKind <= 3;

#if JEX_DRIVE_KIND == 1
constexpr const char* kProgram = "jex-drive.add";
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
  static void log_write(TYPE type, const char*, int, const char* format, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const char* name = type == DEBUG ? "DEBUG" : type == INFO ? "INFO" : type == ERROR ? "ERROR" : "UNKNOWN_TYPE";
    const int priority = type == DEBUG ? LOG_DEBUG : type == INFO ? LOG_INFO : LOG_ERR;
    if (output_ == OUTPUT_STDOUT) {
      std::printf("%s:%s\n", name, text);
      std::fflush(stdout);
    } else {
      syslog(priority, "%s:%s", name, text);
    }
  }

 private:
  static inline OUTPUT_TYPE output_ = OUTPUT_SYSLOG;
};

// The report client: connects to the daemon, sends one frame, reads nothing.
class Sender : public JEXUtility::TcpConnectionHandler {
 public:
  Sender() : client_(io_) {
    connection_ = client_.connect_server(JEXDaemon::kDriveReportPort);
    connection_->handler_ = this;
  }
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
  boost::asio::io_context io_;  // never run: every send is synchronous
  JEXUtility::SocketClient client_;
  std::shared_ptr<JEXUtility::TcpConnection> connection_;
};

void start_log(const char* sd = nullptr) {
  if (sd)
    JEXU_LOG(LEVEL_I, L"%hs start sd=%hs", kProgram, sd);
  else
    JEXU_LOG(LEVEL_I, L"%hs start", kProgram);
}

void exit_log() { JEXU_LOG(LEVEL_I, L"%hs exit", kProgram); }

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

bool supported(const std::string& vendor, const std::string& product) {
  return (vendor == "QORV" && product.compare(0, 5, "QRS-K") == 0) ||
         (vendor == "KERDAX" && product.compare(0, 5, "QLX-K") == 0);
}

std::string trimmed(const char* field, size_t size) {
  std::string s(field, strnlen(field, size));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

boost::optional<device_info> is_qrs_device(const char* name) {
  if (kKind == 3) return device_info{std::string("/dev/") + name, "", false};
  JEXU_LOG(LEVEL_I, L"sd_name=[%hs]", name);
  std::unique_ptr<char, decltype(&free)> sg(get_generic_device(name), &free);
  if (!sg) {
    JEXU_LOG(LEVEL_I, L"%hs is not found.", name);
    return boost::none;
  }
  JEXU_LOG(LEVEL_I, L"psgname=[%hs]", sg.get());
  WqdUtilityLib::CDevice device;
  WqdUtilityLib::SptiCtrlDevice spti(&device, std::string("/dev/") + sg.get());
  if (!spti.open(std::string("/dev/") + sg.get(), true)) {
    JEXU_LOG(LEVEL_E, L"open error.(%hs)", sg.get());
    return boost::none;
  }
  wqd_get_devinfo info{};
  const int result = spti.getDeviceInformation(info);
  spti.close();
  if (result != 0) {
    JEXU_LOG(LEVEL_E, L"getDeviceInformation error. 0x%08X", static_cast<unsigned>(result));
    return boost::none;
  }
  const std::string vendor = trimmed(info.vendor, sizeof info.vendor);
  const std::string product = trimmed(info.product, sizeof info.product);
  if (!supported(vendor, product)) return boost::none;
  JEXU_LOG(LEVEL_I, L"found sd=%hs,sg=%hs VenderID:'%hs' ProductID:'%hs'", name, sg.get(), vendor.c_str(),
           product.c_str());
  return device_info{std::string("/dev/") + name, std::string("/dev/") + sg.get(), false};
}

[[maybe_unused]] void send_device_info(const device_info& info) {
#if JEX_DRIVE_KIND <= 3
  Sender sender;
  sender.send_to_daemon(kSingleType, info);
#else
  (void)info;
#endif
}

[[maybe_unused]] void specific_sd_device_check(const char* name) {
  if (auto info = is_qrs_device(name)) send_device_info(*info);
}

[[maybe_unused]] void sd_device_noCheck() {
  Sender sender;
  sender.send_to_daemon();
}

// Unlike a scan that finds nothing and stays silent, the empty list is sent:
// the daemon answers a drive-list request only after a scan report.
void sd_device_check_in_list(const std::vector<std::string>& names) {
  std::vector<device_info> found;
  for (const auto& n : names)
    if (auto info = is_qrs_device(n.c_str())) found.push_back(*info);
  Sender sender;
  sender.send_to_daemon(found);
}

[[maybe_unused]] void all_sd_device_check() {
  DIR* d = opendir(jex::platform::host_path("/dev/").c_str());
  if (d == nullptr) {
    JEXU_LOG(LEVEL_E, L"Can't open directory /dev/ : %hs", std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "sd", 2) == 0) names.emplace_back(e->d_name);
  closedir(d);
  sd_device_check_in_list(names);
}

}  // namespace

int main(int argc, char** argv) {
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXLIB);
  const int debugArg = kNamesOneDevice ? 2 : 1;
  if (kNamesOneDevice && argc < 2) {
    JEXU_LOG(LEVEL_E, L"parameter error.");
    return 1;
  }
  if (argc > debugArg && std::strcmp(argv[debugArg], "-debug") == 0)
    SimpleLogger::set_log_output(SimpleLogger::OUTPUT_STDOUT);
  try {
    start_log(kNamesOneDevice ? argv[1] : nullptr);
#if JEX_DRIVE_KIND <= 3
    specific_sd_device_check(argv[1]);
#elif JEX_DRIVE_KIND == 4
    sd_device_noCheck();
#else
    all_sd_device_check();
#endif
    exit_log();
  } catch (const WqdUtilityLib::WQDUtilityLibException& e) {
    JEXU_LOG(LEVEL_E, L"WQDUtilityLibException:0x%08X", static_cast<unsigned>(e.getResult()));
  } catch (const boost::exception& e) {
    JEXU_LOG(LEVEL_E, L"boost::exception : %hs", boost::diagnostic_information(e).c_str());
  } catch (const boost::system::system_error& e) {
    // The socket layer throws this when the daemon is not there.
    JEXU_LOG(LEVEL_E, L"boost::exception : %hs", e.what());
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"std::exception : %hs", e.what());
  }
  return 0;
}
