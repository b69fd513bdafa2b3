// Medium service of write-once discs: the initial UDF 2.60 volume image, the
// automatic format of a cartridge's first disc, the stride format of further
// discs, the last anchor and the all-erase.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "format_service.h"
#include "wqd_buf.h"

namespace jex::driver {

// Raises or lowers a caller's step counter; none when null.
inline void add_steps(std::uint32_t* steps, int delta) {
  if (steps != nullptr) *steps = static_cast<std::uint32_t>(static_cast<std::int64_t>(*steps) + delta);
}

// Texts of a failed buffer allocation: the block buffer record, the image.
struct alloc_failure_texts {
  const char* record;
  const char* data;
};
inline constexpr alloc_failure_texts kAllocFailedErr{"write buffer alloc failed. err(%d)\n",
                                                     "write data buffer alloc failed. err(%d)\n"};
inline constexpr alloc_failure_texts kAllocFailedResult{"write buffer alloc failed. Result(%d)\n",
                                                        "write data buffer alloc failed. Result(%d)\n"};

}  // namespace jex::driver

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
  // The block buffer record and the image buffer of one write run, freed
  // with it.
  struct WriteBuffers {
    wqd_buf* bp = nullptr;
    std::uint8_t* data = nullptr;
    WriteBuffers() = default;
    WriteBuffers(const WriteBuffers&) = delete;
    WriteBuffers& operator=(const WriteBuffers&) = delete;
    ~WriteBuffers() {
      std::free(data);
      std::free(bp);
    }
    // Both zeroed; false, logged with 12, when one allocation fails.
    bool allocate(std::uint32_t data_len, const jex::driver::alloc_failure_texts& texts);
  };

  // One write group of the formats and the erase: build, renew, reserve,
  // write, flush, verify.
  struct Group {
    std::uint32_t kind = 0;
    std::uint32_t lba = 0;         // first block of the first write
    std::uint32_t blocks = 32;     // blocks per write
    std::uint32_t writes = 1;      // the same image written block after block
    bool reserve = false;          // reserve (lba, reserve_len) first
    std::uint32_t reserve_len = 0;
    std::uint32_t verify_lba = 0;  // verification range
    std::uint32_t verify_len = 32;
    bool verify_at_lba = false;    // the verification follows the write address
    bool counts_write = true;      // the fill of the last track counts only its verification
    bool retry_by_track0 = false;  // a failed attempt moves to the track's current start
    format_buffer_request* rq = nullptr;
    std::uint32_t md_entry = 0;
    std::uint32_t volset = 0;
    std::uint32_t next_uid = 0;
    bool open = true;
    const char* auth_fail = "write_authentication_extension failed. err=%d\n";
    const char* reserve_fail = "reserve_write_range failed. err=%d\n";
    const char* write_fail = "";
    const char* flush_fail = "";
    const char* verify_fail = "";
    // Success lines, given the step count (0 without one); none when null.
    const char* write_ok = nullptr;
    const char* flush_ok = nullptr;
    const char* verify_ok = nullptr;
  };
  // What a group is made from: its image, its address and its log lines.
  struct GroupSpec {
    std::uint32_t kind = 0;
    std::uint32_t lba = 0;
    format_buffer_request* rq = nullptr;
    const char* write_fail = "";
    const char* write_ok = nullptr;
    const char* flush_fail = "";
    const char* flush_ok = nullptr;
    const char* verify_fail = "";
    const char* verify_ok = nullptr;
  };
  // A group of one write of 32 blocks at the spec's address, verified there.
  static Group make_group(const GroupSpec& spec);

  // The state one automatic format carries from step to step.
  struct FormatRun {
    std::uint32_t* steps = nullptr;
    bool drive_verify = false;
    bool ad = false;
    bool f2 = false;
    int format_unit_error = 0;
    std::uint32_t nwa_step04 = 0;
    std::uint32_t vuvi_volset = 0;
    std::uint32_t N = 0;  // capacity in blocks
    format_buffer_request* rq = nullptr;
    wqd_buf* bp = nullptr;
    std::uint8_t* data = nullptr;
  };
  int format_unit_step(FormatRun& run, bool* done);
  int prepare_groups(FormatRun& run, std::uint8_t* get_msn);
  static void whole_reserved(Group* g, std::uint32_t blocks);
  int write_volume_groups(FormatRun& run);
  int write_format_attributes(const jex::driver::format_time& now);
  int write_last_track(FormatRun& run);
  // Up to ten attempts of one group; counts into `steps` when given.
  int run_group(const Group& g, wqd_buf* bp, std::uint32_t* steps, bool drive_verify, std::uint8_t* data,
                std::uint32_t* retry_address);

  std::uint8_t m_medium_unique_id[33] = {};  // 32 bytes and room for the reader's size rule
  std::uint8_t* m_scratch = nullptr;
};
