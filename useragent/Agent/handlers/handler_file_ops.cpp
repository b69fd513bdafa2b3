// The request server's file operations: open, create, close, read, write,
// rename, remove, the volume flush and the volume queries, answered through
// the file API. Each answers an errno and runs on the request thread.
#include <fcntl.h>

#include <cerrno>
#include <cwctype>

#include "file_handle_wrapper.h"
#include "handler_errors.h"
#include "handler_internal.h"
#include "ua_log.h"
#include "win_shims.h"
#include "writer_errors.h"

using zorm_handlers::apiErrno;

namespace zorm_handlers {

// The access mode is a two-bit number and not a set of flags, since O_RDONLY is 0; it has to be
// masked and compared as a whole. On Linux, O_WRONLY | O_TRUNC masks to 1 and gives the write
// right alone.
uint32_t accessRights(uint32_t flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return ZORM_GENERIC_READ;
    case O_WRONLY:
      return ZORM_GENERIC_WRITE;
    default:
      return ZORM_GENERIC_READ | ZORM_GENERIC_WRITE;
  }
}

// The handle is a plain number sent by the core. It is turned into a pointer only after isLive
// finds it among the living wrappers; otherwise the answer is null, which callers must check
// before use.
CFileHandleWrapper* wrapperOf(CZORMObject::handle_t handle) {
  return CFileHandleWrapper::isLive(handle) ? reinterpret_cast<CFileHandleWrapper*>(handle) : nullptr;
}

}  // namespace zorm_handlers

using zorm_handlers::wrapperOf;

namespace zorm_handlers {

// The result is also the key of the proxy map, so each place that adds, finds or removes an entry
// has to build it here to meet the same one.
std::string proxyPathOf(const std::string& mountPoint, const std::wstring& path) {
  return ProxyFileMap::MakeProxyPath(mountPoint, zorm_conv::to_utf8(path.c_str()));
}

void logProxy(const ProxyFileMap& map, const std::string& proxyPath, int level) {
  UA_LOG_JEXC(level, L"(tid=%08x)proxyPath=%hs realName=%hs", UaLog::threadTag(), proxyPath.c_str(),
              map.FindProxyFileMap(proxyPath).c_str());
}

// Opens nothing: it finds the wrapper an earlier OnOpen left in the handle map for this path. Only
// an answer of 0 makes the wrapper usable; after EBADF it is null, and after EINVAL it is set but
// must not be used. The wrapper stays owned by the handle the core holds, so callers must not
// delete it.
int openForWriting(CZORMHandler& handler, const std::wstring& path, CFileHandleWrapper*& wrapper, bool checkMode) {
  // Mode 1 is O_WRONLY, and findWrapper falls back to read-write by itself. A path open only for
  // reading is therefore not found and gives EBADF.
  wrapper = handler.findWrapper(path, 1);
  if (wrapper == nullptr) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%hs\n", UaLog::threadTag(), "handleWrapper");
    return EBADF;
  }
  if (wrapper->GetHandle() == ZORM_INVALID_HANDLE) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%hs\n", UaLog::threadTag(),
                "ZORM_INVALID_HANDLE_VALUE != handleWrapper->GetHandle()");
    return EINVAL;
  }
  // GetMode may answer the whole flags word, as the redirect wrapper does, so it is masked before
  // the comparison.
  const uint32_t mode = wrapper->GetMode() & O_ACCMODE;
  if (checkMode && mode != O_WRONLY && mode != O_RDWR) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%hs\n", UaLog::threadTag(),
                "( ( handleWrapper->GetMode() & O_ACCMODE ) == O_WRONLY || ( handleWrapper->GetMode() & O_ACCMODE ) == O_RDWR )");
    return EINVAL;
  }
  return 0;
}

}  // namespace zorm_handlers

using zorm_handlers::logProxy;
using zorm_handlers::proxyPathOf;

