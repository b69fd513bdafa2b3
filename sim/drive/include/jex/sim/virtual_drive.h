// Test fixture: a running virtual archive drive for any test.
//
//   jex::testing::TempRoot root;                 // JEX_ROOT first
//   jex::sim::VirtualDrive::Options o;
//   o.spec.product = "QRS-K850U";                // model (command mode 1)
//   o.spec.medium_type = 0xE1;                   // write-once BD, 12 slots
//   o.spec.capacity = 65536;                     // small sparse discs
//   jex::sim::VirtualDrive drive(o);             // created and serving
//   int fd = jex::platform::sg_open(drive.sg_node(), O_RDWR);   // "/dev/sg0"
//   ... SG_IO through jex::platform::sg_io ...
//   drive.inject_not_ready(3);                   // faults
//   drive.nwa(0); drive.attribute(0x0D00);       // state read back
//
// The drive runs in this process (server threads) or, with Mode::Child, as a
// jex-vdrive child process. Either way the device tree (dev/sgN, dev/sdX,
// sys/..., proc/scsi/sg/device_strs) exists under the current JEX_ROOT while
// the drive runs and is gone after stop(). State lives in `state_dir`, by
// default a private directory removed by the destructor; pass one of your own
// to keep a drive across restarts (restart() does that for you).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jex/sim/drive_model.h"

namespace jex::sim {

class DriveServer;

class VirtualDrive {
 public:
  enum class Mode { InProcess, Child };

  struct Options {
    DriveSpec spec;                     // used when state_dir holds no drive yet
    std::filesystem::path state_dir;    // empty: a private directory
    int sg_number = -1;                 // -1: the first free sg number
    std::string block_name;             // empty: the first free sdX
    bool block_node = false;            // dev/sdX as a real block node (root only)
    Mode mode = Mode::InProcess;
  };

  struct TrackState {
    std::uint32_t start = 0, size = 0, nwa = 0;
    bool closed = false;
  };

  VirtualDrive();
  explicit VirtualDrive(Options options);
  ~VirtualDrive();
  VirtualDrive(const VirtualDrive&) = delete;
  VirtualDrive& operator=(const VirtualDrive&) = delete;

  // Where the system finds the drive (system paths, resolve with host_path()).
  const std::string& sg_node() const { return sg_node_; }        // "/dev/sg0"
  const std::string& block_device() const { return block_dev_; }  // "/dev/sda"
  std::string block_name() const;                                 // "sda"
  int sg_number() const;
  bool has_block_node() const { return has_block_node_; }
  const std::filesystem::path& state_dir() const { return dir_; }
  bool running() const { return running_; }

  void start();
  void stop();
  void restart();  // stop, then serve the same state directory again

  // Runs a control command (the words of `jex-vdrive`); throws on failure.
  std::string control(const std::vector<std::string>& args);
  int try_control(const std::vector<std::string>& args, std::string& out);

  // Cartridge and changer.
  void insert_cartridge();   // UNIT ATTENTION 28/00 follows
  void remove_cartridge();
  void set_write_protect_tab(bool on);
  int loaded_slot();
  bool write_enabled();

  // Faults. `times` -1 means for ever; `opcode` -1 means any command.
  void inject_read_error(std::uint32_t lba, std::uint32_t count = 1, int times = -1);
  void inject_write_error(std::uint32_t lba, std::uint32_t count = 1, int times = -1);
  void inject_not_ready(int times, int opcode = -1);
  void inject_unit_attention(int times, std::uint8_t asc = 0x28, std::uint8_t ascq = 0x00);
  void inject_host_error(int times, int opcode = -1);        // host status DID_ERROR
  void inject_host_check(int times, int opcode = -1);        // the same with CHECK CONDITION, no sense data
  void inject_enomem(int times, int opcode = -1);            // SG_IO fails with ENOMEM
  void inject_wrong_slot(int times = 1);                     // the next loads take slot + 1
  void inject_attribute_read_error(int times, int id = -1);
  // The first `after` commands of the opcode pass, the `times` after them get the sense.
  void inject_sense(std::uint8_t opcode, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, int times = 1,
                    int after = 0);
  void inject_vanish(int after_commands = 1);                 // gone at that command, unanswered
  void inject_firmware_error(std::uint32_t code);
  void clear_faults();
  void set_speed(double mb_per_s, std::uint32_t latency_us);  // 0 MB/s: unlimited
  // Settings: load-time-ms, auth-validity-ms, fw-steps, fw-revision, luns,
  // log-blocks, write-unsupported, recovery, alarm-level, alarm (MAIN,SUB), clock
  // (seconds of running time), pow-remaining (loaded disc).
  void set(const std::string& key, const std::string& value);

  // Disc contents and state.
  std::vector<std::uint8_t> read_image(int slot, std::uint32_t lba, std::uint32_t count) const;
  void write_image(int slot, std::uint32_t lba, const std::vector<std::uint8_t>& data) const;
  std::vector<TrackState> tracks(int slot);
  std::uint32_t nwa(int slot);  // next writable address of the slot's last open track
  std::string disc_state(int slot);                       // "blank", "formatted", "finalized"
  void set_disc_state(int slot, const std::string& state);
  void add_defect(int slot, std::uint32_t lsn);
  void export_slot(int slot, const std::filesystem::path& file);

  // Cartridge memory.
  std::optional<std::vector<std::uint8_t>> attribute(std::uint16_t id);
  void set_attribute(std::uint16_t id, const std::vector<std::uint8_t>& value, bool read_only = false);

  // Commands seen by the drive.
  std::uint64_t command_count(std::uint8_t opcode);
  std::vector<std::vector<std::uint8_t>> command_log();
  void clear_command_log();
  std::string inspect();

  // The jex-vdrive program used by Mode::Child.
  static std::string program_path();

 private:
  Options opt_;
  std::filesystem::path dir_;
  bool own_dir_ = false;
  bool running_ = false;
  std::string sg_node_, block_dev_;
  bool has_block_node_ = false;
  std::unique_ptr<DriveServer> server_;
  int child_pid_ = -1;
};

// Enables writing on the drive behind `fd` (REPORT PROTECT KEY, then SEND
// PROTECT KEY with the answer); true on success.
bool enable_writes(int fd);

}  // namespace jex::sim
