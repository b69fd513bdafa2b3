// Creation of nodes after mount (UDF files, folders and links, dollar
// proxies, agent-served virtual nodes, proxies of master files, the shadow
// folder "$"), the name rules and the zone-id map.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jexkern/kern_utf8.h>
#include <jexkern/kern_vnode.h>

#include "kvxudfsr/efe.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;

constexpr size_t kNormalizeBuffer = 976;
constexpr size_t kProxyNameMax = 1024;

// The kernel interface answers 63 for a name that does not fit its buffer;
// the core's callers answer ENAMETOOLONG.
int normalize(const char* in, size_t len, char* out, size_t out_size, int flags) {
  size_t out_len = 0;
  int err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(in), len, reinterpret_cast<uint8_t*>(out), &out_len,
                              out_size, flags);
  if (err == 63) err = ENAMETOOLONG;
  return err;
}

void trace_created(Node* n) {
  if (cache_trace(2))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d name=%s (%p) attributes=0x%08x file_char=0x%08x\n",
            serial_of(n->kvxudfsrmp), current_thread(), __func__, __LINE__, name_of(n), static_cast<void*>(n),
            n->attributes, n->file_char);
}

void init_udf_fields(Node* n) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  n->recorded_length = 0;
  // The allocation-descriptor chain starts out intact and the node starts with one link. Every
  // location is set to INVALID_LBN, because a zeroed field would read as block 0.
  n->udf_data->ad_chain_intact = 1;
  n->udf_data->link_count = 1;
  n->udf_data->fid_imp_use = nullptr;
  n->udf_data->efe_loc = INVALID_LBN;
  n->udf_data->replace_efe_loc = INVALID_LBN;
  // Partition numbers are one above their slot index, as in the zone-id map: a last written slot
  // of 2 gives partition 3.
  n->last_partition = mp->last_written_slot + 1;
  n->zoneid_map = 0;
  n->stream_dir_loc = INVALID_LBN;
  n->prev_stream_dir_loc = INVALID_LBN;
  n->replace_stream_dir_loc = INVALID_LBN;
}

void init_efe(Node* n, uint32_t perm, bool unique_id) {
  // With unique_id set, the caller copies the node's objid out of this entry afterwards, so this
  // call has to come before that copy.
  kvxudfsr_init_extended_file_entry(n->kvxudfsrmp, static_cast<mode_t>(perm), &n->udf_data->efe, unique_id ? 1 : 0);
  // The type is written after the initialiser has run, so it follows the directory bit of
  // file_char whatever the initialiser left there.
  n->udf_data->efe.icbtag.file_type = (n->file_char & UDF_FILE_CHAR_DIR) ? UDF_FILE_TYPE_DIRECTORY : UDF_FILE_TYPE_REGULAR;
}

// Frees a node that never became visible; with keep-name its name goes too.
void discard(Node* n, Node** out, int* discarded) {
  kvxudfsr_cache_free_node(n);
  if (out) *out = nullptr;
  if (discarded) *discarded = 1;
}

// Builds the creation parameters for a node that already has its vfs_name, and asks the host for a
// vnode. An error does not prove that no vnode exists: n->vp tells, because it is set before the
// reference is taken.
int make_vnode(struct kvxudfsr_mount* mp, Node* n, Node* parent, int vtype) {
  struct vnode_create_params params = {};
  params.vnfs_mp = mp->host_mount;
  params.vnfs_vtype = vtype;
  params.vnfs_str = "jexudf";
  params.vnfs_dvp = parent ? parent->vp : nullptr;
  params.vnfs_fsnode = n;
  params.vnfs_vops = kvxudfsr_vnodeop_p;
  params.vnfs_markroot = 0;
  // The entry tree files the vnode under its parent's path.
  char parent_path[4096];
  // The path is built in a local buffer that has to live until vnode_create returns. A missing
  // parent, or one whose path cannot be built, ends here with EINVAL before the host is asked.
  if (!parent || kvxudfsr_cache_get_path(parent, parent_path, sizeof parent_path) != 0) return EINVAL;
  struct componentname cn = {};
  cn.cn_nameptr = n->vfs_name;
  cn.cn_namelen = static_cast<int32_t>(strlen(n->vfs_name));
  cn.cn_pnbuf = parent_path;
  // The path length counts the terminator and the name length does not: "/a" gives 3 here, while
  // "$" gives 1 above.
  cn.cn_pnlen = static_cast<int32_t>(strlen(parent_path) + 1);
  params.vnfs_cnp = &cn;
  params.vnfs_filesize = static_cast<int64_t>(kvxudfsr_cache_get_file_size(n));
  params.vnfs_flags = 3;
  vnode_t vp = nullptr;
  int err = vnode_create(VNCREATE_FLAVOR, sizeof params, &params, &vp);
  if (err) return err;
  // Stored before vnode_addfsref so that a caller can still find and recycle the vnode when only
  // that last step fails.
  n->vp = vp;
  err = vnode_addfsref(vp);
  if (err) KVX_LOG(kErr, kModFs, "failed to add fsref err=%d\n", err);
  return err;
}

