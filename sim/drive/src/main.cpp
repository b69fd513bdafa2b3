// jex-vdrive: create, serve and control virtual archive drives.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "jex/platform/paths.h"
#include "jex/sim/drive_model.h"
#include "jex/sim/drive_server.h"

namespace fs = std::filesystem;
using namespace jex::sim;

namespace {

const char* kUsage =
    "usage: jex-vdrive COMMAND --dir STATE_DIR [ARGS]\n"
    "  create [--product P] [--vendor V] [--revision R] [--serial S] [--slots 11|12]\n"
    "         [--medium-type 0xE1] [--capacity SECTORS] [--formatted] [--no-cartridge]\n"
    "         [--protect] [--cartridge-serial S] [--image SLOT=FILE]...\n"
    "  start [--sg N] [--block sdX] [--block-node] [--foreground]\n"
    "  stop\n"
    "  insert | remove | protect on|off | inspect | export-slot SLOT FILE\n"
    "  inject read-error LBA [COUNT [TIMES]] | write-error LBA [COUNT [TIMES]]\n"
    "         | not-ready N [OPCODE] | unit-attention N [ASC [ASCQ]] | host-error N [OPCODE]\n"
    "         | host-check N [OPCODE]\n"
    "         | enomem N [OPCODE] | wrong-slot N | attr-read-error N [ID]\n"
    "         | sense OPCODE KEY ASC ASCQ [N [AFTER]] | vanish AFTER | fw-error CODE | clear\n"
    "  speed MB_PER_S LATENCY_US | set KEY VALUE | tracks SLOT | disc SLOT [STATE]\n"
    "  attr get|set|del ID [HEX] | defect SLOT LSN | loaded | log [clear] | count OPCODE\n";

// Status 2 marks a usage error; failures elsewhere in the program return 1.
int usage() {
  std::cerr << kUsage;
  return 2;
}

std::uint32_t num(const std::string& s) { return static_cast<std::uint32_t>(std::stoul(s, nullptr, 0)); }

// Options that are not given keep the DriveSpec defaults.
int create(const fs::path& dir, const std::vector<std::string>& a) {
  DriveSpec spec;
  for (size_t i = 0; i < a.size(); ++i) {
    // Steps i past the value, so the loop does not read it again as an option.
    auto next = [&]() -> const std::string& {
      if (i + 1 >= a.size()) throw std::invalid_argument(a[i] + " needs a value");
      return a[++i];
    };
    if (a[i] == "--product") spec.product = next();
    else if (a[i] == "--vendor") spec.vendor = next();
    else if (a[i] == "--revision") spec.revision = next();
    else if (a[i] == "--serial") spec.serial = next();
    else if (a[i] == "--slots") spec.slots = static_cast<int>(num(next()));
    else if (a[i] == "--medium-type") spec.medium_type = static_cast<std::uint8_t>(num(next()));
    else if (a[i] == "--capacity") spec.capacity = num(next());
    else if (a[i] == "--formatted") spec.formatted = true;
    else if (a[i] == "--blank") spec.formatted = false;
    else if (a[i] == "--no-cartridge") spec.cartridge = false;
    else if (a[i] == "--protect") spec.write_protect_tab = true;
    else if (a[i] == "--cartridge-serial") spec.cartridge_serial = next();
    else if (a[i] == "--image") {
      const std::string& v = next();
      // Split at the first '=', so "3=a=b.img" gives slot 3 and the file "a=b.img".
      auto eq = v.find('=');
      if (eq == std::string::npos) throw std::invalid_argument("--image SLOT=FILE");
      spec.images[static_cast<int>(num(v.substr(0, eq)))] = v.substr(eq + 1);
    } else {
      throw std::invalid_argument("unknown option " + a[i]);
    }
  }
  DriveModel::create(dir, spec);
  return 0;
}

// Without --foreground the process forks: the child serves the drive, while the parent waits on a
// pipe for one status line, reports it and exits. Foreground mode serves from the calling process
// and prints the status line itself.
int serve(const fs::path& dir, const std::vector<std::string>& a) {
  ServeOptions o;
  o.dir = dir;
  bool foreground = false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--sg" && i + 1 < a.size()) o.sg_number = static_cast<int>(num(a[++i]));
    else if (a[i] == "--block" && i + 1 < a.size()) o.block_name = a[++i];
    else if (a[i] == "--block-node") o.block_node = true;
    else if (a[i] == "--foreground") foreground = true;
    else throw std::invalid_argument("unknown option " + a[i]);
  }
  // Checked before the fork, so that the error reaches the caller through main().
  if (jex::platform::jex_root().empty()) throw std::runtime_error("JEX_ROOT is not set");
  int ready[2] = {-1, -1};
  if (!foreground) {
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) {
      ::close(ready[1]);
      // The parent's write end is closed by now, so a child that dies before reporting ends the
      // loop with an empty line instead of blocking it.
      std::string line;
      char c;
      while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
      if (line.rfind("ready ", 0) != 0) {
        std::cerr << "jex-vdrive: " << (line.empty() ? "the drive did not start" : line) << "\n";
        return 1;
      }
      std::cout << line << "\n";
      return 0;
    }
    ::close(ready[0]);
    ::setsid();
  }
  // Blocked before the server and the threads below exist, because new threads inherit the mask.
  // The signals then stay pending for sigwait() instead of killing the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<DriveServer> server;
  try {
    server = std::make_unique<DriveServer>(o);
  } catch (const std::exception& e) {
    std::string msg = std::string("error ") + e.what() + "\n";
    // The newline in msg ends the parent's read loop. The "!" only keeps the ignored write()
    // result from raising a warning.
    if (!foreground) (void)!::write(ready[1], msg.data(), msg.size());
    else std::cout << msg << std::flush;
    return 1;
  }
  std::string line = "ready " + server->sg_node() + " " + server->block_device() + " " +
                     (server->has_block_node() ? "block" : "placeholder") + "\n";
  // Must come before the redirection below, after which stderr leads to /dev/null.
  if (!server->has_block_node() && o.block_node) std::cerr << "jex-vdrive: " << server->block_note() << "\n";
  if (!foreground) {
    (void)!::write(ready[1], line.data(), line.size());
    ::close(ready[1]);
    // Lets go of the caller's terminal or pipes, so a caller that reads the output to its end is
    // not held up while the drive runs.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
  } else {
    std::cout << line << std::flush;
  }
  if (foreground) {
    // A foreground drive ends with the process that started it.
    const pid_t parent = ::getppid();
    // When the parent exits, the process gets another parent and getppid() changes; the poll
    // notices within about 200 ms. The path is copied because the thread is detached.
    std::thread([dir, parent] {
      while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::string out;
      send_control(dir, {"stop"}, out);
    }).detach();
  }
  // Turns the first blocked signal into a "stop" control command, so the shutdown runs on the main
  // thread below rather than in a signal handler.
  std::thread([dir, set] {
    int sig;
    sigwait(&set, &sig);
    std::string out;
    send_control(dir, {"stop"}, out);
  }).detach();
  server->wait();
  server->stop();
  return 0;
}

