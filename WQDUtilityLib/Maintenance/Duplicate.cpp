/*
 * Copies the listed files of a volume to a temporary folder or a destination and keeps a status
 * per file. getFilesDuplicateMedia must come first: it fills m_map and m_root, which the checks,
 * the copy and the result list walk. doDuplicateMedia creates the folders and runs copyEntry over
 * the map; a cartridge target is then flushed, checked by verifyEntry and rewritten in rounds
 * where needed. A temp run leaves paths, times, link targets and statuses in the map for a later
 * TEMP_TO_DEST run. Inner steps return 0 to go on to the next file, even after a file error kept
 * in its status, and nonzero to end the run.
 */
#include "Duplicate.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "MaintenanceLog.h"
#include "PathResolution.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace {

using W = WQDUtility;

constexpr uint32_t kBufferSize = 0x2000000;  // 32 MiB
constexpr UTIL_RESULT kCancelled = 0x0600FFFF;
constexpr UTIL_RESULT kDriveLost = 0x00210001;

// The field may fill its array without a terminator, hence strnlen. Inner blanks stay: "  AB 12  "
// becomes "AB 12", and a field of blanks alone becomes an empty string.
std::string trimBlanks(const char* text, size_t n) {
  std::string s(text, strnlen(text, n));
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Space is taken in whole units: 70000 bytes in units of 65536 count as 131072, and an empty file
// counts as 0. A unit of 0 leaves the size as it is.
uint64_t roundUp(uint64_t x, uint64_t unit) { return unit == 0 ? x : (x + unit - 1) / unit * unit; }

std::string parentPart(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Closes a handle of a FileOperationCallback unless closed already.
class Closer {
 public:
  Closer(W::FileOperationCallback* ops, W::HandleType h) : ops_(ops), h_(h) {}
  ~Closer() { close(); }
  // May be called early and again by the destructor; closed_ makes the second call do nothing. A
  // negative handle, as symbolic links have in copyEntry, is not passed on. A copied Closer would
  // close the same handle twice.
  void close() {
    if (!closed_ && h_ >= 0) ops_->close(h_);
    closed_ = true;
  }

 private:
  W::FileOperationCallback* ops_;
  W::HandleType h_;
  bool closed_ = false;
};

// Evaluates the expression inside a lambda, so exceptions become result codes: the library's own
// code, 0x00010001 for other standard exceptions and 0x00010002 for the rest. A return inside
// leaves only that lambda. A multi-statement body is passed in an extra pair of parentheses,
// because its commas would otherwise split the macro argument.
#define GUARDED(expr)                                                                                              \
  [&]() -> UTIL_RESULT {                                                                                            \
    try {                                                                                                           \
      return (expr);                                                                                                \
    } catch (const WQDUtilityLibException& e) {                                                                     \
      MT_LOG(1, L"WQDUtilityLibException result=0x%08X throw at path=%ls function=%hs line=%u", e.getResult(),     \
             e.getPath().c_str(), e.getFunction().c_str(), e.getLine());                                            \
      return e.getResult();                                                                                         \
    } catch (const std::exception& e) {                                                                             \
      MT_LOG(1, L"std::exception: what()=%hs", e.what());                                                          \
      return 0x00010001u;                                                                                           \
    } catch (...) {                                                                                                 \
      MT_LOG(1, L"unknown exception");                                                                              \
      return 0x00010002u;                                                                                           \
    }                                                                                                               \
  }()

}  // namespace

// The settings and working state of one run, built by doDuplicateMediaImpl and handed by reference
// to copyEntry and verifyEntry.
struct Duplicate::Args {
  ProgressCounter progress;
  W::DuplicateMediaCallback* callback = nullptr;
  // SRC_TO_DEST has both readsSource and writesDest set, SRC_TO_TEMP only readsSource, and
  // TEMP_TO_DEST only writesDest.
  bool readsSource = false;
  W::DuplicateType type = W::SRC_TO_DEST;
  // Ends with a slash, so a relative path can be appended directly; targetPath keeps the path as
  // it was given, for the space check before a retry.
  std::string targetRoot;
  W::DriveKind kind = W::DRIVE_OTHER;
  bool writesDest = false;
  std::string targetPath;
  // Filled only for DRIVE_JEX, where the flush and the drive checks need the device; it stays
  // empty for a folder target.
  std::string targetDevice;
  std::vector<uint8_t> buffer;
  W::WriteErrorPolicy policy = W::END;
  bool restrictSpanning = false;
};

// ------------------------------------------------------------------ set-up

Duplicate::Duplicate(ProcessCallback* progress) : m_progress(progress) {}
Duplicate::~Duplicate() = default;

// The limit covers files and folders together. The medium type is tested first, so 0xF2 gets its
// own limit whatever the volume type. 0 means an unknown volume type, which the caller refuses.
uint32_t Duplicate::objectLimit(uint8_t mediumType, uint8_t volumeType) {
  if (mediumType == 0xF2) return 800000;
  if (volumeType == 0) return 60000;
  if (volumeType == 1) return 240000;
  return 0;
}

uint64_t Duplicate::metadataPerDisc(uint8_t volumeType, uint64_t files, uint64_t dirs) {
  // In 64 bits: the 32-bit product of the original wraps above about 60000
  // files and lets a destination that cannot take the copy pass.
  const uint64_t bytes = volumeType != 0 ? (files + dirs) * 25828 : files * 70884 + dirs * 25828;
  // A tenth of the metadata estimate, rounded up to 64 KiB. For volume type 1 with 1000 files and
  // 10 folders: 1010 * 25828 = 26086280, a tenth is 2608628, and the result is 2621440.
  return (bytes / 10 + 0xFFFF) & ~uint64_t{0xFFFF};
}

std::string Duplicate::replacementName(const std::string& id, uint32_t counter) {
  // The id comes from the cartridge: it must stay one name in the folder.
  std::string safe = id;
  // The casts keep bytes from 0x80 up unchanged; as signed chars they would be negative and count
  // as below 0x21. The id "AB 12/3" with counter 7 yields "AB_12_3_000007".
  for (auto& c : safe)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) == 0x7F || c == '/') c = '_';
  // Large enough for the underscore, the ten digits a 32-bit counter can reach and the terminator.
  char tail[16];
  std::snprintf(tail, sizeof tail, "_%06u", counter);
  return safe + tail;
}

void Duplicate::makeMap(const std::string& prefix, const std::shared_ptr<Dir>& dir) {
  for (const auto& f : dir->files) {
    FileInfo e;
    e.relativePath = prefix + f.name;
    // Points into the folder's own file list, so that list must not change while m_map is in use.
    // The shared parent pointer set next keeps the folder, and with it the file, alive.
    e.file = &f;
    e.parent = dir;
    e.symlink = (f.attributes & kAttrSymlink) != 0;
    m_map.emplace(e.symlink ? 0 : f.id, std::move(e));
  }
  for (const auto& d : dir->dirs) makeMap(prefix + d->name + "/", d);
}

