/*
 * Opens, writes and closes one user-data file, either straight to disc through a RealFileWriter or
 * packed through a GhostFileWriter and the shared ProxyWriter. createFile takes the open lock of
 * m_timerFlush, and setup prepares the volume object, disc writer, body file and parity file. The
 * writer is made late by createWriterObject unless the file already holds data, so
 * setFileInformation can still choose packed writing before the first write. close gives the lock
 * back and, for a packed file, either flushes the proxy or starts the timer.
 */
#include "userdata_front.h"

#include <jexmount/fuse_calls.h>
#include <sys/stat.h>

#include <algorithm>

#include "ctrl_volume.h"
#include "front_log.h"
#include "ghost_file_writer.h"
#include "parity_stream.h"
#include "proxy_writer.h"
#include "real_file_writer.h"
#include "tqfs_file.h"
#include "usb_manager.h"
#include "userdata_file_io.h"
#include "win_shims.h"
#include "writer_errors.h"
#include "zorm_api_records.h"
#include "zorm_time.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;
using BrelunFileIO::TQFSFile;
using BrelunFileIO::UserDataFileIOImpl;

// One object serves all instances, so an open through any of them waits on the same lock and
// cancels the same timer.
TimerFlushBuffer UserDataFileIO::m_timerFlush;

namespace {
constexpr uint32_t kReadWrite = 0xC0000000u;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kCreateNew = 1;

// The free-space bookkeeping of the disc writer reaches the ordinary writer
// through the writer base's hook.
struct RealFileHookInstaller {
  // The global object below runs this during static initialisation. If no RealFileWriter is
  // current when the hook fires, the byte count is dropped.
  RealFileHookInstaller() {
    BrelunFileIO::WriterBase::s_realFileNotSyncHook = [](uint64_t notSynchronised) {
      if (auto writer = RealFileWriter::getRealFileWriter())
        writer->saveRealFileTotalBytes(static_cast<int64_t>(notSynchronised));
    };
  }
} g_realFileHookInstaller;
}  // namespace

UserDataFileIO::~UserDataFileIO() = default;

// Inserts a "$" directory between volume and name: "/mnt/v" and "a.bin" give "/mnt/v/$/a.bin".
// makeNameSpacePath gives "/mnt/v/a.bin" for the same input.
std::wstring UserDataFileIO::makeFullPath(const std::wstring& volumePath, const std::wstring& name) {
  return volumePath + L"/" + L"$" + L"/" + name;
}

std::wstring UserDataFileIO::makeNameSpacePath(const std::wstring& volumePath, const std::wstring& name) {
  return volumePath + L"/" + name;
}

// The size follows the blocks left after parity, in whole units of 16384 blocks of 2048 bytes.
// When the reserve does not exceed the parity, the default of 33554432 bytes stands, which is
// exactly one such unit.
int64_t UserDataFileIO::calcBrelnsBufferSizeBytes() {
  int64_t bytes = 33554432;
  const int64_t reserve = TqfsCtrlVolume::m_reserveWriteBlocks;
  const int64_t parity = TqfsCtrlVolume::m_parityInClusterBlocks;
  if (reserve > parity) {
    // Integer division rounds down to whole units. A reserve of 50000 and a parity of 10000 leave
    // 40000, which becomes 32768 blocks or 67108864 bytes; a difference of 100 rounds to 0 and is
    // raised to 16384 blocks.
    int64_t blocks = (reserve - parity) / 16384 * 16384;
    if (blocks < 16384) blocks = 16384;
    bytes = blocks * 2048;
  }
  FRONT_DEBUG(L"brelns buffer size(bytes) = %lld", static_cast<long long>(bytes));
  return bytes;
}

