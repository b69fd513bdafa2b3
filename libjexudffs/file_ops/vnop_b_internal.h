// Shared helpers of the open, close, read, write, block-mapping and
// inactivation operations.
#pragma once

#include <jexkern/kern_proc.h>
#include <jexkern/kern_support.h>
#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include <cstdint>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"

namespace kvxudfsr::vnop {

using Node = struct kvxudfsr_cache_node;

// Open modes of the vnode interface.
constexpr int kFRead = 0x1;
constexpr int kFWrite = 0x2;
// vfs flag of a read-only mount.
constexpr uint64_t kMntRdonly = 0x1;
// I/O flags.
constexpr int kIoAppend = 0x2;
constexpr int kIoSync = 0x4;
constexpr int kIoClose = 0x400;

// Logged when an operation finds its node gone or inactive.
inline constexpr const char* kInactiveText = "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE";

inline int pid_of(struct vfs_context* ctx) { return ctx ? vfs_context_pid(ctx) : 0; }

inline bool read_only_mount(const struct kvxudfsr_mount* mp) {
  return mp->host_mount != nullptr && (vfs_flags(mp->host_mount) & kMntRdonly) != 0;
}

inline bool is_folder(const Node* n) { return (n->file_char & UDF_FILE_CHAR_DIR) != 0; }

inline void count_up(uint32_t* word) { __atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST); }
// Takes one away unless it is 0 already.
inline void count_down(uint32_t* word) {
  uint32_t v = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  while (v != 0 && !__atomic_compare_exchange_n(word, &v, v - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

// Takes a node out of its parent's unique-id list and tree (and the tree's
// all-list), where it stands under its current key.
void unindex_unique_id(Node* parent, Node* node);
// Enters it again under the unique id of its entry.
void index_unique_id(Node* parent, Node* node);

// Adds the master of an opened proxy to the mount's write-open list; ENOMEM.
int add_write_open_entry(struct kvxudfsr_mount* mp, Node* master);
void drop_write_open_entry(struct kvxudfsr_mount* mp, Node* node);

// The node of a vnode, locked, while it is active; else null (logged in the
// caller's name), with no lock kept.
Node* active_node(struct vnode* vp, const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());

// The node of a vnode, locked, whatever its state; else null (logged) with
// *err set to ENOENT.
Node* locked_node(struct vnode* vp, int* err);

// A reading-only open of a file, counted; EPERM while it is open for writing.
int count_read_open(struct kvxudfsr_mount* mp, Node* node, const char* who = __builtin_FUNCTION(),
                    int line = __builtin_LINE());
// A writing open of a file: EPERM while anyone has it open, else the file is
// taken for writing (and a reading-and-writing open counted as a read).
int take_write_open(struct kvxudfsr_mount* mp, Node* node, int mode, const char* who = __builtin_FUNCTION(),
                    int line = __builtin_LINE());

// Every level of the calling thread's lock on a node, given up and taken back.
uint32_t release_node_lock(Node* node);
void retake_node_lock(Node* node, uint32_t levels);

}  // namespace kvxudfsr::vnop