void Duplicate::useSource(const std::string& mountPath, const std::string& sourcePath, const std::string& mediumId,
                          FileList& list, W::FilesInfo& info) {
  m_mountPath = mountPath;
  m_sourcePath = sourcePath.empty() ? "/" : sourcePath;
  // Source paths are joined as mount path, source path and relative path, so the middle part must
  // end with a slash: "/docs" is kept as "/docs/".
  if (m_sourcePath.back() != '/') m_sourcePath += "/";
  m_mediumUniqueId = mediumId;
  m_list = list;
  m_dirCount = m_list.dirs;
  m_fileCount = m_list.files;
  info.files = m_list.files;
  // Only the size bits are kept, because progress reports place their phase number in the bits
  // from 60 up.
  info.size = m_list.totalSize & W::FilesInfo::kSizeMask;
  m_tempRoot = std::make_shared<DirTemp>();
  m_map.clear();
  if (m_list.nodes != 0 && m_list.root) {
    m_root = m_list.root;
    // The folder holds this node weakly and m_tempRoot owns it. createDir and copyEntry hang
    // whatever a temp run creates below it, which is how deleteTemp finds it.
    m_root->temp = m_tempRoot;
    makeMap("", m_root);
  } else {
    m_root = std::make_shared<Dir>();
    const std::string p = sourcePath.empty() ? "/" : sourcePath;
    // The search starts before a possible trailing slash, so "/a/docs" is cut after the slash at
    // index 2 and named "docs". A one-character path starts at 0 instead of wrapping below zero.
    const size_t slash = p.find_last_of('/', p.size() > 1 ? p.size() - 2 : 0);
    m_root->name = p == "/" ? "/" : p.substr(slash == std::string::npos ? 0 : slash + 1);
    m_root->temp = m_tempRoot;
  }
}

UTIL_RESULT Duplicate::getFilesDuplicateMedia(const std::string& devicePath, const std::string& sourcePath,
                                              bool copyAttributes, bool protect, W::FilesInfo& info) {
  info = {};
  m_devicePath = devicePath;
  const UTIL_RESULT r = GUARDED(([&]() -> UTIL_RESULT {
    // Released first because make_unique builds the new object before the assignment would destroy
    // the old one, and two DriveCtrl objects for a device would exist at once.
    m_source.reset();
    m_source = std::make_unique<DriveCtrl>(devicePath, false, m_progress);
    if (UTIL_RESULT e = m_source->open()) {
      MT_LOG(2, L"open error");
      return e;
    }
    bool present = false;
    if (UTIL_RESULT e = m_source->checkMediaExist(present)) {
      MT_LOG(2, L"checkMediaExist error");
      return e;
    }
    if (!present) {
      MT_LOG(2, L"media is not exist");
      return 0x00220003u;
    }
    if (m_source->close() != 0) MT_LOG(2, L"close error");
    // Protection is set before the identity and the file list are read, so both describe the
    // volume after the change. A failure here ends the listing.
    if (protect) {
      if (UTIL_RESULT e = m_source->protectVolumeFromChange()) {
        MT_LOG(2, L"protectVolumeFromChange error");
        return e;
      }
    }
    KVXFS_VOLUME_IDENTITY_INFORMATION identity{};
    if (UTIL_RESULT e = m_source->getVolumeIdentityInformation(identity)) {
      MT_LOG(2, L"getVolumeIdentityInformation error");
      return e;
    }
    // This id is what isSameMedia later compares with, and it also forms the names given to files
    // whose own names are too long.
    const std::string id = trimBlanks(identity.MediumSerial, sizeof identity.MediumSerial);
    MT_LOG(1, L"MediaUniqueId=\"%hs\"", id.c_str());
    FileList list;
    const std::string path = sourcePath.empty() ? "/" : sourcePath;
    if (UTIL_RESULT e = makeFileList(*m_source, path, list)) {
      MT_LOG(2, L"makeFileList error");
      return e;
    }
    useSource(m_source->mountPath(), sourcePath, id, list, info);
    m_copyAttributes = copyAttributes;
    if (copyAttributes) {
      std::string label;
      // This call returns true on success, unlike its neighbours, where 0 is success. Without a
      // label the copy goes on and the destination's label is left alone.
      if (m_source->getVolumeLabel(label)) {
        m_label = label;
      } else {
        MT_LOG(1, L"getVolumeLabel error");
        m_label.reset();
      }
      m_attributes.clear();
      // An attribute that cannot be read is logged and left out of m_attributes, so it is not
      // written to the destination either.
      auto readCM = [&](uint16_t id16) {
        CMAttr a;
        a.id = id16;
        if (m_source->readCMAttribute(id16, a.format, a.value) == 0)
          m_attributes.push_back(std::move(a));
        else
          MT_LOG(2, L"KVXFSCTL_READ_ATTRIBUTE 0x%04X error", id16);
      };
      readCM(0x0806);
      readCM(0x1505);
      // The range is inclusive: 28 attributes, which with the two above makes 30 reads.
      for (uint16_t id16 = 0x1580; id16 <= 0x159B; ++id16) readCM(id16);
    }
    return 0;
  }()));
  // A source that was not fully prepared is dropped, so later steps find no DriveCtrl rather than
  // a half-checked one.
  if (r != 0) m_source.reset();
  return r;
}

// ------------------------------------------------------------------ checks

UTIL_RESULT Duplicate::checkDuplicateMedia(W::DriveKind kind, const std::string& dest, bool format, bool& rewritable,
                                           W::CheckResult& result, W::FileOperationCallback* ops) {
  // Only the pointer is kept, so a caller's object must live for as long as the calls that use it.
  // With null, the built-in file access is used.
  m_ops = ops != nullptr ? ops : &m_posix;
  return checkDuplicateMediaImpl(kind, dest, format, rewritable, result, nullptr);
}

