// Common ground of the two medium services that format, erase and backtrack
// cartridge discs: the image request record, entity identifiers, descriptor
// CRC and checksum, the cartridge-memory record routines and the state both
// services keep (slot, tag serial number, medium serial number, flags).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

#include "udf_ondisc.h"
#include "wqd_buf.h"
#include "wqd_attribute_data.h"
#include "wqd_format_records.h"

class storage_scsi;

// One image to build (fields in the order the callers fill them).
struct format_buffer_request {
  std::uint32_t kind = 0;
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0;
  std::int16_t zone_hours = 0;
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint16_t type_tz = 0x1000;
  std::uint8_t clear_first_64k = 0;
  std::uint32_t block_count = 0;             // write-once: blocks; rewritable: last sector
  std::uint32_t metadata_data_location = 0;  // absolute sector of the metadata content
  std::uint32_t metadata_entry_location = 0; // absolute sector of the metadata file entries
};

namespace jex::driver {

constexpr std::uint32_t kSectorBytes = 2048;
constexpr std::uint32_t kUnitBytes = 65536;  // 32 sectors
constexpr std::uint32_t kUnitSectors = 32;
constexpr int kWriteAttempts = 10;

// Write-once medium types; every other type is rewritable for these services.
// Medium types 0xF1, 0xF2 and 0xE5 (padded with zero writes by the drive's own
// rules); every other write-once type is of the BD family.
bool is_ad_family(std::uint8_t type);

// The host's UTC time split into fields; false when the clock fails (logged).
struct format_time {
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
bool get_current_time(format_time* out);
// Tests replace the clock; an empty function restores time().
void set_format_time_source(std::function<std::time_t()> source);
void fill_request_time(format_buffer_request* rq, const format_time& t);
// A request over `buffer` of `length` bytes, stamped with `t`.
format_buffer_request image_request(std::uint8_t* buffer, std::uint32_t length, const format_time& t,
                                    std::uint32_t block_count);

// MS-DOS date in the high half, time in the low half.
std::uint32_t pack_format_time(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
                               std::uint8_t minute, std::uint8_t second);
std::uint32_t pack_format_time(const format_buffer_request& rq);

// dstring of `field_len` bytes: compression id 8, the characters, zero fill,
// the length byte (characters + 1) last.
void put_dstring(char* field, std::size_t field_len, const char* text, std::size_t n);
// Character set CS0, "OSTA Compressed Unicode".
void put_cs0(charspec* cs);
void put_timestamp(timestamp* ts, const format_buffer_request& rq);
void put_tag(desc_tag* tag, std::uint16_t id, std::uint16_t serial, std::uint32_t location);

// Application version word of the build's version text.
std::uint16_t parse_application_version(const char* text);

}  // namespace jex::driver

// Entity identifiers as this system writes them (32 bytes).
class reg_id {
 public:
  reg_id(std::uint8_t volume_type, std::uint8_t revision_flag)
      : m_volume_type(volume_type), m_revision(revision_flag) {}
  // 0, or 22 for an index other than 0-3.
  int fill(std::uint8_t* regid, int index, std::uint16_t key) const;
  static std::uint16_t getApplicationVersion();

 private:
  std::uint8_t m_volume_type;
  std::uint8_t m_revision;  // 1: UDF 2.60, 0: UDF 2.50
};

class format_service_base {
 public:
  format_service_base();

  // Shared routines (tag CRC and checksum, scratch buffers).
  static std::uint16_t calculate_crc(const std::uint8_t* s, int n);
  static std::uint8_t calculate_checksum(const std::uint8_t* s, int n);
  static std::uint16_t calculate_checksum_ex(const std::uint8_t* s, int n);
  static void CalcDescriptorCRCAndChecksum(void* descriptor, std::uint32_t total_length);
  static int mem_alloc_free(std::uint8_t** buf, std::uint32_t size);

  // Cartridge-memory record.
  int initializeCMData(wqd_attribute_data* record, const jex::driver::format_time& t);
  static int convEndianForCMData(wqd_attribute_data* record);
  static std::uint32_t calcParamDataLenForCMWA(std::uint32_t mask);
  static void makeAttrListDataForCMWA(std::uint32_t mask, std::uint8_t* list, std::uint32_t size,
                                      const wqd_attribute_data* record);
  static void updateCMCacheData(std::uint32_t mask, const wqd_attribute_data* written, wqd_attribute_data* cached);
  int writeAttributeFromStride(const jex::driver::format_time* unused);
  static int checkMediumSerialNumStr(const char* str, int n);
  int getMediumSerialNum(std::uint8_t* out32);

