// Shared between the emulation's own sources.
#pragma once

#include <memory>
#include <string>

#include "jexkern/name_tree.h"

namespace jexkern {

int insert_entry(const std::shared_ptr<Entry>& start, PathParser& parent_path,
                 const std::string& name, std::shared_ptr<::vnode> vn,
                 std::shared_ptr<Entry>* out);

}  // namespace jexkern
