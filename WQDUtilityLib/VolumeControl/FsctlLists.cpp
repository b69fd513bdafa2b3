// Control commands whose results travel through shared memory, the
// cartridge-memory attributes and the volume label.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DriveControlLog.h"
#include "DriveCtrl.h"
#include "SalvageList.h"
#include "ShareMem.h"

namespace WqdUtilityLib {

namespace {

// Attributes in this range, both ends included, pass their value through shared memory; the others
// use the area inside the record.
constexpr uint16_t kRegionAttrFirst = 0x1580;
constexpr uint16_t kRegionAttrLast = 0x15FF;
bool isRegionAttribute(uint16_t id) { return id >= kRegionAttrFirst && id <= kRegionAttrLast; }

// The path as text: up to its first zero byte.
std::string pathText(const void* data, size_t size) {
  // strnlen stops at size, so data without a zero byte is not read past its end.
  const char* p = static_cast<const char*>(data);
  return std::string(p, strnlen(p, size));
}

}  // namespace

// Count of a file list (recovery-required or salvage): index 0, no region.
static UTIL_RESULT fileListCount(DriveCtrl& ctrl, unsigned long code, const char* name, UTIL_RESULT failure,
                                 uint32_t& count) {
  kvxfs_rec_req_file_info record{};
  count = 0;
  if (ctrl.fsctl(code, &record) == -1) {
    // EINVAL is taken as an empty list: the call succeeds and count stays at the 0 set above.
    if (errno == EINVAL) return 0;
    DC_LOG(LEVEL_I, L"fsctl:%hs, %hs <errno=%d>", ctrl.mountPath().c_str(), name, errno);
    return failure;
  }
  count = record.TotalCount;
  return 0;
}

// One entry of a file list, in two steps: the size of its path, then the path.
static UTIL_RESULT fileListEntry(DriveCtrl& ctrl, unsigned long code, const char* name, UTIL_RESULT failure,
                                 uint32_t index, uint64_t& id, std::string& path) {
  // The region must exist before its name goes into the record, because the driver finds it by
  // that name. id and path are written only when every step has worked.
  ShareMem region("/wqd_" + ctrl.deviceSgName() + "_");
  if (!region.create()) return failure;
  kvxfs_rec_req_file_info record{};
  record.Index = index;
  region.copy_name(record.shm_name, sizeof record.shm_name);
  // The record is not reset between the calls, so the second one carries the path size that the
  // first one brought back.
  for (int step = 0; step < 2; ++step) {
    if (ctrl.fsctl(code, &record) == -1) {
      DC_LOG(LEVEL_I, L"fsctl:%hs, %hs <errno=%d>", ctrl.mountPath().c_str(), name, errno);
      return failure;
    }
  }
  const uint32_t size = record.PathSize;
  const void* data = region.map(size);
  if (data == nullptr) return failure;
  id = record.UniqueId;
  path = pathText(data, size);
  return 0;
}

UTIL_RESULT DriveCtrl::getRecoveryRequiredFileInformationNumber(uint32_t& count) {
  return fileListCount(*this, KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION,
                       "KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFORMATION", 0x00120C00, count);
}

UTIL_RESULT DriveCtrl::getRecoveryRequiredFileInformation(uint32_t index, RecoveryRequiredFile& file) {
  return fileListEntry(*this, KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION,
                       "KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFORMATION", 0x00120C00, index, file.first, file.second);
}

UTIL_RESULT DriveCtrl::getSalvageRequiredFileInformationNumber(uint32_t& count) {
  return fileListCount(*this, KVXFSCTL_GET_SALVAGE_FILENAME, "KVXFSCTL_GET_SALVAGE_FILENAME", 0x00122000, count);
}

// The id that the driver reports is dropped and the index takes its place in file.first, so
// callers must not treat it as a unique id.
UTIL_RESULT DriveCtrl::getSalvageRequiredFileInformation(uint32_t index, RecoveryRequiredFile& file) {
  uint64_t unused = 0;
  const UTIL_RESULT r = fileListEntry(*this, KVXFSCTL_GET_SALVAGE_FILENAME, "KVXFSCTL_GET_SALVAGE_FILENAME",
                                      0x00122000, index, unused, file.second);
  if (r == 0) file.first = index;
  return r;
}

UTIL_RESULT DriveCtrl::getFileNodeListNum(const std::string& path, uint32_t& count) {
  (void)path;  // the volume counts all its objects
  // A zeroed record names no region and no buffer, so only the count comes back.
  KVXFS_NODE_LIST record{};
  if (fsctl(KVXFSCTL_GET_FILE_NODE_LIST, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_FILE_NODE_LIST) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00121800;
  }
  count = record.NodeCount;
  return 0;
}

// One region serves both directions: it carries the path in and the entries out. count is the
// capacity of entries on the way in and the driver's number on the way out.
UTIL_RESULT DriveCtrl::getFileNodeList(const std::string& path, KVXFS_FILE_NODE_INFO* entries, uint32_t& count) {
  ShareMem region("/wqd_" + m_deviceSgName + "_");
  if (!region.create()) return 0x00121800;
  const uint32_t capacity = count;
  // The terminating zero travels with the path: "/a" has length 3.
  const size_t pathLength = path.size() + 1;
  // Large enough for whichever of the two is bigger; with a capacity of 0 the path alone sets the
  // size.
  const size_t regionSize = std::max<size_t>(size_t{capacity} * sizeof(KVXFS_FILE_NODE_INFO), pathLength);
  // BufferLength has 32 bits, so a larger size is refused before the cast below could cut it.
  if (regionSize > UINT32_MAX || !region.write(path.c_str(), regionSize, pathLength)) return 0x00121800;
  KVXFS_NODE_LIST record{};
  record.PathLength = static_cast<uint32_t>(pathLength);
  region.copy_name(record.shm_name, sizeof record.shm_name);
  record.BufferLength = static_cast<uint32_t>(regionSize);
  if (fsctl(KVXFSCTL_GET_FILE_NODE_LIST, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_FILE_NODE_LIST) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00121800;
  }
  const void* data = region.map(regionSize);
  if (data == nullptr) return 0x00121800;
  // This is the driver's number, even if it is above the capacity. With room for 10 and 25
  // reported, count becomes 25 but only 10 entries are copied, so the caller must also keep to its
  // own capacity.
  count = record.ReturnedEntries;
  // Never more than fits both the caller's array and the region.
  const size_t copied = std::min<size_t>(std::min(capacity, record.ReturnedEntries),
                                         regionSize / sizeof(KVXFS_FILE_NODE_INFO));
  // Skipped for 0, so entries may be null when the capacity is 0.
  if (copied != 0) std::memcpy(entries, data, copied * sizeof(KVXFS_FILE_NODE_INFO));
  return 0;
}

// The value comes back through the region or inside the record, depending on the id. On failure
// data is unchanged, but format may already have been set.
UTIL_RESULT DriveCtrl::readCMAttribute(uint16_t id, uint8_t& format, std::vector<uint8_t>& data) {
  ShareMem region("/wqd_" + m_deviceSgName + "_");
  const bool viaRegion = isRegionAttribute(id);
  // The region object is always constructed, but shared memory is created only for ids that need
  // it.
  if (viaRegion && !region.create()) return 0x00121B00;
  kvxfs_attr_data record{};
  record.AttributeId = id;
  // The inline area holds 260 bytes: ask for no more than fits.
  record.Length = viaRegion ? 0x220 : KVXFS_ATTR_INLINE_SIZE;
  record.Value = 1;
  if (viaRegion) region.copy_name(record.shm_name, sizeof record.shm_name);
  if (fsctl(KVXFSCTL_READ_ATTRIBUTE, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_READ_ATTRIBUTE) 0x%04X error errno=%d", m_mountPath.c_str(), id, errno);
    return 0x00121B00;
  }
  format = record.Format;
  if (viaRegion) {
    // Length now holds the driver's answer, not the size asked for above.
    const void* p = region.map(record.Length);
    if (p == nullptr) return 0x00121B00;
    const auto* b = static_cast<const uint8_t*>(p);
    data.assign(b, b + record.Length);
    return 0;
  }
  // A reported length beyond the inline area would make the copy read past the record.
  if (record.Length > KVXFS_ATTR_INLINE_SIZE) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_READ_ATTRIBUTE) 0x%04X error length %u", m_mountPath.c_str(), id,
           record.Length);
    return 0x00121B00;
  }
  data.assign(record.value, record.value + record.Length);
  return 0;
}

