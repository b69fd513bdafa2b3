// Firmware download into the drive, its busy poll and the reset rule.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "DriveCtrl.h"
#include "FacadeLog.h"
#include "PathResolution.h"
#include "Progress.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

namespace {

// Sends a firmware image to a drive and waits until the drive reports the end. doUpdateFirmware
// first checks the product, that no media is present and the image size, then runs the WRITE
// BUFFER steps in a fixed order: set polling, write data, start polling, poll. A failure up to the
// end of that loop leaves through UL_THROW, while a failed reset or close afterwards is only
// logged. Whether the drive is reset is decided by isOKVersion from the revision read before the
// download, not from the new one.
constexpr UTIL_RESULT kBadPhase = 0x09000001;
constexpr UTIL_RESULT kBadImageSize = 0x09000002;
constexpr UTIL_RESULT kPollTimeout = 0x09000003;

// WRITE BUFFER carries its buffer offset in three bytes: no image the drive
// can take is larger.
constexpr size_t kMaxImageSize = size_t{1} << 24;
constexpr uint32_t kDefaultPollLimitSeconds = 30 * 60;

// A setting of 0 counts as not set and gives the default of 30 * 60 = 1800 seconds; taken
// literally, it would time out at the first unfinished poll.
uint32_t pollLimitSeconds() {
  std::vector<SettingFile> items{{"FirmwarePollLimit=", 0, false}};
  if (getSetting(items) && items[0].found && items[0].value != 0) return items[0].value;
  return kDefaultPollLimitSeconds;
}

}  // namespace

// Uses only the leading digits of the revision, so "1408A" counts as 1408 and one that starts with
// a letter as 0. Callers must look at both results: 0 with ok false means a known product that is
// too old, or, with allowFibreChannel, a product that is not on the fibre list.
UTIL_RESULT WQDUtilityImpl::isOKVersion(const STRING& productId, const STRING& revision, bool& ok,
                                        bool allowFibreChannel) {
  ok = false;
  unsigned long number = 0;
  for (char c : revision) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<unsigned>(c - '0');
    // Keeps the number from overflowing: at most 100000000 enters another turn, so the largest
    // value is 1000000009.
    if (number > 100000000) break;
  }
  if (productId == "QRS-K61U") {
    ok = number >= 1198;
    return 0;
  }
  if (productId == "QRS-K62U") {
    ok = number >= 1408;
    return 0;
  }
  if (productId == "QRS-K740U" || productId == "QRS-K850U") {
    ok = true;
    return 0;
  }
  const bool fibre = productId == "QRS-K62F" || productId == "QRS-K740F" || productId == "QRS-K850F" ||
                     productId == "QLX-K960F";
  if (allowFibreChannel) {
    ok = fibre;
    return 0;
  }
  UL_LOG(2, L"invalid ProductID=%hs", productId.c_str());
  return result::INVALID_PRODUCT;
}

UTIL_RESULT WQDUtilityImpl::doUpdateFirmware(const uint8_t* image, size_t length, bool* reseted) {
  if (reseted != nullptr) *reseted = false;
  Progress progress(callback_, ProcessCallback::FIRMWARE_UPDATE);
  progress.setProgress(0);
  DriveCtrl drive(devicePath_, false, nullptr);
  if (UTIL_RESULT r = drive.open()) {
    UL_LOG(2, L"open error");
    UL_THROW(r);
  }
  const std::string serial = drive.serialNumber();
  std::string product, revision;
  if (UTIL_RESULT r = drive.getProductID(product, revision)) {
    UL_LOG(2, L"getProductID error");
    UL_THROW(r);
  }
  if (!isJEX(product)) {
    UL_LOG(2, L"invalid ProductID=%hs", product.c_str());
    UL_THROW(result::INVALID_PRODUCT);
  }
  bool present = false;
  if (UTIL_RESULT r = drive.checkMediaExistIO(present)) {
    UL_LOG(2, L"checkMediaExistIO error");
    UL_THROW(r);
  }
  if (present) {
    UL_LOG(2, L"media is exist");
    UL_THROW(result::MEDIA_EXIST);
  }
  // Checked before the drive is told anything: a piece past the offset field
  // would land at a wrapped offset.
  if (image == nullptr || length == 0 || length > kMaxImageSize) {
    UL_LOG(2, L"firmware image size %llu not accepted by %hs (1 to %llu bytes)",
           static_cast<unsigned long long>(length), product.c_str(), static_cast<unsigned long long>(kMaxImageSize));
    UL_THROW(kBadImageSize);
  }
  if (UTIL_RESULT r = drive.writeBufferSetPolling()) {
    UL_LOG(2, L"set polling error");
    UL_THROW(r);
  }
  // The size check above limits length to 16777216, so the narrowing cast loses nothing.
  if (UTIL_RESULT r = drive.writeBufferWriteData(image, static_cast<uint32_t>(length))) {
    UL_LOG(2, L"write data error");
    UL_THROW(r);
  }
  if (UTIL_RESULT r = drive.writeBufferStartPolling()) {
    UL_LOG(2, L"start polling error");
    UL_THROW(r);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(pollLimitSeconds());
  bool finished = false;
  uint8_t phase = 0, finishNo = 0, currentNo = 0;
  for (;;) {
    if (UTIL_RESULT r = drive.writeBufferDoPolling(finished, phase, finishNo, currentNo)) {
      UL_LOG(2, L"do polling error");
      UL_THROW(r);
    }
    UL_LOG(1, L"writeBufferDoPolling bFinish=%u,ucPhase=%u,ucFinishNo=%u,ucCurrentNo=%u", finished ? 1u : 0u,
           phase, finishNo, currentNo);
    // The multiplication is done in unsigned int and cannot wrap at 255: step 3 of 8 gives 300 / 8
    // = 37. A finishNo of 0 is skipped because it would divide by zero.
    if (phase == 1 && finishNo != 0) progress.setProgress(static_cast<uint8_t>(currentNo * 100u / finishNo));
    // Tested before the finished flag, so a bad phase fails the update even if the same reply says
    // it has ended.
    if (phase != 0 && phase != 1) {
      UL_LOG(2, L"do polling error:WriteBuffer(Mode=0x01) bad Sense Data[3]=%u", phase);
      UL_THROW(kBadPhase);
    }
    if (finished) break;
    // A drive that never reports the end must not hold the operation for ever.
    if (std::chrono::steady_clock::now() >= deadline) {
      UL_LOG(2, L"do polling error: no end within %u seconds", pollLimitSeconds());
      UL_THROW(kPollTimeout);
    }
    ::sleep(1);
  }
  bool ok = false;
  // With false as the last argument a fibre channel model gets INVALID_PRODUCT, so it is not
  // reset. The update still returns 0 then, and reseted stays false to tell the caller.
  if (isOKVersion(product, revision, ok, false) == 0 && ok) {
    if (UTIL_RESULT r = drive.driveControl(serial, 0, 0)) {
      UL_LOG(2, L"driveControl error result=0x%08X", r);
    } else {
      UL_LOG(1, L"driveControl success");
      if (reseted != nullptr) *reseted = true;
    }
  }
  if (drive.close() != 0) UL_LOG(2, L"close error");
  progress.setProgress(100);
  return 0;
}

}  // namespace WqdUtilityLib