// The port value is the index into the table: 0 becomes 2, 1 becomes 3, 2 becomes 1 and 3 becomes
// 4. The mapping cannot be reversed, since 1 and 4 both give 3, and 0 and 5 both give 2.
uint32_t UserDataFileIO::convertPort2Writer(uint32_t disposition) {
  static const uint32_t table[] = {2, 3, 1, 4, 3, 2};
  // Values outside the table are passed through.
  const uint32_t writer = disposition < 6 ? table[disposition] : disposition;
  FRONT_DEBUG(L"KVX Port CreationDisposition=0x%08X, ZORM CreationDisposition=0%08X", disposition, writer);
  return writer;
}

void UserDataFileIO::setupParityConstant() { UserDataFileIOImpl::setupParityConstant(); }

// Answers 0 after a clean proxy close, YWE_RESULT_ERROR_INSIDE_OF_OPEN while a file is open or the
// timer runs, YWE_RESULT_ERROR_NO_PROXY_DATA when nothing was flushed, or else the error of the
// close itself.
YWE_RESULT UserDataFileIO::flushVolumeBuffers(uint32_t flags) {
  FRONT_DEBUG(L"joinThreadAndCleanUp call");
  return m_timerFlush.joinThreadAndCleanUp(flags);
}

// Closes the proxy without looking at the open state or the timer, unlike flushVolumeBuffers. The
// outcome is only logged, so a caller that needs it must use the other method.
void UserDataFileIO::closeProxy() {
  uint8_t policy = 6;
  YWE_RESULT closed = 0;
  if (!ProxyWriter::protocolFlushBuffer(true, policy, &closed))
    FRONT_DEBUG(L"not flushed");
  else if (closed != 0)
    FRONT_WARN(L"flushed with error 0x%08X", closed);
  else
    FRONT_DEBUG(L"flushed");
}

// An empty file name selects check mode, which only asks whether a write could be set up: it takes
// no open lock and leaves out untouched. With a name, success leaves the open lock held until
// close, so each successful open needs its close.
YWE_RESULT UserDataFileIO::createFile(const std::wstring& volumePath, const std::wstring& fileName,
                                      uint32_t desiredAccess, uint32_t shareMode, void* securityAttributes,
                                      uint32_t creationDisposition, uint32_t flagsAndAttributes, void* templateFile,
                                      std::shared_ptr<UserDataFileIO>& out) {
  const bool checkMode = fileName.empty();
  if (!checkMode) m_timerFlush.setOpenState();
  std::shared_ptr<UserDataFileIO> io(new UserDataFileIO());
  io->m_fullPath = makeFullPath(volumePath, fileName);
  io->m_volumePath = volumePath;
  io->m_fileName = fileName;
  io->m_creationDisposition = creationDisposition;
  if (!checkMode) {
    YWE_RESULT r = io->setup(io->m_fullPath, desiredAccess, shareMode, securityAttributes, creationDisposition,
                             flagsAndAttributes, templateFile);
    if (r != 0) {
      // The half-built object is dropped while the open lock is still held, so an open waiting on
      // that lock cannot overlap with it.
      io.reset();
      m_timerFlush.setCloseState();
      return r;
    }
    out = io;
    return 0;
  }
  // An open proxy answers the check with success, and no disc writer is set up.
  if (ProxyWriter::m_instance) return 0;
  std::lock_guard<std::recursive_mutex> lock(TQFSFile::m_exclusiveObjectOfOpen);
  YWE_RESULT r = io->checkRemainSize();
  if (r != 0)
    FRONT_WARN(L"check mode CreateFile error=0x%08X", r);
  else
    FRONT_DEBUG(L"check mode CreateFile SUCCESS");
  return r;
}

// Runs the same disc writer setup as a real open, with the same buffer size but with the last
// argument true, and drops the writer on return. No body file is created on this path.
YWE_RESULT UserDataFileIO::checkRemainSize() {
  FRONT_DEBUG(L"checkRemainSize start..");
  auto writer = std::make_shared<UserDataFileIOImpl>(m_volumePath, UserDataFileIOImpl::WRITE_TYPE_NORMAL, m_volume,
                                                     m_isRealWriter);
  return writer->setup(static_cast<size_t>(calcBrelnsBufferSizeBytes()), 0, true);
}