UTIL_RESULT DriveCtrl::writeCMAttribute(uint16_t id, uint8_t format, uint32_t length, const uint8_t* data) {
  ShareMem region("/wqd_" + m_deviceSgName + "_");
  kvxfs_attr_data record{};
  record.AttributeId = id;
  record.Format = format;
  record.Length = length;
  // Unlike the inline area, the region is sized to the value, so this branch has no fixed upper
  // limit of its own.
  if (isRegionAttribute(id)) {
    if (!region.create() || !region.write(data, length, length)) return 0x00121C00;
    region.copy_name(record.shm_name, sizeof record.shm_name);
  } else if (length > KVXFS_ATTR_INLINE_SIZE) {
    // Cut short it would write another value than the caller's.
    DC_LOG(LEVEL_I, L"KVXFSCTL_WRITE_ATTRIBUTE 0x%04X length %u over the inline area", id, length);
    return 0x00121C00;
  } else if (length != 0) {
    // Not reached for length 0, so data may be null for an empty inline value.
    std::memcpy(record.value, data, length);
  }
  if (fsctl(KVXFSCTL_WRITE_ATTRIBUTE, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_WRITE_ATTRIBUTE) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00121C00;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::setLogicalVolumeIdentifier(const std::string& label) {
  // Naming the byte order keeps iconv from writing a byte-order mark. Failure is reported as -1
  // cast to iconv_t, not as null.
  iconv_t cd = ::iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    DC_LOG(LEVEL_I, L"iconv_open error errno=%d", errno);
    return 0x0D000001;
  }
  KVXFS_LOGICAL_VOLUME_IDENTIFIER record{};
  // iconv takes a pointer to non-const text, so it works on a copy of the label.
  std::string in = label;
  char* inp = in.data();
  size_t inLeft = in.size();
  // Room for 63 UTF-16 units. A longer label makes iconv fail and the call return 0x0D000002, so a
  // label is never cut short. Characters outside the basic plane take two units each.
  char units[126];
  char* outp = units;
  size_t outLeft = sizeof units;
  const size_t r = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
  // Read before iconv_close, which may change it.
  const int err = errno;
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) {
    DC_LOG(LEVEL_I, L"iconv error errno=%d", err);
    return 0x0D000002;
  }
  const size_t produced = sizeof units - outLeft;
  std::memcpy(record.Name, units, produced);
  // The length is in bytes, not characters: "ABC" gives 6. The largest value, 126, fits the 8-bit
  // field.
  record.NameLen = static_cast<uint8_t>(produced);
  if (fsctl(KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00121D00;
  }
  return 0;
}

// Reverses the conversion of setLogicalVolumeIdentifier(). label is changed only on success.
bool DriveCtrl::getVolumeLabel(std::string& label) {
  KVXFS_LOGICAL_VOLUME_IDENTIFIER record{};
  if (fsctl(KVXFSCTL_GET_LOGICAL_VOLUME_IDENTIFIER, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_LOGICAL_VOLUME_IDENTIFIER) error errno=%d", m_mountPath.c_str(), errno);
    return false;
  }
  // The volume answers UTF-16LE without a byte-order mark.
  iconv_t cd = ::iconv_open("UTF-8", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    DC_LOG(LEVEL_I, L"iconv_open err");
    return false;
  }
  char units[sizeof record.Name];
  std::memcpy(units, record.Name, sizeof units);
  char* inp = units;
  // The driver's length is capped at the size of the array, so a larger one cannot lead iconv past
  // it.
  size_t inLeft = std::min<size_t>(record.NameLen, sizeof units);
  char out[505] = {};
  char* outp = out;
  // The last byte is held back and stays 0 from the initialiser, so out is always terminated.
  size_t outLeft = sizeof out - 1;
  const size_t r = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) {
    DC_LOG(LEVEL_I, L"iconv err");
    return false;
  }
  // Assigned as a C string, so the label ends at the first zero character.
  label = out;
  return true;
}