UTIL_RESULT Duplicate::checkDuplicateMediaImpl(W::DriveKind kind, const std::string& dest, bool format,
                                               bool& rewritable, W::CheckResult& result, const uint64_t* fileSize) {
  // The return value says whether the check could be made, and result says how it came out, so 0
  // together with CHECK_SPACE is a valid answer. A null fileSize checks the whole map; copyEntry
  // passes one file's size before it retries.
  result = W::CHECK_OK;
  if (kind != W::DRIVE_JEX) {
    struct statvfs vfs;
    if (::statvfs(dest.c_str(), &vfs) != 0) {
      MT_LOG(2, L"statvfs(%hs) error errno=%u", dest.c_str(), errno);
      return 0x06000206;
    }
    const uint64_t cluster = vfs.f_bsize;
    // f_bavail counts the blocks open to ordinary users, leaving out what the file system
    // reserves; the cartridge branch further down counts f_bfree.
    const uint64_t freeBytes = uint64_t{vfs.f_bsize} * vfs.f_bavail;
    MT_LOG(1, L"bytesClusters=%llu,freeSpaceSize=%llu)", static_cast<unsigned long long>(cluster),
           static_cast<unsigned long long>(freeBytes));
    uint64_t required = 0;
    if (fileSize != nullptr) {
      required = roundUp(*fileSize, cluster);
    } else {
      if (m_map.empty()) return 0;
      // Each file takes whole clusters: with 4096-byte clusters, files of 5000 and 100 bytes need
      // 8192 + 4096 = 12288. Symbolic links count as nothing.
      for (const auto& [key, e] : m_map) required += e.symlink ? 0 : roundUp(e.file->size, cluster);
    }
    if (freeBytes < required) {
      MT_LOG(2, L"RVS(%llu) < ATFS(%llu)", static_cast<unsigned long long>(freeBytes),
             static_cast<unsigned long long>(required));
      result = W::CHECK_SPACE;
    }
    return 0;
  }
  std::string mount, device;
  if (UTIL_RESULT r = GetMountPathAndDevicePathFromFilename(dest, mount, device)) return r;
  const std::string head = dest.substr(0, 2);
  DriveCtrl drive(device, false, nullptr);
  if (UTIL_RESULT r = drive.openReadOnly()) {
    MT_LOG(2, L"openReadOnly(%hs) error", head.c_str());
    return r;
  }
  KVXFS_MOUNT_INFORMATION mi{};
  if (UTIL_RESULT r = drive.getMountInformation(mi)) {
    MT_LOG(2, L"getMountInformation(%hs) error", head.c_str());
    return r;
  }
  // The volume type is in the upper four bits of the byte: 0x12 gives type 1.
  const uint8_t volumeType = mi.InformationVersion >> 4;
  // Written only when formatting; otherwise the caller's value stays as it was, and the space
  // check below does not use it.
  if (format) rewritable = mi.MediumType == 0x53 || mi.MediumType == 0xE2 || mi.MediumType == 0xE4 || mi.MediumType == 0xE6;
  const uint32_t limit = objectLimit(mi.MediumType, volumeType);
  if (limit == 0) {
    MT_LOG(2, L"invalid VolumeType(%u) error", volumeType);
    return 0x06000302;
  }
  KVXFS_RESERVE_FILE_CREATION present{};
  if (UTIL_RESULT r = drive.getFileCount(present)) {
    MT_LOG(2, L"getFileCount(%hs) error", head.c_str());
    return r;
  }
  // A volume about to be formatted is counted as holding no files and one folder; otherwise its
  // present contents count towards the limit.
  const uint64_t destFiles = format ? 0 : present.NumberOfFiles, destDirs = format ? 1 : present.NumberOfDirectories;
  const uint64_t srcFiles = fileSize ? 1 : m_fileCount, srcDirs = fileSize ? 0 : m_dirCount;
  // Reaching the limit exactly is allowed. With a limit of 60000, 1 existing folder plus 100
  // folders and 59899 files passes, and one more file gives CHECK_NUM. A single file on a volume
  // to be formatted skips this test.
  if (!(fileSize && format) && destDirs + destFiles + srcDirs + srcFiles > limit) {
    MT_LOG(2, L"(%u dirs + %u files) + (%u dirs + %u files) > %u", static_cast<unsigned>(destDirs),
           static_cast<unsigned>(destFiles), static_cast<unsigned>(srcDirs), static_cast<unsigned>(srcFiles), limit);
    result = W::CHECK_NUM;
    return 0;
  }
  struct statvfs vfs;
  if (::statvfs(dest.c_str(), &vfs) != 0) {
    MT_LOG(2, L"statvfs(%hs) error errno=%u", dest.c_str(), errno);
    return 0x06000206;
  }
  const uint64_t freeBytes = uint64_t{vfs.f_bsize} * vfs.f_bfree, total = uint64_t{vfs.f_bsize} * vfs.f_blocks;
  // Only formatting a rewritable medium gives back the space already used, so then the whole
  // capacity counts. In other cases just the free blocks do.
  const uint64_t available = format && rewritable ? total : freeBytes;
  uint64_t required = 0;
  if (fileSize) {
    required = roundUp(*fileSize, 65536);
  } else {
    for (const auto& [key, e] : m_map) required += e.symlink ? 0 : roundUp(e.file->size, 65536);
  }
  if (!(fileSize == nullptr && m_map.empty()) && available < required) {
    MT_LOG(2, L"RVS(%llu) < ATFS(%llu)", static_cast<unsigned long long>(available),
           static_cast<unsigned long long>(required));
    result = W::CHECK_SPACE;
    return 0;
  }
  KVXFS_DISC_USAGE_INFORMATION usage{};
  if (UTIL_RESULT r = drive.getDiscUsageInformation(usage)) {
    MT_LOG(2, L"getDiscUsageInformation(%hs) error", head.c_str());
    return r;
  }
  const uint64_t perDisc = metadataPerDisc(volumeType, destFiles + srcFiles, destDirs + srcDirs);
  // Metadata room is needed on each disc still to be written: with 12 slots and current slot 3
  // that is 9 discs, and at 2621440 bytes each 23592960 must remain. The comparison keeps the
  // unsigned subtraction from wrapping.
  const uint64_t discs = format && rewritable ? usage.NumberOfSlots
                                              : (usage.NumberOfSlots > usage.CurrentSlot ? usage.NumberOfSlots - usage.CurrentSlot : 0);
  // What is left after the file data, rounded down to 64 KiB; the test on available keeps this
  // from wrapping below zero.
  const uint64_t room = available >= required ? (available - required) / 65536 * 65536 : 0;
  if (room < discs * perDisc) {
    MT_LOG(2, L"RVS(%llu) < FSMS(%llu) x (TND(%u) - CDI(%u))", static_cast<unsigned long long>(available),
           static_cast<unsigned long long>(perDisc), usage.NumberOfSlots, usage.CurrentSlot);
    result = W::CHECK_SPACE;
  }
  return 0;
}

// Failures are thrown, not returned, so callers need a handler, and same is set only on success.
// The listing must have run before, since it stores the device path and the id compared here.
UTIL_RESULT Duplicate::isSameMedia(bool& same) {
  DriveCtrl drive(m_devicePath, false, nullptr);
  if (UTIL_RESULT r = drive.openReadOnly()) {
    MT_LOG(2, L"open error");
    MT_THROW(r);
  }
  KVXFS_VOLUME_IDENTITY_INFORMATION identity{};
  if (UTIL_RESULT r = drive.getVolumeIdentityInformation(identity)) {
    MT_LOG(2, L"getVolumeIdentityInformation error");
    MT_THROW(r);
  }
  // Both ids are trimmed in the same way, so padding cannot make one cartridge look like two.
  const std::string now = trimBlanks(identity.MediumSerial, sizeof identity.MediumSerial);
  same = now == m_mediumUniqueId;
  MT_LOG(1, L"MediaUniqueId org=\"%hs\" now=\"%hs\"", m_mediumUniqueId.c_str(), now.c_str());
  if (drive.close() != 0) MT_LOG(2, L"close error");
  return 0;
}

UTIL_RESULT Duplicate::isMounted(const std::string& path, bool& mounted) {
  mounted = false;
  DriveCtrl drive(path, false, nullptr);
  mounted = drive.mountCheck();
  return 0;
}

UTIL_RESULT Duplicate::checkReadonly(const std::string& folder, W::FileOperationCallback* ops) {
  struct statvfs vfs;
  if (::statvfs(folder.c_str(), &vfs) != 0) {
    MT_LOG(2, L"statvfs(%hs) error errno=%u", folder.c_str(), errno);
    return 0x06000206;
  }
  // A read-only mount is refused at once, because changing the folder's mode could not make it
  // writable.
  if (vfs.f_flag & ST_RDONLY) return 0x06000204;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    MT_LOG(2, L"stat(%hs) error  errno=%u", folder.c_str(), errno);
    return 0x06000207;
  }
  // Looks at the owner's write bit only, not at whether the calling user may write. Just a folder
  // without that bit is changed.
  if (!(st.st_mode & S_IWUSR)) {
    // Through the caller's file access (the desktop user's, when remote),
    // and to the user's own folder mode, not a mode of our choosing.
    FileOperationCallbackImpl local;
    W::FileOperationCallback* use = ops != nullptr ? ops : &local;
    if (!use->setFileAttribute(folder, 0x10 | 0x08)) {
      MT_LOG(2, L"chmod(%hs) error  errno=%u", folder.c_str(), errno);
      return 0x06000205;
    }
  }
  return 0;
}

UTIL_RESULT Duplicate::deleteTemp(W::FileOperationCallback* ops) {
  m_ops = ops != nullptr ? ops : &m_posix;
  // Depth first: a subfolder's own folders and files go before the subfolder itself, which must be
  // empty to be removed. The target folder above them is not deleted. Failures are logged and the
  // walk goes on, so the result is 0 even if something stays behind.
  std::function<void(const DirTemp&)> del = [&](const DirTemp& node) {
    for (const auto& d : node.dirs) {
      del(*d);
      if (!m_ops->deleteDirectory(d->path)) MT_LOG(2, L"deleteDirectory(%hs) error", d->path.c_str());
    }
    for (const auto& f : node.files)
      if (!m_ops->deleteFile(f)) MT_LOG(2, L"deleteFile(%hs) error", f.c_str());
  };
  if (m_tempRoot) del(*m_tempRoot);
  return 0;
}