// Takes a node back out of its folder after a later step of its creation
// failed: nothing may keep pointing at a node that is freed.
void unwind_child(Node* parent, Node* n, bool counted) {
  unlink_from_parent(parent, n);
  // Reverses the count made by kvxudfsr_cache_add_child, so counted must be true only if that call
  // counted the node. It reads the node's type bits, hence it runs before discard frees it.
  if (counted) atomic_add(is_dir(n) ? &n->kvxudfsrmp->num_dirs : &n->kvxudfsrmp->num_files, -1);
}

}  // namespace

extern "C" {

// Returns 0 for a usable name, otherwise an errno value. A negative length means a terminated
// string. The slash test looks at the normalized text when normalization is asked for, while the
// surrogate and length tests work on the name as passed in.
int kvxudfsr_cache_is_valid_filename(const char* name, int64_t length, Node*, int do_normalize, int parity) {
  if (!name) return EINVAL;
  size_t len = length < 0 ? strlen(name) : static_cast<size_t>(length);
  const char* text = name;
  char normalized[kNormalizeBuffer];
  if (do_normalize) {
    const int err = normalize(name, len, normalized, sizeof normalized, 2);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    text = normalized;
  }
  for (size_t i = 0; i < len && text[i]; ++i) {
    if (text[i] == '/') {
      KVX_LOG(kErr, kModFs,
              parity ? "parity file name '%s' contains '%c'(%0x)\n" : "file name '%s' contains '%c'(%0x)\n", name,
              text[i], text[i]);
      return EINVAL;
    }
  }
  // Each UTF-8 byte yields at most one UTF-16 unit, and a four-byte sequence yields two, so len
  // units hold any result. The extra element keeps the vector non-empty when len is 0.
  std::vector<uint16_t> units(len + 1);
  size_t bytes = 0;
  if (len > 0) {
    const int err = utf8_decodestr(reinterpret_cast<const uint8_t*>(name), len, units.data(), &bytes, 2 * len, 0, 2);
    if (err) {
      KVX_LOG(kErr, kModFs, "utf8_decodestr err = %d\n", err);
      return err;
    }
  }
  // The decoder reports bytes, and two of them make one unit. A name of length 0 skips the
  // decoding and leaves the count at 0.
  const size_t count = bytes / 2;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    // A high half must be followed directly by a low half. D83D DE00 passes, and the extra step of
    // i skips DE00, which would otherwise be refused as a lone low half.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        KVX_LOG(kNoti, kModFs, "Upper Surrogate Pair only, EINVAL\n");
        return EINVAL;
      }
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      KVX_LOG(kNoti, kModFs, "Under Surrogate Pair only, EINVAL\n");
      return EINVAL;
    }
  }
  // The limit counts UTF-16 units, not bytes or characters, so a character outside the basic plane
  // uses two of them.
  const size_t limit = parity ? KVXUDFSR_MAX_PARITY_NAME_UNITS : KVXUDFSR_MAX_NAME_UNITS;
  if (count <= limit) return 0;
  // A name that starts with "._" and has more text after it may exceed the limit as long as it
  // decodes to fewer than 260 bytes, which is at most 129 units.
  if (len > 2 && name[0] == '.' && name[1] == '_' && name[2] != '/' && name[2] != '\0' && bytes < 260) return 0;
  KVX_LOG(kErr, kModFs, "too long file/dir name %s\n", name);
  return ENAMETOOLONG;
}