// Asks twice with the same record: the first answer tells whether there are entries, the second
// delivers them into the region. With no entries it returns before touching list, which then keeps
// what it held.
UTIL_RESULT DriveCtrl::getSalvageFileInforList(FileInfoList& list) {
  ShareMem region("/wqd_" + m_deviceSgName + "_");
  if (!region.create()) return 0x00122100;
  KVXFS_SALVAGE_FILE_INFO_LIST record{};
  record.CopyRequest = 1;
  region.copy_name(record.shm_name, sizeof record.shm_name);
  if (fsctl(KVXFSCTL_GET_SALVAGE_FILE_INFO_LIST, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl:KVXFSCTL_GET_SALVAGE_FILE_INFO_LIST <errno=%d>", errno);
    return 0x00122100;
  }
  if (record.TotalOfFileInfoNum == 0) return 0;
  if (fsctl(KVXFSCTL_GET_SALVAGE_FILE_INFO_LIST, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl:KVXFSCTL_GET_SALVAGE_FILE_INFO_LIST <errno=%d>", errno);
    return 0x00122100;
  }
  const uint32_t total = record.TotalLength;
  // The region holds the entries only, without the list's 8-byte head.
  const void* p = region.map(total > 8 ? total - 8 : 0);
  if (p == nullptr) return 0x00122100;
  // The block has the full reported length although 8 bytes fewer are copied, so entries start at
  // offset 0 and the last 8 bytes stay zero.
  auto block = std::make_shared<std::vector<uint8_t>>(total, 0);
  // The second limit keeps the copy inside the region whatever length was reported.
  const size_t copied = std::min<size_t>(total >= 8 ? total - 8 : 0, region.regionSize());
  std::memcpy(block->data(), p, copied);
  DC_LOG(LEVEL_I, L"TotalOfFileInfoNum=%u TotalLength=%u", record.TotalOfFileInfoNum, total);
  // The entries are plain pointers into this block, so list.data must live as long as they are
  // used, and the vector must not be resized.
  list.data = block;
  list.entries.clear();
  volume::walkSalvageList(*block, record.TotalOfFileInfoNum, list.entries);
  return 0;
}

namespace volume {

// Length in bytes of one entry with its sectors. One group with BlocksA 4 gives (4 + 3) * 2048 +
// 24 = 14360; a second group with BlocksB 2 gives (4 + 2 + 5) * 2048 + 24 = 22552. The sum is made
// in 64 bits, so large block counts do not wrap.
uint64_t salvageEntryLength(const KVXFS_SALVAGE_FILE_INFO& head) {
  return head.HasSecondGroup != 0 ? (uint64_t{head.BlocksA} + head.BlocksB + 5) * 2048 + 24
                                  : (uint64_t{head.BlocksA} + 3) * 2048 + 24;
}

// Every head and its sectors must lie inside the block: a head that claims
// more ends the walk rather than sending it past the data.
void walkSalvageList(const std::vector<uint8_t>& block, uint32_t count,
                     std::list<std::pair<const KVXFS_SALVAGE_FILE_INFO*, uint64_t>>& entries) {
  const uint64_t total = block.size();
  uint64_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The head must fit before it is read, since its own fields give the length of the entry.
    if (offset + sizeof(KVXFS_SALVAGE_FILE_INFO) > total) {
      DC_LOG(LEVEL_I, L"Warning:size over %llu > TotalLength at %u (idx=%d)",
             static_cast<unsigned long long>(offset + sizeof(KVXFS_SALVAGE_FILE_INFO)),
             static_cast<unsigned>(total), static_cast<int>(i));
      return;
    }
    const auto* head = reinterpret_cast<const KVXFS_SALVAGE_FILE_INFO*>(block.data() + offset);
    // At least 3 * 2048 + 24 = 6168, so the offset moves forward on every pass.
    const uint64_t length = salvageEntryLength(*head);
    if (offset + length > total) {
      DC_LOG(LEVEL_I, L"Warning:size over %llu > TotalLength at %u (idx=%d)",
             static_cast<unsigned long long>(offset + length), static_cast<unsigned>(total), static_cast<int>(i));
      // Entries found before this point stay in the list, so the caller may get fewer than count.
      return;
    }
    // Stores a pointer into the block, not a copy of the head.
    entries.emplace_back(head, length);
    offset += length;
  }
}

}  // namespace volume

}  // namespace WqdUtilityLib
