// The case-insensitive tree of named entries and the path splitter.
#include "jexkern/name_tree.h"

#include <cstring>
#include <vector>

#include "jex/platform/fnv1a.h"
#include "klog.h"

using namespace jexkern;

namespace {
// ASCII only: bytes of multi-byte UTF-8 characters compare as they are.
inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace

size_t IgnoreCaseStringHash::operator()(const std::string& s) const noexcept {
  // FNV-1a over the lower-cased bytes.
  uint64_t h = jex::platform::kFnv1aBasis;
  for (unsigned char c : s) h = jex::platform::fnv1a_step(h, lower(c));
  return static_cast<size_t>(h);
}

bool IgnoreCaseStringEqualTo::operator()(const std::string& a, const std::string& b) const noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::pair<EntryMap::iterator, bool> EntryMap::emplace(const std::string& name, std::shared_ptr<Entry> entry) {
  Entry* e = entry.get();
  auto r = map_.emplace(name, std::move(entry));
  if (r.second) {
    e->slot = list_.size();
    list_.push_back(e);
  }
  return r;
}

EntryMap::iterator EntryMap::erase(iterator it) {
  const size_t slot = it->second->slot;
  Entry* last = list_.back();
  list_[slot] = last;
  last->slot = slot;
  list_.pop_back();
  return map_.erase(it);
}

Entry::Entry(std::string n, const std::shared_ptr<Entry>& p, std::shared_ptr<::vnode> vn)
    : name(std::move(n)), parent(p), vnode(std::move(vn)) {}

Entry::~Entry() {
  KLOG(kDebg, "destruct %s", name.c_str());
  // A vnode kept alive elsewhere must not point at a dead entry.
  if (vnode && vnode->v_entry == this) vnode->v_entry = nullptr;
}

void PathParser::init(const char* path) {
  if (path == nullptr) {
    KLOG_INVALID();
    init("", "");
    return;
  }
  init(path, path + std::strlen(path));
}

void PathParser::init(const char* b, const char* e) {
  copy_.clear();
  prefix_.clear();
  cur_ = 0;
  next_ = 0;
  if (b == nullptr || e == nullptr || e <= b) {
    end = true;
    return;
  }
  copy_.assign(b, e);
  // A NUL inside the range ends the path.
  copy_.resize(std::strlen(copy_.c_str()));
  if (copy_.empty()) {
    end = true;
    return;
  }
  end = false;
  cut();
  prefix_ = "/";
}

void PathParser::cut() {
  size_t slash = copy_.find('/', cur_);
  if (slash == std::string::npos) {
    next_ = copy_.size();
    return;
  }
  copy_[slash] = '\0';
  size_t q = slash + 1;
  while (q < copy_.size() && copy_[q] == '/') ++q;
  next_ = q;
}

int PathParser::next() {
  if (end) return 0;
  if (next_ >= copy_.size()) {
    end = true;
    return 0;
  }
  if (prefix_.empty() || prefix_.back() != '/') prefix_ += '/';
  prefix_ += copy_.c_str() + cur_;
  cur_ = next_;
  cut();
  return 1;
}

std::shared_ptr<Entry> find_entry(const std::shared_ptr<Entry>& start, PathParser& parser) {
  if (!start) {
    KLOG_INVALID();
    return nullptr;
  }
  std::shared_ptr<Entry> cur = start;
  while (!parser.end) {
    auto it = cur->children.find(parser.component());
    if (it == cur->children.end()) return cur;
    parser.next();
    cur = it->second;
  }
  return cur;
}

namespace jexkern {

// insert() with the reason of a refusal: 0, 2 (parent path missing),
// 17 (name present in any case) or 22.
int insert_entry(const std::shared_ptr<Entry>& start, PathParser& parent_path,
                 const std::string& name, std::shared_ptr<::vnode> vn,
                 std::shared_ptr<Entry>* out) {
  out->reset();
  if (!start || !vn) {
    KLOG_INVALID();
    return 22;
  }
  std::shared_ptr<Entry> parent = find_entry(start, parent_path);
  if (!parent_path.end) return 2;
  if (parent->children.count(name) != 0) return 17;
  auto entry = std::make_shared<Entry>(name, parent, vn);
  vn->v_entry = entry.get();
  parent->children.emplace(name, entry);
  *out = std::move(entry);
  return 0;
}

}  // namespace jexkern

std::shared_ptr<Entry> insert(const std::shared_ptr<Entry>& start, PathParser& parent_path,
                              const std::string& name, std::shared_ptr<::vnode> vn) {
  std::shared_ptr<Entry> out;
  jexkern::insert_entry(start, parent_path, name, std::move(vn), &out);
  return out;
}

void create_path(const Entry* entry, std::string& out) {
  out.clear();
  if (entry == nullptr) {
    KLOG_INVALID();
    return;
  }
  std::vector<const std::string*> names;
  std::shared_ptr<Entry> keep;  // holds each ancestor while we look at it
  const Entry* e = entry;
  for (;;) {
    std::shared_ptr<Entry> up = e->parent.lock();
    if (!up) break;  // e is the tree root: not part of the path
    names.push_back(&e->name);
    keep = std::move(up);
    e = keep.get();
    // `names` points into entries that stay alive: each is owned by its
    // parent's children map, and the tree is not changed under devroot_mtx.
  }
  if (names.empty()) return;
  out = "/";
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if ((*it)->empty()) continue;
    if (out.back() != '/') out += '/';
    out += **it;
  }
}

namespace {

// How far ahead of the visit a child's entry, and half as far its vnode,
// are fetched: the children's places are known from the folder's list, so
// their memory is asked for together instead of one child after another.
constexpr size_t kAhead = 8;

// `stack` holds the children of every folder on the way down, copied from
// the folders' lists, since a callback that recycles a child changes its
// folder's list. Each level takes its range off the end and gives it back.
void walk_level(const Entry& dir, int (*callback)(vnode_t, void*), void* arg, std::vector<Entry*>& stack) {
  const std::vector<Entry*>& list = dir.children.list();
  const size_t first = stack.size();
  stack.insert(stack.end(), list.begin(), list.end());
  const size_t last = stack.size();
  for (size_t i = first; i < last; ++i) {
    if (i + kAhead < last) {
      __builtin_prefetch(&stack[i + kAhead]->vnode);
      __builtin_prefetch(&stack[i + kAhead]->children);
    }
    if (i + kAhead / 2 < last) __builtin_prefetch(stack[i + kAhead / 2]->vnode.get());
    Entry* e = stack[i];
    if (!e->children.empty()) walk_level(*e, callback, arg, stack);
    // The callback may recycle the child, which drops its entry: it is not
    // read after the call. Its siblings stay.
    if (vnode_t vp = e->vnode.get()) callback(vp, arg);
  }
  stack.resize(first);
}

}  // namespace

void walk_child_nodes(const std::shared_ptr<Entry>& entry, int (*callback)(vnode_t, void*),
                      void* arg) {
  if (!entry || callback == nullptr) {
    KLOG_INVALID();
    return;
  }
  std::vector<Entry*> stack;
  walk_level(*entry, callback, arg, stack);
}
