// Helpers shared by the formatters: time, dstrings, tags, entity identifiers,
// CRC and checksum, scratch buffers and the services' common state.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <array>

#include "drv_bytes.h"
#include "drv_log.h"
#include "format_service.h"
#include "jex/platform/crc16.h"
#include "storage_scsi.h"

#ifndef JEX_VERSION_STRING
// Gives the formatters their building blocks, from descriptor fields up to single drive commands.
// Time flows from get_current_time into a request, and from there into timestamps and the packed
// value used for labels. The service state has an order: init or init_for_auto_format sets the
// drive pointer and tag serial, then the attribute readers fill in the serials that the label
// helpers use. Descriptors are filled first and sealed last by CalcDescriptorCRCAndChecksum. The
// drive helpers mostly pass the drive's result straight back, with 0 for success. The string below
// is the fallback from which reg_id derives its version bytes.
#define JEX_VERSION_STRING "5.53.0d008"
#endif

namespace jex::driver {

namespace {
// Guards g_time_source, which may be replaced while another thread formats.
std::mutex g_time_lock;
std::function<std::time_t()> g_time_source;
}  // namespace


bool is_ad_family(std::uint8_t t) { return t == 0xF1 || t == 0xF2 || t == 0xE5; }

// An empty function brings back the system clock.
void set_format_time_source(std::function<std::time_t()> source) {
  std::lock_guard<std::mutex> g(g_time_lock);
  g_time_source = std::move(source);
}

// Leaves *out untouched on failure. The source is called with the lock held, so it must not call
// set_format_time_source itself.
bool get_current_time(format_time* out) {
  std::time_t now;
  {
    std::lock_guard<std::mutex> g(g_time_lock);
    now = g_time_source ? g_time_source() : std::time(nullptr);
  }
  if (now == static_cast<std::time_t>(-1)) {
    DRV_ERR("time() failed Result=%d errno=%d", -1, errno);
    DRV_ERR("getCurrentTime() failed");
    return false;
  }
  std::tm tm{};
  if (gmtime_r(&now, &tm) == nullptr) {
    DRV_ERR("gmtime() failed return NULL");
    DRV_ERR("getCurrentTime() failed");
    return false;
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  out->year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  out->day = static_cast<std::uint8_t>(tm.tm_mday);
  out->hour = static_cast<std::uint8_t>(tm.tm_hour);
  out->minute = static_cast<std::uint8_t>(tm.tm_min);
  out->second = static_cast<std::uint8_t>(tm.tm_sec);
  return true;
}

void fill_request_time(format_buffer_request* rq, const format_time& t) {
  rq->zone_hours = 0;
  rq->year = t.year;
  rq->month = t.month;
  rq->day = t.day;
  rq->hour = t.hour;
  rq->minute = t.minute;
  rq->second = t.second;
  // Type 1 in the top four bits and a zone offset of 0 minutes in the lower twelve, which fits the
  // UTC time that gmtime_r delivers.
  rq->type_tz = 0x1000;
}

// Sets only buffer, time and block count. Kind and metadata locations keep their defaults until
// the caller or a group fills them in.
format_buffer_request image_request(std::uint8_t* buffer, std::uint32_t length, const format_time& t,
                                    std::uint32_t block_count) {
  format_buffer_request rq;
  rq.buffer = buffer;
  rq.length = length;
  fill_request_time(&rq, t);
  rq.block_count = block_count;
  return rq;
}

// Bit fields from the top: year since 1980 (7), month (4), day (5), hour (5), minute (6), seconds
// halved (5). 2024-03-15 12:30:45 gives 0x586F63D6; the odd second is lost, and the year wraps
// after 2107.
std::uint32_t pack_format_time(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
                               std::uint8_t minute, std::uint8_t second) {
  return ((static_cast<std::uint32_t>(year - 1980) & 0x7F) << 25) | ((month & 0xFu) << 21) | ((day & 0x1Fu) << 16) |
         ((hour & 0x1Fu) << 11) | ((minute & 0x3Fu) << 5) | ((second >> 1) & 0x1Fu);
}

std::uint32_t pack_format_time(const format_buffer_request& rq) {
  return pack_format_time(rq.year, rq.month, rq.day, rq.hour, rq.minute, rq.second);
}

// The first byte, 8, says one byte per character; the last byte holds the used length including
// that first byte. The nine characters of "_586F63D6" in a 128-byte field therefore store 10 at
// offset 127. Longer text is cut to field_len - 2, so field_len must be at least 2.
void put_dstring(char* field, std::size_t field_len, const char* text, std::size_t n) {
  std::memset(field, 0, field_len);
  if (n > field_len - 2) n = field_len - 2;
  field[0] = 8;
  std::memcpy(field + 1, text, n);
  field[field_len - 1] = static_cast<char>(n + 1);
}

void put_cs0(charspec* cs) {
  std::memset(cs, 0, sizeof *cs);
  cs->type = 0;
  // Copies the 23 characters without a terminator; the rest of the field is already zero.
  std::memcpy(cs->inf, "OSTA Compressed Unicode", 23);
}

void put_timestamp(timestamp* ts, const format_buffer_request& rq) {
  std::memset(ts, 0, sizeof *ts);
  ts->type_tz = rq.type_tz;
  ts->year = rq.year;
  ts->month = rq.month;
  ts->day = rq.day;
  ts->hour = rq.hour;
  ts->minute = rq.minute;
  ts->second = rq.second;
}

// Leaves the CRC and checksum alone. They depend on the finished body, so
// CalcDescriptorCRCAndChecksum has to run after the last change to the descriptor.
void put_tag(desc_tag* tag, std::uint16_t id, std::uint16_t serial, std::uint32_t location) {
  tag->id = id;
  tag->descriptor_ver = UDF_DESCRIPTOR_VERSION;
  tag->serial_num = serial;
  tag->tag_loc = location;
}

// Packs a version into four hex digits. "5.53.0d008" splits into 5, 5, 3 and 8 and gives 0x5538.
// Text of another shape, or a null pointer, is logged and gives 0.
std::uint16_t parse_application_version(const char* text) {
  unsigned field[4] = {0, 0, 0, 0};
  int index = 0;
  int moves = 0;
  bool ok = text != nullptr;
  // Reads at most eleven characters, which takes in the terminator of a ten-character version.
  for (int pos = 0; ok && pos <= 10; ++pos) {
    const char c = text[pos];
    if (c == '\0') break;
    if (c >= '0' && c <= '9') {
      field[index] = field[index] * 10 + static_cast<unsigned>(c - '0');
      // A digit at position 2 closes its field without a dot, which is how "5.53" becomes three
      // fields: 5, 5 and 3.
      if (pos == 2) {
        if (++index > 3) ok = false;
        ++moves;
      }
    } else if (c == '.') {
      if (++index > 3) ok = false;
      ++moves;
    } else if (c != 'd') {
      ok = false;
    }
  }
  // Four fields need exactly three moves, two from dots and one from position 2 in the usual form.
  if (!ok || moves != 3) {
    DRV_ERR("failed to get application version from %s\n", text != nullptr ? text : "(null)");
    return 0;
  }
  if (field[0] > 15 || field[1] > 15 || field[2] > 15) {
    DRV_ERR("Illegal Version %d.%d.%d.d%d from %s\n", field[0], field[1], field[2], field[3], text);
    return 0;
  }
  // The first three fields were checked to fit four bits; the fourth keeps only its low four, so
  // d016 would come out as 0.
  return static_cast<std::uint16_t>(field[0] * 4096 + field[1] * 256 + field[2] * 16 + (field[3] % 16));
}

}  // namespace jex::driver

using namespace jex::driver;

// ---------------------------------------------------------------------------
// Entity identifiers

namespace {

struct RegIdRow {
  int index;
  std::uint16_t key;
  const char* text;
};

// Looked up by the pair of index and key. A pair that is absent leaves the text of the identifier
// zero, yet fill still returns 0, so a new descriptor needs its row here.
constexpr RegIdRow kRegIdRows[] = {
    {0, 256, "*OSTA UDF Compliant"}, {0, 6, "*OSTA UDF Compliant"},
    {1, 4, "*UDF LV Info"},          {1, 6, "*UDF Metadata Partition"},
    {2, 1, "*Qorv JEXFS"},           {2, 4, "*Qorv JEXFS"},
    {2, 5, "*Qorv JEXFS"},           {2, 6, "*Qorv JEXFS"},
    {2, 9, "*Qorv JEXFS"},           {2, 257, "*Qorv JEXFS"},
    {2, 266, "*Qorv JEXFS"},         {3, 1, "*Qorv JEXFS"},
    {3, 5, "+NSR03"},
};

}  // namespace

// Lays out 32 bytes: a zero flag byte, text in bytes 1 to 23, and a suffix from byte 24 whose form
// depends on index. A null target or an index outside 0 to 3 gives EINVAL.
int reg_id::fill(std::uint8_t* regid, int index, std::uint16_t key) const {
  if (regid == nullptr || index < 0 || index > 3) return EINVAL;
  std::memset(regid, 0, 32);
  // Low byte of the revision; with the 0x02 after it the suffix reads 0x0260 or 0x0250 in
  // little-endian order.
  const std::uint8_t rev = m_revision ? 0x60 : 0x50;
  std::uint8_t* suffix = regid + 24;
  switch (index) {
    case 0:
      suffix[0] = rev;
      suffix[1] = 0x02;
      break;
    case 1:
      suffix[0] = rev;
      suffix[1] = 0x02;
      suffix[2] = 4;
      suffix[3] = 5;
      break;
    case 2: {
      const std::uint16_t v = getApplicationVersion();
      // The version is the exception to the byte order: high byte first, so 0x5538 is stored as
      // 0x55, 0x38.
      const std::uint8_t s[8] = {0x04, 0x05, 0x0C, 0x02, 0x01, 0x10, static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)};
      std::memcpy(suffix, s, 8);
      break;
    }
    default:
      break;
  }
  for (const RegIdRow& row : kRegIdRows) {
    if (row.index != index || row.key != key) continue;
    // The limit of 23 keeps a long text from running into the suffix.
    std::memcpy(regid + 1, row.text, std::min<std::size_t>(std::strlen(row.text), 23));
  }
  // Byte 20 lies beyond the eleven characters of the index 2 text, so the mark does not overwrite
  // it.
  if (index == 2 && m_volume_type != 0) regid[20] = 1;
  return 0;
}