// Fills m_volume once; later calls return at once while it is set. With a proxy open the file
// shares the proxy's volume object and reserves a file creation on it, otherwise it gets a volume
// object of its own.
YWE_RESULT UserDataFileIO::createOBase() {
  if (m_volume) return 0;
  if (auto proxy = ProxyWriter::m_instance) {
    m_volume = proxy->volume();
    if (!m_volume) {
      FRONT_WARN(L"OBae is empty !!");
      return E::YWE_RESULT_ERROR_FILE_OPEN;
    }
    return m_volume->reserveFileCreartion();
  }
  struct stat st {};
  // The volume is opened in mode 3 when the file already exists and in mode 0 when it does not.
  // setup later compares the volume's write mode with the same 3 to set m_appendMode.
  const int mode = fuse_stat(xercesc_x::w2c(m_fullPath).c_str(), &st) == 0 ? 3 : 0;
  m_volume = std::make_shared<OBase>(m_volumePath, mode);
  YWE_RESULT r = m_volume->good();
  // A volume that is not good is dropped, so that a later call tries again instead of taking it
  // for a usable one.
  if (r != 0) m_volume.reset();
  return r;
}

// Compares the file's unique id with the last file index of the volume. Needs m_volume, so
// createOBase must have succeeded before. isLast is meaningful only when 0 is returned.
YWE_RESULT UserDataFileIO::checkLastWriteFile(const std::wstring& path, bool& isLast) {
  isLast = false;
  int64_t lastIndex = 0;
  YWE_RESULT r = m_volume->getTqfsCtrlVolume().getLastFileIndex(lastIndex);
  if (r != 0) return r;
  TQFSFile file(true, TQFSFile::NRT);
  uint64_t id = 0;
  bool opened = file.createFile(path, 0x80000000u, 0, nullptr, kOpenExisting, 0x80, nullptr, 0666);
  if (!opened) FRONT_WARN(L"open error.");
  bool gotId = opened && file.getUniqueId(id);
  if (opened && !gotId) FRONT_WARN(L"getUniqueId error.");
  // Closed before the result is judged, so the error return does not leave the file open.
  file.closeFile();
  if (!gotId) return E::YWE_RESULT_ERROR_FILE_OPEN;
  isLast = static_cast<int64_t>(id) == lastIndex;
  FRONT_DEBUG(L"last write status:%s, lastFileIndex=%lld, fileIndex=%lld", isLast ? "true" : "false",
              static_cast<long long>(lastIndex), static_cast<long long>(id));
  return 0;
}

// Decides whether the open may go on, from whether the path exists, the disposition and the size.
// A missing file passes with size 0 unless kOpenExisting was asked for, and an existing one fails
// with kCreateNew. An existing empty file passes without the last-written test.
YWE_RESULT UserDataFileIO::checkFileExisting(const std::wstring& path, uint32_t creationDisposition, int64_t& size) {
  size = 0;
  // The mount program's own stat: the engine runs inside it.
  struct stat st {};
  const bool exists = fuse_stat(xercesc_x::w2c(path).c_str(), &st) == 0;
  if (!exists) {
    if (creationDisposition == kOpenExisting) {
      ZORMWriterLastError::ZORMLastErrorManager::clearError();
      return E::YWE_RESULT_ERROR_FILE_NOT_FOUND;
    }
    return 0;
  }
  if (creationDisposition == kCreateNew) {
    ZORMWriterLastError::ZORMLastErrorManager::ensure();
    return E::YWE_RESULT_ERROR_FILE_EXISTS;
  }
  if (S_ISDIR(st.st_mode)) return E::YWE_RESULT_ERROR_IS_DIRECTORY;
  size = st.st_size;
  // Only the file written last may be opened again once it holds data. This is checked before
  // setup creates the body file, so a refused file is not touched by that call.
  if (size > 0) {
    YWE_RESULT r = createOBase();
    if (r != 0) return r;
    bool isLast = false;
    r = checkLastWriteFile(path, isLast);
    if (r != 0) return r;
    if (!isLast) {
      ZORMWriterLastError::ZORMLastErrorManager::clearError();
      return E::YWE_RESULT_ERROR_NOT_LAST_WRITTEN_FILE;
    }
    if (ProxyWriter::m_instance) {
      FRONT_DEBUG(L"Start ProxyWriter::protocolFlushBuffer");
      uint8_t policy = 1;
      // The proxy's volume object goes with the proxy; the file takes a
      // volume object of its own again.
      ProxyWriter::s_reopenedProxyPath = path;
      YWE_RESULT closed = 0;
      const bool flushed = ProxyWriter::protocolFlushBuffer(true, policy, &closed);
      ProxyWriter::s_reopenedProxyPath.clear();
      if (flushed && closed != 0) FRONT_WARN(L"proxy closed with error 0x%08X", closed);
      // When nothing was flushed the current volume object is kept, since the proxy it may belong
      // to was not closed by this call.
      if (flushed) {
        m_volume.reset();
        r = createOBase();
        if (r != 0) return r;
      }
    }
  }
  return 0;
}

