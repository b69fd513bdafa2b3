// The in-memory node cache of a mounted volume: nodes and their kinds, node
// locks and the object-creation lock, the unique-id and name indexes of each
// folder, vnode binding and lookup, node creation and name rules, object
// limits, paths, listing, iteration and tracked allocation.
//
// Results are Linux errno values. Lock order: the object-creation lock, then
// node locks parent before child (the whole-tree lock takes every node), then
// the disc mutex; the name-index mutex is innermost.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vnode;
struct vfs_context;
struct componentname;
struct uio;

// Time limit of the locks: milliseconds, -1 none.
#define KVXUDFSR_NO_TIME_LIMIT (-1)
// Deepest level of a new object below the root (the root's children are 1).
#define KVXUDFSR_MAX_DIR_LEVEL 63
// Name limits in UTF-16 units.
#define KVXUDFSR_MAX_NAME_UNITS 127
#define KVXUDFSR_MAX_PARITY_NAME_UNITS 158
// Object ids of the fixed nodes.
#define KVXUDFSR_ROOT_OBJID 0x7FFFFFFDull
#define KVXUDFSR_SHADOW_OBJID 0x7FFFFFFBull
#define KVXUDFSR_STREAM_OBJID_BASE 0xE0000000ull

// --- Node record and kinds -------------------------------------------------

struct kvxudfsr_cache_node* kvxudfsr_cache_alloc_node(struct kvxudfsr_mount* kvxudfsrmp,
                                                      struct kvxudfsr_cache_node* parent, char* name, int keep_name,
                                                      uint8_t file_char, uint32_t attributes, uint32_t type);
