// Salvage, volume copy and the file list: forwards to the maintenance
// workers, with the state the facade keeps between calls.
#include "ConvertException.h"
#include "DriveCtrl.h"
#include "Duplicate.h"
#include "FacadeLog.h"
#include "FileList.h"
#include "Salvage.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

namespace {

// Recurses through the tree and keys each size by full path: with prefix "/" a file "b" in
// directory "a" is stored as "/a/b". A null directory adds nothing, and emplace keeps the first
// size if a path turns up twice.
void fillSizes(std::map<STRING, uint64_t>& sizes, const std::string& prefix, const std::shared_ptr<Dir>& dir) {
  if (!dir) return;
  for (const auto& f : dir->files) sizes.emplace(prefix + f.name, f.size);
  for (const auto& d : dir->dirs) fillSizes(sizes, prefix + d->name + "/", d);
}

// Throws rather than returning a code when getFilesDuplicateMedia has not made a copy object yet.
// The reference is good only until duplicate_ is deleted or replaced.
Duplicate& openCopy(Duplicate* copy) {
  if (copy == nullptr) {
    UL_LOG(2, L"Duplicate not initialized.");
    UL_THROW(result::DUPLICATE_NOT_OPEN);
  }
  return *copy;
}

}  // namespace

// The worker lives on this stack frame and pSalvage points at it only while it runs, so
// getSalvageRequiredFile can answer only during this call, for instance from a callback. The reset
// after the run relies on UL_CONVERT coming back with a code; an exception passing through would
// leave pSalvage dangling.
UTIL_RESULT WQDUtilityImpl::doSalvage(W::SalvageCallback* callback) {
  Salvage worker(callback_, callback, devicePath_);
  pSalvage = &worker;
  const UTIL_RESULT r = UL_CONVERT([&] { return worker.doSalvage(); });
  pSalvage = nullptr;
  return r;
}

UTIL_RESULT WQDUtilityImpl::getSalvageRequiredFile(W::VecRecoveryRequiredFile& files) {
  if (pSalvage == nullptr) {
    UL_LOG(2, L"doSalvage not doing");
    return result::SALVAGE_NOT_RUNNING;
  }
  return pSalvage->getSalvageRequiredFile(files);
}

UTIL_RESULT WQDUtilityImpl::checkReadonly(const STRING& folder, W::FileOperationCallback* fileOp) {
  return Duplicate::checkReadonly(folder, fileOp);
}

// Starts a copy session: it drops the copy object of an earlier session and makes a new one, which
// checkDuplicateMedia, doDuplicateMedia and isSameMedia then use. Those throw DUPLICATE_NOT_OPEN
// if this has not been called first.
UTIL_RESULT WQDUtilityImpl::getFilesDuplicateMedia(const STRING& sourcePath, bool withVolumeAttributes,
                                                   W::FilesInfo& info, bool protectVolume) {
  delete duplicate_;
  // Cleared before the new object is made, so that a throwing constructor leaves null, which
  // openCopy reports, and not a freed pointer.
  duplicate_ = nullptr;
  duplicate_ = new Duplicate(callback_);
  return duplicate_->getFilesDuplicateMedia(devicePath_, sourcePath, withVolumeAttributes, protectVolume, info);
}

UTIL_RESULT WQDUtilityImpl::checkDuplicateMedia(W::DriveKind kind, const STRING& destination, bool examineMedium,
                                                bool& ok, W::CheckResult& result, W::FileOperationCallback* fileOp) {
  return openCopy(duplicate_).checkDuplicateMedia(kind, destination, examineMedium, ok, result, fileOp);
}

UTIL_RESULT WQDUtilityImpl::doDuplicateMedia(W::WriteErrorPolicy policy, W::DuplicateType type, W::DriveKind kind,
                                             const STRING& destination, W::DuplicateResult& result,
                                             std::vector<W::FileResult>& files, bool restrictDiscSpanning,
                                             W::DuplicateMediaCallback* callback, W::FileOperationCallback* fileOp) {
  Duplicate& copy = openCopy(duplicate_);
  UL_LOG(1, L"[####]bRstrctDiscSpanning=%d", restrictDiscSpanning ? 1 : 0);
  return copy.doDuplicateMedia(policy, type, kind, destination, result, files, restrictDiscSpanning, callback, fileOp);
}