// Prepares all that a writer needs, in a fixed order: volume object, existence check, disc writer,
// body file, parity file. Every failure returns at once; createFile then drops the object and
// releases the open lock.
YWE_RESULT UserDataFileIO::setup(const std::wstring& path, uint32_t desiredAccess, uint32_t shareMode,
                                 void* securityAttributes, uint32_t creationDisposition, uint32_t flagsAndAttributes,
                                 void* templateFile) {
  FRONT_DEBUG(L"desiredAccess_=0x%08X, securityAttributes_=%p, creationDisposition_=0x%08X, flagsAndAttributes_=0x%08X, templateFile_=%p\n",
              desiredAccess, securityAttributes, creationDisposition, flagsAndAttributes, templateFile);
  (void)shareMode;
  YWE_RESULT r = createOBase();
  if (r != 0) return r;
  r = checkFileExisting(path, creationDisposition, m_preCreateFileSize);
  if (r != 0) return r;
  FRONT_DEBUG(L"size of pre create file=%lld", static_cast<long long>(m_preCreateFileSize));
  // Read after checkFileExisting, because that call may have replaced m_volume with a new object.
  m_rootPath = m_volume->getKlipsRootPath();
  m_appendMode = m_volume->getWriteMode() == 3;
  // Taken after checkFileExisting, which may have closed the proxy. The one value steers the three
  // disc writer steps below, so the writer is created, set up and given its files together or not
  // at all.
  const bool proxyOpen = ProxyWriter::m_instance != nullptr;
  if (!proxyOpen)
    m_pDiscWriter = std::make_shared<UserDataFileIOImpl>(m_rootPath, UserDataFileIOImpl::WRITE_TYPE_NORMAL, m_volume, true);
  m_maxBrelunSizeBytes = calcBrelnsBufferSizeBytes();
  FRONT_DEBUG(L"maxBrelunSizeBytes=%lld", static_cast<long long>(m_maxBrelunSizeBytes));
  if (!proxyOpen) {
    // Done before the body file is opened, so a failure here returns without having created or
    // truncated it.
    r = m_pDiscWriter->setup(static_cast<size_t>(m_maxBrelunSizeBytes), m_creationDisposition, false);
    if (r != 0) return r;
  }
  m_pBodyFile = std::make_shared<TQFSFile>(true, TQFSFile::NRT);
  if (!m_pBodyFile->createFile(path, kReadWrite, 0, securityAttributes, creationDisposition,
                               flagsAndAttributes | TQFSFile::FLAG_NO_BUFFERING, templateFile, 0666) ||
      !m_pBodyFile->customizeFileSetting(false)) {
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  const int64_t bodySize = m_pBodyFile->getFileSize();
  FRONT_DEBUG(L"size of after create file=%lld", static_cast<long long>(bodySize));
  const std::wstring parityName = BrelunFileIO::parityStreamIdentifierW();
  const std::wstring parityPath = path + L"#" + parityName;
  FRONT_DEBUG(L"parity_ext_name=%ls", parityName.c_str());
  FRONT_DEBUG(L"parity_file_path=%ls", parityPath.c_str());
  // Covers new files, empty ones and those the create call has just truncated; they get a fresh
  // parity file. A file that still has data goes to the append branch instead.
  if (bodySize <= 0) {
    if (TqfsCtrlVolume::m_generateParity) {
      if (!m_pBodyFile->setupParity(parityName)) return E::YWE_RESULT_ERROR_FILE_OPEN;
      // A size before the create and none after it means the body was truncated. The old parity
      // then belongs to lost data and is cut to 0 before the parity file is opened.
      if (m_preCreateFileSize > 0) {
        r = truncateParityFileIfExist(parityPath, 0);
        if (r != 0) return r;
      }
      m_pParityFile = std::make_shared<TQFSFile>(true, TQFSFile::NRT);
      if (!m_pParityFile->createFile(parityPath, kReadWrite, 0, securityAttributes, creationDisposition,
                                     TQFSFile::FLAG_NO_BUFFERING, nullptr, 0666) ||
          !m_pParityFile->customizeFileSetting(false)) {
        return E::YWE_RESULT_ERROR_FILE_OPEN;
      }
    }
  } else {
    m_pBodyFile->setAppendStatus(TQFSFile::FILE_APPEND_INITIAL);
    m_bodyFileSizeAtOpen = bodySize;
    if (TqfsCtrlVolume::m_generateParity) {
      r = setupParityOfExistingFile(bodySize, parityPath, parityName, securityAttributes);
      if (r != 0) return r;
    }
  }
  if (!proxyOpen) {
    // Comes after the parity branches because the parity file they prepare is handed over here.
    // For a new file without parity generation that pointer is passed on as it stands, with no
    // file made for it.
    r = m_pDiscWriter->setFile(m_pBodyFile, m_pParityFile);
    if (r != 0) return r;
  }
  // A file with data needs its writer now, not at the first write, because the incomplete last
  // part has to be read back before anything is appended.
  if (bodySize > 0) {
    r = createWriterObject();
    if (r != 0) return r;
    auto real = std::dynamic_pointer_cast<RealFileWriter>(m_pWriter);
    // If a proxy is still open, createWriterObject has made a GhostFileWriter. The cast then gives
    // null and the open is refused.
    if (!real) return E::YWE_RESULT_ERROR_FILE_OPEN;
    r = real->readOfIncompletenessPartRUB(bodySize);
    if (r != 0) return r;
  }
  return 0;
}

// Makes the writer on first need and does nothing once one exists, so the choice between ordinary
// and packed is final after the first success. An open proxy forces packed, whatever was chosen
// before.
YWE_RESULT UserDataFileIO::createWriterObject() {
  if (m_pWriter) return 0;
  if (ProxyWriter::m_instance) m_isRealWriter = false;
  std::shared_ptr<FileWriterBase> writer;
  if (m_isRealWriter) {
    writer = std::make_shared<RealFileWriter>(this, static_cast<int>(TqfsCtrlVolume::getBufferNum()));
  } else {
    writer = std::make_shared<GhostFileWriter>(this, static_cast<int>(BrelunFileIO::PARITY_TOTALSYMBOLS),
                                               static_cast<int>(BrelunFileIO::PARITY_DATASYMBOLS),
                                               static_cast<int>(BrelunFileIO::USBManager::getRubBytes()));
  }
  writer->setSetting(writerSetting());
  YWE_RESULT r = writer->initialize(m_pDiscWriter);
  if (r != 0) return r;
  // Stored only after initialize succeeded, so a failed attempt leaves no writer behind and the
  // next call starts again.
  m_pWriter = writer;
  if (!m_isRealWriter) {
    // A packed file's disc writer now belongs to the proxy.
    m_pDiscWriter.reset();
    // setEndOfFile may have recorded a size while there was no writer. For example, seeking to
    // 4096 and setting the end there with a proxy open leaves pointer and size at 4096, and the
    // new writer is extended to 4096 here.
    if (m_virtualFilePointer > 0 && m_virtualFileSize > 0) {
      r = std::static_pointer_cast<GhostFileWriter>(m_pWriter)->upperFileSize(m_virtualFilePointer);
      if (r != 0) {
        FRONT_WARN(L"Error Add Zero Data");
        return r;
      }
    }
  }
  return 0;
}

// Collects the state that setup has filled in. The numbers are those of this moment: a later
// change to a member here does not reach a setting already handed out.
FileWriterSetting UserDataFileIO::writerSetting() const {
  FileWriterSetting s;
  s.bodyFile = m_pBodyFile;
  s.parityFile = m_pParityFile;
  s.fullPath = m_fullPath;
  s.volumePath = m_volumePath;
  s.fileName = m_fileName;
  s.creationDisposition = m_creationDisposition;
  s.parityFilePath = m_parityFilePath;
  s.bodyFileSizeAtOpen = m_bodyFileSizeAtOpen;
  s.rootPath = m_rootPath;
  s.preCreateFileSize = m_preCreateFileSize;
  s.appendMode = m_appendMode;
  s.maxBrelunSizeBytes = m_maxBrelunSizeBytes;
  s.volume = m_volume;
  return s;
}

// The first write fixes the kind of writer, so a request for packed writing has to come before it.
// written is 0 when no writer can be made.
YWE_RESULT UserDataFileIO::write(const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  YWE_RESULT r = createWriterObject();
  if (r != 0) return r;
  return m_pWriter->write(data, length, written);
}

YWE_RESULT UserDataFileIO::read(void* buffer, uint32_t length, uint32_t& bytesRead) {
  bytesRead = 0;
  // Before a writer exists a read succeeds with 0 bytes, as at the end of a file.
  if (!m_pWriter) return 0;
  return m_pWriter->read(buffer, length, bytesRead);
}

// Moves only the virtual pointer and makes no call to the writer or the disc writer. An unknown
// whence leaves the pointer where it was and reports it in newPointer along with the error.
YWE_RESULT UserDataFileIO::seek(int64_t distance, int64_t& newPointer, uint32_t whence) {
  int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = m_virtualFilePointer;
      break;
    case 2:
      base = m_virtualFileSize;
      break;
    default:
      FRONT_WARN(L"unknown whence type: %d", static_cast<int>(whence));
      newPointer = m_virtualFilePointer;
      return E::YWE_RESULT_ERROR_PARAMETERS;
  }
  int64_t p = base + distance;
  // A position before the start is set to 0 and is no error: with size 1000, whence 2 and distance
  // -1200 the sum is -200 and the result 0. There is no upper limit, so +24 gives 1024, beyond the
  // end.
  if (p < 0) p = 0;
  FRONT_DEBUG(L"newPointer=%lld old_virtualFilePointer=%lld", static_cast<long long>(p),
              static_cast<long long>(m_virtualFilePointer));
  m_virtualFilePointer = p;
  newPointer = p;
  return 0;
}