// Parsed once, on the first call; a result of 0 from a failed parse is kept as well.
std::uint16_t reg_id::getApplicationVersion() {
  static const std::uint16_t version = parse_application_version(JEX_VERSION_STRING);
  return version;
}

// ---------------------------------------------------------------------------
// CRC, checksum, scratch buffers

std::uint16_t format_service_base::calculate_crc(const std::uint8_t* s, int n) {
  if (s == nullptr || n < 0) {
    DRV_ERR("Invalid parameter. s=0x%p, n=%d\n", static_cast<const void*>(s), n);
    return 0;
  }
  return jex::platform::crc16_itu(s, static_cast<std::size_t>(n));
}

namespace {

// Sum of `n` bytes, wrapping at the width of Sum.
template <typename Sum>
Sum byte_sum(const std::uint8_t* s, int n) {
  // Bad arguments give 0, which a caller can't tell from a real sum of 0. The width decides the
  // result: 0xFF + 0x02 is 0x01 in eight bits and 0x101 in sixteen.
  if (s == nullptr || n < 0) {
    DRV_ERR("Invalid parameter. s=0x%p, n=%d\n", static_cast<const void*>(s), n);
    return 0;
  }
  Sum sum = 0;
  for (int i = 0; i < n; ++i) sum = static_cast<Sum>(sum + s[i]);
  return sum;
}

}  // namespace

