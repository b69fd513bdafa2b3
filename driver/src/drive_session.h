// The drive session: the one pass-through to an archive drive's SCSI generic
// node. Commands go in as CDBs and results come out; the node, the clock, the
// command result cache and the write-enable state are kept here and nowhere
// else.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "drv_clock.h"

// Indices of the command result caches.
enum scsi_cache_index : std::uint8_t {
  CACHE_DISC_INFO_SD = 0,
  CACHE_DISC_INFO_TRACK = 1,
  CACHE_DISC_INFO_POW = 2,
  CACHE_TRACK_INFO_TRACK1 = 3,
  CACHE_TRACK_INFO_TRACK2 = 4,
  CACHE_READ_STRUCT_DDS = 6,
  CACHE_READ_STRUCT_DI = 7,
  CACHE_GET_OPC_INFO = 8,
  CACHE_INQUIRY = 9,
  CACHE_COUNT = 10,
};

// SG_IO transfer directions as the callers pass them.
enum : int { SCSI_DIR_NONE = -1, SCSI_DIR_TO_DEV = -2, SCSI_DIR_FROM_DEV = -3 };

// I/O return codes of the sense mapping.
enum : std::uint32_t {
  IORETURN_ERROR = 714,
  IORETURN_NOT_READY = 728,
  IORETURN_DEVICE_ERROR = 745,
  IORETURN_UNFORMATTED_MEDIA = 741,
  IORETURN_BAD_MEDIA = 721,
  IORETURN_NOT_PERMITTED = 707,
  IORETURN_BLANK = 719,
  IORETURN_ABORTED = 747,
  IORETURN_OTHER = 1,
};

class drive_session {
 public:
  drive_session();
  ~drive_session();
  drive_session(const drive_session&) = delete;
  drive_session& operator=(const drive_session&) = delete;

  // One command's result by the driver's command pattern.
  struct CmdResult {
    int err = 0;          // what the command pattern returns
    int rc = 0;           // exchange result
    int masked = 0;       // masked status
    bool opened = true;   // false: the node could not be opened
    std::uint8_t sense[16] = {};
    std::uint8_t sense_key() const { return sense[2]; }
    std::uint8_t asc() const { return sense[12]; }
    std::uint8_t ascq() const { return sense[13]; }
    bool check_condition() const { return opened && masked == 1; }
  };

  // --- clock and the time of the last transfer ---
  void set_clock(std::shared_ptr<jex::driver::DriverClock> clock);
  jex::driver::DriverClock& clock() { return *m_clock; }
  std::uint64_t now_us();
  void touch_last_access();
  std::uint64_t last_access_us();

  // --- the node ---
  void set_device_number(int n) { m_devnum = n; }
  int device_number() const { return m_devnum; }
  int open(int flags);
  void close(int fd);
  // Forgets the node and closes it (the drive object's end).
  void close_node();
  // Where the commands' time-outs learn the loaded medium's type.
  void set_medium_type_source(std::function<std::uint8_t()> source);

  // --- commands in, results out ---
  int exchange(int fd, int cdb_len, const std::uint8_t* cdb, int direction, std::uint32_t data_len, void* data,
               std::uint8_t sense_len, std::uint8_t* sense, int* masked_status);
  // Opens the node (19 when it cannot), sends the CDB, and gives 0 or the
  // error (mapped sense on CHECK CONDITION, else the exchange result).
  // `name` heads the failure message; null leaves the logging to the caller.
  CmdResult send(const char* name, const std::uint8_t* cdb, int direction, void* data, std::uint32_t len,
                 int cdb_len = 12);
  int passthrough(std::uint8_t* cdb, int cdb_len, void* data, std::uint32_t data_len);
  // INQUIRY on `fd`: a supported drive becomes this session's node.
  int dev_search(int fd, int sg_number);
  static int err_from_sense(const std::uint8_t* sense);
  static int err_from_sense_for_write(const std::uint8_t* sense);
  static int err_from_sense_with_ioreturn(const std::uint8_t* sense, std::uint32_t* ioreturn);

  // --- command result cache (any thread may replace or drop it) ---
  bool cache_get(int index, void* out, std::size_t len);
  void cache_put(int index, const void* data, std::size_t len);
  bool cache_present(int index);
  int cache_check(const std::uint8_t* index);
  int cache_clear();

  // --- write-enable state (the drive object runs the handshake) ---
  // The handshake holds this guard over its whole run, commands included, so
  // one renewal runs at a time and the other writers wait for it. Each call
  // below takes it as well.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> write_enable_guard();
  // Whether the drive took the last answer.
  bool write_enable_active();
  void set_write_enable_active(bool on);
  // A challenge from the drive; the answer to it is kept with it.
  void hold_challenge(const std::uint8_t* challenge4);
  // An answer given from outside for the challenge held.
  void hold_answer(const std::uint8_t* answer4);
  std::array<std::uint8_t, 4> held_answer();
  bool challenge_held();
  // The held challenge is not to be answered again.
  void drop_challenge();
  // A withdrawal spent the challenge; the next writer asks for a new one.
  void challenge_spent();
  // Challenge, answer and renewal time forgotten.
  void forget_write_enable();
  // The answer in force holds until `expiry_us` of the session clock.
  void renew_write_enable_until(std::uint64_t expiry_us);
  // A challenge is held and its answer has not expired.
  bool write_enable_fresh();
  void note_write_enable_loss(const std::uint8_t* cdb, const std::uint8_t* sense);
  void count_answer_sent();

 private:
  std::shared_ptr<jex::driver::DriverClock> m_clock;
  std::mutex m_access_lock;
  std::uint64_t m_last_access_us = 0;

  std::mutex m_open_lock;
  int m_fd = -1;
  int m_devnum = -1;
  std::function<std::uint8_t()> m_medium_type;

  std::mutex m_cache_lock;
  std::array<std::vector<std::uint8_t>, CACHE_COUNT> m_cache;
  std::array<bool, CACHE_COUNT> m_cache_valid{};

  std::recursive_mutex m_write_enable_lock;
  bool m_challenge_held = false;
  std::array<std::uint8_t, 4> m_challenge{};
  std::array<std::uint8_t, 4> m_answer{};
  bool m_answer_given = false;  // the answer came from outside
  std::uint64_t m_write_enable_expiry_us = 0;
  bool m_write_enable_active = false;
  std::atomic<std::uint64_t> m_answers_sent{0};
};
