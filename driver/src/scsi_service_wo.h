// Medium service of write-once discs: the initial UDF 2.60 volume image, the
// automatic format of a cartridge's first disc, the stride format of further
// discs, the last anchor and the all-erase.
#pragma once

#include <cstdint>

#include "format_service.h"
#include "wqd_buf.h"

class scsi_service_wo : public format_service_base {
 public:
  scsi_service_wo();
  ~scsi_service_wo() { mem_alloc_free(&m_scratch, 0); }

  bool autoFormatSetUpWriteBuffer(format_buffer_request* rq, std::uint32_t metadata_entry_location,
                                  const void* erase_info, std::uint32_t volume_set_value,
                                  std::uint32_t next_unique_id, bool open_integrity);
  int autoFormatLOWInitTrack(std::uint32_t track, std::uint32_t limit);

  int auto_format(std::uint32_t* completedsteps, bool skip_format, std::uint8_t* get_msn, storage_scsi* scsi,
                  bool drive_verify);
  int auto_format_for_stride(std::uint32_t* completedsteps, bool skip_format, std::uint8_t* get_msn,
                             storage_scsi* scsi, bool drive_verify);
  int reserveTrackAndWriteLastAVDP(wqd_auto_format_last_info* info);
  int all_erase(const wqd_all_erase_info* info, bool drive_verify);
  int getAutoFormattedFlag(wqd_get_formated_info* info);

 private:
  // One write group of the formats: build, renew, reserve, write, flush,
  // verify; counts into `steps` when given.
  struct Group;
  int run_group(const Group& g, wqd_buf* bp, std::uint32_t* steps, bool drive_verify, std::uint8_t* data,
                std::uint32_t* retry_address);
  int write_zero_fill(std::uint32_t first, std::uint32_t units, wqd_buf* bp, std::uint8_t* data);
  int write_enable_handshake();
  int set_realloc(std::uint32_t block_count, bool drive_verify);

  std::uint8_t m_medium_unique_id[33] = {};  // 32 bytes and room for the reader's size rule
  std::uint8_t* m_scratch = nullptr;
};