std::uint8_t format_service_base::calculate_checksum(const std::uint8_t* s, int n) {
  return byte_sum<std::uint8_t>(s, n);
}

std::uint16_t format_service_base::calculate_checksum_ex(const std::uint8_t* s, int n) {
  return byte_sum<std::uint16_t>(s, n);
}

// The CRC covers what follows the 16-byte tag, so a 512-byte descriptor has a CRC length of 496;
// 16 bytes or fewer give length 0. total_length must not exceed 65551, or the length no longer
// fits its 16-bit field.
void format_service_base::CalcDescriptorCRCAndChecksum(void* descriptor, std::uint32_t total_length) {
  if (descriptor == nullptr) {
    DRV_ERR("Invalid parameter. pparam=0x%p\n", descriptor);
    return;
  }
  auto* bytes = static_cast<std::uint8_t*>(descriptor);
  auto* tag = static_cast<desc_tag*>(descriptor);
  const std::uint32_t crc_len = total_length > 16 ? total_length - 16 : 0;
  tag->desc_crc_len = static_cast<std::uint16_t>(crc_len);
  tag->desc_crc = calculate_crc(bytes + 16, static_cast<int>(crc_len));
  tag->cksum = 0;
  std::uint8_t sum = 0;
  // Sums the tag without byte 4, the checksum's own place. This has to come after the CRC fields
  // are stored, because they are part of the sum.
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  tag->cksum = sum;
}

