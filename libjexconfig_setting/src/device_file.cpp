// The per-drive state file: default text and single-key reads and rewrites.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_internal.h"
#include "jex/platform/paths.h"
#include "jex_safe_file.h"

using jex::config::thread_tag;

extern "C" {
// Keeps the state of one drive as key=value text. The file is created or opened by device name,
// the FILE* goes through the getters and setters, and config_close ends its use. Numeric and
// binary getters fetch their text through config_get_string; typed setters turn the value into
// text and hand it to config_set_string, which rewrites the whole file on the same stream. Both
// sides search from the top of the file and ignore section headers, so calls need no order among
// themselves, but a key must already be in the file before it can be set. g_sg_num picks the
// device for config_open.
int g_sg_num = 0;
}

namespace jex::config {

// At most 16 characters of the name are used, so with ".conf" and the NUL it needs 22 of the 64
// bytes. "sg3" gives /etc/qorv/jexudf/jexudf_sg3.conf, mapped by host_path. Names that agree in
// their first 16 characters share one file.
std::string device_file_path(const char* device) {
  char name[64];
  std::snprintf(name, sizeof name, "%.16s.conf", device);
  return jex::platform::host_path(std::string(JEXCONF_DEVICE_PREFIX) + name);
}

}  // namespace jex::config

namespace {

// Limit on the whole file text with one byte kept for a NUL, so a file written here has at most
// 4095 bytes.
constexpr size_t kImageBytes = 4096;
constexpr int kLinePiece = 256;  // fgets buffer: lines are read 255 characters at a time

// Format string for config_set_default: one %s and 25 numbers, matched to its arguments by
// position alone. Keys with nothing after the '=' are there because a setter replaces lines and
// does not add them. Lookup ignores sections and compares prefixes, so a new key must not repeat
// another one or be the beginning of another one.
const char kDefaultText[] =
    "[device_info]\n"
    "Scsi Device=%s\n"
    "Drive Type=normal\n"
    "\n"
    "[mount_info]\n"
    "Mount Status=0x%08X\n"
    "Write Protect Reason=0x%08X\n"
    "Access Mode=0x%08X\n"
    "Medium Type=0x%02X\n"
    "Volume Status=0x%02X\n"
    "Information Version=0x%02X\n"
    "Mount Point=\n"
    "Volume Name=\n"
    "\n"
    "[qrs_property]\n"
    "Medium Condition=0x%08X\n"
    "Medium Presence=0x%08X\n"
    "Media Status=0x%02X\n"
    "Logging Level=0x%08X\n"
    "Zone Information=0x%02X\n"
    "Current Slot=0x%02X\n"
    "Last Written Slot=0x%02X\n"
    "Unmount=0x%02X\n"
    "Product Serial Number=\n"
    "Medium Unique ID=00 00 00 00\n"
    "Rollback Slot Number=0x%08X\n"
    "Rollback Metadata FE LSN=0x%08X\n"
    "Rollback FSD LSN=0x%08X\n"
    "Disc Change Threshold=0x%08X\n"
    "Verify On Write=0x%08X\n"
    "RE Reformat=0x%08X\n"
    "Before Access Mode=0x%08X\n"
    "1500H_FAILREAD_OR_CRC=0x%02X\n"
    "Volume Type=0x%02X\n"
    "Max Fs Mata Flg=0x%08X\n"
    "Rec Inhibit=0x%08X\n"
    "\n";

// True when the line's key (text before its first '=') is a prefix of `label`.
bool key_matches(const char* line, const char* eq, const char* label) {
  // The key in the file may be shorter than the label, not longer. With label "Mount Status" a
  // line "Mount=1" matches on its 5 characters, while label "Mount" does not match the line "Mount
  // Status=1". A line starting with '=' has an empty key and matches any label.
  size_t klen = static_cast<size_t>(eq - line);
  return std::strlen(label) >= klen && std::memcmp(line, label, klen) == 0;
}

// Value of the first line matching `label`, LF removed. False when none does.
bool find_value(FILE* f, const char* label, std::string* value) {
  // Each search starts at the top. The seek is also what C requires between writing and reading on
  // a stream open for update.
  if (std::fseek(f, 0, SEEK_SET) != 0) return false;
  char line[kLinePiece];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // strcspn yields the index of the LF or, without one, of the closing NUL, so a last line with
    // no LF is handled too. A CR would stay in the value.
    line[std::strcspn(line, "\n")] = '\0';
    // The first '=' divides the line, so a value may itself contain '='. Headers and blank lines
    // have none and are skipped.
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr || !key_matches(line, eq, label)) continue;
    *value = eq + 1;
    return true;
  }
  return false;
}

