// The virtual archive drive: one drive's state and its answer to each command.
//
// DriveModel holds the identity, the changer and cartridge, every disc slot
// (medium type, capacity, format state, tracks, a sparse image file of
// 2048-byte sectors), the cartridge memory, mode pages, the write-enable
// exchange and the injected faults. execute() answers one CDB as the drive
// would; control() runs one control-line command (the same set as the
// jex-vdrive program). The state lives in a directory and survives restarts.
// The model is not thread-safe; the server serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jex::sim {

constexpr std::uint32_t kSectorSize = 2048;

// What the creator of a drive chooses.
struct DriveSpec {
  std::string product = "QRS-K740U";
  std::string vendor;            // empty: "QORV" for QRS-K models, "KERDAX" for QLX-K
  std::string revision = "1800";
  std::string serial = "VD000001";
  int slots = 0;                 // 11 or 12; 0: by the medium type (11 for 0xE5/0xF1/0xF2)
  std::uint8_t medium_type = 0xE1;
  std::uint32_t capacity = 0;    // sectors per disc; 0: the medium type's nominal size
  bool formatted = false;        // discs medium-formatted (FORMAT UNIT done), else blank
  bool cartridge = true;         // a cartridge is in the drive
  bool write_protect_tab = false;
  std::string cartridge_serial;  // attribute 0x0401; empty: derived from the drive serial
  std::map<int, std::filesystem::path> images;  // slot -> image to copy in (formatted, recorded)
};

enum class DiscState { Blank, Formatted, Finalized };

struct Track {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::uint32_t nwa = 0;     // next writable address (start + recorded blocks)
  bool closed = false;
};

struct Disc {
  std::uint8_t medium_type = 0xE1;
  std::uint32_t capacity = 0;
  DiscState state = DiscState::Blank;
  std::vector<Track> tracks;           // write-once media only
  std::uint32_t pow_remaining = 0x40000;  // pseudo-overwrite replacements left (clusters)
  std::uint32_t opc_remaining = 0x80;
  std::uint32_t dfl_updates = 0;
  std::vector<std::uint32_t> defects;  // rewritable media: defective LSNs (DFL entries)
  std::string unique_id;               // 14 characters, VPD page 0xC1
};

struct Attribute {
  std::uint8_t format = 0;  // SPC attribute format (0 binary, 1 ASCII, 2 text)
  bool read_only = false;
  std::vector<std::uint8_t> value;
};

// One request as the transport carries it.
struct ScsiRequest {
  std::vector<std::uint8_t> cdb;
  int direction = 0;         // SG_DXFER_* value
  std::uint32_t dxfer_len = 0;
  std::vector<std::uint8_t> data_out;
  std::uint32_t timeout_ms = 60000;
};

struct ScsiReply {
  int sys_errno = 0;           // non-zero: the ioctl itself fails
  bool vanish = false;         // the drive disappears before answering
  std::uint8_t status = 0;
  std::uint16_t host_status = 0;
  std::uint16_t driver_status = 0;
  std::vector<std::uint8_t> sense;
  std::vector<std::uint8_t> data;
  std::uint64_t delay_us = 0;  // modelled time the command takes
};

// Faults that the control line arms (see control() "inject").
struct Fault {
  enum class Kind {
    ReadError, WriteError,       // medium error on [lba, lba+count) of the loaded disc
    NotReady, UnitAttention,     // next n commands
    HostError, NoMemory,         // next n commands (of one opcode, or any)
    WrongSlot,                   // next n loads put another slot in
    AttributeReadError,          // next n READ ATTRIBUTE (of one id, or any)
    Sense,                       // next n commands of an opcode get this sense
    Vanish,                      // the drive vanishes at the nth command from now
    FirmwareError,               // the firmware update fails with this code
  };
  Kind kind = Kind::Sense;
  int opcode = -1;         // -1: any
  std::uint32_t lba = 0, count = 1;
  int remaining = 1;       // -1: for ever
  int attribute = -1;
  std::uint8_t key = 0, asc = 0, ascq = 0;
  std::uint32_t code = 0;
  bool check_condition = false;  // HostError: CHECK CONDITION without sense data
  int after = 0;                 // Sense: matching commands that pass first
};

class DriveModel {
 public:
  // Creates a new drive in `dir` (which must not hold one yet) and returns it.
  static DriveModel create(const std::filesystem::path& dir, const DriveSpec& spec);
  // Loads the drive kept in `dir`.
  static DriveModel load(const std::filesystem::path& dir);
  static bool exists(const std::filesystem::path& dir);