// Creates a file, folder or parity stream under parent and takes the new node's lock for the
// calling thread, which has to release it. The steps run from those that are easy to undo to those
// that are not: check the name, allocate, mark the parent dirty, fill the record, then enter the
// indexes.
int kvxudfsr_cache_create_udf_node(Node* parent, char* name, size_t name_len, int keep_name, uint8_t file_char,
                                   uint32_t perm, Node** out, int parity, int* discarded) {
  struct kvxudfsr_mount* mp = parent ? parent->kvxudfsrmp : nullptr;
  if (out) *out = nullptr;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  int err = kvxudfsr_cache_is_valid_filename(name, static_cast<int64_t>(name_len), parent, 1, parity);
  KVX_LOG(kInfo, kModFs, "file name check : %s\n", name);
  // The name has not been handed over yet, so after this error the caller still owns it and
  // *discarded is not written.
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  Node* n = kvxudfsr_cache_alloc_node(mp, parent, name, keep_name, file_char, 0, KVXUDFSR_NODE_TYPE_UDF);
  if (!n) {
    KVX_COND_FAILED("*new_node");
    if (keep_name && discarded) *discarded = 1;
    // No node exists to carry the name, so a keep-name string is freed here and *discarded tells
    // the caller not to touch it again.
    if (keep_name) free(name);
    return ENOMEM;
  }
  // Done before the node is in any index, so a failure needs only discard and no unlinking.
  err = kvxudfsr_cache_set_parent_dirty(n);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    discard(n, out, discarded);
    return err;
  }
  init_udf_fields(n);
  // A parity node gets its objid from the mount's stream counter, is not added to the file and
  // folder counts, and is entered in neither the unique-id list nor the unique-id tree.
  if (parity) {
    init_efe(n, perm, false);
    n->objid = KVXUDFSR_STREAM_OBJID_BASE + mp->stream_node_counter++;
    err = kvxudfsr_cache_add_child(parent, n, 0, 1);
    if (err) {
      discard(n, out, discarded);
      return err;
    }
  } else {
    init_efe(n, perm, true);
    n->objid = n->udf_data->efe.unique_id;
    err = kvxudfsr_cache_add_child(parent, n, 1, 1);
    if (err) {
      discard(n, out, discarded);
      return err;
    }
    // From here on the folder already points at the node and the count includes it, so an error
    // must unwind both before the node is freed.
    err = kvxudfsr_insert_list_by_unique_id(parent, n);
    if (err) {
      KVX_LOG(kErr, kModFs, "faile insert unique id list:%d\n", err);
      unwind_child(parent, n, true);
      discard(n, out, discarded);
      return err;
    }
    // The insertion can rebalance the tree, so its result has to be stored as the new root.
    parent->avl_root = kvxudfsr_avl_insert(parent, parent->avl_root, n, n->udf_data->efe.unique_id, 1);
  }
  // A new subfolder adds one link to its parent. This comes after the last step that can fail, so
  // the error paths have no link count to restore.
  if (is_dir(n) && parent->udf_data) atomic_add(&parent->udf_data->link_count, 1);
  kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  trace_created(n);
  KVX_LOG(kInfo, kModFs, "err=%d", 0);
  if (out) *out = n;
  return 0;
}

// Works like kvxudfsr_cache_create_udf_node but without a name check, unique id or object
// counting. The node is reachable through its folder's name index, and its lock is taken for the
// caller.
int kvxudfsr_cache_create_dollar_proxy_node(Node* parent, char* name, size_t, int keep_name, uint8_t file_char,
                                            uint32_t perm, Node** out, int* discarded) {
  struct kvxudfsr_mount* mp = parent ? parent->kvxudfsrmp : nullptr;
  if (out) *out = nullptr;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  Node* n = kvxudfsr_cache_alloc_node(mp, parent, name, keep_name, file_char, 0, KVXUDFSR_NODE_TYPE_UDF);
  if (!n) {
    KVX_COND_FAILED("*new_node");
    if (keep_name) free(name);
    if (discarded) *discarded = 1;
    return ENOMEM;
  }
  int err = kvxudfsr_cache_set_parent_dirty(n);
  if (!err) {
    init_udf_fields(n);
    init_efe(n, perm, false);
    // The subtraction wraps in 32 bits and puts these ids in a high range: a counter of 5 gives
    // 0xC0000005. The counter is shared with the proxies of master files.
    n->objid = static_cast<uint32_t>(mp->proxy_counter++ - 0x40000000u);
    err = kvxudfsr_cache_add_child(parent, n, 0, 1);
  }
  // One exit serves both calls above. Entering the folder is the last step that can fail, so the
  // node is in no index when it is discarded.
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    discard(n, out, discarded);
    return err;
  }
  if (is_dir(n) && parent->udf_data) atomic_add(&parent->udf_data->link_count, 1);
  kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  trace_created(n);
  if (out) *out = n;
  return 0;
}