// Frees the old block before allocating, so its contents are not kept. Size 0 only frees;
// otherwise the new block is zeroed. After a failed allocation *buf is null, and a second call is
// harmless.
int format_service_base::mem_alloc_free(std::uint8_t** buf, std::uint32_t size) {
  if (buf == nullptr) {
    DRV_ERR("Invalid parameter. buf=0x%p\n", static_cast<void*>(buf));
    return EINVAL;
  }
  std::free(*buf);
  *buf = nullptr;
  if (size == 0) return 0;
  *buf = static_cast<std::uint8_t*>(std::calloc(1, size));
  if (*buf == nullptr) {
    DRV_ERR("error no memory. err=%d\n", ENOMEM);
    return ENOMEM;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// State

format_service_base::format_service_base() = default;

// With no drive attached, a failed query or the answer 0xFF, the volume type counts as 0 and fill
// leaves byte 20 unmarked.
int format_service_base::init_regid(std::uint8_t* regid, int index, std::uint16_t key) const {
  bool failed = false;
  std::uint8_t volume_type = 0;
  if (m_storage_scsi != nullptr) volume_type = m_storage_scsi->get_volume_type_config(&failed);
  if (failed || volume_type == 0xFF) volume_type = 0;
  return reg_id(volume_type, m_revision_flag).fill(regid, index, key);
}

// If any pointer is null, the whole call is dropped and the earlier state stays. The drive and
// attribute pointers are stored as given, so both must outlive the service; the prefix is copied.
void format_service_base::init(storage_scsi* scsi, std::uint8_t slot, std::uint16_t tag_serial, const char* prefix8,
                               wqd_attribute_data* attribute_data) {
  if (scsi == nullptr || prefix8 == nullptr || attribute_data == nullptr) {
    DRV_ERR("Invalid parameter. pscsi=0x%p, timestamp=0x%p, attribute_data=0x%p\n", static_cast<void*>(scsi),
            static_cast<const void*>(prefix8), static_cast<void*>(attribute_data));
    return;
  }
  m_storage_scsi = scsi;
  m_slot = slot;
  m_tag_serial = tag_serial;
  std::memcpy(m_prefix, prefix8, sizeof m_prefix);
  m_CmAttributeData = attribute_data;
}

// Leaves the service without a drive. init_regid copes with that, but the attribute readers below
// use the pointer directly and need init first.
void format_service_base::init_for_auto_format(std::uint8_t slot) {
  m_storage_scsi = nullptr;
  m_slot = slot;
  m_tag_serial = 0xFFFF;
  std::memset(m_prefix, 0, sizeof m_prefix);
  m_CmAttributeData = nullptr;
}

// Fills m_tag_serial whatever happens: the value from the drive, or 1 if the read fails. Each
// format string must take exactly one integer.
void format_service_base::read_init_count(const char* ok_fmt, const char* fail_fmt, int fail_level) {
  std::uint8_t buf[12] = {};
  const int res = m_storage_scsi->get_read_attribute(WQD_CM_ATTR_INIT_COUNT, buf, sizeof buf);
  if (res != 0) {
    DRV_LOG(fail_level, fail_fmt, res);
    m_tag_serial = 1;
    return;
  }
  // In this and the next two readers the attribute value starts at byte 9 of the reply.
  m_tag_serial = get_be16(buf + 9);
  DRV_DEBG(ok_fmt, m_tag_serial);
}

// Reports two things apart: the return value is the drive's error, *check_result the verdict on
// the text. A malformed serial still returns 0, so callers must test both. In either failure
// m_medium_serial ends up zeroed.
int format_service_base::read_medium_serial(int* check_result) {
  *check_result = 0;
  std::uint8_t buf[44] = {};
  const int res = m_storage_scsi->get_read_attribute(WQD_CM_ATTR_MEDIUM_SERIAL, buf, sizeof buf);
  if (res != 0) {
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    return res;
  }
  char text[33] = {};
  std::memcpy(text, buf + 9, 32);
  const int check = checkMediumSerialNumStr(text, 32);
  if (check != 0) {
    *check_result = check;
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    return 0;
  }
  std::memcpy(m_medium_serial, text, sizeof m_medium_serial);
  return 0;
}

// value128 must have room for WQD_CM_VUVI_LENGTH bytes and stays unchanged when the read fails.
int format_service_base::read_vuvi(std::uint8_t* value128) {
  std::uint8_t buf[184] = {};
  const int res = m_storage_scsi->get_read_attribute(WQD_CM_ATTR_VUVI, buf, sizeof buf);
  if (res != 0) return res;
  std::memcpy(value128, buf + 9, WQD_CM_VUVI_LENGTH);
  return 0;
}

// Drops trailing blanks and returns the remaining length; "AB12  " gives 4. A serial using all 32
// bytes leaves out32 without a terminator, so use the length.
std::size_t format_service_base::trimmed_serial(char* out32) const {
  std::memset(out32, 0, 32);
  std::size_t n = strnlen(m_medium_serial, 32);
  std::memcpy(out32, m_medium_serial, n);
  while (n > 0 && (out32[n - 1] == ' ' || out32[n - 1] == '\0')) out32[--n] = '\0';
  return n;
}

// Uses the serial when asked to and when something is left after trimming; a serial of blanks
// falls back to the time label, such as "_586F63D6".
void format_service_base::put_volume_label(char* lvid128, bool use_serial, std::uint32_t packed) const {
  char label[32];
  const std::size_t n = use_serial && m_medium_serial[0] != '\0' ? trimmed_serial(label) : 0;
  if (n > 0) {
    put_dstring(lvid128, 128, label, n);
    return;
  }
  char text[16];
  const int k = std::snprintf(text, sizeof text, "_%08lX", static_cast<unsigned long>(packed));
  put_dstring(lvid128, 128, text, static_cast<std::size_t>(k));
}

// ---------------------------------------------------------------------------
// Drive command helpers of the formatters

namespace jex::driver {

// The key report comes first, and if it fails no answer is sent.
int run_write_enable_handshake(storage_scsi* scsi) {
  std::uint8_t challenge[4];
  int res = scsi->report_protect_key(challenge);
  if (res != 0) {
    DRV_ERR("report_protect_key failed %d \n", res);
    return res;
  }
  res = scsi->send_write_enable_answer();
  if (res != 0) DRV_ERR("disable_write_protect failed. Result=%d\n", res);
  return res;
}

// Only the first range is filled in; the remaining fields go out as zero.
int set_realloc_range(storage_scsi* scsi, std::uint32_t start, std::uint32_t count, std::uint8_t fvwre,
                      bool drive_verify) {
  wqd_realloc_control rc{};
  rc.first_start = start;
  rc.first_count = count;
  rc.fvwre = fvwre;
  rc.fvwrd = drive_verify ? 1 : 0;
  if (drive_verify)
    DRV_WARN("Drive Verify ON(=Auto) Fvwrd:%d \n", rc.fvwrd);
  else
    DRV_WARN("Drive Verify OFF(=Maunal) Fvwrd:%d \n", rc.fvwrd);
  return scsi->set_realloc_control(&rc);
}

// If the drive is authenticated, the handshake must come before the setting and the extension
// after it. A failure stops the sequence at that point, so an extension error is returned although
// the range has already been set.
int set_realloc_under_write_enable(storage_scsi* scsi, std::uint32_t start, std::uint32_t count,
                                   std::uint8_t fvwre, bool drive_verify) {
  const bool active = scsi->isAuthenticated();
  int res = 0;
  if (active) {
    res = run_write_enable_handshake(scsi);
    if (res != 0) return res;
  }
  res = set_realloc_range(scsi, start, count, fvwre, drive_verify);
  if (res != 0) {
    DRV_ERR("set reallocation control failed. err(%d)", res);
    return res;
  }
  if (active) {
    res = scsi->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR("write_authentication_extension failed. Result=%d\n", res);
      return res;
    }
  }
  return 0;
}

// Reuses the caller's bp and overwrites its address, sizes and data pointer; other fields stay as
// they were.
int write_sectors(storage_scsi* scsi, wqd_buf* bp, std::uint8_t* data, std::uint32_t lba, std::uint32_t sectors) {
  bp->blkno = lba;
  bp->size = sectors * kSectorBytes;
  bp->count = bp->size;
  bp->data = data;
  return scsi->wqd_write10_for_buf(bp, 0);
}

int read_sectors(storage_scsi* scsi, std::uint8_t* data, std::uint32_t lba, std::uint32_t sectors) {
  wqd_buf bp{};
  bp.blkno = lba;
  bp.size = sectors * kSectorBytes;
  bp.count = bp.size;
  bp.data = data;
  return scsi->wqd_read10(&bp);
}

int verify_sectors(storage_scsi* scsi, std::uint32_t lba, std::uint32_t sectors) {
  wqd_verify_range v{};
  v.lba = lba;
  // The block count has 16 bits here, so one call can cover at most 65535 sectors.
  v.blocks = static_cast<std::uint16_t>(sectors);
  return scsi->verify_range(&v);
}

int reserve_range(storage_scsi* scsi, std::uint32_t lba, std::uint32_t sectors) {
  wqd_reserve_range r{};
  r.start_lba = lba;
  r.length = sectors;
  return scsi->reserve_write_range(&r);
}

// Clears the cache on both sides of the read, also when the read fails. all_erase asks about the
// same track before and after a write and needs the moved address the second time. Null outputs
// are skipped, and an error leaves the outputs unchanged.
int track_info(storage_scsi* scsi, std::uint32_t track, std::uint32_t* nwa, bool* nwa_valid, std::uint32_t* start) {
  scsi->scsi_cache_clear();
  wqd_track_info ti{};
  ti.track = track;
  const int res = scsi->read_track_info(&ti);
  scsi->scsi_cache_clear();
  if (res != 0) return res;
  if (nwa != nullptr) *nwa = load32(ti.data + WQD_TRACK_INFO_NWA);
  // *nwa is stored whatever this bit says; a caller that depends on the address should ask for the
  // flag too.
  if (nwa_valid != nullptr) *nwa_valid = (ti.data[7] & 0x01) != 0;
  if (start != nullptr) *start = load32(ti.data + WQD_TRACK_INFO_START_ADDRESS);
  return 0;
}

int disc_info(storage_scsi* scsi, std::uint8_t* status, std::uint16_t* last_track) {
  wqd_disc_info di{};
  di.data_type = 0;
  const int res = scsi->read_disc_info(&di, true);
  if (res != 0) return res;
  if (status != nullptr) *status = di.data[2] & 0x03;
  // The track number is split: low byte at 6, high byte at 11. 0x2C and 0x01 give 300.
  if (last_track != nullptr) *last_track = static_cast<std::uint16_t>(di.data[6] | (di.data[11] << 8));
  return 0;
}

// Stops at the first success, otherwise returns the last error. With attempts at 0 or below it
// returns 0 without flushing.
int sync_cache(storage_scsi* scsi, int attempts) {
  int res = 0;
  for (int i = 0; i < attempts; ++i) {
    res = scsi->synchronize_cache();
    if (res == 0) return 0;
    DRV_ERR("fail synchronizeCache Result:%x RetryCount:%d \n", res, i);
  }
  return res;
}

}  // namespace jex::driver