UTIL_RESULT Duplicate::checkSrcDrive(W::DuplicateType type) {
  // Called after a read failure to tell a lost drive, which ends the run, from a single bad file,
  // which does not. A run from temp has no source drive to ask, so it goes on.
  if (type == W::TEMP_TO_DEST) return 0;
  if (!m_source) {
    MT_LOG(2, L"source DriveCtrl not present");
    return 0;
  }
  return GUARDED(([&]() -> UTIL_RESULT {
    // Whatever error the open gives is reported as kDriveLost; an exception keeps its own code
    // through GUARDED. Both are nonzero, which is what callers test.
    if (m_source->openReadOnly() != 0) return kDriveLost;
    m_source->close();
    return 0;
  }()));
}

UTIL_RESULT Duplicate::checkDestDrive(W::DriveKind kind, const std::string& device) {
  // A folder target has no drive to lose, so its errors stay errors of the single file.
  if (kind != W::DRIVE_JEX) return 0;
  return GUARDED(([&]() -> UTIL_RESULT {
    DriveCtrl drive(device, false, nullptr);
    if (drive.openReadOnly() != 0) return kDriveLost;
    drive.close();
    return 0;
  }()));
}

// ------------------------------------------------------------------ progress

void Duplicate::progressInFile(ProgressCounter& p, uint64_t upto) {
  upto = std::min(upto, p.fileSize);
  // Reports only move forward. When a retry starts over, nothing is sent until it passes the point
  // already reported; copyEntry resets the mark once per entry, not per attempt.
  if (upto <= p.reported) return;
  p.reported = upto;
  if (p.type < 2 && p.callback != nullptr) {
    W::FilesInfo info;
    info.files = p.info.files;
    // The size field carries two values, the byte count in its low bits and the phase from bit 60
    // up. With 10 MiB finished and 32 MiB of this file copied, the count is 42 MiB. p.info itself
    // is not changed until the file ends.
    info.size = ((p.info.bytes() + upto) & W::FilesInfo::kSizeMask) | (uint64_t{p.type} << 60);
    p.callback->progress(info);
  }
}

void Duplicate::progressEndOfFile(ProgressCounter& p, uint64_t size) {
  // Phase 3, the rewriting, is silent because its files were already counted in the first copy.
  if (p.type > 2) return;
  // Verification is worth a tenth of a file's size. The copy's total is scaled to 90 percent
  // beforehand, so a 1000-byte file goes from 900 back to 1000 when it passes.
  uint64_t bytes = p.info.bytes() + (p.type == 2 ? size / 10 : size);
  if (p.type != 2) {
    ++p.info.files;
    p.reported = 0;
  }
  p.info.size = (bytes & W::FilesInfo::kSizeMask) | (uint64_t{p.type} << 60);
  if (p.callback != nullptr) p.callback->progress(p.info);
}

// ------------------------------------------------------------------ names and folders

W::FileOpenStatus Duplicate::writeFileOpen(const std::string& root, const std::string& relative, bool archive,
                                           std::optional<std::string>& replacement, W::HandleType& handle) {
  const std::string full = root + relative;
  W::FileOpenStatus st = m_ops->open(full, archive ? W::WRITE_NEW_CONTROLLED : W::WRITE_NEW, handle);
  if (st != W::OPEN_SUCCESS && st != W::OPEN_EXISTS) MT_LOG(2, L"output file(%hs) open error %d", full.c_str(), st);
  // Only a folder target gets a substitute name. On a cartridge the error stands and copyEntry
  // records it as a write error.
  if (st == W::OPEN_NAME_TOO_LONG && !archive)
    st = createRenamed(root, relative, replacement,
                       [&](const std::string& path) { return m_ops->open(path, W::WRITE_NEW, handle); });
  return st;
}

W::FileOpenStatus Duplicate::createSymLink(const std::string& root, const std::string& relative, bool archive,
                                           std::optional<std::string>& replacement, const std::string& target) {
  const std::string full = root + relative;
  // Goes straight to the built-in file access instead of m_ops; copyEntry calls this only when
  // m_ops is that same access.
  W::FileOpenStatus st = FileOperationCallbackImpl::createSymLink(full, target);
  if (st != W::OPEN_SUCCESS && st != W::OPEN_EXISTS)
    MT_LOG(2, L"output file(%hs) createSymLink error %d", full.c_str(), st);
  if (st == W::OPEN_NAME_TOO_LONG && !archive)
    st = createRenamed(root, relative, replacement, [&](const std::string& path) {
      return FileOperationCallbackImpl::createSymLink(path, target);
    });
  return st;
}

// A name too long for the output: the next free numbered name of the medium
// in the same folder.
W::FileOpenStatus Duplicate::createRenamed(const std::string& root, const std::string& relative,
                                           std::optional<std::string>& replacement,
                                           const std::function<W::FileOpenStatus(const std::string&)>& create) {
  const std::string parent = parentPart(relative);
  for (;;) {
    // The substitute keeps the folder and loses the file's own name: "docs/long.txt" on medium
    // AB12 with counter 7 becomes "docs/AB12_000007".
    const std::string candidate = (parent.empty() ? "" : parent + "/") + replacementName(m_mediumUniqueId, m_renameCounter);
    const W::FileOpenStatus st = create(root + candidate);
    // Taken names are passed over up to 999999; at that number OPEN_EXISTS is returned, so the
    // loop ends.
    if (st == W::OPEN_EXISTS && m_renameCounter < 999999) {
      ++m_renameCounter;
      continue;
    }
    if (st != W::OPEN_SUCCESS) {
      MT_LOG(2, L"output file(%hs) open error %d", (root + candidate).c_str(), st);
    } else {
      // Relative to the root, and set only on success, so the caller can use it as the sign that a
      // rename took place. The counter moves on so the next rename does not try a name just used.
      replacement = candidate;
      ++m_renameCounter;
    }
    return st;
  }
}

W::CreateDirectoryResult Duplicate::createDir(bool temp, const std::string& path, Dir& dir, bool skip) {
  // The top call passes skip because the target folder itself is not created here, only what lies
  // below it.
  if (!skip) {
    const W::CreateDirectoryResult r = m_ops->createDirectory(path);
    // A folder that already exists is a failure too, which keeps the copy from mixing with other
    // contents. Folders made before the failure stay.
    if (r != W::DIR_CREATED) {
      MT_LOG(2, L"createDir(%hs) error %d", path.c_str(), r);
      return r;
    }
    if (temp) {
      auto node = std::make_shared<DirTemp>();
      node->path = path;
      auto parent = dir.parent.lock();
      // A folder is handled before its subfolders, so the parent's node is in place when a child
      // looks it up. The Dir side is a weak reference; the parent node and m_tempNodes own the new
      // node.
      auto parentTemp = parent ? parent->temp.lock() : nullptr;
      if (parentTemp) parentTemp->dirs.push_back(node);
      dir.temp = node;
      m_tempNodes.push_back(node);
    }
  }
  for (const auto& d : dir.dirs) {
    const W::CreateDirectoryResult r = createDir(temp, path + "/" + d->name, *d, false);
    if (r != W::DIR_CREATED) return r;
  }
  return W::DIR_CREATED;
}

void Duplicate::setAttributeDir(const std::string& path, Dir& dir, bool skip) {
  // Subfolders come first and the caller runs this after the files are copied, so attributes that
  // restrict a folder take effect once nothing more is created in it.
  for (const auto& d : dir.dirs) setAttributeDir(path + "/" + d->name, *d, false);
  if (!skip && !m_ops->setFileAttribute(path, dir.attributes))
    MT_LOG(2, L"setFileAttribute (%hs) error 0x%08X", path.c_str(), dir.attributes);
}