// Creates a node that is backed by agent data instead of a record on the volume. The parent is not
// marked dirty, and neither its link count nor the object counts change. The caller receives the
// node with its lock taken.
int kvxudfsr_cache_create_virtual_node(Node* parent, char* name, size_t, int keep_name, uint8_t file_char,
                                       uint32_t perm, Node** out, int* discarded) {
  struct kvxudfsr_mount* mp = parent ? parent->kvxudfsrmp : nullptr;
  if (out) *out = nullptr;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  int err = kvxudfsr_cache_is_valid_filename(name, -1, parent, 1, 0);
  if (err) return err;
  Node* n = kvxudfsr_cache_alloc_node(mp, parent, name, keep_name, file_char, 0, KVXUDFSR_NODE_TYPE_VIRTUAL);
  if (!n) {
    KVX_COND_FAILED("*new_node");
    if (keep_name) free(name);
    if (discarded) *discarded = 1;
    return ENOMEM;
  }
  n->recorded_length = 0;
  n->udf_data->efe_loc = INVALID_LBN;
  n->udf_data->replace_efe_loc = INVALID_LBN;
  n->udf_data->ad_chain_intact = 1;
  init_efe(n, perm, false);
  n->stream_dir_loc = INVALID_LBN;
  n->objid = 0;
  err = kvxudfsr_cache_add_child(parent, n, 0, 1);
  if (err) {
    KVX_LOG(kErr, kModFs, " faile to add child err:%d \n", err);
    discard(n, out, discarded);
    return err;
  }
  err = kvxudfsr_cache_alloc_zorm_data(mp, n);
  if (err) {
    KVX_LOG(kErr, kModFs, " not allocate zorm_data err:%d\n", err);
    // The node is already in its folder's name index, so it is taken out before it is freed. The
    // false matches the count of 0 given to kvxudfsr_cache_add_child.
    unwind_child(parent, n, false);
    discard(n, out, discarded);
    return err;
  }
  kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  trace_created(n);
  if (out) *out = n;
  return 0;
}

// Builds the "$" folder without the usual node allocator, so locks, lists and name are set up by
// hand. It is not entered into the root's name index here; mp->shadow_node is what
// kvxudfsr_cache_create_proxy_node uses to find it.
int kvxudfsr_cache_create_shadow_node(struct kvxudfsr_mount* mp, int make_vnode_switch) {
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  auto* n = take_node();
  if (!n) {
    KVX_COND_FAILED("shadow");
    return ENOMEM;
  }
  n->kvxudfsrmp = mp;
  n->type = KVXUDFSR_NODE_TYPE_SHADOW;
  n->file_char = UDF_FILE_CHAR_DIR;
  n->parent = mp->root_node;
  n->objid = KVXUDFSR_SHADOW_OBJID;
  init_node_locks(n);
  // A zeroed tail queue is not a valid empty one: its tail pointer must point at its own head, or
  // the first insertion at the tail would write through null.
  TAILQ_INIT(&n->avl_all_list);
  TAILQ_INIT(&n->name_alist);
  TAILQ_INIT(&n->uid_list);
  TAILQ_INIT(&n->inactive_list);
  TAILQ_INIT(&n->hash_list);
  char name[8];
  int err = normalize("$", 1, name, sizeof name, 1);
  if (err) {
    kvxudfsr_cache_free_node(n);
    return err;
  }
  n->vfs_name = strdup(name);
  if (!n->vfs_name) {
    KVX_LOG(kErr, kModFs, "can't allocate name.name_len=%d\n", 1);
    kvxudfsr_cache_free_node(n);
    return ENOMEM;
  }
  // Both fields share one allocation, so it must be freed only once.
  n->name_key = n->vfs_name;
  KVX_LOG(kInfo, kModFs, "Shadow Name:%s\n", n->vfs_name);
  if (make_vnode_switch) {
    err = make_vnode(mp, n, mp->root_node, VDIR);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      kvxudfsr_cache_free_node(n);
      mp->shadow_node = nullptr;
      return err;
    }
    KVX_LOG(kInfo, kModFs, " create vnode [%s]\n", n->vfs_name);
  }
  // Published last, so the mount never refers to a half-built folder.
  mp->shadow_node = n;
  return 0;
}