// Creates the writer if there is none, so a flush before the first write also ends the chance to
// choose packed writing. settle does not create one and answers 0 instead.
YWE_RESULT UserDataFileIO::flush(bool waitForCompletion) {
  YWE_RESULT r = createWriterObject();
  if (r != 0) return r;
  return m_pWriter->flush(waitForCompletion);
}

YWE_RESULT UserDataFileIO::settle() {
  if (!m_pWriter) return 0;
  return m_pWriter->settle();
}

YWE_RESULT UserDataFileIO::setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite) {
  YWE_RESULT r = createWriterObject();
  if (r != 0) return r;
  return m_pWriter->setFileTime(creation, lastAccess, lastWrite);
}

// Attribute flags can choose the kind of writer only while none exists. After that, and for a null
// info, the call goes straight to the writer.
YWE_RESULT UserDataFileIO::setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) {
  if (info != nullptr && (info->flags & ZormFileInfo::VALID_ATTRIBUTES) && !m_pWriter) {
    if (info->attributes & ZormFileInfo::PACKED_WRITE) {
      // Only the choice is stored; returning before createWriterObject leaves the writer to the
      // next call that needs one. If both verify flags are set, WRITE_VERIFY_ON wins.
      m_isRealWriter = false;
      if (m_volume) {
        if (info->attributes & ZormFileInfo::WRITE_VERIFY_ON)
          m_volume->setWriteVerifyMode(1);
        else if (info->attributes & ZormFileInfo::WRITE_VERIFY_OFF)
          m_volume->setWriteVerifyMode(0);
      }
      FRONT_DEBUG(L"Packed Write Start");
      return 0;
    }
    // With a proxy open, either close flag makes this file packed and has close pass true to
    // protocolFlushBuffer. Unlike the packed case above, the call goes on to create the writer and
    // hand it the information.
    if ((info->attributes & (ZormFileInfo::REFRAIN_FS_FLUSH_AT_CLOSE | ZormFileInfo::FORCE_FS_FLUSH_AT_CLOSE)) &&
        ProxyWriter::m_instance) {
      m_isRealWriter = false;
      m_closeProxyAtClose = true;
    }
  }
  YWE_RESULT r = createWriterObject();
  if (r != 0) return r;
  return m_pWriter->setFileInformation(info);
}