// Base 0 accepts both forms found in the file: "0x000003E8" from the defaults and "1000" from a
// setter. A leading 0 means octal, so "010" is 8. Parsing as signed lets a minus sign be refused
// instead of wrapping to a huge number. An empty value fails because no digit was consumed; text
// after the digits is ignored. The output is left alone on failure.
bool read_number(FILE* f, const char* label, unsigned long long max, unsigned long long* out) {
  char text[256];
  int len = sizeof text;
  if (config_get_string(f, label, &len, text) < 0) return false;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would look like a
  // failure of this call.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  if (end == text || errno == ERANGE || v < 0 || static_cast<unsigned long long>(v) > max) return false;
  *out = static_cast<unsigned long long>(v);
  return true;
}

// The -1 lets config_get_binary tell separators from digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" void set_sg_num(int number) { g_sg_num = number; }
extern "C" int get_sg_num(void) { return g_sg_num; }

// Returns an empty file, even when one with content existed. Until config_set_default has filled
// it, the getters find nothing and the setters have no line to replace. The caller owns the stream
// and ends it with config_close.
extern "C" FILE* config_create(const char* device) {
  const char* const fn = "FILE* config_create(char*)";
  if (device == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. dev:0x%p", static_cast<const void*>(device));
    return nullptr;
  }
  struct Dir {
    // Parent before child; the first failure ends the call with no file opened. Each msg serves as
    // a log format for two ints, the return value and errno, so a new entry must take the same
    // two.
    const char* path;
    const char* msg;
  } dirs[] = {{"/etc/qorv", "mkdir(CONF_DIR_QORV) failed. ret=%d errno=%d"},
              {JEXCONF_DIR, "mkdir(CONF_DIR_JEXUDF) failed. ret=%d errno=%d"}};
  for (const Dir& d : dirs) {
    int ret = jex::safefile::make_dirs(jex::platform::host_path(d.path));
    if (ret != 0) {
      CONF_LOG(LogFunc::LV_ERR, fn, d.msg, ret, errno);
      return nullptr;
    }
  }
  std::string path = jex::config::device_file_path(device);
  FILE* f = jex::safefile::open(path, "w+");
  if (f == nullptr) CONF_LOG(LogFunc::LV_ERR, fn, "%s create failed. errno=%d", path.c_str(), errno);
  return f;
}

// The result of unlink is not looked at: a file that was not there also gives 0. Only a null name
// gives -1.
extern "C" int config_delete(const char* device) {
  if (device == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, "int config_delete(char*)", "invalid parameter. dev:0x%p",
             static_cast<const void*>(device));
    return -1;
  }
  ::unlink(jex::config::device_file_path(device).c_str());
  return 0;
}

// Mode "r+" opens for reading and writing without creating or truncating, which is what the
// setters need. A missing file gives null and is logged at INFO, whereas config_create logs its
// failures at ERR.
extern "C" FILE* config_open_sgdev(const char* device) {
  const char* const fn = "FILE* config_open_sgdev(char*)";
  if (device == nullptr) {
    CONF_LOG(LogFunc::LV_INFO, fn, "[%s] open failed.", "(null)");
    return nullptr;
  }
  std::string path = jex::config::device_file_path(device);
  FILE* f = jex::safefile::open(path, "r+");
  if (f == nullptr) CONF_LOG(LogFunc::LV_INFO, fn, "[%s] open failed.", path.c_str());
  return f;
}