// Gives a master file a proxy inside "$", with a vnode if asked. The "$" folder must exist first.
// On success master->proxy points at the new node.
int kvxudfsr_cache_create_proxy_node(struct kvxudfsr_mount* mp, Node* master, int make_vnode_switch,
                                     const char* parity_stream_id) {
  if (!mp || !master) {
    KVX_COND_FAILED(!mp ? "kvxudfsrmp" : "kvxudfsrcnp");
    return EINVAL;
  }
  if (is_dir(master)) {
    KVX_LOG(kErr, kModFs, " can't create proxy node for master node is dirctory err:%d\n", 0);
    master->proxy = nullptr;
    return EOPNOTSUPP;
  }
  // This answers 0 although nothing was created, so success alone does not prove that
  // master->proxy is set.
  if (master->type != KVXUDFSR_NODE_TYPE_MASTER) return 0;
  auto* x = take_node();
  if (!x) {
    KVX_COND_FAILED("proxy");
    return ENOMEM;
  }
  x->kvxudfsrmp = mp;
  x->type = KVXUDFSR_NODE_TYPE_PROXY;
  x->parent = mp->shadow_node;
  x->proxy = x;
  x->master = master;
  // A closing proxy of the same master may store it meanwhile.
  x->recorded_length = __atomic_load_n(&master->recorded_length, __ATOMIC_ACQUIRE);
  // The record is shared, not copied: a change of length or extents made through one node shows in
  // the other, which is why such accesses take share_mutex.
  x->udf_data = master->udf_data;
  x->objid = static_cast<uint32_t>(mp->proxy_counter - 0x40000000u);
  init_node_locks(x);
  TAILQ_INIT(&x->hash_list);
  TAILQ_INIT(&x->uid_list);
  // Frees the proxy and clears the master's pointer to it. Once the proxy is in "$", it has to be
  // unlinked before this is called.
  auto fail = [&](int err) {
    kvxudfsr_cache_free_node(x);
    master->proxy = nullptr;
    return err;
  };
  char raw[kProxyNameMax + 1];
  if (parity_stream_id) {
    // A parity proxy is named after its owner's proxy, so that one must exist first: "@WQD00012"
    // with stream id "abc" gives "@WQD00012#abc".
    Node* owner = master->parity_owner;
    if (!owner || !owner->proxy || !owner->proxy->vfs_name) {
      KVX_LOG(kErr, kModFs, "not master_node or master node to proxy file\n");
      return fail(EOPNOTSUPP);
    }
    snprintf(raw, sizeof raw - 1, "%s#%s", owner->proxy->vfs_name, parity_stream_id);
    // Set before the proxy is entered into "$": an open of it reads the owner
    // holding only the proxy's lock.
    x->parity_owner = owner;
    KVX_LOG(kInfo, kModFs, "proxy is parity\n");
  } else {
    // Uses the same counter value as the objid above and only then advances it: 7 gives
    // "@WQD00007" and objid 0xC0000007. Five digits are a minimum width, not a limit.
    snprintf(raw, sizeof raw, "@WQD%05d", static_cast<int>(mp->proxy_counter));
    ++mp->proxy_counter;
    KVX_LOG(kInfo, kModFs, "proxy is normal\n");
  }
  char name[kProxyNameMax + 1];
  int err = normalize(raw, strlen(raw), name, sizeof name, 1);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return fail(err);
  }
  x->vfs_name = strdup(name);
  if (!x->vfs_name) {
    KVX_LOG(kErr, kModFs, "can't allocate name.name_len=%d\n", static_cast<int>(strlen(name)));
    return fail(ENOMEM);
  }
  x->name_key = x->vfs_name;
  KVX_LOG(kInfo, kModFs, "proxy name:%s\n", x->vfs_name);
  if (!mp->shadow_node) {
    KVX_LOG(kErr, kModFs, "dont fine shadow node\n");
    return fail(EOPNOTSUPP);
  }
  err = kvxudfsr_cache_add_child(mp->shadow_node, x, 0, 0);
  if (err) return fail(err);
  if (make_vnode_switch) {
    err = make_vnode(mp, x, mp->shadow_node, VREG);
    if (err) {
      KVX_LOG(kErr, kModFs, "failed to make proxy vnode\n");
      unlink_from_parent(mp->shadow_node, x);
      // A vnode that was made keeps pointing at the node: the host forgets it.
      if (x->vp) {
        pthread_mutex_lock(&devroot_mtx);
        vnode_recycle(x->vp);
        pthread_mutex_unlock(&devroot_mtx);
        x->vp = nullptr;
      }
      return fail(err);
    }
    KVX_LOG(kErr, kModFs, " make vnode [%s]\n", x->vfs_name);
  }
  // Set only after every step has succeeded, so the master never points at a proxy that was freed
  // on the way.
  master->proxy = x;
  return 0;
}