// Needs only the body file, so it works before any writer exists. The null check comes before info
// is first written to.
YWE_RESULT UserDataFileIO::getFileInformation(ZORM_FILE_INFORMATION* info) {
  if (!m_pBodyFile) {
    FRONT_WARN(L"YWE_RESULT_ERROR_NO_CREATEFILE");
    return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  }
  if (info == nullptr) {
    FRONT_WARN(L"fileInformation is null");
    return E::YWE_RESULT_ERROR_NULL_PARAMETER;
  }
  uint64_t creation = 0, access = 0, write = 0;
  uint32_t attributes = 0;
  if (!m_pBodyFile->getFileTimeAttributes(&creation, &access, &write, &attributes))
    return E::YWE_RESULT_ERROR_GET_FILE_INFORMATION;
  // The record carries the file API's scale (100 ns since 1601), to the
  // precision the volume keeps; the attribute call answers whole seconds.
  struct stat st {};
  if (fuse_stat(xercesc_x::w2c(m_pBodyFile->getPathW()).c_str(), &st) != 0)
    return E::YWE_RESULT_ERROR_GET_FILE_INFORMATION;
  info->attributes = attributes;
  // A creation time of 0 stays 0; converting it would turn it into the date 1970 on the 1601
  // scale.
  info->creationTime = creation != 0 ? static_cast<uint64_t>(KvxTime::fromUnix(static_cast<int64_t>(creation), 0)) : 0;
  info->lastAccessTime = static_cast<uint64_t>(KvxTime::fromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec));
  info->lastWriteTime = static_cast<uint64_t>(KvxTime::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  // Both size fields take the virtual size held here, not st_size from the stat above.
  info->size = static_cast<uint64_t>(m_virtualFileSize);
  info->fileSize = m_virtualFileSize;
  const std::wstring& p = m_pBodyFile->getPathW();
  const size_t slash = p.rfind(L'/');
  // Keeps what follows the last slash, so "/mnt/v/$/a.bin" gives "a.bin"; a path without a slash
  // is taken whole.
  info->fileName = slash == std::wstring::npos ? p : p.substr(slash + 1);
  return 0;
}

