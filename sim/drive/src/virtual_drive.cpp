#include "jex/sim/virtual_drive.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "jex/platform/scsi_transport.h"
#include "jex/platform/spawn.h"
#include "jex/platform/write_key.h"
#include "jex/sim/drive_server.h"

extern char** environ;

namespace jex::sim {
namespace fs = std::filesystem;

namespace {

std::string hexword(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

std::vector<std::uint8_t> parse_hex_line(const std::string& s) {
  std::vector<std::uint8_t> v;
  std::istringstream in(s);
  std::string t;
  while (in >> t) v.push_back(static_cast<std::uint8_t>(std::stoul(t, nullptr, 16)));
  return v;
}

}  // namespace

std::string VirtualDrive::program_path() {
  if (const char* p = std::getenv("JEX_VDRIVE_PROGRAM"); p != nullptr && *p) return p;
#ifdef JEX_VDRIVE_PROGRAM
  return JEX_VDRIVE_PROGRAM;
#else
  return "jex-vdrive";
#endif
}

VirtualDrive::VirtualDrive() : VirtualDrive(Options{}) {}

VirtualDrive::VirtualDrive(Options options) : opt_(std::move(options)) {
  if (opt_.state_dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "jexvdrive.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    own_dir_ = true;
  } else {
    dir_ = opt_.state_dir;
  }
  try {
    if (!DriveModel::exists(dir_)) DriveModel::create(dir_, opt_.spec);
    start();
  } catch (...) {
    if (own_dir_) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    throw;
  }
}

VirtualDrive::~VirtualDrive() {
  try {
    stop();
  } catch (...) {
  }
  if (own_dir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string VirtualDrive::block_name() const {
  auto p = block_dev_.rfind('/');
  return p == std::string::npos ? block_dev_ : block_dev_.substr(p + 1);
}

int VirtualDrive::sg_number() const { return sg_node_.size() > 7 ? std::atoi(sg_node_.c_str() + 7) : -1; }

void VirtualDrive::start() {
  if (running_) return;
  if (opt_.mode == Mode::InProcess) {
    ServeOptions so{dir_, opt_.sg_number, opt_.block_name, opt_.block_node};
    server_ = std::make_unique<DriveServer>(so);
    sg_node_ = server_->sg_node();
    block_dev_ = server_->block_device();
    has_block_node_ = server_->has_block_node();
    running_ = true;
    return;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {program_path(), "start", "--dir", dir_.string(), "--foreground"};
  if (opt_.sg_number >= 0) args.insert(args.end(), {"--sg", std::to_string(opt_.sg_number)});
  if (!opt_.block_name.empty()) args.insert(args.end(), {"--block", opt_.block_name});
  if (opt_.block_node) args.push_back("--block-node");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  jex::platform::add_close_inherited(&fa);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(rc));
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::istringstream in(line);
  std::string word;
  in >> word >> sg_node_ >> block_dev_;
  if (word != "ready") {
    int st;
    ::waitpid(pid, &st, 0);
    throw std::runtime_error("jex-vdrive did not start: " + line);
  }
  std::string blk;
  in >> blk;
  has_block_node_ = blk == "block";
  child_pid_ = pid;
  running_ = true;
}

void VirtualDrive::stop() {
  if (!running_) return;
  running_ = false;
  if (server_) {
    server_->stop();
    server_.reset();
    return;
  }
  std::string out;
  if (send_control(dir_, {"stop"}, out) != 0) ::kill(child_pid_, SIGTERM);
  int st;
  ::waitpid(child_pid_, &st, 0);
  child_pid_ = -1;
}

void VirtualDrive::restart() {
  stop();
  start();
}

int VirtualDrive::try_control(const std::vector<std::string>& args, std::string& out) {
  if (server_) return server_->control(args, out);
  if (running_) return send_control(dir_, args, out);
  // Not running: work on the stored state directly.
  DriveModel m = DriveModel::load(dir_);
  return m.control(args, out);
}

std::string VirtualDrive::control(const std::vector<std::string>& args) {
  std::string out;
  if (try_control(args, out) != 0) throw std::runtime_error("vdrive control failed: " + out);
  return out;
}

void VirtualDrive::insert_cartridge() { control({"insert"}); }
void VirtualDrive::remove_cartridge() { control({"remove"}); }
void VirtualDrive::set_write_protect_tab(bool on) { control({"protect", on ? "on" : "off"}); }
int VirtualDrive::loaded_slot() { return std::stoi(control({"loaded"})); }
bool VirtualDrive::write_enabled() { return std::stoi(control({"write-enabled"})) != 0; }

void VirtualDrive::inject_read_error(std::uint32_t lba, std::uint32_t count, int times) {
  control({"inject", "read-error", std::to_string(lba), std::to_string(count), std::to_string(times)});
}
void VirtualDrive::inject_write_error(std::uint32_t lba, std::uint32_t count, int times) {
  control({"inject", "write-error", std::to_string(lba), std::to_string(count), std::to_string(times)});
}
void VirtualDrive::inject_not_ready(int times, int opcode) {
  std::vector<std::string> a = {"inject", "not-ready", std::to_string(times)};
  if (opcode >= 0) a.push_back(std::to_string(opcode));
  control(a);
}
void VirtualDrive::inject_unit_attention(int times, std::uint8_t asc, std::uint8_t ascq) {
  control({"inject", "unit-attention", std::to_string(times), std::to_string(asc), std::to_string(ascq)});
}
void VirtualDrive::inject_host_error(int times, int opcode) {
  std::vector<std::string> a = {"inject", "host-error", std::to_string(times)};
  if (opcode >= 0) a.push_back(std::to_string(opcode));
  control(a);
}
void VirtualDrive::inject_host_check(int times, int opcode) {
  std::vector<std::string> a = {"inject", "host-check", std::to_string(times)};
  if (opcode >= 0) a.push_back(std::to_string(opcode));
  control(a);
}
void VirtualDrive::inject_enomem(int times, int opcode) {
  std::vector<std::string> a = {"inject", "enomem", std::to_string(times)};
  if (opcode >= 0) a.push_back(std::to_string(opcode));
  control(a);
}
void VirtualDrive::inject_wrong_slot(int times) { control({"inject", "wrong-slot", std::to_string(times)}); }
void VirtualDrive::inject_attribute_read_error(int times, int id) {
  std::vector<std::string> a = {"inject", "attr-read-error", std::to_string(times)};
  if (id >= 0) a.push_back(std::to_string(id));
  control(a);
}
void VirtualDrive::inject_sense(std::uint8_t opcode, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, int times,
                                int after) {
  control({"inject", "sense", std::to_string(opcode), std::to_string(key), std::to_string(asc), std::to_string(ascq),
           std::to_string(times), std::to_string(after)});
}
void VirtualDrive::inject_vanish(int after) { control({"inject", "vanish", std::to_string(after)}); }
void VirtualDrive::inject_firmware_error(std::uint32_t code) { control({"inject", "fw-error", std::to_string(code)}); }
void VirtualDrive::clear_faults() { control({"inject", "clear"}); }
void VirtualDrive::set_speed(double mb_per_s, std::uint32_t latency_us) {
  control({"speed", std::to_string(mb_per_s), std::to_string(latency_us)});
}
void VirtualDrive::set(const std::string& key, const std::string& value) { control({"set", key, value}); }

std::vector<std::uint8_t> VirtualDrive::read_image(int slot, std::uint32_t lba, std::uint32_t count) const {
  char name[32];
  std::snprintf(name, sizeof name, "slot%02d.img", slot);
  std::vector<std::uint8_t> v(static_cast<size_t>(count) * kSectorSize, 0);
  int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no image for slot " + std::to_string(slot));
  ssize_t r = ::pread(fd, v.data(), v.size(), static_cast<off_t>(lba) * kSectorSize);
  ::close(fd);
  if (r < 0) throw std::runtime_error("image read failed");
  return v;
}

void VirtualDrive::write_image(int slot, std::uint32_t lba, const std::vector<std::uint8_t>& data) const {
  char name[32];
  std::snprintf(name, sizeof name, "slot%02d.img", slot);
  int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no image for slot " + std::to_string(slot));
  ssize_t w = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(lba) * kSectorSize);
  ::close(fd);
  if (w != static_cast<ssize_t>(data.size())) throw std::runtime_error("image write failed");
}

std::vector<VirtualDrive::TrackState> VirtualDrive::tracks(int slot) {
  std::istringstream in(control({"tracks", std::to_string(slot)}));
  std::vector<TrackState> v;
  TrackState t;
  int closed;
  while (in >> t.start >> t.size >> t.nwa >> closed) {
    t.closed = closed != 0;
    v.push_back(t);
  }
  return v;
}

std::uint32_t VirtualDrive::nwa(int slot) {
  auto ts = tracks(slot);
  for (auto it = ts.rbegin(); it != ts.rend(); ++it)
    if (!it->closed && it->nwa < it->start + it->size) return it->nwa;
  return ts.empty() ? 0 : ts.back().nwa;
}

std::string VirtualDrive::disc_state(int slot) {
  std::string s = control({"disc", std::to_string(slot)});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void VirtualDrive::set_disc_state(int slot, const std::string& state) { control({"disc", std::to_string(slot), state}); }
void VirtualDrive::add_defect(int slot, std::uint32_t lsn) { control({"defect", std::to_string(slot), std::to_string(lsn)}); }
void VirtualDrive::export_slot(int slot, const fs::path& file) { control({"export-slot", std::to_string(slot), file.string()}); }

std::optional<std::vector<std::uint8_t>> VirtualDrive::attribute(std::uint16_t id) {
  std::string out;
  if (try_control({"attr", "get", hexword(id)}, out) != 0) return std::nullopt;
  return parse_hex_line(out);
}

void VirtualDrive::set_attribute(std::uint16_t id, const std::vector<std::uint8_t>& value, bool read_only) {
  std::string h;
  char b[3];
  for (auto x : value) {
    std::snprintf(b, sizeof b, "%02x", x);
    h += b;
  }
  if (h.empty()) throw std::invalid_argument("an attribute needs a value");
  std::vector<std::string> a = {"attr", "set", hexword(id), h};
  if (read_only) a.push_back("ro");
  control(a);
}

std::uint64_t VirtualDrive::command_count(std::uint8_t opcode) { return std::stoull(control({"count", std::to_string(opcode)})); }

std::vector<std::vector<std::uint8_t>> VirtualDrive::command_log() {
  std::istringstream in(control({"log"}));
  std::vector<std::vector<std::uint8_t>> v;
  std::string line;
  while (std::getline(in, line)) v.push_back(parse_hex_line(line));
  return v;
}

void VirtualDrive::clear_command_log() { control({"log", "clear"}); }
std::string VirtualDrive::inspect() { return control({"inspect"}); }

bool enable_writes(int fd) {
  std::uint8_t cdb[12] = {0xC7};
  std::uint8_t key[8] = {};
  std::uint8_t sense[32] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmd_len = 12;
  h.cmdp = cdb;
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.dxferp = key;
  h.dxfer_len = sizeof key;
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  h.timeout = 60000;
  if (jex::platform::sg_io(fd, &h) != 0 || h.status != 0) return false;
  jex::platform::ProtectKey ch{key[4], key[5], key[6], key[7]};
  const auto ans = jex::platform::write_enable_answer(ch);
  std::uint8_t send[12] = {0xC8, 0x00};
  std::memcpy(&send[6], ans.data(), 4);
  sg_io_hdr_t s{};
  s.interface_id = 'S';
  s.cmd_len = 12;
  s.cmdp = send;
  s.dxfer_direction = SG_DXFER_NONE;
  s.sbp = sense;
  s.mx_sb_len = sizeof sense;
  s.timeout = 60000;
  return jex::platform::sg_io(fd, &s) == 0 && s.status == 0;
}

}  // namespace jex::sim
