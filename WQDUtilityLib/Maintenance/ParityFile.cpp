/*
 * Copies a file off a damaged volume unit by unit and rebuilds unreadable units from the XOR
 * parity stored beside it. doRecovery opens the body, then looks up, validates and opens the
 * parity and compares both layouts; a failure in those parity steps drops the parity and leaves a
 * plain copy. recovery() then pulls units through the readers, writes them to the output and
 * repairs group by group. The readers hide how the parity is reached, and the output picks a free
 * name. Errors that end the work leave through MT_THROW, others as result codes.
 */
#include "ParityFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DriveCtrl.h"
#include "MaintenanceLog.h"

namespace WqdUtilityLib {

namespace {

constexpr UTIL_RESULT kFileOpen = 0x04000001;
constexpr UTIL_RESULT kFileStat = 0x04000002;
constexpr UTIL_RESULT kParityOpen = 0x04000003;
constexpr UTIL_RESULT kParityStat = 0x04000004;
constexpr UTIL_RESULT kOutputOpen = 0x04000005;
constexpr UTIL_RESULT kWrite = 0x04000006;
constexpr UTIL_RESULT kSetEOF = 0x04000007;
constexpr UTIL_RESULT kBadName = 0x04000022;
constexpr UTIL_RESULT kNoOutputName = 0x04000025;
constexpr UTIL_RESULT kUnallocStart = 0x04000081;
constexpr UTIL_RESULT kUnallocMiddle = 0x04000082;
constexpr UTIL_RESULT kLastSet = 0x04000086;
constexpr UTIL_RESULT kSetCount = 0x04000087;
constexpr UTIL_RESULT kParitySize = 0x04000088;
constexpr UTIL_RESULT kUncorrectable = 0x0400F001;
constexpr UTIL_RESULT kCancelled = 0x0400FFFF;
constexpr uint32_t kUnallocated = 0xFFFFFFFFu;

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An unsigned decimal number filling exactly [from, to).
bool decimal(const std::string& s, size_t from, size_t to, uint32_t& value) {
  // An empty range is not a number. The limit is tested after each digit, so the 64-bit value
  // cannot overflow however long the text is; 4294967296 is already refused.
  if (from >= to) return false;
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- volume

ssize_t ParityVolume::readUnit(int fd, uint8_t* buffer, uint32_t size, int64_t, bool) {
  // The offset and the flag go unused because readFile has already moved the descriptor to the
  // start of the unit.
  return ::read(fd, buffer, size);
}

uint8_t DriveParityVolume::mediumType() { return drive_.getMediumType(); }
uint32_t DriveParityVolume::rubSectors() { return drive_.getRUBSectorNum(); }

// ---------------------------------------------------------------- readers

ParityFile::FileReader_file::~FileReader_file() {
  if (m_fd >= 0) ::close(m_fd);
}

UTIL_RESULT ParityFile::FileReader_file::openFile() {
  // The result code tells a body failure from a parity failure. If fstat fails, the descriptor
  // stays open until the destructor closes it.
  m_fd = ::open(m_path.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC);
  if (m_fd < 0) {
    MT_LOG(2, L"open(path=%hs, O_RDONLY) <errno=%d>", m_path.c_str(), errno);
    return m_bFile ? kFileOpen : kParityOpen;
  }
  struct stat st;
  if (::fstat(m_fd, &st) != 0) {
    MT_LOG(2, L"fstat(%hs) error errno=%u", m_path.c_str(), errno);
    return m_bFile ? kFileStat : kParityStat;
  }
  m_size = st.st_size;
  MT_LOG(1, L"[####]fstat(%hs) m_fileSize=%llu", m_path.c_str(), static_cast<unsigned long long>(m_size));
  return 0;
}

UTIL_RESULT ParityFile::FileReader_file::getAllocation(uint32_t& count, std::vector<KVXFS_SPACE_ENTRY>& extents) {
  return m_volume.getFileAlloc(m_bFile, count, m_path, extents);
}

bool ParityFile::FileReader_file::readFile(uint8_t* buffer, int64_t unit, uint32_t& length, bool& end) {
  // Three outcomes must be told apart: true with `length` bytes read, false with `end` set when
  // the unit starts at or past the end of the file, and false without `end` when the data is
  // unreadable. recovery() stops at the second and tries to repair the third.
  const uint32_t rub = rubSize();
  const int64_t offset = unit * rub;
  MT_LOG(1, L"[####]bFile=%d, offset=0x%llx", m_bFile ? 1 : 0, static_cast<unsigned long long>(offset));
  end = false;
  if (offset >= m_size) {
    MT_LOG(1, L"pos=%u, m_fileSize=%llu", static_cast<unsigned>(offset), static_cast<unsigned long long>(m_size));
    end = true;
    return false;
  }
  const wchar_t* what = m_bFile ? L"file" : L"parity";
  // Makes up to m_retry + 1 attempts and seeks again before each, since a failed read may leave
  // the position undefined. A failed seek is not retried.
  for (int attempt = 0; attempt <= m_retry; ++attempt) {
    if (::lseek(m_fd, offset, SEEK_SET) != offset) {
      MT_LOG(2, L"lseek(%ls) pos=0x%llx error errno=%u", what, static_cast<unsigned long long>(offset), errno);
      return false;
    }
    const ssize_t got = m_volume.readUnit(m_fd, buffer, rub, offset, m_bFile);
    if (got >= 0) {
      length = static_cast<uint32_t>(got);
      // A short read succeeds, with the rest of the unit zeroed so that the XOR can run over whole
      // units. With units of 65536 bytes and a file of 100000, unit 1 reads 34464 bytes and 31072
      // are cleared.
      std::memset(buffer + got, 0, rub - static_cast<uint32_t>(got));
      return true;
    }
    if (attempt == m_retry)
      MT_LOG(2, L"read(%ls) pos=0x%llx error errno=%u", what, static_cast<unsigned long long>(offset), errno);
  }
  return false;
}

void ParityFile::FileReader_file::parityVoid() {
  // The descriptor becomes -1 so that the destructor does not close it again, and with a size of 0
  // later reads report the end.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_size = 0;
}

UTIL_RESULT ParityFile::FileReader_parity_fsctl::getAllocation(uint32_t& count,
                                                               std::vector<KVXFS_SPACE_ENTRY>& extents) {
  uint64_t size = 0;
  const UTIL_RESULT r = m_volume.getParityAllocation(m_path, m_stream, size, count, extents);
  // The stream's size becomes known here, so this has to run before readFile, whose end test
  // depends on it.
  if (r == 0) m_size = static_cast<int64_t>(size);
  return r;
}

bool ParityFile::FileReader_parity_fsctl::readFile(uint8_t* buffer, int64_t unit, uint32_t& length, bool& end) {
  const uint32_t rub = rubSize();
  const int64_t offset = unit * rub;
  MT_LOG(1, L"[####]offset=0x%llx", static_cast<unsigned long long>(offset));
  end = false;
  if (offset >= m_size) {
    end = true;
    return false;
  }
  for (int attempt = 0; attempt <= m_retry; ++attempt) {
    // The length is passed in and out, so it is set afresh for each attempt. It is also capped to
    // one unit afterwards, or the subtraction in the memset would wrap.
    uint32_t len = rub;
    if (m_volume.getParityData(m_path, m_stream, static_cast<uint64_t>(offset), len, buffer) == 0) {
      len = std::min(len, rub);
      length = len;
      std::memset(buffer + len, 0, rub - len);
      return true;
    }
  }
  MT_LOG(2, L"read(parity) pos=0x%llx error errno=%u", static_cast<unsigned long long>(offset), errno);
  return false;
}

// ---------------------------------------------------------------- output

ParityFile::OutputFileImpl::OutputFileImpl(FileOperationCallback* ops, const std::string& source,
                                           const std::string& folder, uint64_t& counter, std::string& outName,
                                           uint32_t rubSize)
    : m_ops(ops), m_source(source), m_folder(folder), m_counter(counter), m_outName(outName), m_rubSize(rubSize) {}

ParityFile::OutputFileImpl::~OutputFileImpl() {
  // Closes what neither cancel() nor setFileAttribute() has closed; the file itself stays.
  if (m_open) m_ops->close(m_handle);
}

UTIL_RESULT ParityFile::OutputFileImpl::open(uint32_t) {
  // Tries the source's own name first. If it is taken, a number goes before the last extension:
  // movie.mp4 becomes movie(1).mp4, then movie(2).mp4. WRITE_NEW makes the open itself report an
  // existing file, so no separate existence test is needed.
  const std::string name = lastComponent(m_source);
  const std::string base = m_folder.empty() || m_folder.back() == '/' ? m_folder : m_folder + "/";
  std::string path = base + name;
  int status = m_ops->open(path, WQDUtility::WRITE_NEW, m_handle);
  if (status == WQDUtility::OPEN_EXISTS) {
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (uint32_t n = 1; status == WQDUtility::OPEN_EXISTS; ++n) {
      // Reached only when the 32-bit counter has wrapped, that is when every number has been
      // tried.
      if (n == 0) {
        MT_LOG(2, L"cannot make output file");
        return kNoOutputName;
      }
      path = base + stem + "(" + std::to_string(n) + ")" + ext;
      status = m_ops->open(path, WQDUtility::WRITE_NEW, m_handle);
    }
  }
  // Either the plain name or a numbered one can be too long. The substitute name drops the
  // original name and extension.
  if (status == WQDUtility::OPEN_NAME_TOO_LONG) {
    MT_LOG(2, L"output file(%hs) open error", path.c_str());
    do {
      path = base + "recovered_file_" + std::to_string(m_counter);
      // Counted up before the result is looked at, so that the next use starts from a number not
      // yet tried.
      ++m_counter;
      status = m_ops->open(path, WQDUtility::WRITE_NEW, m_handle);
    } while (status == WQDUtility::OPEN_EXISTS);
  }
  if (status != WQDUtility::OPEN_SUCCESS) {
    MT_LOG(2, L"output file(%hs) open error", path.c_str());
    return kOutputOpen;
  }
  m_open = true;
  m_outPath = path;
  // The caller gets the whole path of the file written, folder included.
  m_outName = path;
  return 0;
}

bool ParityFile::OutputFileImpl::writeFile(const uint8_t* data, int64_t unit) {
  const int64_t pos = unit * m_rubSize;
  // Whole units are written at unit times unit size, in whatever order they come, which lets a
  // rebuilt unit replace an earlier placeholder. The last one may reach past the end of the file
  // until setEOF cuts it.
  if (!m_ops->seek(m_handle, pos)) {
    MT_LOG(2, L"seek pos=0x%llx error", static_cast<unsigned long long>(pos));
    return false;
  }
  if (!m_ops->write(m_handle, m_rubSize, data)) {
    MT_LOG(2, L"write pos=0x%llx error", static_cast<unsigned long long>(pos));
    return false;
  }
  return true;
}

bool ParityFile::OutputFileImpl::setEOF(int64_t size) {
  if (!m_ops->setEOF(m_handle, size)) {
    MT_LOG(2, L"setEOF pos=0x%llx error", static_cast<unsigned long long>(size));
    return false;
  }
  return true;
}

void ParityFile::OutputFileImpl::cancel() {
  if (!m_open) return;
  // The handle is closed before the file is deleted, and m_open is cleared so that the destructor
  // does not close it again. A call with no file open does nothing.
  m_ops->close(m_handle);
  m_open = false;
  if (!m_ops->deleteFile(m_outPath)) MT_LOG(2, L"deleteFile(%hs) error", m_outPath.c_str());
}

bool ParityFile::OutputFileImpl::setFileAttribute(WQDUtility::Attributes attributes) {
  // Closes the output first, so no unit can be written after this call.
  if (m_open) {
    m_ops->close(m_handle);
    m_open = false;
  }
  if (!m_ops->setFileAttribute(m_outPath, attributes)) {
    MT_LOG(2, L"output file(%hs) setFileAttribute error", m_outPath.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- ParityFile

ParityFile::ParityFile(ProcessCallback* progress, RecoveryFileCallback* cancel, const std::string& source,
                       FileOperationCallback* ops, const std::string& outFolder, uint64_t& counter,
                       std::string& outName, DriveCtrl& drive)
    : m_cancel(cancel),
      m_progress(progress, ProcessCallback::FILE_RECOVERY),
      m_source(source),
      m_ownVolume(std::make_unique<DriveParityVolume>(drive)) {
  // m_volume has to be set before initialize(), which dereferences it to build the body reader.
  m_volume = m_ownVolume.get();
  m_output = std::make_unique<OutputFileImpl>(ops, source, outFolder, counter, outName, rubSize());
  initialize();
}

// Reports no progress and gives up at the first unit it cannot correct. The object takes over
// `output` and releases it in the destructor.
ParityFile::ParityFile(RecoveryFileCallback* cancel, OutputFile* output, const std::string& source, DriveCtrl& drive)
    : m_stopAtFirstUncorrectable(true),
      m_cancel(cancel),
      m_progress(nullptr, ProcessCallback::FILE_RECOVERY),
      m_source(source),
      m_ownVolume(std::make_unique<DriveParityVolume>(drive)),
      m_output(output) {
  m_volume = m_ownVolume.get();
  initialize();
}

// The volume is borrowed here and must outlive this object, whereas the output is owned.
ParityFile::ParityFile(ProcessCallback* progress, RecoveryFileCallback* cancel, const std::string& source,
                       std::unique_ptr<OutputFile> output, ParityVolume& volume, bool stopAtFirstUncorrectable)
    : m_stopAtFirstUncorrectable(stopAtFirstUncorrectable),
      m_cancel(cancel),
      m_progress(progress, ProcessCallback::FILE_RECOVERY),
      m_source(source),
      m_volume(&volume),
      m_output(std::move(output)) {
  initialize();
}

ParityFile::~ParityFile() {
  // The output is closed first, while its relative folder still resolves.
  m_output.reset();
  m_parityReader.reset();
  m_bodyReader.reset();
  m_cwd.reset();  // back to the directory of the start
}

void ParityFile::initialize() {
  m_progress.setProgress(0);
  m_fileName = lastComponent(m_source);
  m_cwd = std::make_unique<cdutil>();
  // The reader gets the bare file name, which resolves only after doRecovery has changed into the
  // file's folder. The body has a fixed retry count of 10; the configured one goes to the parity
  // reader.
  m_bodyReader = std::make_unique<FileReader_file>(m_fileName, *m_volume, 10, true);
  m_parityReader.reset();
}

WQDUtility::Attributes ParityFile::attributesOf(unsigned mode) {
  WQDUtility::Attributes a = 0;
  if (S_ISDIR(mode)) a |= 0x10;
  // The bit is set unless all three write permissions are present. Mode 0755 lacks two of them and
  // is executable, so it gives 0x01 | 0x08 = 0x09; 0666 gives 0.
  if ((mode & 0222) != 0222) a |= 0x01;
  if (mode & 0111) a |= 0x08;
  return a;
}

UTIL_RESULT ParityFile::isValidParity(const std::string& stored, uint32_t& n, uint32_t& k, uint32_t& m) {
  // Takes the name apart at its underscores, ignoring case. *ECC_x_V100_N=20_K=16 yields n = 20, k
  // = 16 and m = 4; the field after ECC may hold anything. The outputs can already be set when a
  // later rule refuses the name, so they count only if 0 is returned.
  std::string s = stored;
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* name = stored.c_str();
  auto fail = [&](const wchar_t* why) {
    ZORM_LOG(::ZORMLogger::LEVEL_I, ::ZORMLogger::MODULE_JEXUTILITY, why, name);
    return kBadName;
  };
  if (s.empty() || s[0] != '*') return fail(L"parity stream name=%hs not start '*'");
  const size_t u1 = s.find('_', 1);
  if (u1 == std::string::npos) return fail(L"parity stream name=%hs not found 1st '_'");
  if (s.substr(1, u1 - 1) != "ECC") return fail(L"parity stream name=%hs parity type not \"ECC\"");
  const size_t u2 = s.find('_', u1 + 1);
  if (u2 == std::string::npos) return fail(L"parity stream name=%hs not found 2nd '_'");
  const size_t u3 = s.find('_', u2 + 1);
  if (u3 == std::string::npos) return fail(L"parity stream name=%hs not found 3rd '_'");
  if (s.substr(u2 + 1, u3 - u2 - 1) != "V100") return fail(L"parity stream name=%hs version not \"V100\"");
  const size_t u4 = s.find('_', u3 + 1);
  if (u4 == std::string::npos) return fail(L"parity stream name=%hs not found 4th '_'");
  if (s.compare(u3 + 1, 2, "N=") != 0) return fail(L"parity stream name=%hs N not start \"N=\"");
  if (!decimal(s, u3 + 3, u4, n)) return fail(L"parity stream name=%hs N has illegal charctor");
  if (s.compare(u4 + 1, 2, "K=") != 0) return fail(L"parity stream name=%hs K not start \"K=\"");
  if (!decimal(s, u4 + 3, s.size(), k)) return fail(L"parity stream name=%hs K has illegal charctor");
  // K below N also guarantees that M is at least 1, which the division further down relies on.
  if (k >= n) return fail(L"parity stream name=%hs N <= K");
  // A group of no units never ends, and M units are held in memory at once:
  // a name from the disc must not ask for either.
  if (k == 0) return fail(L"parity stream name=%hs K is 0");
  m = n - k;
  // With K a multiple of M, every parity column covers the same number of body units: 16 over 4
  // columns is 4 each.
  if (k % m != 0) return fail(L"parity stream name=%hs K mod N-K is not 0");
  if (m > kMaxParityColumns) return fail(L"parity stream name=%hs N-K is too large");
  MT_LOG(1, L"[####]m_n=%lu, m_k=%lu, m_m=%lu", static_cast<unsigned long>(n), static_cast<unsigned long>(k),
         static_cast<unsigned long>(m));
  return 0;
}

void ParityFile::fileOpen() {
  // Without a readable body there is nothing to copy, so this raises an error where the parity
  // steps return a code.
  const UTIL_RESULT r = m_bodyReader->openFile();
  if (r != 0) {
    MT_LOG(2, L"ParityFile::fileOpen error");
    MT_THROW(r);
  }
  const int64_t rub = rubSize();
  // Rounds up, so a partly filled last unit counts: 100000 bytes in units of 65536 make 2.
  m_fileRUB = (m_bodyReader->getSize() + rub - 1) / rub;
  MT_LOG(1, L"[####]m_bodyReader->getSize()=%llu, m_fileRUB=%llu",
         static_cast<unsigned long long>(m_bodyReader->getSize()), static_cast<unsigned long long>(m_fileRUB));
}

UTIL_RESULT ParityFile::getParityInfo() { return m_volume->getParityName(m_fileName, m_parityName); }

UTIL_RESULT ParityFile::parityOpen() {
  const uint8_t type = m_volume->mediumType();
  MT_LOG(1, L"[####]mediumType=0x%02X", type);
  // The medium type decides the way to the parity: by volume calls for this type, otherwise as an
  // ordinary file named after the body, a '#' and the parity name.
  if (type == 0xF2) {
    MT_LOG(1, L"[####]m_parityName=%hs", m_parityName.c_str());
    m_parityReader = std::make_unique<FileReader_parity_fsctl>(m_fileName, m_parityName, *m_volume, m_retry);
  } else {
    const std::string stream = m_fileName + "#" + m_parityName;
    MT_LOG(1, L"[####]parityFileName=%hs", stream.c_str());
    m_parityReader = std::make_unique<FileReader_file>(stream, *m_volume, m_retry, false);
  }
  const UTIL_RESULT r = m_parityReader->openFile();
  // Set only when the open succeeded; parityVoid() and recovery() go by this flag, not by the
  // presence of a reader.
  m_useParity = r == 0;
  return r;
}

UTIL_RESULT ParityFile::isValidFileConstruction() {
  uint32_t count = 0;
  std::vector<KVXFS_SPACE_ENTRY> file, parity;
  UTIL_RESULT r = m_bodyReader->getAllocation(count, file);
  if (r != 0) return r;
  r = m_parityReader->getAllocation(count, parity);
  if (r != 0) return r;
  // Checks that the parity extents match the body extents set by set, a set being K body units
  // with M parity units. Take K = 16, M = 4 and 32 sectors per unit: sets are 512 and 128 sectors.
  // A body of 1100 sectors makes 3 sets, the last holding 76 sectors or 3 units, so the parity
  // needs 2 * 128 + 96 = 352 sectors.
  const uint64_t S = m_volume->rubSectors();
  const uint64_t setBlocks = uint64_t{m_k} * S, setBlocksP = uint64_t{m_m} * S;
  uint64_t recorded = 0;
  bool unallocated = false;
  for (const auto& e : file) {
    MT_LOG(1, L"file ZoneId=0x%X BlockOffset=0x%X NumberOfBlocks=0x%X", e.ZoneId, e.BlockOffset, e.NumberOfBlocks);
    if (e.ZoneId == kUnallocated) {
      if (!unallocated) {
        // m_fileAllocRUB counts whole units, so the unallocated area has to start on a unit
        // boundary.
        if (recorded % S != 0) {
          MT_LOG(2, L"not recorded and not allocated area start not RUB");
          return kUnallocStart;
        }
        m_fileAllocRUB = static_cast<int64_t>(recorded / S);
        unallocated = true;
      }
      continue;
    }
    // Parity covers the units before m_fileAllocRUB, so recorded data after a gap would fall
    // outside the model.
    if (unallocated) {
      MT_LOG(2, L"not recorded and not allocated area not at the end");
      return kUnallocMiddle;
    }
    recorded += e.NumberOfBlocks;
  }
  const uint64_t setNum = (recorded + setBlocks - 1) / setBlocks;
  // An empty body is handled apart, because setNum - 1 would wrap.
  const uint64_t lastSet = setNum == 0 ? 0 : recorded - (setNum - 1) * setBlocks;
  if (!unallocated) m_fileAllocRUB = m_fileRUB;
  MT_LOG(1, L"[####]m_fileAllocRUB=%llu", static_cast<unsigned long long>(m_fileAllocRUB));
  uint64_t P = 0;
  for (const auto& e : parity) {
    MT_LOG(1, L"parity ZoneId=0x%X BlockOffset=0x%X NumberOfBlocks=0x%X", e.ZoneId, e.BlockOffset, e.NumberOfBlocks);
    P += e.NumberOfBlocks;
  }
  const uint64_t setNumP = P / setBlocksP, rest = P % setBlocksP;
  if (rest != 0) {
    if (setNum != setNumP + 1) {
      MT_LOG(2, L"patarn2 parity allocation error setBlocks:0x%x setNum=%u setBlocksP:0x%x setNumP=%u",
             static_cast<unsigned>(setBlocks), static_cast<unsigned>(setNum), static_cast<unsigned>(setBlocksP),
             static_cast<unsigned>(setNumP + 1));
      return kLastSet;
    }
    // A last set with fewer than M units has as many parity units as body units. In the example 76
    // and 96 sectors both round up to 3 units.
    if ((lastSet + S - 1) / S != (rest + S - 1) / S) {
      MT_LOG(2, L"patarn2 last size error file %u != parity %u error", static_cast<unsigned>(lastSet),
             static_cast<unsigned>(rest));
      return kLastSet;
    }
  } else if (setNum != setNumP && setNum != setNumP + 1) {
    MT_LOG(2, L"parity allocation error setBlocks:0x%x setNum=%u setBlocksP:0x%x setNumP=%u",
           static_cast<unsigned>(setBlocks), static_cast<unsigned>(setNum), static_cast<unsigned>(setBlocksP),
           static_cast<unsigned>(setNumP));
    return kSetCount;
  }
  // Extents count sectors of 2048 bytes. For the parity read through volume calls, the size
  // compared here was set by getAllocation above.
  if (P * 2048 != static_cast<uint64_t>(m_parityReader->getSize())) {
    MT_LOG(2, L"parity allocation size(%llu) != file size(%llu)", static_cast<unsigned long long>(P * 2048),
           static_cast<unsigned long long>(m_parityReader->getSize()));
    return kParitySize;
  }
  return 0;
}

void ParityFile::parityVoid() {
  // Makes the call harmless when the parity was never opened and the reader may still be null.
  if (!m_useParity) return;
  m_parityReader->parityVoid();
  m_useParity = false;
}

void ParityFile::checkCancel() {
  if (m_cancel != nullptr && m_cancel->isCanceled()) {
    // The partial output is removed before the error is raised, since nothing after MT_THROW runs
    // here.
    m_output->cancel();
    MT_LOG(2, L"doRecoveryFile canceled");
    MT_THROW(kCancelled);
  }
}

void ParityFile::writeUnit(const uint8_t* data, int64_t unit) {
  if (!m_output->writeFile(data, unit)) {
    MT_LOG(2, L"ParityFile::writeFile error");
    MT_THROW(kWrite);
  }
}

void ParityFile::countUnit() {
  ++m_counted;
  // An empty file has no units to divide by. The share is rounded down and capped, so 3 of 8 units
  // show as 37.
  if (m_fileRUB > 0) m_progress.setProgress(static_cast<uint8_t>(std::min<int64_t>(100, m_counted * 100 / m_fileRUB)));
}

// Returns true only if every unit was read or rebuilt. Otherwise the lost units stay zero in the
// output, or the method returns at the first loss if m_stopAtFirstUncorrectable is set, in which
// case setEOF is not reached.
bool ParityFile::recovery() {
  MT_LOG(1, L"[####]m_useParity=%d", m_useParity ? 1 : 0);
  const uint32_t rub = rubSize();
  const int64_t F = m_fileRUB;
  std::vector<uint8_t> unit(rub);
  bool result = true;

  // Copies units from `from` to the end without parity. An unreadable unit is written as zeros, so
  // later units keep their positions, and is not counted as progress. False means stop at once; a
  // loss that is tolerated shows only in `result`.
  auto plainUnits = [&](int64_t from, const wchar_t* message) {
    m_output->notify();
    for (int64_t u = from; u < F; ++u) {
      checkCancel();
      uint32_t len = 0;
      bool end = false;
      const bool ok = m_bodyReader->readFile(unit.data(), u, len, end);
      if (!ok) {
        ZORM_LOG(::ZORMLogger::LEVEL_I, ::ZORMLogger::MODULE_JEXUTILITY, message,
                 static_cast<unsigned long long>(u * rub));
        result = false;
        if (m_stopAtFirstUncorrectable) return false;
        std::fill(unit.begin(), unit.end(), 0);
      }
      writeUnit(unit.data(), u);
      if (ok) countUnit();
    }
    return true;
  };

  if (!m_useParity) {
    if (!plainUnits(0, L"file read error 0x%llX")) return false;
  } else {
    const int64_t A = m_fileAllocRUB, K = m_k, M = m_m;
    struct Column {
      uint32_t state = 0;
      uint32_t missing = 0;
    };
    // One running XOR per column, M units in all. Clearing it for every group keeps groups
    // independent of each other.
    std::vector<uint8_t> acc(static_cast<size_t>(M) * rub);
    std::vector<Column> columns(M);
    auto uncorrectable = [&](int64_t u) {
      MT_LOG(2, L"Uncorrectable 0x%llX", static_cast<unsigned long long>(u * rub));
    };
    for (int64_t g = 0;; ++g) {
      std::fill(acc.begin(), acc.end(), 0);
      std::fill(columns.begin(), columns.end(), Column{});
      bool tail = false, ended = false;
      for (int64_t i = 0; i < K; ++i) {
        checkCancel();
        // With K = 16 and M = 4, unit 5 of group 2 is body unit 37; it belongs to column 1, whose
        // parity is unit 2 * 4 + 1 = 9.
        const int64_t u = g * K + i;
        if (u >= A) {
          tail = true;
          break;
        }
        uint32_t len = 0;
        bool end = false;
        if (m_bodyReader->readFile(unit.data(), u, len, end)) {
          // Good units are folded into their column as they pass, so a repair needs no second read
          // of the body.
          uint64_t* a = reinterpret_cast<uint64_t*>(acc.data() + (i % M) * rub);
          const uint64_t* d = reinterpret_cast<const uint64_t*>(unit.data());
          for (uint32_t w = 0; w < rub / 8; ++w) a[w] ^= d[w];
          writeUnit(unit.data(), u);
          countUnit();
          continue;
        }
        if (end) {
          ended = true;
          break;
        }
        // A zero unit holds the place until the column is rebuilt, and remains there if it cannot
        // be.
        std::fill(unit.begin(), unit.end(), 0);
        writeUnit(unit.data(), u);
        Column& c = columns[i % M];
        // State 0 means nothing is missing, 1 exactly one unit, 2 beyond repair. XOR can restore
        // one unit per column, so a second loss gives up both; the first is reported only now, as
        // until then it could still be rebuilt.
        if (c.state == 0) {
          c.state = 1;
          c.missing = static_cast<uint32_t>(i);
          continue;
        }
        if (c.state == 1) {
          uncorrectable(g * K + c.missing);
          c.state = 2;
        }
        uncorrectable(u);
        result = false;
        if (m_stopAtFirstUncorrectable) return false;
      }
      // Runs after all body units of the group, because a column's XOR is complete only then.
      // Columns with no loss need no parity read.
      for (int64_t j = 0; j < M; ++j) {
        Column& c = columns[j];
        if (c.state != 1) continue;
        checkCancel();
        uint32_t len = 0;
        bool end = false;
        if (m_parityReader->readFile(unit.data(), g * M + j, len, end)) {
          uint64_t* a = reinterpret_cast<uint64_t*>(acc.data() + j * rub);
          const uint64_t* d = reinterpret_cast<const uint64_t*>(unit.data());
          // XOR of the surviving units and the parity leaves the missing one. If 0x0F and 0x33
          // survive and 0x55 is lost, the parity is 0x69: 0x0F ^ 0x33 = 0x3C, and 0x3C ^ 0x69 =
          // 0x55.
          for (uint32_t w = 0; w < rub / 8; ++w) a[w] ^= d[w];
          writeUnit(acc.data() + j * rub, g * K + c.missing);
          countUnit();
        } else {
          c.state = 2;
          uncorrectable(g * K + c.missing);
          result = false;
          if (m_stopAtFirstUncorrectable) return false;
        }
      }
      // Called once per group after its repairs, so placeholders that could be rebuilt have been
      // replaced by then.
      if (!m_output->flush(g)) {
        MT_LOG(2, L"flush error");
        MT_THROW(kWrite);
      }
      // The group is repaired before the units from A onwards, which parity does not cover, are
      // copied plainly. A file with no unallocated area ends here too, with nothing left to copy.
      if (tail) {
        if (!plainUnits(A, L"not recorded and not allocated area read error 0x%llX")) return false;
        break;
      }
      if (ended) break;
    }
  }
  // Cuts off the zero padding of the last unit, giving the output the exact size of the body.
  if (!m_output->setEOF(m_bodyReader->getSize())) {
    MT_LOG(2, L"ParityFile::setEOF error");
    MT_THROW(kSetEOF);
  }
  if (!result) MT_LOG(2, L"Uncorrectable %hs", m_source.c_str());
  return result;
}

UTIL_RESULT ParityFile::doRecovery(bool copyAttributes) {
  // The retry count comes from the settings, capped at 1000, or is 10 when it cannot be read. It
  // must be known before parityOpen() passes it to the parity reader.
  std::vector<SettingFile> settings{{"MaxRcvryRdRetry=", 0, false}};
  if (!getSetting(settings) || !settings[0].found) {
    MT_LOG(2, L"getSetting error");
    m_retry = 10;
  } else {
    m_retry = static_cast<int>(std::min<uint32_t>(settings[0].value, 1000));
  }
  std::string name;
  if (m_cwd->chdir(m_source, name)) {
    m_dirChanged = true;
  } else {
    // Not in the file's folder: its bare name would find another file.
    m_fileName = m_source;
    m_bodyReader = std::make_unique<FileReader_file>(m_fileName, *m_volume, 10, true);
  }
  fileOpen();

  // Each step needs the one before it, so the first error skips the rest, and `step` keeps the
  // message that belongs to it. Such an error is not returned to the caller.
  UTIL_RESULT r = getParityInfo();
  const wchar_t* step = L"ParityFile::getParityInfo error 0x%08X";
  if (r == 0) {
    r = isValidParity(m_parityName, m_n, m_k, m_m);
    step = L"ParityFile::isValidParity error 0x%08X";
  }
  if (r == 0) {
    r = parityOpen();
    step = L"ParityFile::parityOpen error 0x%08X";
  }
  if (r == 0) {
    r = isValidFileConstruction();
    step = L"ParityFile::isValidFileConstruction error 0x%08X";
  }
  if (r != 0) {
    ZORM_LOG(::ZORMLogger::LEVEL_I, ::ZORMLogger::MODULE_JEXUTILITY, step, r);
    parityVoid();
  }

  // Opened only after the choice for or against parity, because the group size is passed along: K
  // with parity, 1 without.
  r = m_output->open(m_useParity ? m_k : 1);
  if (r != 0) {
    MT_LOG(2, L"output file open error 0x%08X", r);
    return r;
  }
  // The output is kept even when units were lost, but the source's attributes are not copied to
  // it.
  if (!recovery()) return kUncorrectable;
  if (copyAttributes) {
    struct stat st;
    // m_fileName may be relative, so this relies on the current directory still being the source's
    // folder; the destructor changes back later. A failure is logged and does not undo the
    // recovery.
    if (::stat(m_fileName.c_str(), &st) != 0) {
      MT_LOG(2, L"stat(%hs) errorno=%u", m_fileName.c_str(), errno);
    } else {
      m_output->setFileAttribute(attributesOf(st.st_mode));
    }
  }
  return 0;
}

}  // namespace WqdUtilityLib
