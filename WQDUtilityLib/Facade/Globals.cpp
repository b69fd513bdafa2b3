// Process-wide objects of the library that its workers share.
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

Salvage* pSalvage = nullptr;
const STRING DELIMITER = "/";

}  // namespace WqdUtilityLib