int stop(const fs::path& dir) {
  std::string out;
  if (stop_drive(dir, std::chrono::seconds(60), out) != 0) {
    std::cerr << "jex-vdrive: " << out;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") return usage();
  const std::string cmd = args[0];
  args.erase(args.begin());
  fs::path dir;
  // Takes out --dir and its value wherever they stand, as the command words are positional:
  // "inject --dir d read-error 5" leaves "read-error 5". A trailing --dir without a value is not
  // matched, so usage is shown.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--dir") {
      dir = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (dir.empty()) return usage();
  try {
    if (cmd == "create") return create(dir, args);
    if (cmd == "start") return serve(dir, args);
    if (cmd == "stop") return stop(dir);
    // Other commands are forwarded as plain words; DriveModel::control() checks them.
    std::vector<std::string> words = {cmd};
    words.insert(words.end(), args.begin(), args.end());
    std::string out;
    int rc = send_control(dir, words, out);
    // -1 is kept apart from 1, the status of a command that control() refused.
    if (rc == -1) {
      // Not running: change the stored state; faults only live in a running drive.
      if (cmd == "inject" || cmd == "log" || cmd == "count") {
        std::cerr << "jex-vdrive: " << out;
        return 1;
      }
      // control() also writes the changed state back, so no save is needed here.
      DriveModel m = DriveModel::load(dir);
      rc = m.control(words, out);
    }
    (rc == 0 ? std::cout : std::cerr) << out;
    return rc == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "jex-vdrive: " << e.what() << "\n";
    return 1;
  }
}
