// The drive object: one archive drive behind its SCSI generic node. Every
// command the driver sends goes through its drive session (drive_session.h),
// which keeps the node, the command result cache and the write-enable state;
// the object keeps the medium state, runs the write-enable handshake, and
// keeps the defect bitmap, the access LED and the mirror of the per-drive
// state file.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "access_led.h"
#include "drive_session.h"
#include "drv_clock.h"
#include "kvxfs_mount_info.h"
#include "wqd_buf.h"
#include "wqd_records.h"

// Vendor volume attribute (1500h) results.
enum : std::uint8_t {
  CM1500_NOT_CHECKED = 0xFF,
  CM1500_READ_FAILED = 1,
  CM1500_CRC_MISMATCH = 2,
  CM1500_NOT_OURS = 4,
  CM1500_VALID = 5,
};

// Medium condition values.
enum : std::uint32_t {
  MEDIUM_CONDITION_READABLE = 0,
  MEDIUM_CONDITION_BLANK = 1,
  MEDIUM_CONDITION_READ_ONLY = 2,
  MEDIUM_CONDITION_UNSUPPORTED = 0x80000000u,
  MEDIUM_CONDITION_BAD = 0x80000001u,
  MEDIUM_CONDITION_FAILED = 0xFFFFFFFFu,
};

inline constexpr std::uint32_t kDdsStateNotRead = 1u << 28;
inline constexpr std::uint32_t kDdsRecordSize = 104;
inline constexpr std::uint32_t kDiFrameSize = 112;

class storage_scsi {
 public:
  storage_scsi();
  ~storage_scsi();
  storage_scsi(const storage_scsi&) = delete;
  storage_scsi& operator=(const storage_scsi&) = delete;

  // Clock and LED pace; tests speed both up.
  void set_clock(std::shared_ptr<jex::driver::DriverClock> clock);
  jex::driver::DriverClock& clock() { return m_session.clock(); }
  void set_led_period_us(std::uint64_t us);

  // --- SCSI pass-through ---
  int scsi_open(int flags);
  void scsi_close(int fd);
  int scsi_ioctl(int fd, int cdb_len, const std::uint8_t* cdb, int direction, std::uint32_t data_len,
                 void* data, std::uint8_t sense_len, std::uint8_t* sense, int* masked_status);
  static int get_err_from_sensekey(const std::uint8_t* sense);
  static int get_err_from_sensekey_for_write(const std::uint8_t* sense);
  static int get_err_from_sensekey_with_ioreturn(const std::uint8_t* sense, std::uint32_t* ioreturn);
  int scsi_passthrough(wqd_scsi_passthrough* rec);
  int scsi_passthrough_ioctl(wqd_scsi_passthrough* rec);
  int scsi_dev_search(int fd, int sg_number);

  // One command by the driver's command pattern, through the session.
  using CmdResult = drive_session::CmdResult;
  CmdResult send_cmd(const char* name, const std::uint8_t* cdb, int direction, void* data,
                     std::uint32_t len, int cdb_len = 12);

  // --- start-up and identification ---
  int init();
  int check_test_unit_ready();
  int test_unit_ready(void* unused = nullptr);
  int setCurrentTime();
  int setTime(std::uint32_t seconds);
  int get_devinfo(wqd_get_devinfo* info);
  bool check_product_name();
  bool get_product_id(char* serial17);
  int scsi_identify(wqd_scsi_identify* rec);
  std::uint64_t getTimeStamp();
  int setControlMode(bool on);
  int getReadWriteBlockSizeModeSense(wqd_read_write_block_size_mode_page* rec);
  int getReadWriteErrorRecoveryParametersModeSense(wqd_read_write_error_recovery_parameters_mode_page* rec);
  int scsi_cache_check(const std::uint8_t* index);
  int scsi_cache_clear();
  int notify_unmount(const std::uint32_t* value);
  int enable_media_icon(void*) { return 0; }

  // Command result caches (kept by the session).
  bool cache_get(int index, void* out, std::size_t len);
  void cache_put(int index, const void* data, std::size_t len);
  bool cache_present(int index);