// Answers 0 with success until a writer exists; the virtual size is not consulted.
YWE_RESULT UserDataFileIO::getFileSize(int64_t& size) {
  size = 0;
  if (!m_pWriter) return 0;
  return m_pWriter->getFileSize(size);
}

YWE_RESULT UserDataFileIO::getFileType(uint64_t& type) {
  if (!m_pBodyFile) return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  type = static_cast<uint64_t>(static_cast<int64_t>(m_pBodyFile->getFileType()));
  return 0;
}

// Sets the end at the virtual pointer. A writer does it when there is one; before that, the disc
// writer is used directly or, with a proxy open, only the capacity is checked and the size
// remembered for createWriterObject.
YWE_RESULT UserDataFileIO::setEndOfFile() {
  if (m_pWriter) return m_pWriter->setEndOfFile();
  if (m_virtualFileSize == 0 && m_virtualFilePointer == 0) {
    FRONT_DEBUG(L"m_virtualFileSize & m_virtualFilePointer is zero");
    return 0;
  }
  if (!ProxyWriter::m_instance && m_pDiscWriter) {
    // The disc writer has a file pointer of its own. It is moved to the new end and put back
    // afterwards even if setting the end failed, and the first error is the one returned.
    const int64_t remembered = m_pDiscWriter->getFilePointer();
    YWE_RESULT r = m_pDiscWriter->seek(m_virtualFilePointer);
    FRONT_DEBUG(L"SetEndOfFile m_virtualFilePointer=%lld", static_cast<long long>(m_virtualFilePointer));
    if (r == 0) r = m_pDiscWriter->setEndOfFile(!TqfsCtrlVolume::getNewWrite(), 0);
    YWE_RESULT back = m_pDiscWriter->seek(remembered);
    if (r == 0) r = back;
    if (r != 0) {
      m_pDiscWriter->setLastManagerError(r, "RQTKYWE/RQTKYWEAPI/UserDataFileIO", __LINE__);
      return r;
    }
    m_virtualFileSize = m_virtualFilePointer;
    return 0;
  }
  if (auto proxy = ProxyWriter::m_instance) {
    FRONT_DEBUG(L"Check Volume Capacity");
    YWE_RESULT r = proxy->checkVolumeCapacity(m_virtualFilePointer);
    if (r != 0) return r;
    m_virtualFileSize = m_virtualFilePointer;
    return 0;
  }
  // Reached when there is neither a disc writer nor a proxy, for instance when a proxy was open
  // during setup and has been closed since.
  return E::YWE_RESULT_ERROR_NO_CREATEFILE;
}