// A null argument never reaches lstat, so errno is set by hand to keep the promise of -1 with
// errno. A symbolic link is reported as itself and not followed.
extern "C" int config_stat_sgdev(const char* device, struct stat* st) {
  if (device == nullptr || st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::lstat(jex::config::device_file_path(device).c_str(), st);
}

// With g_sg_num at 3 this opens the file of "sg3". Before any set_sg_num the number is 0, which
// means "sg0" and not "none chosen".
extern "C" FILE* config_open(void) {
  char dev[32];
  std::snprintf(dev, sizeof dev, "sg%d", g_sg_num);
  return config_open_sgdev(dev);
}

// Null gives -1, so the result of a failed open can be passed on without a check.
extern "C" int config_close(FILE* file) { return file != nullptr ? std::fclose(file) : -1; }

// Writes at the current position and does not truncate, so it belongs right after config_create. A
// line break in the device name is refused because it would add lines of its own. addr appears in
// the log message and has no part in the text.
extern "C" int config_set_default(FILE* file, const char* device, const char* addr) {
  const char* const fn = "int config_set_default(FILE*, char*, char*)";
  if (file == nullptr || device == nullptr || jex::safefile::has_line_break(device)) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. fp:0x%p, dev:0x%p, addr=0x%p", static_cast<void*>(file),
             static_cast<const void*>(device), static_cast<const void*>(addr));
    return -1;
  }
  std::vector<char> buf(kImageBytes);
  // Arguments follow the format line by line: the name, 6 numbers for mount_info, then 8 and 11
  // for qrs_property. The 1u lands on "Verify On Write" and 0x3E8 on "Max Fs Mata Flg", printed as
  // 0x000003E8. A conversion added to the text needs its argument at the same place here.
  int n = std::snprintf(buf.data(), buf.size(), kDefaultText, device,  // [device_info]
                        0u, 0u, 0u, 0u, 0u, 0u,                        // [mount_info]
                        0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u,                // [qrs_property] ...
                        0u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u, 0x3E8u, 0u);
  // snprintf returns the length it would have needed, so a device name too long for the buffer is
  // noticed before anything is written.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return -1;
  size_t w = std::fwrite(buf.data(), 1, static_cast<size_t>(n), file);
  std::fflush(file);
  return w == static_cast<size_t>(n) ? n : -1;
}

// On entry *length is the room in data including the NUL. "normal" needs 7: with 6 the call
// returns -1 and sets *length to 7, so the caller can retry. A missing key also returns -1 but
// leaves *length as it was. Success returns the length without the NUL, which is 0 for a key with
// an empty value.
extern "C" int config_get_string(FILE* file, const char* label, int* length, char* data) {
  const char* const fn = "int config_get_string(FILE*, char*, int*, char*)";
  if (file == nullptr || label == nullptr || length == nullptr || data == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. fp:0x%p, label:0x%p, len=%d, data=0x%p",
             static_cast<void*>(file), static_cast<const void*>(label), length != nullptr ? *length : 0,
             static_cast<void*>(data));
    return -1;
  }
  std::string value;
  if (!find_value(file, label, &value)) return -1;
  int need = static_cast<int>(value.size()) + 1;
  if (*length < need) {
    CONF_LOG(LogFunc::LV_ERR, fn, "not enough memory. need(%d bytes)", need);
    *length = need;
    return -1;
  }
  std::memcpy(data, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size());
}

// *length must be exactly 1; any other value is corrected to 1 and the call fails. Success returns
// 1, the size, and not the value read. A number above 255 is refused rather than cut to a byte,
// and data is written on success only.
extern "C" int config_get_uint8(FILE* file, const char* label, int* length, unsigned char* data) {
  const char* const fn = "int config_get_uint8(FILE*, char*, int*, unsigned char*)";
  if (file == nullptr || label == nullptr || length == nullptr || data == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. fp:0x%p, label:0x%p, len=%d, data=0x%p",
             static_cast<void*>(file), static_cast<const void*>(label), length != nullptr ? *length : 0,
             static_cast<void*>(data));
    return -1;
  }
  if (*length != 1) {
    *length = 1;
    CONF_LOG(LogFunc::LV_ERR, fn, "not enough memory. need(%ld bytes)", 1L);
    return -1;
  }
  unsigned long long v = 0;
  if (!read_number(file, label, 0xFF, &v)) return -1;
  *data = static_cast<unsigned char>(v);
  return 1;
}