// ------------------------------------------------------------------ archive helpers

void Duplicate::flush(const std::string& device) {
  (void)GUARDED(([&]() -> UTIL_RESULT {
    DriveCtrl drive(device, false, nullptr);
    drive.flushVolumeBuffers();
    return 0;
  }()));
}

bool Duplicate::isCommitNewTrackRequired(DriveCtrl& drive, uint64_t size, bool checkSize) {
  // A drive that cannot be opened or queried counts as not needing a new track, so the copy simply
  // goes on.
  if (drive.openReadOnly() != 0) return false;
  KVXFS_DISC_USAGE_INFORMATION u{};
  if (drive.getDiscUsageInformation(u) != 0) return false;
  MT_LOG(1, L"[####]writeSize=%llu", static_cast<unsigned long long>(size));
  MT_LOG(1, L"[####]tInfo.TotalNumberOfDiscs=%u", u.NumberOfSlots);
  MT_LOG(1, L"[####]tInfo.CurrentDiscIndex=%u", u.CurrentSlot);
  MT_LOG(1, L"[####]tInfo.Condition=%u", u.UsageState);
  MT_LOG(1, L"[####]tInfo.LastWrittenDiscIndex=%u", u.LastWrittenSlot);
  MT_LOG(1, L"[####]tInfo.TotalSize=%llu", static_cast<unsigned long long>(u.DiscCapacityBytes));
  MT_LOG(1, L"[####]tInfo.RemainingSize=%llu", static_cast<unsigned long long>(u.DiscFreeBytes));
  // Slots count from 0: with 12 slots, last written slot 11 is the final disc, and there is no
  // next one to move to.
  if (uint32_t{u.LastWrittenSlot} + 1 >= u.NumberOfSlots) {
    MT_LOG(1, L"[####]Final Disc");
    return false;
  }
  // With a capacity of 1000 and 90 free, a file of 120 returns true and one of 80 false, since it
  // still fits. With 100 free the answer is false for either, because a full tenth remains. When
  // checkSize is false the file's size is not considered.
  if (u.DiscFreeBytes >= u.DiscCapacityBytes / 10) {
    MT_LOG(1, L"[####]tInfo.TotalSize / 10 <= tInfo.RemainingSize");
    return false;
  }
  if (checkSize && size < u.DiscFreeBytes) {
    MT_LOG(1, L"[####]writeSize < tInfo.RemainingSize");
    return false;
  }
  MT_LOG(2, L"disc=%d, writeSize=%llu, remainSize=%llu", u.LastWrittenSlot, static_cast<unsigned long long>(size),
         static_cast<unsigned long long>(u.DiscFreeBytes));
  return true;
}

bool Duplicate::commitNewTrackIfRequired_Execute(uint64_t size, Args& args) {
  MT_LOG(1, L"[####]kind=%d(WQDUtility::JEX_DRIVE=%d) ", args.kind, 0);
  if (args.kind != W::DRIVE_JEX) return false;
  bool committed = false;
  (void)GUARDED(([&]() -> UTIL_RESULT {
    DriveCtrl drive(args.targetDevice, false, nullptr);
    if (!isCommitNewTrackRequired(drive, size, true)) return 0;
    MT_LOG(2, L"KVXFSCTL_FLUSH_VOLUME_BUFFERS");
    drive.flushVolumeBuffers();
    // The flush can itself change the disc in use or its free space, so the state is read again
    // before a track is committed. The size is left out this time; only the disc position and the
    // tenth rule decide.
    if (isCommitNewTrackRequired(drive, size, false)) {
      MT_LOG(2, L"KVXFSCTL_COMMIT_NEW_TRACK");
      drive.commitNewTrack();
      committed = true;
    } else {
      MT_LOG(2, L"Already CREATE_NEW_TRACK-ed, NOP on here.");
    }
    return 0;
  }()));
  return committed;
}

// The parity recovery's output into the copy's target file: the part already
// copied before the read failure is not written again.
class Duplicate::RecoverOutputFile : public ParityFile::OutputFile {
 public:
  RecoverOutputFile(Duplicate& owner, W::FileOperationCallback* ops, W::HandleType handle, int64_t resume,
                    ProgressCounter& progress, uint32_t rub)
      : owner_(owner), ops_(ops), handle_(handle), resume_(resume), progress_(progress), rub_(rub) {}
  UTIL_RESULT open(uint32_t units) override {
    // One group of units; a file that ends within its first group needs no
    // more than its own units.
    const uint64_t group = uint64_t{units} * rub_;
    const uint64_t file = (progress_.fileSize + rub_ - 1) / rub_ * rub_;
    // With 10 units of 100 bytes a group is 1000. A 250-byte file needs 3 units, so the buffer is
    // 300; a 2500-byte file gets 1000. An empty file also gets a full group, which keeps the size
    // nonzero for the modulo in writeFile.
    buffer_.assign(static_cast<size_t>(file != 0 && file < group ? file : group), 0);
    return 0;
  }
  bool writeFile(const uint8_t* data, int64_t unit) override {
    const int64_t pos = unit * rub_;
    if (!buffered_) return write(data, pos, rub_);
    // Places the unit by its offset within its group: with a buffer of 1000 and units of 100, unit
    // 13 is at position 1300 and goes to offset 300. The copy length is cut at the buffer's end.
    const size_t at = static_cast<size_t>(pos % static_cast<int64_t>(buffer_.size()));
    std::memcpy(buffer_.data() + at, data, std::min<size_t>(rub_, buffer_.size() - at));
    return true;
  }
  bool setEOF(int64_t pos) override {
    if (!ops_->setEOF(handle_, pos)) {
      MT_LOG(2, L"setEOF pos=0x%llx error", static_cast<unsigned long long>(pos));
      return false;
    }
    return true;
  }
  void cancel() override {}
  bool flush(int64_t group) override {
    // Once notify has switched buffering off, units go straight to the file and there is nothing
    // to flush.
    if (!buffered_) return true;
    // The group number times the buffer size is the file position. A buffer shortened to the
    // file's own units holds the whole file, so only group 0 occurs then.
    return write(buffer_.data(), group * static_cast<int64_t>(buffer_.size()), static_cast<uint32_t>(buffer_.size()));
  }
  void notify() override { buffered_ = false; }

 private:
  bool write(const uint8_t* data, int64_t pos, uint32_t length) {
    const int64_t end = pos + length;
    // Skips or trims what the plain copy already wrote. With resume_ at 250, a block from 100 to
    // 200 is dropped, and one from 200 to 300 is cut to its last 50 bytes at position 250.
    if (end <= resume_) return true;
    if (pos < resume_) {
      data += resume_ - pos;
      length = static_cast<uint32_t>(end - resume_);
      pos = resume_;
    }
    if (!ops_->seek(handle_, pos)) {
      MT_LOG(2, L"seek pos=0x%llx error", static_cast<unsigned long long>(pos));
      return false;
    }
    if (!ops_->write(handle_, length, data)) {
      MT_LOG(2, L"write pos=0x%llx error", static_cast<unsigned long long>(pos));
      return false;
    }
    owner_.progressInFile(progress_, static_cast<uint64_t>(pos + length));
    return true;
  }
  // Held by reference, like the progress counter below, so both must outlive the recovery that
  // uses this object.
  Duplicate& owner_;
  W::FileOperationCallback* ops_;
  W::HandleType handle_;
  // Number of bytes at the start of the target that are already written; nothing below it is
  // touched.
  int64_t resume_;
  ProgressCounter& progress_;
  uint32_t rub_;
  std::vector<uint8_t> buffer_;
  bool buffered_ = true;
};

