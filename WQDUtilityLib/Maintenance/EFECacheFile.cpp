/*
 * Writes a cache file of back-to-back binary records behind a 24-byte header, and works out where
 * such files live and what they are called. A caller takes the folder from getCachePath and hands
 * it to write, which builds the name through fileName, streams the records while chaining crc32
 * over them, and fills in the header at the end. Failures in fileName and write are logged and
 * thrown as kCacheFileError. recordLength stands apart: it sizes one record from its first 24
 * bytes, for whoever assembles the record list.
 */
#include "EFECacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "MaintenanceLog.h"
#include "WQDUtilityLibException.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace {

constexpr UTIL_RESULT kCacheFileError = 0x0F000008;
constexpr const char* kDefaultCacheFolder = "/opt/qorv/jexudf/FsCacheFile";
constexpr const char* kGlobalSettings = "/etc/qorv/jexudf/jexudf.conf";
constexpr const char* kCacheKey = "Fs Cache File Path=";

std::string trimSpaces(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Bits leave at the low end, so the polynomial is in its reflected form. Entry 128 shifts
      // down to 1 in seven steps and the eighth turns it into 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// All of `n` bytes, or false.
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    // A signal before any byte was written is no failure. A partial write moves p forward and the
    // loop sends the rest.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

uint32_t EFECacheFile::crc32(const uint8_t* data, size_t length, uint32_t running) {
  const auto& t = crcTable();
  // Undoing the final inversion of the previous call lets calls be chained: passing one block's
  // result as `running` for the next gives the CRC of both joined. A start value of 0 becomes all
  // ones.
  uint32_t c = ~running;
  for (size_t i = 0; i < length; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

void EFECacheFile::getCachePath(std::string& path) {
  std::string folder = kDefaultCacheFolder;
  const std::string settings = jex::platform::host_path(kGlobalSettings);
  // Without a settings file the default folder stands.
  if (::access(settings.c_str(), F_OK) == 0) {
    std::ifstream in(settings);
    if (!in) {
      MT_LOG(2, L"open(%hs) error. errno:%d", settings.c_str(), errno);
    } else {
      const size_t keyLen = std::strlen(kCacheKey);
      std::string line;
      while (std::getline(in, line)) {
        if (line.size() < keyLen) continue;
        // The key must start the line, and the first match wins; the rest of the line is taken as
        // it is, spaces included.
        if (line.compare(0, keyLen, kCacheKey) == 0) {
          folder = line.substr(keyLen);
          break;
        }
      }
    }
  }
  path = jex::platform::host_path(folder) + "/Caches/EFECache";
}

std::string EFECacheFile::fileName(const std::string& mediumUniqueId, uint32_t identifier) {
  const std::string id = trimSpaces(mediumUniqueId);
  bool plain = id != "." && id != "..";
  for (unsigned char c : id) plain = plain && c > 0x20 && c < 0x7F && c != '/';
  if (!plain) {
    MT_LOG(2, L"EFECacheFile medium id \"%hs\" is not a file name", id.c_str());
    MT_THROW(kCacheFileError);
  }
  char tail[16];
  // Medium id "AB01  " with identifier 0x1A gives "AB01_#0000001a"; the tail needs 11 bytes with
  // its terminator.
  std::snprintf(tail, sizeof tail, "_#%08x", identifier);
  std::string name = id + tail;
  if (name.size() > 255) name.resize(255);
  return name;
}

std::string EFECacheFile::write(const std::string& folder, const std::string& mediumUniqueId, uint32_t kind,
                                uint32_t identifier, const Records& records) {
  const std::string path = folder + "/" + fileName(mediumUniqueId, identifier);
  // Only root's: the records are the volume's file entries.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    MT_LOG(2, L"EFECacheFile(%hs) open error %d", path.c_str(), errno);
    MT_THROW(kCacheFileError);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  (void)::fchmod(fd, 0600);  // an older file of the same name may have had other bits
  // Leaves room for the header. Until it is written the gap reads as zeros, so the format word is
  // 0 and not kFormat.
  if (::lseek(fd, kHeaderSize, SEEK_SET) != static_cast<off_t>(kHeaderSize)) {
    MT_LOG(2, L"EFECacheFile(%hs) fseek(24) error", path.c_str());
    MT_THROW(kCacheFileError);
  }
  uint32_t crc = 0;
  uint64_t total = kHeaderSize;
  for (const auto& [data, length] : records) {
    if (length == 0) continue;
    crc = crc32(data, length, crc);
    total += length;
    // The size field has 32 bits, so the sum is kept in 64 and checked before the bytes go out.
    if (total > UINT32_MAX || !writeAll(fd, data, length)) {
      MT_LOG(2, L"EFECacheFile(%hs) fwrite error", path.c_str());
      MT_THROW(kCacheFileError);
    }
  }
  // The header goes last: a file cut short keeps no valid header.
  uint8_t header[kHeaderSize];
  putLE32(header + 0, kFormat);
  putLE32(header + 4, static_cast<uint32_t>(records.size()));
  // The total includes the header: a single record of 8216 bytes gives 8240.
  putLE32(header + 8, static_cast<uint32_t>(total));
  putLE32(header + 12, kind);
  putLE32(header + 16, identifier);
  putLE32(header + 20, records.empty() ? 0 : crc);
  if (::lseek(fd, 0, SEEK_SET) != 0 || !writeAll(fd, header, sizeof header)) {
    MT_LOG(2, L"EFECacheFile(%hs) fwrite error", path.c_str());
    MT_THROW(kCacheFileError);
  }
  MT_LOG(2, L"EFECacheFile(%hs) write complete", path.c_str());
  return path;
}

uint32_t EFECacheFile::recordLength(const uint8_t* record, size_t available) {
  if (available < 24) return 0;
  // Both counts are little-endian 16-bit values. N = 1 with byte 14 clear gives 24 + 2048 * 4 =
  // 8216; N = 1, M = 2 with it set gives 24 + 2048 * 8 = 16408. The largest counts still fit 32
  // bits. The result may exceed `available`, so the caller has to compare the two.
  const uint32_t n = record[20] | (record[21] << 8);
  const uint32_t m = record[22] | (record[23] << 8);
  const uint64_t sectors = record[14] != 0 ? uint64_t{n} + m + 5 : uint64_t{n} + 3;
  return static_cast<uint32_t>(24 + 2048 * sectors);
}

}  // namespace WqdUtilityLib