  // --- disc, track and session commands ---
  int read_disc_info(wqd_disc_info* rec, bool force);
  int update_disc_info(const wqd_disc_info* rec);
  int read_track_info(wqd_track_info* rec);
  // Stores a track record kept elsewhere as the cached one; the drive's own
  // record replaces it when the drive answers.
  int update_track_info(const wqd_track_info* rec);
  // READ TRACK INFORMATION of `track` from the drive, in host order.
  int query_track_info(std::uint32_t track, std::uint8_t* data52);
  int close_track_session();
  int reserve_track(const std::uint32_t* lba);
  int reserve_write_range(const wqd_reserve_range* rec);
  int verify_range(const wqd_verify_range* rec);
  int synchronize_cache();
  int format_unit(const std::uint8_t* list12, bool flag);
  int read_format_capacity(std::uint8_t* out12);
  int get_block_size(std::uint32_t* size);
  int get_block_count(std::uint64_t* count);
  int getPerformance(std::uint32_t* lba);
  int start_stop_unit(const std::uint8_t* arg);
  int mechanism_status(std::uint8_t* rec12);
  int next_slot_load(const std::uint8_t* slot);
  int prevent_allow_medium_removal(const std::uint8_t* prevent);
  int get_opc_resource_data(std::uint16_t* count);
  int set_opc_resource_data(const std::uint16_t* count);
  // `mechanism12`: a MECHANISM STATUS answer the caller has just read, used
  // instead of asking the changer again.
  int get_slot_info(wqd_slot_info* rec, const std::uint8_t* mechanism12 = nullptr);

  // --- cartridge-memory attributes ---
  int wqd_read_attribute_scsi(wqd_attribute_request* req, std::uint8_t* flag);
  int get_read_attribute(std::uint16_t id, std::uint8_t* buf, std::uint32_t len);
  int wqd_read_attribute(wqd_attribute_request* req);
  int wqd_read_attribute_ForCM(wqd_attribute_request* req, std::uint8_t* flag);
  int set_write_attribute(const std::uint8_t* list, std::uint32_t len);
  int wqd_write_attribute_scsi(const std::uint8_t* list);
  int wqd_write_attribute(const std::uint8_t* list);
  static std::uint16_t calculate_crc(const std::uint8_t* data, int length);
  int check_1500H_CRC_result(wqd_attribute_request* req, int read_error);
  int report_1500H_CRC_result(std::uint8_t* result);
  int getMediumUniqueID(std::uint8_t* buf, std::uint32_t len);
  int getMediumUniqueIdFromINQUIRY(std::uint8_t* buf, std::uint32_t len);
  bool uses_vendor_attribute_commands() const;

  // --- medium properties and condition ---
  int get_medium_type(std::uint8_t* type);
  int get_medium_type_scsi(std::uint8_t* type);
  int reset_medium_properties();
  int determin_medium_properties(bool* undefined_type);
  int set_medium_properties(bool* undefined_type);
  int check_medium_condition();
  int check_medium_status(std::uint32_t* ioreturn);
  int util_check_medium_condition();
  int check_writeprotected(std::uint8_t* wp);
  int check_writeUnsupport(std::uint8_t* wu);
  int check_SWPStatus(std::uint8_t* swp);
  int isCMWriteProtect(std::uint8_t* on);
  int media_protect(const std::uint8_t* on);
  int isCorrespondMedia(std::uint8_t* failure_kind, std::uint8_t* medium_type_attr, std::uint16_t* type_info,
                        std::uint8_t* slot_attr_read);
  int isCorrespondFormat(std::uint8_t* record133, std::uint8_t* newer_format);
  bool isProtectFormCMorCartridge();

  // --- write-enable handshake ---
  bool isAuthenticated();
  int write_authentication_extension(bool force);
  int write_authentication_extension_for_wqdioc(const wqd_protect_key_request* req);
  void write_authentication_clear();
  int report_protect_key(std::uint8_t* challenge4);
  int set_protect_key(const std::uint8_t* material4);
  int disable_write_protect(const std::uint8_t* material4, bool enable);
  int disable_write_protect_for_wqdioc(const wqd_protect_key_request* req, bool enable);

  // --- defect management and maintenance ---
  int wqd_mode_sense10(std::uint8_t page, std::uint8_t* buf, std::uint16_t len);
  int get_dds(std::uint8_t* rec104);
  int readDI(std::uint8_t* frames, std::uint32_t len);
  int get_dfl(std::uint8_t* rec, std::uint32_t len, std::uint32_t address, std::uint32_t* units,
              std::uint32_t* entries, bool unused = false);
  std::uint32_t convertPSNtoLSN(std::uint32_t psn, std::uint32_t* layer1_start, std::uint32_t* layer1_last,
                                std::uint32_t* layer2_start);
  int updateMediaInformation();
  int makeDefectBitmap(std::uint8_t* bitmap, std::uint32_t len);
  // `known`: slot information read just before, used instead of reading it again.
  int rebuildDefectBitmap(const wqd_slot_info* known = nullptr);
  int getDefectBitmap(std::uint8_t* buf, std::uint32_t* len);
  int setDefectBitmap(const std::uint8_t* buf, std::uint32_t* len);
  int searchAndFindNwa(std::uint32_t nwa, std::uint32_t len, std::uint32_t* new_nwa, bool* replaced);
  int set_realloc_control(const wqd_realloc_control* req);
  int dtaCtrlModePageUseModeSelectSet(bool* msn_flag, std::uint8_t msn_data, bool* wp_flag, bool* wp_data);
  int report_error(const wqd_report_error* rec);
  int mainte_read_error_info(wqd_mainte_read_error_info* rec);
  int increment_dfl_count(void* unused = nullptr);