class Duplicate::RecoveryCancel : public W::RecoveryFileCallback {
 public:
  explicit RecoveryCancel(W::DuplicateMediaCallback* cb) : cb_(cb) {}
  // Without a callback the recovery cannot be cancelled and runs to its end.
  bool isCanceled() override { return cb_ != nullptr && cb_->cancelCheck(); }

 private:
  W::DuplicateMediaCallback* cb_;
};

UTIL_RESULT Duplicate::doRecover(W::DuplicateMediaCallback* callback, ProgressCounter& progress,
                                 const std::string& source, W::HandleType target, int64_t resume) {
  // Recovery needs the source drive, so a run from temp fails here and copyEntry records the file
  // as not recovered.
  if (!m_source) return 0x04000001;
  RecoveryCancel cancel(callback);
  return GUARDED(([&]() -> UTIL_RESULT {
    auto* out = new RecoverOutputFile(*this, m_ops, target, resume, progress, m_source->getRUBSize());
    ParityFile pf(&cancel, out, source, *m_source);
    return pf.doRecovery(false);
  }()));
}

// ------------------------------------------------------------------ one entry

UTIL_RESULT Duplicate::copyEntry(FileInfo& e, Args& a, bool folder) {
  // Refers to the temp or destination status, depending on the run. As doDuplicateMedia counts the
  // bits: 0x01 success, 0x02 renamed, 0x04 recovered, 0x20 recovery incomplete, 0x40 write error
  // and 0x80 read error.
  uint8_t& st = status(e, a.type);
  // verifyEntry passes over entries that are not marked written, so a file that fails here is not
  // checked later.
  e.written = false;
  a.progress.fileSize = e.file->size;
  a.progress.reported = 0;
  const bool archive = !folder;
  // Goes round again only through the continue in the RETRY branch near the end; the other paths
  // return.
  for (int attempt = 0;; ++attempt) {
    if (a.callback != nullptr && a.callback->cancelCheck()) {
      MT_LOG(1, L"Duplicate media canceled");
      return kCancelled;
    }
    std::string src;
    if (a.readsSource) {
      src = m_mountPath + m_sourcePath + e.relativePath;
    } else {
      // A file that did not reach temp cannot be copied on, so the destination takes over its
      // status and the run continues: a temp status of 0x80 becomes a destination status of 0x80.
      if (!(e.tempStatus & 0x01)) {
        e.destStatus = e.tempStatus;
        return 0;
      }
      src = e.tempPath;
    }
    W::HandleType srcHandle = -1;
    if (!e.symlink) {
      const W::FileOpenStatus os = m_ops->open(src, a.readsSource ? W::READ_SYNC : W::READ, srcHandle);
      if (os != W::OPEN_SUCCESS) {
        MT_LOG(2, L"src open(%hs) error %d", src.c_str(), os);
        // The drive is checked first, so a lost drive is not booked as a read error on each
        // remaining file. A file that has disappeared ends the run; other open errors mark this
        // file and go on.
        if (UTIL_RESULT r = checkSrcDrive(a.type)) return r;
        if (os == W::OPEN_NOT_FOUND) return 0x06000103;
        st = 0x80;
        return 0;
      }
    }
    Closer srcCloser(m_ops, srcHandle);
    // Times and link targets are read from the source only and stay in the entry, so a later run
    // from temp can still apply them.
    if (a.readsSource) {
      W::FileTime t{};
      const bool ok = e.symlink ? FileOperationCallbackImpl::getFileTime(src, t) : m_ops->getFileTime(srcHandle, t);
      if (!ok) {
        MT_LOG(2, L"src getFileTime(%hs) error", src.c_str());
        if (UTIL_RESULT r = checkSrcDrive(a.type)) return r;
      } else {
        e.times = t;
      }
      if (e.symlink) {
        std::string target;
        if (!FileOperationCallbackImpl::getSymLinkTarget(src, target)) {
          st = 0x80;
          return 0;
        }
        e.linkTarget = target;
        MT_LOG(1, L"target=%hs", target.c_str());
      }
    }
    std::string targetPath = a.targetRoot + e.relativePath;
    if (archive) {
      MT_LOG(1, L"[####]args.bResrictDiscSpan=%d", a.restrictSpanning ? 1 : 0);
      // Done before the target is opened, so a file that would not fit the rest of a nearly full
      // disc starts on the next one.
      if (a.restrictSpanning) commitNewTrackIfRequired_Execute(e.file->size, a);
    }
    std::optional<std::string> replacement;
    UTIL_RESULT result = 0;
    bool openFailure = false, writeFailure = false, incomplete = false;

    if (e.symlink) {
      if (a.type == W::SRC_TO_TEMP) {
        // No link is made in temp. The target text kept in the entry is enough for the later
        // destination run, so this step already counts as done.
        st |= 0x01;
      } else if (m_ops != &m_posix) {
        // Links are made only by our own file access: a caller's file access
        // (the desktop user's) has no link operation, and root must not make
        // links in another user's folder.
        MT_LOG(2, L"output file(%hs) symbolic link not created through the caller's file access", targetPath.c_str());
        st = 0x40;
        return 0;
      } else {
        const W::FileOpenStatus os = createSymLink(a.targetRoot, e.relativePath, archive, replacement, e.linkTarget);
        if (os == W::OPEN_SUCCESS) {
          st |= 0x01;
          MT_LOG(1, L"createSymLink success");
          if (replacement) targetPath = a.targetRoot + *replacement;
          // A folder target is not visited by verifyEntry, so the link's time is set here; on a
          // cartridge verifyEntry does it.
          if (folder && e.times && !m_posix.setFileTime(targetPath, *e.times))
            MT_LOG(2, L"src setFileTime(%hs) error", targetPath.c_str());
        } else if (os == W::OPEN_EXISTS) {
          // An existing target is left untouched and ends the whole run, whatever the write-error
          // policy.
          return a.writesDest ? 0x06000102 : 0x06000105;
        } else {
          if (UTIL_RESULT r = checkDestDrive(a.kind, a.targetDevice)) return r;
          openFailure = true;
        }
      }
      if (!openFailure) e.written = true;
    } else {
      W::HandleType dst = -1;
      const W::FileOpenStatus os = writeFileOpen(a.targetRoot, e.relativePath, archive, replacement, dst);
      if (os == W::OPEN_EXISTS) return a.writesDest ? 0x06000102 : 0x06000105;
      if (os != W::OPEN_SUCCESS) {
        if (UTIL_RESULT r = checkDestDrive(a.kind, a.targetDevice)) return r;
        openFailure = true;
      } else {
        if (replacement) targetPath = a.targetRoot + *replacement;
        Closer dstCloser(m_ops, dst);
        bool failed = false;
        // Bytes already written to the target. After a read error the recovery resumes from here.
        uint64_t copied = 0;
        for (;;) {
          if (a.callback != nullptr && a.callback->cancelCheck()) {
            MT_LOG(1, L"Duplicate media canceled");
            result = kCancelled;
            failed = true;
            break;
          }
          uint32_t done = 0;
          if (!m_ops->read(srcHandle, kBufferSize, done, a.buffer.data())) {
            // The handle is of no further use: checkSrcDrive opens the drive itself and the
            // recovery is given the file's path.
            srcCloser.close();
            if ((result = checkSrcDrive(a.type)) != 0) {
              failed = true;
              break;
            }
            const UTIL_RESULT rr = doRecover(a.callback, a.progress, src, dst, static_cast<int64_t>(copied));
            if (rr == 0) {
              // The loop is left with failed still false, so a recovered file is kept and treated
              // like a normally copied one.
              st |= 0x04;
            } else if (rr == 0x0400FFFF) {
              result = kCancelled;
              failed = true;
            } else if ((result = checkSrcDrive(a.type)) != 0) {
              failed = true;
            } else if (rr == 0x04000006) {
              writeFailure = failed = true;
            } else {
              // The data could not be rebuilt. The partial target is deleted below and the
              // function returns 0, so the run continues with the next file.
              st = 0x20;
              incomplete = failed = true;
            }
            break;
          }
          if (done > 0) {
            if (!m_ops->write(dst, done, a.buffer.data())) {
              // A lost drive gives a nonzero result, which ends the run before the retry policy is
              // looked at; otherwise result stays 0 and the policy decides.
              result = checkDestDrive(a.kind, a.targetDevice);
              writeFailure = failed = true;
              break;
            }
            progressInFile(a.progress, copied + done);
            copied += done;
          }
          // Only a read of nothing is the end: a file system may answer a
          // long read in part, and the rest (or its read error) follows.
          if (done == 0) break;
        }
        // Closed explicitly before the target is deleted or reopened by name for the size check.
        dstCloser.close();
        srcCloser.close();
        if (!failed) {
          e.written = true;
        } else if (m_ops->deleteFile(targetPath)) {
          MT_LOG(1, L"deleteFile (%hs)", targetPath.c_str());
        } else {
          MT_LOG(2, L"deleteFile (%hs) error", targetPath.c_str());
        }
      }
    }
    if (result != 0) return result;
    if (incomplete) return 0;

    // A folder target is verified at once.
    if (folder && !e.symlink && e.written) {
      W::HandleType h = -1;
      uint64_t size = 0;
      bool ok = m_ops->open(targetPath, W::READ, h) == W::OPEN_SUCCESS;
      if (!ok) {
        MT_LOG(2, L"Verify: open (%hs) error %d", targetPath.c_str(), 1);
      } else {
        ok = m_ops->getFileSize(h, size);
        if (!ok) MT_LOG(2, L"Verify: getFileSize (%hs) error", targetPath.c_str());
        m_ops->close(h);
      }
      // Only the size is compared, not the contents.
      if (ok && size != e.file->size) {
        MT_LOG(2, L"Verify: (%hs) file size %llu not equal %llu", targetPath.c_str(),
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(e.file->size));
        ok = false;
      }
      if (!ok) {
        if (UTIL_RESULT r = checkDestDrive(a.kind, a.targetDevice)) return r;
        // The success bit protects a target confirmed earlier from being deleted. The renamed and
        // recovered bits are cleared next because they described the rejected file.
        if (!(st & 0x01)) m_ops->deleteFile(targetPath);
        st &= static_cast<uint8_t>(~0x06);
        e.written = false;
        writeFailure = true;
      } else {
        st |= 0x01;
        if (e.times && !m_ops->setFileTime(targetPath, *e.times))
          MT_LOG(2, L"src setFileTime(%hs) error", targetPath.c_str());
        if (!m_ops->setFileAttribute(targetPath, e.file->attributes & 0x09))
          MT_LOG(2, L"setFileAttribute(%hs) error 0x%08X", targetPath.c_str(), e.file->attributes);
      }
    }

    // Only failed writing and a failed size check are retried here, not a failed open. A limit of
    // N rounds allows N attempts in all, and each further one requires that the check finds room
    // for this file. The retry starts from the top with new handles.
    if (writeFailure && a.policy == W::RETRY) {
      bool rw = false;
      W::CheckResult cr = W::CHECK_OK;
      const uint64_t size = e.file->size;
      if (attempt + 1 < kMaxRewriteRounds &&
          checkDuplicateMediaImpl(a.kind, a.targetPath, false, rw, cr, &size) == 0 && cr == W::CHECK_OK)
        continue;
      st = 0x40;
      return a.writesDest ? 0x06000002 : 0x06000004;
    }
    // Without RETRY a write error ends the run, with codes different from those used when retries
    // are exhausted. A failed open ends up here under either policy.
    if (openFailure || writeFailure) {
      st = 0x40;
      return a.writesDest ? 0x06000001 : 0x06000003;
    }
    if (replacement) st |= 0x02;
    // tempPath is what a later TEMP_TO_DEST run reads, and the node's file list is what deleteTemp
    // removes.
    if (a.type == W::SRC_TO_TEMP) {
      e.tempPath = targetPath;
      auto temp = e.parent ? e.parent->temp.lock() : nullptr;
      if (temp) temp->files.push_back(targetPath);
    } else {
      e.destPath = targetPath;
    }
    return 0;
  }
}