  // State.
  void init(storage_scsi* scsi, std::uint8_t slot, std::uint16_t tag_serial, const char* prefix8,
            wqd_attribute_data* attribute_data);
  void init_for_auto_format(std::uint8_t slot);
  void set_storage_scsi_pointer(storage_scsi* scsi) {
    if (m_storage_scsi == nullptr) m_storage_scsi = scsi;
  }
  bool get_formatted_flg() const { return m_formatted; }
  void set_formatted_flg(bool on) { m_formatted = on; }
  bool get_StrideFormat_flg() const { return m_stride; }
  void set_StrideFormat_flg(bool on) { m_stride = on; }
  std::uint8_t get_SlotNumber() const { return m_slot; }
  std::uint16_t tag_serial() const { return m_tag_serial; }
  const char* medium_serial() const { return m_medium_serial; }
  storage_scsi* scsi() const { return m_storage_scsi; }

  int init_regid(std::uint8_t* regid, int index, std::uint16_t key) const;

 protected:
  // Reads attribute 0007h into the tag serial number; a failed read sets 1.
  void read_init_count(const char* ok_fmt, const char* fail_fmt, int fail_level);
  // Reads attribute 0401h and checks it; 0 keeps it, else clears it and
  // gives the read error or the check result.
  int read_medium_serial(int* check_result);
  // Reads the value of attribute 1500h (128 bytes, drive order).
  int read_vuvi(std::uint8_t* value128);
  // Trimmed logical volume identifier text; empty when there is no serial.
  std::size_t trimmed_serial(char* out32) const;
  // Logical volume identifier dstring (128 bytes): the trimmed medium serial
  // number when `use_serial` and there is one, else "_" and the packed time.
  void put_volume_label(char* lvid128, bool use_serial, std::uint32_t packed) const;

  std::uint8_t m_slot = 0;
  std::uint16_t m_tag_serial = 0xFFFF;
  char m_medium_serial[33] = {};
  char m_prefix[8] = {};
  wqd_attribute_data* m_CmAttributeData = nullptr;
  bool m_formatted = false;
  bool m_stride = false;
  storage_scsi* m_storage_scsi = nullptr;
  std::uint8_t m_revision_flag = 1;  // 1: UDF 2.60 entity identifiers
};

namespace jex::driver {

// The write-enable exchange run again when the drive reports an active
// authentication (REPORT PROTECT KEY, then the answer).
int run_write_enable_handshake(storage_scsi* scsi);
// Verify-and-reallocation control of one range.
int set_realloc_range(storage_scsi* scsi, std::uint32_t start, std::uint32_t count, std::uint8_t fvwre,
                      bool drive_verify);
// The reallocation control of one range set while the write enable holds:
// with an active authentication the exchange is run again before and the
// write authentication renewed after.
int set_realloc_under_write_enable(storage_scsi* scsi, std::uint32_t start, std::uint32_t count,
                                   std::uint8_t fvwre, bool drive_verify);
// WRITE(10) of `sectors` sectors from `data` at `lba` through a block buffer
// record.
int write_sectors(storage_scsi* scsi, wqd_buf* bp, std::uint8_t* data, std::uint32_t lba, std::uint32_t sectors);
int read_sectors(storage_scsi* scsi, std::uint8_t* data, std::uint32_t lba, std::uint32_t sectors);
int verify_sectors(storage_scsi* scsi, std::uint32_t lba, std::uint32_t sectors);
int reserve_range(storage_scsi* scsi, std::uint32_t lba, std::uint32_t sectors);
// READ TRACK INFORMATION sent to the drive (never from the cache); fills
// the next writable address and its valid flag, and the track start.
int track_info(storage_scsi* scsi, std::uint32_t track, std::uint32_t* nwa, bool* nwa_valid, std::uint32_t* start);
// READ DISC INFORMATION (standard) sent to the drive: disc status and last
// track number of the last session.
int disc_info(storage_scsi* scsi, std::uint8_t* status, std::uint16_t* last_track);
// SYNCHRONIZE CACHE up to `attempts` times.
int sync_cache(storage_scsi* scsi, int attempts);

}  // namespace jex::driver
