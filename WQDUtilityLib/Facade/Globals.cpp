// Process-wide objects of the library that its workers share.
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

Salvage* pSalvage = nullptr;
const STRING DELIMITER = "/";

std::string& failureCause() {
  thread_local std::string cause;
  return cause;
}

}  // namespace WqdUtilityLib
