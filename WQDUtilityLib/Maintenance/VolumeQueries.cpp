// The parity stream's name, the allocation of a file or stream and the
// parity data, asked of the mounted volume through the control file.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DriveCtrl.h"
#include "MaintenanceLog.h"
#include "ParityFile.h"
#include "ShareMem.h"

namespace WqdUtilityLib {

namespace {

const uint8_t kNothing = 0;  // sizes a region without copying into it

// Copies `text` into a fixed field, always terminated; false when it is cut.
template <size_t N>
bool putName(char (&field)[N], const std::string& text) {
  // The test is `>=` because the terminator needs a byte too: an 8-byte field takes at most 7
  // characters. Refused text leaves the field as it was.
  if (text.size() >= N) return false;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
  return true;
}

}  // namespace

// One request answers everything here; `name` is assigned only on success, so a caller's string
// survives each error return.
UTIL_RESULT DriveParityVolume::getParityName(const std::string& path, std::string& name) {
  KVXFS_ALT_STREAM_INFO info{};
  if (DriveCtrl::fsctl(path, KVXFSCTL_GET_ALT_STREAM_INFO, &info, true) == -1) {
    MT_LOG(2, L"fsctl(%hs, KVXFSCTL_GET_ALT_STREAM_INFO) error errno=%d", path.c_str(), errno);
    return 0x00120D00;
  }
  // The log line and the assignment below read up to the first zero byte, so one is forced into
  // the last place whatever the request returned.
  info.Name[sizeof info.Name - 1] = '\0';
  MT_LOG(1, L"[####]parity stream name=%hs, TotalNumOfAlternateStream=%u", info.Name, info.TotalNumOfAlternateStream);
  // The request worked but the file has no alternate stream, which gets its own code, apart from
  // the 0x00120D00 of a failed request.
  if (info.TotalNumOfAlternateStream < 1) {
    MT_LOG(2, L"TotalNumOfAlternateStream %u less than 1", info.TotalNumOfAlternateStream);
    return 0x04000021;
  }
  name = info.Name;
  return 0;
}

// The same request is made twice: first for the number of entries alone, then, with a region sized
// for that number, for the entries themselves. `count` is set after the first, so a later failure
// can leave it changed while `extents` is untouched.
UTIL_RESULT DriveParityVolume::getFileAlloc(bool bFile, uint32_t& count, const std::string& path,
                                            std::vector<KVXFS_SPACE_ENTRY>& extents) {
  kvxfs_space_entries_buf record{};
  if (DriveCtrl::fsctl(path, KVXFSCTL_GET_FILE_ALLOCATION, &record, true) == -1) return 0x00120E00;
  count = record.TotalSpaceCount;
  if (count == 0) {
    MT_LOG(2, L"fsctl(%hs, KVXFSCTL_GET_FILE_ALLOCATION) TotalSpaceCount==0", path.c_str());
    // `bFile` affects nothing but this choice of error code.
    return bFile ? 0x04000023 : 0x04000024;
  }
  ShareMem region("/wqd_" + drive_.deviceSgName() + "_filealloc_");
  const size_t bytes = size_t{count} * sizeof(KVXFS_SPACE_ENTRY);
  if (!region.create() || !region.write(&kNothing, bytes, 0)) return 0x00120E00;
  // A switch rather than a number of entries: it stays 1 whatever `count` is.
  record.SpaceEntries = 1;
  region.copy_name(record.shm_name, sizeof record.shm_name);
  if (DriveCtrl::fsctl(path, KVXFSCTL_GET_FILE_ALLOCATION, &record, true) == -1) return 0x00120E00;
  const void* data = region.map(bytes);
  if (data == nullptr) return 0x00120E00;
  // The file may have changed between the two calls: never more than asked.
  count = std::min(count, record.TotalSpaceCount);
  // With 10 entries counted first, a second answer of 8 gives 8, and one of 12 gives the first 10,
  // all the region was sized for.
  const auto* first = static_cast<const KVXFS_SPACE_ENTRY*>(data);
  extents.assign(first, first + count);
  return 0;
}

// Works in two passes like getFileAlloc, but picks the stream by name. `size` comes from the first
// pass and is not refreshed by the second.
UTIL_RESULT DriveParityVolume::getParityAllocation(const std::string& path, const std::string& stream,
                                                   uint64_t& size, uint32_t& count,
                                                   std::vector<KVXFS_SPACE_ENTRY>& extents) {
  KVXFS_PARITY_ALLOCATION record{};
  // An overlong name is refused, since a shortened one could denote a different stream.
  if (!putName(record.ParityName, stream)) return 0x00122500;
  if (DriveCtrl::fsctl(path, KVXFSCTL_GET_PARITY_ALLOCATION, &record, true) == -1) return 0x00122500;
  size = record.TotalLength;
  count = record.TotalSpaceCount;
  MT_LOG(2, L"[####]size=%lu count=%lu", static_cast<unsigned long>(size), static_cast<unsigned long>(count));
  if (count == 0) {
    MT_LOG(2, L"fsctl(%hs, KVXFSCTL_GET_PARITY_ALLOCATION) TotalSpaceCount==0", path.c_str());
    return 0x04000024;
  }
  ShareMem region("/wqd_" + drive_.deviceSgName() + "_sgx_x_");
  const size_t bytes = size_t{count} * sizeof(KVXFS_SPACE_ENTRY);
  if (!region.create() || !region.write(&kNothing, bytes, 0)) return 0x00122500;
  record.UseSharedMemory = 1;
  region.copy_name(record.shm_name, sizeof record.shm_name);
  if (DriveCtrl::fsctl(path, KVXFSCTL_GET_PARITY_ALLOCATION, &record, true) == -1) return 0x00122500;
  const void* data = region.map(bytes);
  if (data == nullptr) return 0x00122500;
  count = std::min(count, record.TotalSpaceCount);
  const auto* first = static_cast<const KVXFS_SPACE_ENTRY*>(data);
  extents.assign(first, first + count);
  return 0;
}

// `length` carries the bytes wanted in and the bytes delivered out; on failure neither it nor
// `buffer` is changed.
UTIL_RESULT DriveParityVolume::getParityData(const std::string& path, const std::string& stream, uint64_t offset,
                                             uint32_t& length, uint8_t* buffer) {
  KVXFS_PARITY_DATA record{};
  if (!putName(record.ParityName, stream)) return 0x00122600;
  ShareMem region("/wqd_" + drive_.deviceSgName() + "_sgx_x_");
  if (!region.create() || !region.write(&kNothing, length, 0)) return 0x00122600;
  record.Offset = offset;
  record.ReadSize = length;
  // Set to 1, not to the address of `buffer`: the bytes arrive through the region named below and
  // are copied from there.
  record.pReadDataBuffer = 1;
  region.copy_name(record.shm_name, sizeof record.shm_name);
  // ReadSize is overwritten by the request with what was read; zero counts as a failure, not as an
  // end of data.
  if (DriveCtrl::fsctl(path, KVXFSCTL_GET_PARITY_DATA, &record, true) == -1 || record.ReadSize == 0) {
    MT_LOG(2, L"fsctl(%hs, KVXFSCTL_GET_PARITY_DATA) ReadSize==0", path.c_str());
    return 0x00122600;
  }
  const void* data = region.map(length);
  if (data == nullptr) return 0x00122600;
  // Clamped in 64 bits before narrowing: of 4096 bytes wanted, an answer of 1000 copies 1000, and
  // one of 5000 copies 4096, so `buffer` is not overrun.
  const uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(record.ReadSize, length));
  std::memcpy(buffer, data, got);
  length = got;
  return 0;
}

}  // namespace WqdUtilityLib
