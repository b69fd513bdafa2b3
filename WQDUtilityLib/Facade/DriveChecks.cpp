/*
 * Guards that throw unless a drive opens, identifies itself as a product isJEX accepts, and holds
 * a medium. A failed drive call throws that call's own code; an unacceptable answer throws a fixed
 * one, so callers need no result check.
 */
#include "DriveChecks.h"

#include "FacadeLog.h"
#include "UtilResult.h"

namespace WqdUtilityLib {

std::string openSupported(DriveCtrl& drive) {
  if (UTIL_RESULT r = drive.open()) {
    UL_LOG(2, L"open error");
    UL_THROW(r);
  }
  std::string product;
  if (UTIL_RESULT r = drive.getProductID(product)) {
    UL_LOG(2, L"getProductID error");
    UL_THROW(r);
  }
  if (!isJEX(product)) {
    UL_LOG(2, L"invalid ProductID=%hs", product.c_str());
    UL_THROW(result::INVALID_PRODUCT);
  }
  return product;
}

void requireMedium(DriveCtrl& drive) {
  bool present = false;
  if (UTIL_RESULT r = drive.checkMediaExist(present)) {
    UL_LOG(2, L"checkMediaExist error");
    UL_THROW(r);
  }
  if (!present) {
    UL_LOG(2, L"media is not exist");
    UL_THROW(result::MEDIA_NOT_EXIST);
  }
}

}  // namespace WqdUtilityLib