// Makes no wrapper and adds nothing to the handle map; the core gets a handle only from OnOpen.
// attr serves the log line alone and may be null.
errno_t CZORMHandler::OnCreate(const wchar_t* path, file_attr_t* attr) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (path=%ls)]********\n", UaLog::threadTag(),
                __func__, UaLog::threadTag(), path);
    const std::string utf8 = zorm_conv::to_utf8(path);
    // The create-only form: the engine checks that a new file could be
    // written now; the core makes the file itself.
    if (KVXAPI_CreateFile(m_volumeHandle, L"", ZORM_GENERIC_WRITE, 0, nullptr, ZORM_CREATE_NEW, 0,
                          const_cast<char*>(utf8.c_str())) == ZORM_INVALID_HANDLE) {
      return zorm_handlers::apiFailure("KVXAPI_CreateFile", ZormContext::CreateFile);
    }
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)file=%ls objid=0x%lX", UaLog::threadTag(), path,
                static_cast<unsigned long>(attr != nullptr ? attr->ObjectId : 0));
    return 0;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Registers the proxy, opens the file, empties it if asked, and only then wraps the handle and
// enters it in the map. The core's handle is written after all steps that can refuse the open, so
// on an error answer it must not be used.
errno_t CZORMHandler::OnOpen(const wchar_t* path, uint32_t flags, handle_t* handle) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (path=%ls, flags=0x%x)]********\n",
                UaLog::threadTag(), __func__, UaLog::threadTag(), path, flags);
    if (handle == nullptr) return EINVAL;
    const std::wstring wpath(path);
    const std::string proxy = proxyPathOf(GetMountPoint(), wpath);
    // Must come before the lookup below, whose result is handed to the engine with the open.
    m_proxyFileMap.AddProxyFileMap(proxy);
    // The real file's name carries the unique id and the operation-log
    // name of the file; it may be empty.
    const std::string realName = m_proxyFileMap.FindProxyFileMap(proxy);
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)proxyPath=%hs realName=%hs", UaLog::threadTag(), proxy.c_str(),
                realName.c_str());
    const uint32_t access = zorm_handlers::accessRights(flags);
    const ZORM_HANDLE file = KVXAPI_CreateFile(m_volumeHandle, path, access, 0, nullptr, ZORM_OPEN_EXISTING, 0,
                                               const_cast<char*>(realName.c_str()));
    if (file == ZORM_INVALID_HANDLE) {
      return zorm_handlers::apiFailure("KVXAPI_CreateFile", ZormContext::CreateFile);
    }
    // O_TRUNC counts only together with write access; on a read-only open it is ignored.
    if ((access & ZORM_GENERIC_WRITE) && (flags & O_TRUNC)) {
      // An open that was asked to empty the file and could not is no
      // success: the old data would stay under a file the caller took for
      // empty.
      if (const int err = SetFileSize(wpath, 0, file)) {
        // No wrapper owns the handle at this point, so it has to be closed here. A failing close
        // is only logged; the caller gets the error of the truncation.
        if (!KVXAPI_CloseHandle(file)) ZORMAPI_Error("KVXAPI_CloseHandle");
        return err;
      }
    }
    // The core's handle is the address of the CFileHandleWrapper base, the type wrapperOf casts
    // back to, hence the cast below before the conversion to a number. The object lives until
    // OnClose deletes it.
    auto* wrapper = new CNormalFileHandleWrapper(wpath, file, flags);
    *handle = reinterpret_cast<handle_t>(static_cast<CFileHandleWrapper*>(wrapper));
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)*pHandle=%016llx\n", UaLog::threadTag(),
                static_cast<unsigned long long>(*handle));
    addWrapperToMap(wrapper);
    return 0;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Ends the life of a wrapper: drops its proxy entry, closes the file, takes the wrapper out of the