UTIL_RESULT Duplicate::verifyEntry(FileInfo& e, Args& a, std::vector<FileInfo*>& retry) {
  if (!e.written) return 0;
  uint8_t& st = status(e, a.type);
  const std::string path = a.type == W::SRC_TO_TEMP ? e.tempPath : e.destPath;
  bool pass = true;
  // Symbolic links are not opened and count as passed; for a file, as in copyEntry, opening it and
  // matching its size is the whole test.
  if (!e.symlink) {
    W::HandleType h = -1;
    const W::FileOpenStatus os = m_ops->open(path, W::READ, h);
    uint64_t size = 0;
    if (os != W::OPEN_SUCCESS) {
      MT_LOG(2, L"Verify: open (%hs) error %d", path.c_str(), os);
      pass = false;
    } else {
      if (!m_ops->getFileSize(h, size)) {
        MT_LOG(2, L"Verify: getFileSize (%hs) error", path.c_str());
        pass = false;
      } else if (size != e.file->size) {
        MT_LOG(2, L"Verify: (%hs) file size %llu not equal %llu", path.c_str(), static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(e.file->size));
        pass = false;
      }
      m_ops->close(h);
    }
  }
  if (pass) {
    progressEndOfFile(a.progress, e.file->size);
    // For a file on a cartridge this is the first place where success is recorded; copyEntry
    // leaves the bit unset, so a written but unverified file does not count as copied.
    st |= 0x01;
    if (e.symlink) {
      if (e.times && !m_posix.setFileTime(path, *e.times)) MT_LOG(2, L"src setFileTime(%hs) error", path.c_str());
    } else {
      if (e.times && !m_ops->setFileTime(path, *e.times)) MT_LOG(2, L"src setFileTime(%hs) error", path.c_str());
      if (!m_ops->setFileAttribute(path, e.file->attributes & 0x09))
        MT_LOG(2, L"setFileAttribute(%hs) error 0x%08X", path.c_str(), e.file->attributes);
    }
    return 0;
  }
  // The drive is asked before the bad file is deleted, but its error is returned only after the
  // cleanup.
  const UTIL_RESULT err = checkDestDrive(a.kind, a.targetDevice);
  if (!(st & 0x01)) {
    st &= static_cast<uint8_t>(~0x06);
    if (m_ops->deleteFile(path))
      MT_LOG(1, L"deleteFile (%hs)", path.c_str());
    else
      MT_LOG(2, L"deleteFile (%hs) error", path.c_str());
  }
  if (err != 0) return err;
  e.written = false;
  // With RETRY the entry waits for the next rewrite round. Otherwise it is marked as a write error
  // and 0 is returned, so verification continues with the remaining files.
  if (a.policy == W::RETRY)
    retry.push_back(&e);
  else
    st = 0x40;
  return 0;
}

// ------------------------------------------------------------------ the run

