/*
 * Turns the flat node list of a volume into a tree of directories and files with totals. One pass
 * creates a Dir for each directory id, and a second hangs every node under its parent, so a child
 * may come before its parent in the list. A failed query returns its code and leaves the caller's
 * list as it was.
 */
#include "FileList.h"

#include <cstring>
#include <map>
#include <vector>

#include "DriveCtrl.h"
#include "MaintenanceLog.h"

namespace WqdUtilityLib {

UTIL_RESULT makeFileList(DriveCtrl& drive, const std::string& path, FileList& list) {
  uint32_t count = 0;
  if (UTIL_RESULT r = drive.getFileNodeListNum(path, count)) {
    MT_LOG(2, L"getFileNodeListNum error =0x%X", r);
    return r;
  }
  std::vector<KVXFS_FILE_NODE_INFO> nodes(count);
  if (count != 0) {
    if (UTIL_RESULT r = drive.getFileNodeList(path, nodes.data(), count)) {
      MT_LOG(2, L"getFileNodeList error =0x%X", r);
      return r;
    }
    nodes.resize(std::min<size_t>(count, nodes.size()));
  }
  list = FileList{};
  list.nodes = static_cast<uint32_t>(nodes.size());
  // An empty list is a success with a null root, which callers must expect.
  if (nodes.empty()) return 0;
  // The first entry is the listed path's own node; the rest lie below it.
  // The node records are packed: ids are copied out before they key the map.
  std::map<uint64_t, std::shared_ptr<Dir>> dirs;
  auto root = std::make_shared<Dir>();
  const KVXFS_FILE_NODE_INFO& top = nodes.front();
  const bool topIsDir = (top.Attributes & kAttrDirectory) != 0;
  // A name may fill its field without a terminator, hence strnlen. When the path is a file, a
  // stand-alone root named after the path holds it, and both loops start at entry 0.
  root->name = topIsDir ? std::string(top.Name, strnlen(top.Name, sizeof top.Name)) : path;
  root->id = topIsDir ? top.UniqueId : 0;
  if (topIsDir) {
    root->attributes = top.Attributes;
    dirs[uint64_t{top.UniqueId}] = root;
  }
  for (size_t i = topIsDir ? 1 : 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (!(n.Attributes & kAttrDirectory) || dirs.count(uint64_t{n.UniqueId})) continue;
    auto d = std::make_shared<Dir>();
    d->name.assign(n.Name, strnlen(n.Name, sizeof n.Name));
    d->id = n.UniqueId;
    d->attributes = n.Attributes;
    dirs[uint64_t{n.UniqueId}] = d;
  }
  list.root = root;
  for (size_t i = topIsDir ? 1 : 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    auto parentIt = dirs.find(uint64_t{n.ParentUniqueId});
    // Nodes whose parent is not listed, or that name themselves as parent, go under the root.
    const std::shared_ptr<Dir> parent =
        parentIt == dirs.end() || n.ParentUniqueId == n.UniqueId ? root : parentIt->second;
    if (n.Attributes & kAttrDirectory) {
      auto d = dirs[uint64_t{n.UniqueId}];
      if (d == root || d == parent) continue;
      // The parent link is weak: ownership runs downwards only, so the tree frees itself with its
      // root.
      d->parent = parent;
      parent->dirs.push_back(d);
      ++list.dirs;
    } else {
      File f;
      f.name.assign(n.Name, strnlen(n.Name, sizeof n.Name));
      f.id = n.UniqueId;
      f.attributes = n.Attributes;
      f.size = (n.Attributes & kAttrSymlink) ? 0 : n.FileSize;
      if (!(n.Attributes & kAttrSymlink)) list.totalSize += n.FileSize;
      parent->files.push_back(f);
      ++list.files;
    }
  }
  return 0;
}

}  // namespace WqdUtilityLib