// map and deletes it. This happens even if closing the file fails, so the handle is spent after
// any answer that got this far, and the core must not send it again.
errno_t CZORMHandler::OnClose(handle_t handle, uint32_t flags) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (handle=0x%llx, flags=0x%x)]********\n",
                UaLog::threadTag(), __func__, UaLog::threadTag(), static_cast<unsigned long long>(handle), flags);
    // A zero handle stands for nothing opened, so closing it succeeds; reads and writes with it
    // fail with EIO.
    if (handle == 0) return 0;
    CFileHandleWrapper* wrapper = wrapperOf(handle);
    if (wrapper == nullptr) {
      // Not a wrapper of ours (closed already, or never handed out).
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)Can't find handle in handleWrapperMap, return EBADF\n",
                  UaLog::threadTag());
      return EBADF;
    }
    // Missing from the map is no reason to stop: a later open of the same path and mode takes over
    // the map entry, and the displaced wrapper must still be closed and freed.
    if (!checkWrapper(wrapper))
      UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)Can't find handle in handleWrapperMap, Invalid Handle?  but ignored\n",
                  UaLog::threadTag());
    const std::wstring path = wrapper->GetPath();
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)file %ls id=%d\n", UaLog::threadTag(), path.c_str(),
                static_cast<int>(wrapper->id()));
    const std::string proxy = proxyPathOf(GetMountPoint(), path);
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)proxyPath=%hs realName=%hs", UaLog::threadTag(), proxy.c_str(),
                m_proxyFileMap.FindProxyFileMap(proxy).c_str());
    m_proxyFileMap.RemoveProxyFileMap(proxy);
    // Folded to upper case so that the name is recognised in any letter case; the match only adds
    // a log line.
    std::wstring upper = path;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
    if (upper == L"/MEDIAIDX.XML")
      UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)MEIAIDX.XML is closed handle=%08X\n", UaLog::threadTag(),
                  static_cast<unsigned>(wrapper->GetHandle()));
    // The order matters: the wrapper's destructor does not close the file-API handle, and removing
    // the map entry reads path and mode from the wrapper, so both steps come before the delete.
    const int result = wrapper->CloseHandle();
    (void)removeWrapperFromMap(wrapper);
    delete wrapper;
    return result;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Checks the handle and leaves the reading to the wrapper's own Read. Where the handle is refused,
// count is set to 0 if given, so the caller does not take an old value for bytes read.
errno_t CZORMHandler::OnRead(handle_t handle, uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t* count) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (handle=0x%llx, offset=%llu, length=%u)]********\n",
                UaLog::threadTag(), __func__, UaLog::threadTag(), static_cast<unsigned long long>(handle),
                static_cast<unsigned long long>(offset), length);
    if (handle == 0) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Handle=NULL", UaLog::threadTag());
      if (count != nullptr) *count = 0;
      return EIO;
    }
    CFileHandleWrapper* wrapper = wrapperOf(handle);
    // The map is asked before the wrapper is touched.
    if (wrapper == nullptr || !checkWrapper(wrapper)) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)Can't find handle in handleWrapperMap, Invalid Handle? return EIO\n",
                  UaLog::threadTag());
      if (count != nullptr) *count = 0;
      return EIO;
    }
    // The cast only decides whether the proxy is logged; the read below is virtual and serves
    // either kind of wrapper.
    if (dynamic_cast<CNormalFileHandleWrapper*>(wrapper) != nullptr) logProxy(m_proxyFileMap, proxyPathOf(GetMountPoint(), wrapper->GetPath()), UaLog::DEBG);
    return wrapper->Read(offset, length, buffer, count);
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Mirrors OnRead: the same handle checks, the same EIO with a count of 0, then the wrapper's own
// Write. A change to the checks belongs in both.
errno_t CZORMHandler::OnWrite(handle_t handle, uint64_t offset, uint32_t length, const uint8_t* data,
                              uint32_t* count) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (handle=0x%llx)]********\n",
                UaLog::threadTag(), __func__, UaLog::threadTag(), static_cast<unsigned long long>(handle));
    if (handle == 0) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Handle=NULL", UaLog::threadTag());
      if (count != nullptr) *count = 0;
      return EIO;
    }
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Offset=%lld Length=%d\n", UaLog::threadTag(),
                static_cast<long long>(offset), static_cast<int>(length));
    CFileHandleWrapper* wrapper = wrapperOf(handle);
    if (wrapper == nullptr || !checkWrapper(wrapper)) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)Can't find handle in handleWrapperMap, return EIO\n", UaLog::threadTag());
      if (count != nullptr) *count = 0;
      return EIO;
    }
    if (dynamic_cast<CNormalFileHandleWrapper*>(wrapper) != nullptr) logProxy(m_proxyFileMap, proxyPathOf(GetMountPoint(), wrapper->GetPath()), UaLog::DEBG);
    return wrapper->Write(offset, length, data, count);
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

