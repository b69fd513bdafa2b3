// Checks the facade makes before it works on a drive.
#pragma once

#include <string>

#include "DriveCtrl.h"

namespace WqdUtilityLib {

// Opens the drive and requires a cartridge drive; returns its product id.
std::string openSupported(DriveCtrl& drive);
// Requires a medium in the drive.
void requireMedium(DriveCtrl& drive);

}  // namespace WqdUtilityLib
