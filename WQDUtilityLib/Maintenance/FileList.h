// The file tree of a mounted volume below a path, as the volume's node list
// gives it: directories with their files, counts and the total size.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "WQDUtilityLibException.h"

namespace WqdUtilityLib {

class DriveCtrl;

// What a temporary folder of a volume copy holds for one directory.
struct DirTemp {
  std::string path;
  std::list<std::shared_ptr<DirTemp>> dirs;
  std::list<std::string> files;
};

struct File {
  std::string name;
  uint64_t id = 0;
  uint32_t attributes = 0;  // 0x400 symbolic link
  uint64_t size = 0;        // 0 for a symbolic link
};

struct Dir {
  std::string name;
  uint64_t id = 0;
  std::weak_ptr<Dir> parent;
  uint32_t attributes = 0x10;
  std::list<std::shared_ptr<Dir>> dirs;
  std::list<File> files;
  std::weak_ptr<DirTemp> temp;
};

struct FileList {
  uint32_t nodes = 0;
  std::shared_ptr<Dir> root;
  uint32_t dirs = 0;
  uint32_t files = 0;  // symbolic links included
  uint64_t totalSize = 0;
};

constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrSymlink = 0x400;

// The tree below `path` of the volume that `drive` controls.
UTIL_RESULT makeFileList(DriveCtrl& drive, const std::string& path, FileList& list);

}  // namespace WqdUtilityLib