  // --- block reads and writes ---
  int wqd_read10(wqd_buf* bp);
  int wqd_write10_for_buf(wqd_buf* bp, std::uint8_t control);
  int wqd_write10_for_cluster(wqd_buf* bp, std::uint8_t control);
  void conf_mutex_lock(bool lock);
  void set_cartridge_svg_flg(bool on) { m_cartridge_svg = on ? 1 : 0; }
  void touch_last_access();

  // --- access LED ---
  int blink_access_led(const std::uint32_t* state);
  int blink_access_led_once();
  std::uint64_t blink_count() const { return m_led.blink_count(); }

  // --- drive state persistence ---
  int get_config();
  int set_config();
  int init_config();
  int get_mount_info(KVXFS_MOUNT_INFORMATION* info);
  int set_mount_info(const KVXFS_MOUNT_INFORMATION* info);
  int set_read_only_status_to_mount_info(std::uint32_t reasons);
  int set_raw_mount_status_to_mount_info(std::uint32_t status, std::uint32_t reasons, std::uint32_t access_mode,
                                         std::uint8_t medium_type, std::uint8_t volume_status);
  int set_raw_mount_status_to_mount_info_no_error_report(std::uint32_t status, std::uint32_t reasons,
                                                         std::uint32_t access_mode, std::uint8_t medium_type,
                                                         std::uint8_t volume_status);
  int set_slot_info(const wqd_slot_info* rec);
  int set_rollback_point(const wqd_rollback_point* rec);
  int get_rollback_point(wqd_rollback_point* rec);
  int delete_rollback_point();
  int set_volume_name(const wqd_volume_name* rec);
  int set_before_access_mode(const std::uint32_t* mode);
  int get_before_access_mode(std::uint32_t* mode);
  int set_reformat_flg(std::uint32_t flag);
  std::uint32_t get_reformat_flg() const;
  std::uint8_t get_volume_type_config(bool* failed);
  int get_config_MediumUniqueID(std::uint8_t* buf, int size);
  void get_disc_change_threshold();
  int set_wqd_property(const char* label, const std::uint32_t* value);
  int get_write_fail_cnt(std::uint32_t* count);
  void increment_write_fail_cnt() { ++m_write_fail_cnt; }
  void set_device_number(const char* name);
  int get_device_number();
  void set_device_name(const char* path);
  bool get_device_name(char* out64);
  int setDeviceNameForFsCacheAgent(const char* name, std::uint32_t length);
  bool is_verify_on_write() const;

  // Helpers shared by the pieces above.
  std::uint8_t medium_type() const;
  bool product_is(const char* name, std::size_t n) const;
  std::string sg_name() const;

  // A consistent copy of the drive state, taken under the state lock.
  struct state_view {
    KVXFS_MOUNT_INFORMATION mount_info{};
    std::uint32_t medium_condition = 0;
    std::uint32_t media_status = 0;
    std::uint8_t current_slot = 0;
    std::uint8_t last_written_slot = 0;
    std::uint8_t unmount = 0;
    std::uint32_t rollback_slot = 0;
    std::uint32_t rollback_fe_lsn = 0;
    std::uint32_t re_reformat = 0;
    std::uint32_t before_access_mode = 0;
    std::uint8_t cm1500h_result = CM1500_NOT_CHECKED;
    std::uint8_t volume_type = 0xFF;
    std::uint8_t volume_type_conf = 0;
    std::uint32_t rec_inhibit = 0;
    std::uint8_t writable = 1;
    std::uint8_t write_once = 0;
    std::uint8_t product_supported = 0;
    std::uint8_t medium_write_protected = 0;
    std::uint8_t cartridge_write_protect = 0;
    std::uint8_t cartridge_svg = 0;
    std::uint8_t error_report_mode = 0;
    std::uint32_t read_block_units = 1;
    std::uint32_t write_block_units = 1;
    std::uint32_t dds_state = kDdsStateNotRead;
    std::uint32_t di_state = kDdsStateNotRead;
    std::uint32_t faa[3] = {};
    std::uint32_t laa[3] = {};
  };
  state_view state() const;
  // The cached volume type (0xFF: read it from the state file next time).
  void set_volume_type(std::uint8_t type);
  // Recording inhibit of the tools' settings, read at start-up.
  void set_rec_inhibit(std::uint32_t on);
  // The drive reports the medium itself write protected.
  void set_medium_write_protected(bool on);
  // Sends the answer to the challenge held (after report_protect_key).
  int send_write_enable_answer();
  // Withdraws the write-enable answer given to the drive.
  int withdraw_write_enable();