int kvxudfsr_cache_alloc_udf_data(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_free_udf_data(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_alloc_zorm_data(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_free_zorm_data(struct kvxudfsr_cache_node* node);
// Frees the node and, for a folder, its whole subtree. The node must be out
// of its parent's indexes already (or be the root or the shadow folder).
int kvxudfsr_cache_free_node(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_detach_node(struct kvxudfsr_cache_node* parent, struct kvxudfsr_cache_node* node);
uint32_t kvxudfsr_cache_decide_node_location(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_get_dir_depth(struct kvxudfsr_cache_node* node);
// Ancestors of a node (0 for the root) and the depth check of a new object
// in `parent`: 0, or ENAMETOOLONG when it would lie below level 63.
int kvxudfsr_cache_count_ancestors(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_check_new_object_level(struct kvxudfsr_cache_node* parent);
int kvxudfsr_cache_set_dirty(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_set_parent_dirty(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_set_dirty_to_root(struct kvxudfsr_cache_node* node);
void kvxudfsr_cache_dirty_node_for_defect(struct kvxudfsr_cache_node* node);
uint32_t kvxudfsr_cache_count_cache_dirty(struct kvxudfsr_cache_node* node);
int64_t EXTENT_ENTRY_TOTAL_OFFSET(struct kvxudfsr_cache_node* node, struct kvxudfsr_extent_entry* entry);
uint32_t EXTENT_ENTRY_NUM(struct kvxudfsr_cache_node* node);
struct kvxudfsr_extent_entry* EXTENT_ENTRY_FROM_LAST(struct kvxudfsr_cache_node* node, uint32_t n);
int kvxudfsr_cache_trunc_extent(struct kvxudfsr_extent_list* list, uint64_t bytes);
int kvxudfsr_cache_set_file_size(struct kvxudfsr_cache_node* node, uint64_t size);
void kvxudfsr_cache_node_debug(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_dump(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node, int depth);
// Sets up the mount's node-cache locks and counts (the tree construction
// does it when it creates the root).
int kvxudfsr_cache_setup(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_cache_term(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_cache_term_sub(struct kvxudfsr_mount* kvxudfsrmp);

// --- Node locks and the object-creation lock ---------------------------------

int kvxudfsr_cache_lock_node_internal(struct kvxudfsr_cache_node* node, uint32_t match, int recursive,
                                      int32_t limit_ms);
int kvxudfsr_cache_unlock_node_internal(struct kvxudfsr_cache_node* node, uint32_t match, int recursive);
int kvxudfsr_cache_lock_node(struct kvxudfsr_cache_node* node, int32_t limit_ms);
int kvxudfsr_cache_lock_tree(struct kvxudfsr_cache_node* node, int32_t limit_ms);
int kvxudfsr_cache_unlock_node(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_unlock_tree(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_lock_all_nodes(struct kvxudfsr_mount* kvxudfsrmp, int32_t total_ms);
int kvxudfsr_cache_unlock_all_nodes(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_cache_lock_all_udf_nodes(struct kvxudfsr_mount* kvxudfsrmp, int32_t total_ms);
int kvxudfsr_cache_unlock_all_udf_nodes(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_cache_lock_udf_obj_creation(struct kvxudfsr_mount* kvxudfsrmp, int32_t limit_ms);
int kvxudfsr_cache_unlock_udf_obj_creation(struct kvxudfsr_mount* kvxudfsrmp);
// The node of a vnode, locked in attempts of `attempt_ms` when `lock` is
// set. A node whose lock was not obtained is not handed out: the result is
// then null and *locked 0.
struct kvxudfsr_cache_node* kvxudfsr_cache_get_node_ex(struct vnode* vp, int lock, int* locked, int age_limit_s,
                                                       int32_t attempt_ms, int32_t retry_limit);

// --- Unique-id and name indexes -----------------------------------------------

TAILQ_HEAD(kvxudfsr_avl_path, kvxudfsr_cache_node);

struct kvxudfsr_cache_node* kvxudfsr_avl_insert(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* root,
                                                struct kvxudfsr_cache_node* node, uint64_t key, int reset);
struct kvxudfsr_cache_node* kvxudfsr_avl_delete(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* root,
                                                uint64_t key);
struct kvxudfsr_cache_node* kvxudfsr_avl_search(struct kvxudfsr_cache_node* root, uint64_t key, int next,
                                                struct kvxudfsr_avl_path* path);
struct kvxudfsr_cache_node* kvxudfsr_avl_search_min(struct kvxudfsr_cache_node* root, struct kvxudfsr_avl_path* path);
int kvxudfsr_avl_check_search(struct kvxudfsr_cache_node* root, uint64_t key);
struct kvxudfsr_cache_node* kvxudfsr_avl_balance(struct kvxudfsr_cache_node* root, struct kvxudfsr_avl_path* path);
struct kvxudfsr_cache_node* kvxudfsr_avl_rotate_right(struct kvxudfsr_cache_node* node);
struct kvxudfsr_cache_node* kvxudfsr_avl_rotate_left(struct kvxudfsr_cache_node* node);
int kvxudfsr_avl_get_height(struct kvxudfsr_cache_node* node);
int kvxudfsr_avl_get_balance(struct kvxudfsr_cache_node* node);
int kvxudfsr_avl_check_balance(struct kvxudfsr_cache_node* node);
void kvxudfsr_avl_add_alllist(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node, uint64_t key);
void kvxudfsr_avl_pop_alllist(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node, uint64_t key);
void kvxudfsr_avl_add_nlist(struct kvxudfsr_avl_path* path, struct kvxudfsr_cache_node* node, uint8_t dir);
struct kvxudfsr_cache_node* kvxudfsr_avl_pop_nlist(struct kvxudfsr_avl_path* path);
void kvxudfsr_avl_display_tree(struct kvxudfsr_cache_node* node, int depth);
void kvxudfsr_avl_display_balance(struct kvxudfsr_cache_node* dir);

// Name trees: callers hold the mount's name-index mutex.
struct kvxudfsr_cache_node* kvxudfsr_name_avl_insert(struct kvxudfsr_cache_node* dir,
                                                     struct kvxudfsr_cache_node* root,
                                                     struct kvxudfsr_cache_node* node, const char* name, int reset);
int kvxudfsr_name_avl_delete(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* root,
                             struct kvxudfsr_cache_node* node, const char* name,
                             struct kvxudfsr_cache_node** new_root);
struct kvxudfsr_cache_node* kvxudfsr_name_avl_search(struct kvxudfsr_cache_node* root, const char* name,
                                                     struct kvxudfsr_avl_path* path);
struct kvxudfsr_cache_node* kvxudfsr_name_avl_search_min(struct kvxudfsr_cache_node* root,
                                                         struct kvxudfsr_avl_path* path);
int kvxudfsr_name_avl_check_search(struct kvxudfsr_cache_node* root, const char* name);
struct kvxudfsr_cache_node* kvxudfsr_name_avl_balance(struct kvxudfsr_cache_node* root,
                                                      struct kvxudfsr_avl_path* path);
struct kvxudfsr_cache_node* kvxudfsr_name_avl_rotate_right(struct kvxudfsr_cache_node* node);
struct kvxudfsr_cache_node* kvxudfsr_name_avl_rotate_left(struct kvxudfsr_cache_node* node);
int kvxudfsr_name_avl_get_height(struct kvxudfsr_cache_node* node);
int kvxudfsr_name_avl_get_balance(struct kvxudfsr_cache_node* node);
void kvxudfsr_avl_add_name_alist(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node);
void kvxudfsr_avl_pop_name_alist(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node);
void kvxudfsr_avl_add_name_nlist(struct kvxudfsr_avl_path* path, struct kvxudfsr_cache_node* node, uint8_t dir);
struct kvxudfsr_cache_node* kvxudfsr_avl_pop_name_nlist(struct kvxudfsr_avl_path* path);
void kvxudfsr_name_avl_display_tree(struct kvxudfsr_cache_node* node, int depth);
void kvxudfsr_name_avl_display_balance(struct kvxudfsr_cache_node* dir);

int kvxudfsr_cache_unique_filename(struct kvxudfsr_cache_node* name_root, const char* name);
int kvxudfsr_cache_add_child(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* child, int count,
                             int reset);
uint32_t kvxudfsr_cache_get_hash_key(const char* name, size_t length);

// --- Vnode binding, lookup and inactivation ------------------------------------

struct vnode* kvxudfsr_cache_get_vnode(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* parent,
                                       struct componentname* cnp, struct vfs_context* ctx, int lock);
struct kvxudfsr_cache_node* kvxudfsr_cache_get_node(struct vnode* vp, int lock);
struct kvxudfsr_cache_node* kvxudfsr_cache_get_real_parent(struct vnode* dvp, struct vnode* vp);
struct kvxudfsr_cache_node* kvxudfsr_cache_get_node_by_id(struct kvxudfsr_mount* kvxudfsrmp,
                                                          struct kvxudfsr_cache_node* dir, uint32_t unique_id);
struct kvxudfsr_cache_node* kvxudfsr_cache_get_node_by_name(struct kvxudfsr_mount* kvxudfsrmp,
                                                            struct kvxudfsr_cache_node* dir, const char* name);
struct kvxudfsr_cache_node* kvxudfsr_cache_get_node_by_path(struct kvxudfsr_mount* kvxudfsrmp, const char* path,
                                                            struct vfs_context* ctx);
int kvxudfsr_cache_check_vnode(struct kvxudfsr_cache_node* node, int lock, struct vnode** vpp);
int kvxudfsr_cache_reclaim_vnode(struct vnode* vp, struct vfs_context* ctx);
int kvxudfsr_cache_inactivate_node(struct kvxudfsr_cache_node* node, int count);
int kvxudfsr_cache_clean_up_inactive_node(struct kvxudfsr_cache_node* node);
// Sets a node inactive and counts it in its mount's inactive nodes.
void kvxudfsr_cache_mark_inactive(struct kvxudfsr_cache_node* node);
// 1 while the mount counts an inactive node (never 0 while one is left).
int kvxudfsr_cache_has_inactive(const struct kvxudfsr_mount* mp);
// The clean-up of the volume root and the shadow folder, when the tree
// holds an inactive node.
void kvxudfsr_cache_clean_up_inactive_tree(struct kvxudfsr_mount* mp);
// Cuts an inactive node's tie to its vnode before the vnode is recycled,
// so that the clean-up can free the node; 1 when cut. Waits for no lock.
int kvxudfsr_cache_release_inactive_vnode(struct vnode* vp);
int kvxudfsr_cache_refresh_virtual_node(struct kvxudfsr_cache_node* node, struct vfs_context* ctx);
int kvxudfsr_cache_invalidate_cache(struct kvxudfsr_cache_node* node, int recursive);
int kvxudfsr_cache_is_authorized(struct kvxudfsr_cache_node* node, uint32_t access, struct vfs_context* ctx);
int kvxudfsr_cache_is_dir_empty(struct kvxudfsr_cache_node* node);
uint64_t kvxudfsr_cache_get_file_size(struct kvxudfsr_cache_node* node);
uint64_t kvxudfsr_cache_nchildren(struct kvxudfsr_cache_node* dir);
uint64_t kvxudfsr_cache_nchildren_uniqueid(struct kvxudfsr_cache_node* dir);

// --- Node creation and name rules -------------------------------------------------

int kvxudfsr_cache_create_udf_node(struct kvxudfsr_cache_node* parent, char* name, size_t name_len, int keep_name,
                                   uint8_t file_char, uint32_t perm, struct kvxudfsr_cache_node** out, int parity,
                                   int* discarded);
int kvxudfsr_cache_create_dollar_proxy_node(struct kvxudfsr_cache_node* parent, char* name, size_t unused,
                                            int keep_name, uint8_t file_char, uint32_t perm,
                                            struct kvxudfsr_cache_node** out, int* discarded);
int kvxudfsr_cache_create_virtual_node(struct kvxudfsr_cache_node* parent, char* name, size_t unused, int keep_name,
                                       uint8_t file_char, uint32_t perm, struct kvxudfsr_cache_node** out,
                                       int* discarded);
int kvxudfsr_cache_create_proxy_node(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* master,
                                     int make_vnode, const char* parity_stream_id);
int kvxudfsr_cache_create_shadow_node(struct kvxudfsr_mount* kvxudfsrmp, int make_vnode);
int kvxudfsr_cache_free_proxy_node(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_free_shadow_node(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_is_valid_filename(const char* name, int64_t length, struct kvxudfsr_cache_node* parent,
                                     int normalize, int parity);
int kvxudfsr_cache_is_valid_dollar_proxyname(const char* name, struct kvxudfsr_cache_node* parent);
int kvxudfsr_cache_is_dollar_proxyfile(struct kvxudfsr_cache_node* node);
uint16_t kvxudfsr_cache_update_zoneid_map(struct kvxudfsr_cache_node* node);

// --- Rename and move in the node cache ------------------------------------------

// A new name in the node's folder (mode 0 as given, 1 checked normalised, 2
// stored normalised), or a move into another folder; the parity node
// follows. 0, or an errno with nothing changed (-1: no parity identifier).
int kvxudfsr_cache_rename_node(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node, const char* name,
                               size_t length, int mode);
int kvxudfsr_cache_move_node(struct kvxudfsr_cache_node* from, struct kvxudfsr_cache_node* to,
                             struct kvxudfsr_cache_node* node, const char* name, size_t length);

// --- Object limits and counts ----------------------------------------------------

// kvxudfsr_cache_get_object_count: cache.h.
int kvxudfsr_cache_get_free_object_count(struct kvxudfsr_mount* kvxudfsrmp, int include_reserved, uint32_t* free_count);
int kvxudfsr_cache_get_max_object_count(struct kvxudfsr_mount* kvxudfsrmp, int unused, uint32_t* limit1,
                                        uint32_t* limit2);
int kvxudfsr_cache_set_reserved_object_count(struct kvxudfsr_mount* kvxudfsrmp, uint32_t files, uint32_t dirs);

// --- Paths, listing, iteration, tracked allocation ----------------------------------

uint32_t kvxudfsr_cache_get_full_path_len(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_get_path(struct kvxudfsr_cache_node* node, char* buf, size_t size);
int kvxudfsr_cache_enumerate_children(struct kvxudfsr_cache_node* dir, struct uio* uio, int* count,
                                      struct vfs_context* ctx);
int kvxudfsr_uiomove_atomic(const void* record, int length, struct uio* uio);
struct kvxudfsr_cache_node* kvxudfsr_cache_get_next_node(struct kvxudfsr_mount* kvxudfsrmp,
                                                         struct kvxudfsr_cache_node* current,
                                                         struct kvxudfsr_cache_node* start, int descend);
struct kvxudfsr_cache_node* kvxudfsr_cache_get_rec_req_file_node(struct kvxudfsr_cache_node* start,
                                                                 uint64_t unique_id);

extern uint32_t g_kvxudfsr_malloc_trace;
int kvxudfsr_debug_malloc_init(void);
int kvxudfsr_debug_malloc_term(void);
void* kvxudfsr_debug_malloc(uint32_t size, void* tag, const char* text);
void kvxudfsr_debug_free(void* block, uint32_t size, void* tag);

#ifdef __cplusplus
}
#endif
