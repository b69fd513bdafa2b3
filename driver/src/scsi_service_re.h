// Medium service of rewritable discs: the UDF 2.50 volume image, the
// automatic format, the erases and the backtrack across the discs of a
// cartridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "format_service.h"
#include "wqd_buf.h"

class scsi_service_re : public format_service_base {
 public:
  scsi_service_re();
  ~scsi_service_re();

  bool autoFormatSetUpWriteBuffer(format_buffer_request* rq, std::uint32_t metadata_file_block,
                                  const char* logical_volume_id128, std::uint32_t volume_set_value,
                                  std::uint32_t next_unique_id, bool open_integrity);

  int auto_format(bool skip_format_unit, std::uint8_t* get_msn, storage_scsi* scsi, bool skip_handshake,
                  std::uint8_t* written, bool drive_verify);
  int all_erase(const wqd_all_erase_info* info, std::uint32_t nwa, bool drive_verify);
  int EraseDescriptorData();

  int startBackTrack(const wqd_backtrack_request* request, storage_scsi* scsi);
  int getBackTrackInformation(wqd_backtrack_progress* out);
  int resetBackTrackInformation();
  void backtrackSetPrgress(std::uint8_t status, std::uint8_t progress, std::uint16_t current, std::uint16_t start,
                           std::uint16_t target);
  int backtrackFlushRollbackPoint(std::uint32_t fsd_sector, std::uint32_t metadata_fe_sector);
  int reFormat(void* data, storage_scsi* scsi);
  void set_format_flg(bool on);
  bool get_reformat_flg() const { return m_reformat != 0; }

  int getAutoFormattedFlag(wqd_get_formated_info* info);
  // Test tooling: sees every progress record as it is stored.
  void set_progress_observer(std::function<void(const wqd_backtrack_progress&)> observer) {
    m_progress_observer = std::move(observer);
  }
  std::uint32_t next_writable_address() const { return m_nwa; }

 private:
  // Writes one 64 KiB image at `sector` with up to ten attempts; for the
  // metadata images a failed attempt moves the address past defects.
  int write_block(format_buffer_request* rq, std::uint32_t* sector, bool metadata, bool verify,
                  std::uint32_t md_file_block, const char* lvid, std::uint32_t volset, std::uint32_t next_uid,
                  bool open, std::uint8_t* written, const char* write_fail, const char* flush_fail,
                  const char* verify_fail, const char* ok_text);
  int move_past_defects(std::uint32_t* sector);
  // End of a format or erase run: caches and write authentication cleared,
  // the image buffer freed, the result logged and given back.
  int end_run(int result);
  int rewrite_format_record(bool clear_target_all, bool mark_target_done);
  void record_raw();

  // The state one backtrack carries from step to step.
  struct BacktrackRun {
    std::uint8_t policy = 0;
    bool drive_verify = false;
    std::uint32_t slots = 0;
    std::uint32_t fe_sector = 0, fsd_sector = 0;
    std::uint16_t current = 0xFFFF, start = 0xFFFF, target = 0xFFFF;
    std::uint32_t units = 0, total = 100;  // progress
    std::uint8_t percent() const;
  };
  void backtrack_progress(const BacktrackRun& run);
  int backtrack_failed(const BacktrackRun& run, int err, bool give_up_target);
  int read_backtrack_target(BacktrackRun& run);
  int find_backtrack_start(BacktrackRun& run, bool* need_load);
  int load_backtrack_slot(BacktrackRun& run);
  int erase_down_to_target(BacktrackRun& run);
  int finish_backtrack_target(BacktrackRun& run);

  std::uint32_t m_nwa = 0;
  // The progress record, read by other threads while a backtrack runs.
  std::atomic<std::uint64_t> m_progress{0};
  std::function<void(const wqd_backtrack_progress&)> m_progress_observer;
  std::uint8_t m_reformat = 0;
  wqd_buf m_bp{};
  std::uint8_t* m_data = nullptr;
};