UTIL_RESULT Duplicate::doDuplicateMediaImpl(W::WriteErrorPolicy policy, W::DuplicateType type, W::DriveKind kind,
                                            const std::string& target, bool restrictSpanning,
                                            W::DuplicateMediaCallback* callback, bool& writesDest) {
  MT_LOG(1, L"[####]bRstrctDiscSpanning=%d", restrictSpanning ? 1 : 0);
  Args a;
  a.type = type;
  a.kind = kind;
  a.policy = policy;
  a.callback = callback;
  a.readsSource = type != W::TEMP_TO_DEST;
  a.writesDest = type != W::SRC_TO_TEMP;
  writesDest = a.writesDest;
  a.targetPath = target;
  a.restrictSpanning = restrictSpanning;
  a.progress.callback = callback;
  if (!m_root) return 0;

  // The folder tree must exist before the files are opened. Only a temp run records what it
  // creates, since deleteTemp removes nothing else.
  const W::CreateDirectoryResult cd = createDir(type == W::SRC_TO_TEMP, target, *m_root, true);
  if (cd != W::DIR_CREATED) {
    MT_LOG(2, L"createDir error %d", cd);
    if (cd == W::DIR_ALREADY_EXISTS) return a.writesDest ? 0x06000101 : 0x06000104;
    return a.writesDest ? 0x06000201 : 0x06000202;
  }
  if (kind == W::DRIVE_JEX) {
    std::string mount;
    if (UTIL_RESULT r = GetMountPathAndDevicePathFromFilename(target, mount, a.targetDevice)) return r;
  }
  // copyEntry asks for kBufferSize bytes per read, so the buffer must have at least that size; one
  // buffer serves the whole run.
  a.buffer.assign(kBufferSize, 0);
  a.targetRoot = target.empty() || target.back() != '/' ? target + "/" : target;
  MT_LOG(1, L"[####]args.bResrictDiscSpan=%d", restrictSpanning ? 1 : 0);

  UTIL_RESULT result = 0;
  const bool folder = kind != W::DRIVE_JEX;
  // Phase numbers for the progress: 0 copying to a folder, 1 copying to a cartridge, 2 verifying
  // and 3 rewriting.
  a.progress.type = folder ? 0 : 1;
  for (auto& [key, e] : m_map) {
    result = copyEntry(e, a, folder);
    // Entries not reached keep status 0 and are listed as pending. A file error that lets the run
    // go on still advances the progress.
    if (result != 0) break;
    progressEndOfFile(a.progress, e.file->size);
  }
  if (!folder) {
    // What was written is sent to the drive before it is verified.
    flush(a.targetDevice);
    a.progress.type = 2;
    a.progress.info.size = ((a.progress.info.bytes() * 90 / 100) & W::FilesInfo::kSizeMask) | (uint64_t{2} << 60);
    std::vector<FileInfo*> retry;
    UTIL_RESULT verify = 0;
    // Runs even when the copy ended early, so files that were written completely can still be
    // recorded as successful.
    for (auto& [key, e] : m_map) {
      verify = verifyEntry(e, a, retry);
      if (verify != 0) break;
    }
    // A verification error replaces the copy's own result, because it means the destination drive
    // itself failed its check.
    if (verify != 0) {
      result = verify;
    } else if (result == 0) {
      // Each round rewrites the failed files, flushes and verifies them again. If 5 files failed
      // and 2 fail again, the next round handles only those 2. This is skipped when the copy did
      // not finish.
      for (int round = 0; !retry.empty(); ++round) {
        if (round >= kMaxRewriteRounds) {
          // Still failing after the last round: a write error, not another round.
          for (FileInfo* e : retry) status(*e, type) = 0x40;
          result = a.writesDest ? 0x06000002 : 0x06000004;
          break;
        }
        a.progress.type = 3;
        UTIL_RESULT copyError = 0;
        for (FileInfo* e : retry) {
          MT_LOG(1, L"[####]args.bResrictDiscSpan=%d", restrictSpanning ? 1 : 0);
          copyError = copyEntry(*e, a, false);
          if (copyError != 0) break;
        }
        flush(a.targetDevice);
        a.progress.type = 2;
        // A separate list, because verifyEntry appends to it while the current one is being
        // walked.
        std::vector<FileInfo*> next;
        for (FileInfo* e : retry) {
          verify = verifyEntry(*e, a, next);
          if (verify != 0) break;
        }
        // The files rewritten before a copy error are verified first, and only then is the error
        // acted on. Entries not rewritten still have written false, so verifyEntry passes over
        // them.
        if (verify != 0) {
          result = verify;
          break;
        }
        if (copyError != 0) {
          result = copyError;
          break;
        }
        retry.swap(next);
      }
    }
  }

  if (a.writesDest) {
    // Comes after the files are in place and is left out for a temp run. The target folder itself
    // is skipped and keeps its own attributes.
    setAttributeDir(target, *m_root, true);
    // The volume's identity goes only to a complete copy: a copy that ended
    // early must not pass for the source cartridge.
    if (m_copyAttributes && kind == W::DRIVE_JEX && result == 0) {
      (void)GUARDED(([&]() -> UTIL_RESULT {
        DriveCtrl drive(a.targetDevice, true, m_progress);
        for (const auto& attr : m_attributes)
          if (drive.writeCMAttribute(attr.id, attr.format, static_cast<uint32_t>(attr.value.size()), attr.value.data()) != 0)
            MT_LOG(2, L"KVXFSCTL_WRITE_ATTRIBUTE 0x%04X error", attr.id);
        // Set only if the source's label could be read. Failures to write the label or an
        // attribute are logged and do not change the result of the copy.
        if (m_label) {
          const UTIL_RESULT r = drive.setVolumeLabel(*m_label);
          if (r != 0) MT_LOG(2, L"setVolumeLabel result=0x%08X", r);
        }
        return 0;
      }()));
    }
  }
  return result;
}

UTIL_RESULT Duplicate::doDuplicateMedia(W::WriteErrorPolicy policy, W::DuplicateType type, W::DriveKind kind,
                                        const std::string& target, W::DuplicateResult& result,
                                        std::vector<W::FileResult>& files, bool restrictSpanning,
                                        W::DuplicateMediaCallback* callback, W::FileOperationCallback* ops) {
  files.clear();
  result = {};
  MT_LOG(1, L"[####]bRstrctDiscSpanning=%d", restrictSpanning ? 1 : 0);
  m_ops = ops != nullptr ? ops : &m_posix;
  bool writesDest = type != W::SRC_TO_TEMP;
  // Exceptions become a result code here, so the list below is built and the source released after
  // a failed or cancelled run too.
  const UTIL_RESULT r =
      GUARDED(doDuplicateMediaImpl(policy, type, kind, target, restrictSpanning, callback, writesDest));
  for (auto& [key, e] : m_map) {
    W::FileResult fr;
    fr.source = m_mountPath + m_sourcePath + e.relativePath;
    fr.destination = writesDest ? e.destPath : e.tempPath;
    fr.status = writesDest ? e.destStatus : e.tempStatus;
    ++result.total;
    // Status 0 means the run ended before this file was dealt with, so it is counted as pending.
    if (fr.status == 0) {
      fr.status = W::FileResult::PENDING;
      ++result.pending;
    } else {
      // The bits are counted separately: a status of 0x07 adds one each to success, renamed and
      // recoveryCompleted, so the counters can add up to more than total.
      if (fr.status & 0x01) ++result.success;
      if (fr.status & 0x02) ++result.renamed;
      if (fr.status & 0x04) ++result.recoveryCompleted;
      if (fr.status & 0x20) ++result.recoveryIncmpleted;
      if (fr.status & 0x40) ++result.writeError;
      if (fr.status & 0x80) ++result.readError;
    }
    files.push_back(fr);
  }
  // The source drive is given up after the run, whatever its result. Until the source is listed
  // again, checkSrcDrive finds nothing to check and doRecover refuses to start.
  m_source.reset();
  return r;
}

}  // namespace WqdUtilityLib
