// How a volume label is handed to udev: ID_FS_LABEL in udev's safe form
// (blanks and unsafe characters become '_') and ID_FS_LABEL_ENC with every
// unsafe byte written as \xNN, so no label can break an output line.
#pragma once

#include <string>

namespace jexprobe {

std::string label_safe(const std::string& label);
std::string label_encoded(const std::string& label);

}  // namespace jexprobe