UTIL_RESULT WQDUtilityImpl::isSameMedia(bool& same) { return openCopy(duplicate_).isSameMedia(same); }

UTIL_RESULT WQDUtilityImpl::isMounted(bool& mounted) { return Duplicate::isMounted(devicePath_, mounted); }

// Ends the session. The copy object goes away even when deleting the temporary data gives an error
// code, and that code is still returned. Without deleteTemporary, closing when nothing is open is
// harmless and returns 0; with it, openCopy throws.
UTIL_RESULT WQDUtilityImpl::closeDuplicateMedia(bool deleteTemporary, W::FileOperationCallback* fileOp) {
  UTIL_RESULT r = 0;
  if (deleteTemporary) {
    Duplicate& copy = openCopy(duplicate_);
    r = UL_CONVERT([&] { return copy.deleteTemp(fileOp); });
  }
  delete duplicate_;
  duplicate_ = nullptr;
  return r;
}

// On success the drive stays open and the volume protected after the return, until deleteFileList
// undoes both. The sizes are filled in last, so a failing step leaves the map empty.
UTIL_RESULT WQDUtilityImpl::createFileList() {
  fileSizes_.clear();
  delete fileListDrive_;
  fileListDrive_ = nullptr;
  fileListDrive_ = new DriveCtrl(devicePath_, false, callback_);
  if (UTIL_RESULT r = fileListDrive_->openReadOnly()) {
    UL_LOG(2, L"open error");
    UL_THROW(r);
  }
  if (UTIL_RESULT r = fileListDrive_->protectVolumeFromChange()) {
    UL_LOG(2, L"protectVolumeFromChange error");
    UL_THROW(r);
  }
  FileList list;
  if (UTIL_RESULT r = makeFileList(*fileListDrive_, DELIMITER, list)) {
    UL_LOG(2, L"makeFileList error");
    UL_THROW(r);
  }
  // A list without nodes leaves the map empty, and getFileSize then reports each path as not
  // found.
  if (list.nodes != 0) fillSizes(fileSizes_, DELIMITER, list.root);
  return 0;
}

// A missing list is thrown, while an unknown path is an ordinary result code that leaves size
// untouched. The path must be spelled as fillSizes built it, starting with DELIMITER.
UTIL_RESULT WQDUtilityImpl::getFileSize(const STRING& path, uint64_t& size) {
  if (fileListDrive_ == nullptr) {
    UL_LOG(2, L"DriveCtrl not initialized.");
    UL_THROW(0x04000301);
  }
  const auto it = fileSizes_.find(path);
  if (it == fileSizes_.end()) {
    UL_LOG(2, L"%hs not found", path.c_str());
    return 0x04000002;
  }
  size = it->second;
  return 0;
}

UTIL_RESULT WQDUtilityImpl::deleteFileList() {
  if (fileListDrive_ == nullptr) {
    UL_LOG(2, L"DriveCtrl not initialized.");
    UL_THROW(0x04000301);
  }
  fileSizes_.clear();
  // If the protection cannot be lifted, the throw leaves fileListDrive_ in place, so the call can
  // be repeated; the sizes are gone by then. A close error further down is only logged, because
  // the object is deleted anyway.
  if (UTIL_RESULT r = fileListDrive_->unprotectVolumeFromChange()) {
    UL_LOG(2, L"unprotectVolumeFromChange error");
    UL_THROW(r);
  }
  if (fileListDrive_->close() != 0) UL_LOG(2, L"close error");
  delete fileListDrive_;
  fileListDrive_ = nullptr;
  return 0;
}

}  // namespace WqdUtilityLib