errno_t CZORMHandler::OnRename(const wchar_t* oldPath, const wchar_t* newPath) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (from=%ls)]********\n", UaLog::threadTag(),
                __func__, UaLog::threadTag(), oldPath);
    // The upper-case copy is for the log only; the rename below gets the names as the core sent
    // them.
    std::wstring upper(newPath);
    for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)to=%ls", UaLog::threadTag(), upper.c_str());
    const std::string from = zorm_conv::to_utf8(oldPath);
    const std::string to = zorm_conv::to_utf8(newPath);
    // Renames leave the open wrappers as they are: the core renames the
    // file; the agent holds it by its proxy's name.
    bool handled = false;
    // The answer is the manager's errno alone; what it reports in handled is not looked at.
    return m_redirectionManager.Rename(from.c_str(), to.c_str(), handled);
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Needs a wrapper opened for writing, otherwise it answers EBADF or EINVAL. Once one is found the
// answer is 0, whatever the delete call says.
errno_t CZORMHandler::OnRemove(const wchar_t* path) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (path=%ls)]********\n", UaLog::threadTag(),
                __func__, UaLog::threadTag(), path);
    CFileHandleWrapper* wrapper = nullptr;
    if (const int err = zorm_handlers::openForWriting(*this, path, wrapper, true)) return err;
    // Handles opened here carry no delete right: the file API refuses, and
    // the core removes the file itself.
    if (!KVXAPI_DeleteFileWithHandle(wrapper->GetHandle()))
      UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)KVXAPI_DeleteFileWithHandle err=%ld", UaLog::threadTag(),
                  static_cast<long>(KVXAPI_GetLastError()));
    return 0;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

errno_t CZORMHandler::OnFlushBuffers(uint32_t flags) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (flags=0x%x)]********\n", UaLog::threadTag(),
                __func__, UaLog::threadTag(), flags);
    // Only the two lowest flag bits are passed on, moved up to bits 28 and 29: flags 1 becomes
    // 0x10000000, flags 3 becomes 0x30000000 and flags 4 becomes 0.
    if (KVXAPI_FlushVolumeBuffers(m_volumeHandle, (flags & 3u) << 28)) return 0;
    // -3011 (nothing to flush) answers ENODATA: the core then flushes the
    // metadata itself.
    return apiErrno(ZormContext::FlushVolumeBuffers);
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// All three values are written or none: the query and the pointer checks come first, so an error
// answer leaves the caller's variables as they were. A failed query is answered with EINVAL
// whatever the last error was, which goes to the log.
errno_t CZORMHandler::OnGetVolumeSizeInfo(uint64_t* totalSize, uint64_t* remainingSize, uint64_t* bufferedSize) {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x)]********\n", UaLog::threadTag(), __func__,
                UaLog::threadTag());
    JEX_GetVolumeSizeInformation info;
    if (!KVXAPI_GetVolumeSizeInformation(m_volumeHandle, info)) {
      ZORMAPI_Error("KVXAPI_GetVolumeSizeInformation");
      return EINVAL;
    }
    if (totalSize == nullptr || remainingSize == nullptr || bufferedSize == nullptr) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)param error", UaLog::threadTag());
      return EINVAL;
    }
    *totalSize = info.totalSize;
    *remainingSize = info.remainingSize;
    *bufferedSize = info.buffered_size;
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)OnGetVolumeSizeInfo totalSize=%llu remainingSize=%llu buffered_size=%llu",
                UaLog::threadTag(), static_cast<unsigned long long>(info.totalSize),
                static_cast<unsigned long long>(info.remainingSize),
                static_cast<unsigned long long>(info.buffered_size));
    return 0;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// Follows OnGetVolumeSizeInfo: query first, then the pointer checks, then all four values at once,