int kvxudfsr_cache_free_proxy_node(Node* node) {
  KVX_LOG(kInfo, kModFs, "name=%s", name_of(node));
  return kvxudfsr_cache_free_node(node);
}

int kvxudfsr_cache_free_shadow_node(Node* node) {
  KVX_LOG(kInfo, kModFs, "name=%s", name_of(node));
  return kvxudfsr_cache_free_node(node);
}

// Returns 1 only for a name directly under the "$" folder that starts with ".fuse_hidden" or "@@".
// Generated proxy names such as "@WQD00007" do not match, as their second character differs.
int kvxudfsr_cache_is_valid_dollar_proxyname(const char* name, Node* parent) {
  if (!name || !parent || parent->type != KVXUDFSR_NODE_TYPE_SHADOW || !parent->vfs_name ||
      strcmp(parent->vfs_name, "$") != 0)
    return 0;
  return strncmp(name, ".fuse_hidden", 12) == 0 || strncmp(name, "@@", 2) == 0;
}

int kvxudfsr_cache_is_dollar_proxyfile(Node* node) {
  if (!node) {
    KVX_COND_FAILED("kvxudfsrcnp");
    return 0;
  }
  if (!node->parent) {
    KVX_COND_FAILED("kvxudfsrcnp->parent");
    return 0;
  }
  return kvxudfsr_cache_is_valid_dollar_proxyname(node->vfs_name, node->parent);
}

// Recomputes, stores and returns the bit map of partitions a file spans, with bit 0 for partition
// 1. Folders and files without recorded extents get 0, which also replaces an older map.
uint16_t kvxudfsr_cache_update_zoneid_map(Node* node) {
  if (!node) return 0;
  uint16_t map = 0;
  if (!is_dir(node) && node->udf_data && node->kvxudfsrmp) {
    struct kvxudfsr_extent_entry* first = nullptr;
    struct kvxudfsr_extent_entry* last = nullptr;
    for (auto* e = TAILQ_FIRST(&node->udf_data->extent_list.entries); e; e = TAILQ_NEXT(e, link)) {
      if (EXTENT_FLAGS(e->extent.len) != EXTENT_FLAGS_RECORDED_ALLOCATED) continue;
      if (!first) first = e;
      last = e;
    }
    const uint32_t slots = node->kvxudfsrmp->num_slots;
    if (first) {
      const uint32_t a = first->extent.loc.part_num, b = last->extent.loc.part_num;
      // Both ends must be real partition numbers from 1 to num_slots; otherwise the map stays 0.
      if (a != 0xFFFF && b != 0xFFFF && a >= 1 && b >= 1 && a - 1 < slots && b - 1 < slots) {
        map = static_cast<uint16_t>(1u << (a - 1));
        // Fills every bit from the first to the last partition, including those between. With a=2
        // and b=4 the map starts as 0x2, then gains 0x4 and 0x8, giving 0xE.
        for (uint32_t s = a; s + 1 <= b; ++s) map = static_cast<uint16_t>(map | (1u << s));
      }
    }
  }
  node->zoneid_map = map;
  KVX_LOG(kInfo, kModFs, "update zoneid map [%s] type:%d map:0x%04x\n", name_of(node), node->type, map);
  return map;
}

}  // extern "C"