// Same contract as config_get_uint8 with a size of 4. read_number works in 64 bits, so 0xFFFFFFFF
// passes and 0x100000000 is refused.
extern "C" int config_get_uint32(FILE* file, const char* label, int* length, unsigned int* data) {
  const char* const fn = "int config_get_uint32(FILE*, char*, int*, unsigned int*)";
  if (file == nullptr || label == nullptr || length == nullptr || data == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. fp:0x%p, label:0x%p, len=%d, data=0x%p",
             static_cast<void*>(file), static_cast<const void*>(label), length != nullptr ? *length : 0,
             static_cast<void*>(data));
    return -1;
  }
  if (*length != 4) {
    *length = 4;
    CONF_LOG(LogFunc::LV_ERR, fn, "not enough memory. need(%ld bytes)", 4L);
    return -1;
  }
  unsigned long long v = 0;
  if (!read_number(file, label, 0xFFFFFFFFull, &v)) return -1;
  *data = static_cast<unsigned int>(v);
  return 4;
}

extern "C" int config_get_binary(FILE* file, const char* label, int* length, unsigned char* data) {
  const char* const fn = "int config_get_binary(FILE*, char*, int*, unsigned char*)";
  if (file == nullptr || label == nullptr || length == nullptr || data == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. fp:0x%p, label:0x%p, len=%d, data=0x%p",
             static_cast<void*>(file), static_cast<const void*>(label), length != nullptr ? *length : 0,
             static_cast<void*>(data));
    return -1;
  }
  char text[256];
  int len = sizeof text;
  if (config_get_string(file, label, &len, text) < 0) return -1;
  std::vector<unsigned char> bytes;
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting.
  int high = -1;
  for (const char* p = text; *p != '\0'; ++p) {
    int d = hex_digit(*p);
    // Anything that is not a hex digit is skipped without dropping a waiting digit. "00 1A" gives
    // the bytes 0x00 and 0x1A, and "1 A" gives the single byte 0x1A. An odd digit left at the end
    // is ignored.
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<unsigned char>(high << 4 | d));
      high = -1;
    }
  }
  int count = static_cast<int>(bytes.size());
  // Unlike config_get_string, a buffer that is too small is still filled with the first bytes
  // before the needed count goes to *length and -1 is returned.
  if (count > *length) {
    if (*length > 0) std::memcpy(data, bytes.data(), static_cast<size_t>(*length));
    CONF_LOG(LogFunc::LV_ERR, fn, "not enough buffer src=%d dst=%d\n", count, *length);
    *length = count;
    return -1;
  }
  // An empty value returns 0. The test avoids memcpy on an empty vector, whose data pointer may be
  // null.
  if (count > 0) std::memcpy(data, bytes.data(), static_cast<size_t>(count));
  return count;
}

// Needs a stream open for both reading and writing, as config_create and config_open_sgdev give.
// The new text is built completely in memory before the file is touched. scsidev is checked for
// null and not used further. The stream returned is the one passed in, so the result does not tell
// whether the write worked.
extern "C" FILE* config_set_string(FILE* file, const char* scsidev, const char* label, const char* data,
                                   int* writtenlen) {
  const char* const fn = "FILE* config_set_string(FILE*, char*, char*, char*, int*)";
  if (writtenlen == nullptr) return file;
  if (file == nullptr || scsidev == nullptr || label == nullptr || data == nullptr) {
    *writtenlen = -1;
    return file;
  }
  // A line break in the value (or the key) would add lines of its own.
  if (jex::safefile::has_line_break(data) || jex::safefile::has_line_break(label)) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. line break in value of label=%s", label);
    *writtenlen = -1;
    return file;
  }
  if (std::fseek(file, 0, SEEK_SET) != 0) return file;
  std::string image;
  char line[kLinePiece];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    const char* eq = std::strchr(line, '=');
    // Each matching line is replaced, not just the first. The label is written as the key, so with
    // label "Mount Status" a line "Mount=1" turns into "Mount Status=" and the new value. When
    // nothing matches, the same lines are written back and the byte count gives no hint of it.
    if (eq != nullptr && key_matches(line, eq, label)) {
      image += label;
      image += '=';
      image += data;
    } else {
      image += line;  // key=value or a line without '=' alike
    }
    image += '\n';
  }
  // Checked before the truncation, so a refusal leaves the file as it was.
  if (image.size() + 1 > kImageBytes) {
    CONF_LOG(LogFunc::LV_ERR, fn, "not enough space. label=%s", label);
    *writtenlen = -1;
    return file;
  }
  // ftruncate does not move the file offset. Without the rewind the text would go to the old read
  // position and leave zero bytes in front of it. The rewind also permits the change from reading
  // to writing on this stream.
  std::rewind(file);
  if (::ftruncate(fileno(file), 0) != 0) {
    *writtenlen = -1;
    return file;
  }
  *writtenlen = static_cast<int>(std::fwrite(image.data(), 1, image.size(), file));
  std::fflush(file);
  return file;
}