 private:
  // The pass-through to the drive, first in and last out: the access LED
  // and everything else end before it.
  drive_session m_session;
  access_led m_led{m_session};

  // ---------------------------------------------------------------------
  // State. Field names follow the drive state they mirror. Any thread may
  // call in (file-system workers, agents' ioctls, the LED thread): the
  // fields below are read and written under m_state_lock, which is taken
  // after the session's write-enable guard and before m_conf_lock, and never
  // held over a command.
  mutable std::recursive_mutex m_state_lock;
  std::unique_ptr<std::uint8_t[]> m_DFLBitmap;
  std::mutex m_dfl_lock;
  std::atomic<std::uint32_t> m_dfl_users{0};
  std::uint8_t m_volume_type_conf = 0;
  std::uint8_t m_volume_type = 0xFF;
  std::uint32_t m_rec_inhibit = 0;
  std::uint8_t m_error_report_mode = 0;
  std::atomic<bool> m_alarm_set{false};
  KVXFS_MOUNT_INFORMATION m_mount_info{};
  std::uint32_t m_medium_condition = 0;
  std::uint32_t m_medium_presence = 0;
  std::uint32_t m_media_status = 0;
  std::uint8_t m_logging_level = 0;
  std::uint8_t m_zone_information = 0;
  std::uint8_t m_current_slot = 0;
  std::uint8_t m_last_written_slot = 0;
  std::uint8_t m_unmount = 0;
  char m_product_serial[17] = {};
  std::uint8_t m_medium_unique_id[32] = {};
  std::uint32_t m_rollback_slot = 0;
  std::uint32_t m_rollback_fe_lsn = 0;
  std::uint32_t m_rollback_fsd_lsn = 0;
  std::uint32_t m_disc_change_threshold = 0;
  std::uint32_t m_verify_on_write = 0;
  std::uint32_t m_re_reformat = 0;
  std::uint32_t m_disc_change_threshold_work = 0;
  std::uint32_t m_before_access_mode = 0;
  std::uint32_t m_max_fs_meta_flg = 1000;
  std::uint8_t m_1500h_result = CM1500_NOT_CHECKED;
  char m_device_name[65] = {};
  std::atomic<std::uint32_t> m_write_fail_cnt{0};

  std::uint8_t m_product_supported = 0;
  std::uint8_t m_MediumIsWriteProtected = 0;
  std::uint8_t m_cartridge_write_protect = 0;
  std::uint8_t m_writable = 1;
  std::atomic<std::uint8_t> m_cartridge_svg{0};

  std::uint16_t m_rw_block_page[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  std::uint8_t m_write_unsupported = 0;
  std::uint32_t m_recovery_value = 0xFFFF;
  std::uint32_t m_dds_state = kDdsStateNotRead;
  std::uint32_t m_di_state = kDdsStateNotRead;
  std::uint8_t m_dds[100] = {};
  std::uint32_t m_FAA[3] = {};
  std::uint32_t m_LAA[3] = {};
  std::uint8_t m_write_once = 0;

  std::uint32_t m_WriteBlockSize = 1;
  std::uint32_t m_ReadBlockSize = 1;
  char m_product_id[10] = {};
  char m_vendor_id[7] = {};
  char m_revision[5] = {};

  std::mutex m_conf_lock;
  // The state file's text as last read, with the file's identity and times
  // then; read again when any of them differs (under m_conf_lock).
  struct state_text {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    std::string text;
  } m_state_text;

  int set_mount_info_locked_reasons(const KVXFS_MOUNT_INFORMATION* info);
  int raw_mount_status(std::uint32_t status, std::uint32_t reasons, std::uint32_t access_mode, std::uint8_t medium_type,
                       std::uint8_t volume_status, bool report);
  void set_medium_type_byte(std::uint8_t type);
  void set_dds_state(std::uint32_t value);
  std::uint32_t transfer_units();
  int store_1500h_result(std::uint8_t result, int volume_type = -1);
  int mode_select_3x(const std::uint8_t* data, std::uint16_t len, const char* fail_fmt);
  int write10_piece(std::uint64_t lba, std::uint32_t sectors, const std::uint8_t* data, std::uint8_t control,
                    bool first_piece);
  bool auth_needed_around_mode_select();
  void auth_restore_after_mode_select(bool was_authenticated);
};
