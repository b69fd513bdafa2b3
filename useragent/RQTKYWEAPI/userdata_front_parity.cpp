// The parity stream of a file that is opened again: checked against the
// body, continued where its last cluster is incomplete, and trimmed at the
// first write so the disc writer can write that cluster's parity again.
//
// A stream whose size does not match the body is not dropped: when it holds
// at least the parity of the body's complete clusters, it is cut to that and
// the incomplete cluster's parity is computed again from the data read back;
// when it holds less, the open is refused, so a file is never continued
// without its parity.

#include <jexmount/fuse_calls.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "ctrl_volume.h"
#include "front_log.h"
#include "parity_stream.h"
#include "tqfs_file.h"
#include "usb_manager.h"
#include "userdata_file_io.h"
#include "userdata_front.h"
#include "win_shims.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;
using BrelunFileIO::TQFSFile;

namespace {
constexpr uint32_t kReadWrite = 0xC0000000u;

// Size of the stream at `path`; false when it is missing or a directory.
bool parityStreamSize(const std::wstring& path, int64_t& size) {
  struct stat st {};
  if (fuse_stat(xercesc_x::w2c(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  size = st.st_size;
  return true;
}

// Parity bytes of the complete clusters of a body of `bodySize` bytes.
int64_t completeClusterParity(int64_t bodySize) {
  const int64_t P = BrelunFileIO::PARITY_PARITYSYMBOLS_BYTES;
  return P * (bodySize * BrelunFileIO::PARITY_PARITYSYMBOLS / BrelunFileIO::PARITY_DATASYMBOLS / P);
}

// Whether the parity stream at `parityPath` holds bytes past the parity of
// the body's complete clusters; `size` is the stream's, `complete` that parity's.
bool parityTailToCut(const std::wstring& parityPath, int64_t bodySize, const wchar_t* what, int64_t& size,
                     int64_t& complete) {
  if (!parityStreamSize(parityPath, size)) {
    FRONT_DEBUG(L"parity file is not exist(%ls).", parityPath.c_str());
    return false;
  }
  if (bodySize != 0 && bodySize % BrelunFileIO::PARITY_DATASYMBOLS_BYTES == 0) {
    FRONT_DEBUG(L"body file size(%lld) is DATASYMBOLS_BYTES's integral multiple.", static_cast<long long>(bodySize));
    return false;
  }
  complete = completeClusterParity(bodySize);
  FRONT_DEBUG(L"parity_filesize=%lld, parity_calc_size(floor-ed)=%lld", static_cast<long long>(size),
              static_cast<long long>(complete));
  if (complete >= size) {
    FRONT_DEBUG(L"parity %ls: no action.", what);
    return false;
  }
  return true;
}
}  // namespace

YWE_RESULT UserDataFileIO::setupParityOfExistingFile(int64_t bodySize, const std::wstring& parityPath,
                                                     const std::wstring& parityName, void* securityAttributes) {
  if (!m_pBodyFile->setupParity(parityName)) return E::YWE_RESULT_ERROR_FILE_OPEN;
  m_pParityFile = std::make_shared<TQFSFile>(true, TQFSFile::NRT);
  if (!m_pParityFile->createFile(parityPath, kReadWrite, 0, securityAttributes, TQFSFile::OPEN_EXISTING,
                                 TQFSFile::FLAG_NO_BUFFERING, nullptr, 0666) ||
      !m_pParityFile->customizeFileSetting(false)) {
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  const int64_t C = BrelunFileIO::PARITY_DATASYMBOLS_BYTES;
  const int64_t P = BrelunFileIO::PARITY_PARITYSYMBOLS_BYTES;
  const int64_t rub = static_cast<int64_t>(BrelunFileIO::USBManager::getRubBytes());
  const int64_t x = bodySize / C;
  const int64_t rest = bodySize % C;
  int64_t expected = x * P;
  if (rest != 0) {
    const int64_t a = (rest + rub - 1) / rub * rub;
    expected = a < P ? a + x * P : (x + 1) * P;
  }
  const int64_t paritySize = m_pParityFile->getFileSize();
  FRONT_DEBUG(L"x=%lld mx=%lld parity size=%lld file size(after)=%lld", static_cast<long long>(x),
              static_cast<long long>(x * P), static_cast<long long>(expected), static_cast<long long>(bodySize));
  FRONT_DEBUG(L"remainsForK=%lld)", static_cast<long long>(rest));
  FRONT_DEBUG(L"filesSize=%lld, parityFileSize=%lld", static_cast<long long>(bodySize),
              static_cast<long long>(paritySize));
  if (paritySize != expected) return rebuildIncompleteParity(bodySize, paritySize);
  if (rest == 0) {
    if (!m_pParityFile->seek(expected)) return E::YWE_RESULT_ERROR_FILE_OPEN;
    return 0;
  }
  int64_t n = expected % P;
  if (n == 0) n = P;
  std::vector<uint8_t> last(static_cast<size_t>(n));
  int64_t got = 0;
  if (!m_pParityFile->seek(expected - n) || !m_pParityFile->readFile(last.data(), n, got) || got != n ||
      !m_pParityFile->seek(expected - n)) {
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  YWE_RESULT r = m_pDiscWriter ? m_pDiscWriter->setupLastIncompleteParity(static_cast<uint64_t>(bodySize), last.data(),
                                                                           static_cast<uint64_t>(n))
                               : E::YWE_RESULT_ERROR_FILE_OPEN;
  if (r != 0) return r;
  m_parityFilePath = parityPath;
  return 0;
}

YWE_RESULT UserDataFileIO::rebuildIncompleteParity(int64_t bodySize, int64_t paritySize) {
  const int64_t C = BrelunFileIO::PARITY_DATASYMBOLS_BYTES;
  const int64_t P = BrelunFileIO::PARITY_PARITYSYMBOLS_BYTES;
  const int64_t complete = bodySize / C * P;
  const std::wstring parityPath = m_pParityFile->getPathW();
  if (paritySize < complete || !m_pDiscWriter) {
    // The parity of written clusters is missing; the engine only writes
    // parity together with new data, so the file cannot be continued.
    FRONT_ERROR(L"parity stream inconsistent and not repairable: %ls parity=%lld body=%lld", parityPath.c_str(),
                static_cast<long long>(paritySize), static_cast<long long>(bodySize));
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  FRONT_WARN(L"parity stream inconsistent, rebuilt from the data: %ls parity=%lld body=%lld", parityPath.c_str(),
             static_cast<long long>(paritySize), static_cast<long long>(bodySize));
  // The stream keeps the complete clusters' parity.
  if (!m_pParityFile->seek(complete) || !m_pParityFile->setEndOfFile()) return E::YWE_RESULT_ERROR_SETENDOFFILE;
  const int64_t rest = bodySize % C;
  if (rest != 0) {
    // The incomplete cluster's parity, from its data read back.
    const int64_t rub = static_cast<int64_t>(BrelunFileIO::USBManager::getRubBytes());
    Util::CalcParity calc(static_cast<int>(BrelunFileIO::PARITY_TOTALSYMBOLS),
                          static_cast<int>(BrelunFileIO::PARITY_DATASYMBOLS), static_cast<int>(rub));
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(rest, 8 << 20)));
    int64_t left = rest;
    int64_t at = bodySize - rest;
    size_t divided = 0;
    while (left > 0) {
      const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
      // fuse_read needs only the path; the body's own pointer stays.
      const int64_t got = fuse_read(m_pBodyFile->getPath().c_str(), reinterpret_cast<char*>(chunk.data()), static_cast<size_t>(want),
                      static_cast<off_t>(at));
      if (got <= 0) return E::YWE_RESULT_ERROR_READ;
      calc.addDataSymbol(chunk.data(), static_cast<size_t>(got), divided);
      left -= got;
      at += got;
    }
    uint8_t* parity = nullptr;
    size_t length = 0;
    calc.getParity(parity, length);
    YWE_RESULT r = m_pDiscWriter->setupLastIncompleteParity(static_cast<uint64_t>(bodySize), parity, length);
    if (r != 0) return r;
    m_parityFilePath = parityPath;
  } else {
    if (!m_pParityFile->seek(complete)) return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  return 0;
}

YWE_RESULT UserDataFileIO::deleteFileAllocationParityFileIfExist(const std::wstring& parityPath, int64_t bodySize) {
  int64_t size = 0;
  int64_t c = 0;
  if (!parityTailToCut(parityPath, bodySize, L"DELETE_FILE_ALLOCATION", size, c)) return 0;
  FRONT_DEBUG(L"parity_calc_blocks=%lld", static_cast<long long>(c / 2048));
  if (!m_pParityFile || !m_pParityFile->deleteFileAllocation(static_cast<uint32_t>(c / 2048))) {
    FRONT_WARN(L"parity file DELETE_FILE_ALLOCATION error.");
    return E::YWE_RESULT_ERROR_DELETE_FILE_ALLOCATION;
  }
  FRONT_DEBUG(L"parity DELETE_FILE_ALLOCATION done.");
  return 0;
}

YWE_RESULT UserDataFileIO::truncateParityFileIfExist(const std::wstring& parityPath, int64_t bodySize) {
  int64_t size = 0;
  int64_t c = 0;
  if (!parityTailToCut(parityPath, bodySize, L"TRUNCATE", size, c)) return 0;
  TQFSFile file(true, TQFSFile::NRT);
  if (!file.createFile(parityPath, kReadWrite, 0, nullptr, TQFSFile::OPEN_EXISTING, 0x80, nullptr, 0666)) {
    FRONT_WARN(L"parity file open error.");
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  YWE_RESULT r = 0;
  if (!file.seek(c)) {
    FRONT_WARN(L"parity file seek error.");
    r = E::YWE_RESULT_ERROR_SETFILEPOINTER;
  } else if (!file.setEndOfFile()) {
    FRONT_WARN(L"parity file setEndOfFile error.");
    r = E::YWE_RESULT_ERROR_SETENDOFFILE;
  }
  file.closeFile();
  if (r == 0) FRONT_DEBUG(L"parity TRUNCATE. %lld to %lld", static_cast<long long>(size), static_cast<long long>(c));
  return r;
}

}  // namespace RQTKYWE