// Closes through the writer, creating one first if the file was never written, and releases the
// open lock on both ways out. Only a packed file goes on to the proxy and the timer.
YWE_RESULT UserDataFileIO::close(bool isDeleteOnClose) {
  // A file marked as packed while no proxy is open is treated as an ordinary one. If it has no
  // writer yet, it gets a RealFileWriter.
  if (!m_isRealWriter && !ProxyWriter::m_instance) m_isRealWriter = true;
  YWE_RESULT r = createWriterObject();
  if (r != 0) {
    // Without this release the next open would block on the lock for good.
    m_timerFlush.setCloseState();
    return r;
  }
  FRONT_DEBUG(L"isDeleteOnClose=%d", isDeleteOnClose ? 1 : 0);
  r = m_pWriter->close(isDeleteOnClose);
  m_closedFileSize = m_pWriter->closedFileSize();
  m_partialFlushRequested = m_pWriter->partialFlushRequested();
  // Must come before startTimerThread. The timer thread takes the same lock before it reports that
  // it has started, and startTimerThread waits for that report, so with the lock still held
  // neither would go on.
  m_timerFlush.setCloseState();
  if (m_isRealWriter) return r;
  uint8_t policy = 255;
  YWE_RESULT closed = 0;
  // policy is passed by reference and read back: a value of 1 afterwards marks the flush as
  // partial, overriding what the writer reported.
  if (ProxyWriter::protocolFlushBuffer(m_closeProxyAtClose, policy, &closed)) {
    m_partialFlushRequested = policy == 1;
    // This close divided the proxy: a loss there is this close's answer.
    if (r == 0) r = closed;
  } else {
    // No flush took place, so the timer starts and a volume flush without the immediate flag is
    // refused until it ends. A new open cuts it short.
    m_timerFlush.startTimerThread();
  }
  return r;
}

}  // namespace RQTKYWE
