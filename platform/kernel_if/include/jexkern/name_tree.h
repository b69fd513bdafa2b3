// The mount program's tree of named entries that owns every vnode. The root
// entry "devvp" holds the device vnode; the volume root is its child named by
// the empty string; files and folders follow under their own names. Names are
// unique per parent without regard to (ASCII) case. Everything here is
// guarded by devroot_mtx.
#pragma once

#include "jexkern/kern_vnode.h"
#include "kern_vfs.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class Entry;

// The vnode record; created by vnode_create (or by the mount program for the
// device vnode) and owned by the entry that names it.
struct vnode {
  mount_t v_mount = nullptr;
  void* v_fsnode = nullptr;  // the core's node; null for the device vnode
  int32_t v_type = VNON;     // VREG, VDIR, VLNK; VNON for the device vnode
  int32_t v_isvroot = 0;
  // File flags the mount program's getattr stores and its chmod reads
  // (UF_IMMUTABLE: read-only).
  int32_t v_fileflags = 0;
  Entry* v_entry = nullptr;  // the entry currently naming it
};

struct IgnoreCaseStringHash {
  size_t operator()(const std::string& s) const noexcept;
};
struct IgnoreCaseStringEqualTo {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};

// A folder's children by name (without regard to ASCII case), and the same
// children in a vector: the flush walks the whole tree several times per
// file, and stepping from node to node of the hash table waited on memory
// once per child. An entry is in at most one folder's map at a time.
class EntryMap {
  // The entries cannot be moved out of or replaced in place: an erase finds
  // the child's place in the list through the entry it holds.
  using Map =
      std::unordered_map<std::string, const std::shared_ptr<Entry>, IgnoreCaseStringHash, IgnoreCaseStringEqualTo>;

 public:
  using iterator = Map::iterator;

  iterator find(const std::string& name) { return map_.find(name); }
  size_t count(const std::string& name) const { return map_.count(name); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }

  // Nothing changes when the name (in any case) is already there.
  std::pair<iterator, bool> emplace(const std::string& name, std::shared_ptr<Entry> entry);
  iterator erase(iterator it);

  // The children in no particular order; an erase moves the last one into
  // the place it frees.
  const std::vector<Entry*>& list() const { return list_; }

 private:
  Map map_;
  std::vector<Entry*> list_;
};

class Entry {
 public:
  Entry(std::string name, const std::shared_ptr<Entry>& parent, std::shared_ptr<::vnode> vn);
  ~Entry();  // logs "destruct %s"
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  std::string name;
  std::weak_ptr<Entry> parent;  // empty for the tree's root
  std::shared_ptr<::vnode> vnode;
  EntryMap children;
  size_t slot = 0;  // its place in its folder's EntryMap::list()
};

// Splits a '/'-separated path into components. An absolute path starts with
// the empty component (the volume root's name).
class PathParser {
 public:
  PathParser() = default;
  explicit PathParser(const char* path) { init(path); }

  // An empty (or null) path sets the end flag at once.
  void init(const char* path);
  void init(const char* begin, const char* end);
  // Moves to the next component; 0 (and the end flag) after the last.
  int next();

  bool end = true;
  // The current component, NUL-terminated.
  const char* component() const { return end && copy_.empty() ? "" : copy_.c_str() + cur_; }
  // The path of the components passed so far, starting with "/".
  const std::string& prefix() const { return prefix_; }

 private:
  void cut();
  std::string copy_;
  size_t cur_ = 0;
  size_t next_ = 0;
  std::string prefix_;
};

// Follows the parser's components from `start` through the children maps.
// Returns the deepest entry reached and leaves the parser on the first
// component not found; the parser's end flag is set when all were found.
// Null (logged) for a null start. Caller holds devroot_mtx.
std::shared_ptr<Entry> find_entry(const std::shared_ptr<Entry>& start, PathParser& parser);

// Creates an entry {name, vn} below the entry that `parent_path` leads to
// from `start`. Null when the parent path is not all there or the name (in
// any case) already is; nothing changes then. Caller holds devroot_mtx.
std::shared_ptr<Entry> insert(const std::shared_ptr<Entry>& start, PathParser& parent_path,
                              const std::string& name, std::shared_ptr<::vnode> vn);

// "/" for the volume root, "/a/b" below it, "" for the tree root.
void create_path(const Entry* entry, std::string& out);

// Calls `callback` for every vnode below `entry`, children before their
// parent; the callback may vnode_recycle the vnode it is given, and must not
// touch it after that.
void walk_child_nodes(const std::shared_ptr<Entry>& entry, int (*callback)(vnode_t, void*),
                      void* arg);

// The root entry "devvp" of the mounted volume (empty before FUSE
// initialisation). The FUSE half sets it at initialisation and clears it at
// destroy.
std::shared_ptr<Entry> fuse_get_devroot();
void fuse_set_devroot(std::shared_ptr<Entry> root);
