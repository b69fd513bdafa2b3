// Rename and move in the node cache in two steps: a preparation that makes
// every check and allocation (and may fail), and a commit that changes the
// indexes and either succeeds whole or puts everything back. The namespace
// operation prepares first, then asks the user agent and drops a replaced
// target, and commits last, so that a failed rename leaves both names as
// they were.
#pragma once

#include <cstddef>

struct kvxudfsr_cache_node;
struct vfs_context;

namespace kvxudfsr {

struct RenamePlan {
  struct kvxudfsr_cache_node* from = nullptr;    // folder holding the node now
  struct kvxudfsr_cache_node* to = nullptr;      // folder after the change (== from for a rename)
  struct kvxudfsr_cache_node* node = nullptr;
  struct kvxudfsr_cache_node* parity = nullptr;  // the node's parity node, if any
  struct kvxudfsr_cache_node* replaced = nullptr;  // a target the caller drops before the commit
  char* new_name = nullptr;                      // stored form, owned until the commit
  char* new_parity_name = nullptr;
  size_t new_name_len = 0;
  bool move = false;
  bool unchanged = false;                        // byte-for-byte the same name in the same folder
  struct vfs_context* ctx = nullptr;

  RenamePlan() = default;
  RenamePlan(const RenamePlan&) = delete;
  RenamePlan& operator=(const RenamePlan&) = delete;
  ~RenamePlan();
};

// Rename checks (mode: 0 check and store as given; 1 check the normalised
// form, store as given; 2 store the normalised form). `replaced` is a node
// of the new name that the caller removes before the commit (or null).
// 0, the name check's error, EEXIST, ENOMEM, -1 (parity stream identifier)
// or a normalisation error.
int prepare_rename(RenamePlan& plan, struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node,
                   const char* name, size_t length, int mode, struct kvxudfsr_cache_node* replaced);
// Move checks: also ENAMETOOLONG for the depth limit.
int prepare_move(RenamePlan& plan, struct kvxudfsr_cache_node* from, struct kvxudfsr_cache_node* to,
                 struct kvxudfsr_cache_node* node, const char* name, size_t length,
                 struct kvxudfsr_cache_node* replaced);
// Applies a prepared plan. On an error nothing has changed.
int commit_rename(RenamePlan& plan);

}  // namespace kvxudfsr