  DriveModel(DriveModel&&) = default;
  DriveModel& operator=(DriveModel&&) = default;
  ~DriveModel();

  ScsiReply execute(ScsiRequest rq);
  // One control command; returns 0 and fills `out`, or non-zero with a message in `out`.
  int control(const std::vector<std::string>& args, std::string& out);
  // Writes the state file (images are written as commands arrive).
  void save();

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& vendor() const { return vendor_; }
  const std::string& product() const { return product_; }
  const std::string& revision() const { return revision_; }
  const std::string& serial() const { return serial_; }
  int max_sectors_kb() const { return 512; }
  std::filesystem::path image_path(int slot) const;
  // True while a vanish fault has fired: the server drops its connections.
  bool vanished() const { return vanished_; }
  std::uint64_t commands() const { return command_count_; }

 private:
  DriveModel() = default;
  friend struct Commands;
  friend struct Controls;

  void init_cartridge(const DriveSpec& spec);
  void open_images();
  void close_images();
  Disc* loaded();
  int image_fd(int slot);
  bool command_mode1() const;

  std::filesystem::path dir_;
  // identity
  std::string vendor_, product_, revision_, serial_;
  // changer and cartridge
  bool cartridge_ = false;
  bool tab_ = false;
  int slots_ = 0;
  int loaded_slot_ = -1;
  bool prevent_removal_ = false;
  std::vector<Disc> discs_;
  std::map<std::uint16_t, Attribute> attrs_;
  // pending unit attention (sense ASC/ASCQ)
  std::deque<std::pair<std::uint8_t, std::uint8_t>> unit_attention_;
  std::chrono::steady_clock::time_point ready_at_{};
  std::uint32_t load_time_ms_ = 0;
  // mode pages
  std::uint8_t control_page_b13_ = 0;
  std::vector<std::uint8_t> page20_ = std::vector<std::uint8_t>(18, 0);
  std::vector<std::uint8_t> page21_ = std::vector<std::uint8_t>(10, 0);
  std::uint32_t recovery_value_ = 0;
  bool write_unsupported_ = false;
  // write enabling
  bool write_enabled_ = false;
  std::optional<std::uint32_t> challenge_;
  std::uint32_t challenge_counter_ = 0;
  std::uint32_t auth_validity_ms_ = 0;  // 0: until withdrawn
  std::chrono::steady_clock::time_point auth_expiry_{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reserved_range_;
  // vendor state
  std::uint32_t clock_seconds_ = 0;
  std::uint8_t alarm_main_ = 0, alarm_level_ = 0;
  std::uint16_t alarm_sub_ = 0;
  std::uint32_t resets_ = 0;
  std::uint32_t luns_ = 1;
  std::uint16_t log_blocks_ = 2;
  std::uint16_t log_cursor_ = 0;
  // firmware download
  enum class Fw { Idle, Prepared, Updating } fw_ = Fw::Idle;
  std::uint64_t fw_bytes_ = 0;
  std::uint8_t fw_steps_ = 3, fw_current_ = 0;
  std::string fw_revision_after_;
  // speed model
  double mb_per_s_ = 0;        // 0: unlimited
  std::uint32_t latency_us_ = 0;
  // faults and counters
  std::vector<Fault> faults_;
  bool vanished_ = false;
  std::uint64_t command_count_ = 0;
  std::uint64_t reads_ = 0, writes_ = 0, loads_ = 0;
  std::deque<std::vector<std::uint8_t>> command_log_;
  std::map<std::uint8_t, std::uint64_t> op_counts_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_save_{};
  bool save_failing_ = false;  // reported once until a save succeeds
  std::uint64_t state_seq_ = 0;  // of the last state record written or read
  std::map<int, int> fds_;
};

// Nominal capacity (sectors) of a medium type, its cartridge type (1 or 2),
// its number of disc slots (11 or 12), and its display name.
std::uint32_t nominal_capacity(std::uint8_t medium_type);
int cartridge_type_of(std::uint8_t medium_type);
int slots_of(std::uint8_t medium_type);
std::string medium_name(std::uint8_t medium_type);
std::string cartridge_product(std::uint8_t medium_type, const std::string& vendor);
bool is_write_once(std::uint8_t medium_type);

}  // namespace jex::sim