// so no error answer leaves some of them written.
errno_t CZORMHandler::OnGetWritePolicyInfo(uint32_t* modeFlags, uint32_t* writeClusterBlocks,
                                           uint32_t* parityInClusterBlocks, uint32_t* discFullMarginBlocks) {
  try {
    JEX_GetWritePolicyInformation info;
    if (!KVXAPI_GetWritePolicyInformation(m_volumeHandle, info)) {
      ZORMAPI_Error("KVXAPI_GetWritePolicyInformation");
      return EINVAL;
    }
    if (modeFlags == nullptr || writeClusterBlocks == nullptr || parityInClusterBlocks == nullptr ||
        discFullMarginBlocks == nullptr) {
      // The pointers are cut to 32 bits for the log, which is enough to see which one was null.
      UA_LOG_JEXC(UaLog::ERR,
                  L"(tid=%08x)param error pModeFlags=0x%08x pWriteClusterBlocks=0x%08x pParityInClusterBlocks=0x%08x "
                  L"pDiscFullMarginBlocks=0x%08x",
                  UaLog::threadTag(), static_cast<unsigned>(reinterpret_cast<uintptr_t>(modeFlags)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(writeClusterBlocks)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(parityInClusterBlocks)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(discFullMarginBlocks)));
      return EINVAL;
    }
    *modeFlags = info.modeFlags;
    *writeClusterBlocks = info.writeClusterBlocks;
    *parityInClusterBlocks = info.parityInClusterBlocks;
    *discFullMarginBlocks = info.discFullMarginBlocks;
    UA_LOG_JEXC(UaLog::DEBG,
                L"(tid=%08x)JEX_GetWritePolicyInformation modeFlags=%lu writeClusterBlocks=%lu "
                L"parityInClusterBlocks=%lu discFullMarginBlocks=%lu",
                UaLog::threadTag(), static_cast<unsigned long>(info.modeFlags),
                static_cast<unsigned long>(info.writeClusterBlocks),
                static_cast<unsigned long>(info.parityInClusterBlocks),
                static_cast<unsigned long>(info.discFullMarginBlocks));
    return 0;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// ---- handlers that only log ----

namespace {
// The text is passed as an argument to a fixed format, so a percent sign in it would not be read
// as a conversion.
void defunct(const wchar_t* text) {
  LogFunc::WriteLogUA(UaLog::DEBG, LogFunc::MOD_LOGG, LogFunc::CMT_MESSAGE, "", 0, 0, L"%ls", text);
}
}  // namespace

// Creates nothing: the request is logged and answered with success. attr may be null, in which
// case the mode is logged as 0.
errno_t CZORMHandler::OnMkDir(const wchar_t* path, file_attr_t* attr) {
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x)]********\n", UaLog::threadTag(), __func__,
              UaLog::threadTag());
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)path=%ls attr->Mode=%o", UaLog::threadTag(), path,
              attr != nullptr ? attr->Mode : 0u);
  return 0;
}

// Removes nothing; like OnMkDir it logs the path and reports success.
errno_t CZORMHandler::OnRmDir(const wchar_t* path) {
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x)]********\n", UaLog::threadTag(), __func__,
              UaLog::threadTag());
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)path=%ls", UaLog::threadTag(), path);
  return 0;
}

// The label is not applied to the volume. The copy is cut to 4097 characters to bound the log
// line; a shorter label is logged whole.
errno_t CZORMHandler::OnSetVolumeAttr(const volume_attr_t& attr) {
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x)]********\n", UaLog::threadTag(), __func__,
              UaLog::threadTag());
  const std::wstring label = attr.VolumeLabel.substr(0, 4097);
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)VolumeLabel=%ls", UaLog::threadTag(), label.c_str());
  return 0;
}

// Reports success without writing a handle, so the caller's variable keeps the value it had.
errno_t CZORMHandler::OnOpenDir(const wchar_t*, uint32_t, handle_t*) {
  defunct(L"CZORMHandler - defunct method - OnOpenDir");
  return 0;
}

errno_t CZORMHandler::OnCloseDir(handle_t, uint32_t) {
  defunct(L"CZORMHandler - defunct method - OnCloseDir");
  return 0;
}

// The entry is left unwritten; a caller cannot tell from the 0 that nothing was read.
errno_t CZORMHandler::OnReadDir(handle_t, dir_entry_t*) {
  defunct(L"CZORMHandler - defunct method - OnReadDir");
  return 0;
}

// Success here does not mean the attributes were filled in; the structure stays untouched.
errno_t CZORMHandler::OnGetVolumeAttr(volume_attr_t*) {
  defunct(L"CZORMHandler - defunct method - OnGetVolumeAttr");
  return 0;
}

// None of the output buffers or counts is written, so callers that read them have to set them
// beforehand.
errno_t CZORMHandler::OnGetNRTData(uint64_t, uint32_t, uint32_t*, uint8_t*, uint8_t*) {
  defunct(L"CZORMHandler - defunct method - OnGetNRTData");
  return 0;
}

// As with OnGetNRTData, the outputs keep their former contents although the answer is 0.
errno_t CZORMHandler::OnGetNRTFileinfo(uint32_t, uint32_t, uint32_t*, uint8_t*, nrt_fileinfo_t*) {
  defunct(L"CZORMHandler - defunct method - OnGetNRTFileinfo");
  return 0;
}