// Writes decimal text, so a default such as "0x00" becomes "10" after setting 10. config_get_uint8
// reads both forms.
extern "C" FILE* config_set_uint8(FILE* file, const char* scsidev, const char* label, unsigned char data,
                                  int* writtenlen) {
  if (file == nullptr || scsidev == nullptr || label == nullptr || writtenlen == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, "FILE* config_set_uint8(FILE*, char*, char*, unsigned char, int*)",
             "invalid parameter. fp:0x%p, scsidev=0x%p, label:0x%p, data=0x%p, writtenlen=0x%p",
             static_cast<void*>(file), static_cast<const void*>(scsidev), static_cast<const void*>(label),
             static_cast<const void*>(&data), static_cast<void*>(writtenlen));
    if (writtenlen != nullptr) *writtenlen = -1;
    return file;
  }
  // The longest text is "255", 4 bytes with the NUL.
  char text[8];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(data));
  return config_set_string(file, scsidev, label, text, writtenlen);
}

extern "C" FILE* config_set_uint32(FILE* file, const char* scsidev, const char* label, unsigned int data,
                                   int* writtenlen) {
  if (file == nullptr || scsidev == nullptr || label == nullptr || writtenlen == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, "FILE* config_set_uint32(FILE*, char*, char*, unsigned int, int*)",
             "invalid parameter. fp:0x%p, scsidev=0x%p, label:0x%p, data=0x%p, writtenlen=0x%p",
             static_cast<void*>(file), static_cast<const void*>(scsidev), static_cast<const void*>(label),
             static_cast<const void*>(&data), static_cast<void*>(writtenlen));
    if (writtenlen != nullptr) *writtenlen = -1;
    return file;
  }
  // The longest text is "4294967295", 11 bytes with the NUL.
  char text[16];
  std::snprintf(text, sizeof text, "%u", data);
  return config_set_string(file, scsidev, label, text, writtenlen);
}

// Stores two upper-case digits and a space per byte: 0x01 and 0xAB become "01 AB " with the last
// space kept, which config_get_binary skips when reading. Length 0 is allowed even with null data
// and empties the value. Null checks of file, scsidev and label are left to config_set_string.
extern "C" FILE* config_set_binary(FILE* file, const char* scsidev, const char* label, const unsigned char* data,
                                   int length, int* writtenlen) {
  const char* const fn = "FILE* config_set_binary(FILE*, char*, char*, const unsigned char*, int, int*)";
  constexpr int kMaxBytes = 85;  // 85 x "%02X " fills a 255-character line
  if (writtenlen == nullptr) return file;
  if (length > kMaxBytes || length < 0 || (data == nullptr && length > 0)) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. length=%d label=%s", length, label != nullptr ? label : "");
    *writtenlen = -1;
    return file;
  }
  std::string text;
  // Two digits, the space and the NUL fill it exactly.
  char piece[4];
  for (int i = 0; i < length; ++i) {
    std::snprintf(piece, sizeof piece, "%02X ", data[i]);
    text += piece;
  }
  return config_set_string(file, scsidev, label, text.c_str(), writtenlen);
}
