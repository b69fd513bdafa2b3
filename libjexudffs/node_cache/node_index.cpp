// Folder-level index operations: the uniqueness test of names, entering a
// new child into its folder's name index, and the hash key of a name.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "jex/platform/crc16.h"

#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

extern "C" {

// Answers 1 when the name is free and 0 when it is taken. It expects the root of a name tree, not
// the folder, and takes no lock itself.
int kvxudfsr_cache_unique_filename(struct kvxudfsr_cache_node* name_root, const char* name) {
  if (kvxudfsr_name_avl_check_search(name_root, name)) {
    KVX_LOG(kWarn, kModFs, "target name is already exist[%s]\n", name);
    return 0;
  }
  return 1;
}

// Enters child into dir's name index. An active holder of the name gives EEXIST, while an inactive
// one is moved to the inactive list to make room. Search and insertion share one guard, so two
// threads cannot both enter the same name.
int kvxudfsr_cache_add_child(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* child, int count,
                             int reset) {
  struct kvxudfsr_mount* mp = dir ? dir->kvxudfsrmp : nullptr;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  child->parent = dir;
  {
    NameIndexGuard g(mp);
    struct kvxudfsr_cache_node* holder = kvxudfsr_name_avl_search(dir->name_avl_root, child->vfs_name, nullptr);
    if (holder && !is_inactive(holder)) {
      KVX_LOG(kWarn, kModFs, "already exist. add name=%s\n", child->vfs_name);
      return EEXIST;
    }
    if (holder) {
      KVX_LOG(kInfo, kModFs, "already exist but inactive node %s\n", holder->vfs_name);
      struct kvxudfsr_cache_node* root = dir->name_avl_root;
      // The deletion works on a local root, so dir keeps its old root if it fails.
      const int err = kvxudfsr_name_avl_delete(dir, root, holder, holder->vfs_name, &root);
      if (err) {
        KVX_LOG(kErr, kModFs, "avl delete err err:%d\n", err);
        return err;
      }
      dir->name_avl_root = root;
      // It stays in the unique-id index until it is cleaned up.
      TAILQ_INSERT_TAIL(&dir->inactive_list, holder, inactive_link);
    }
    dir->name_avl_root = kvxudfsr_name_avl_insert(dir, dir->name_avl_root, child, child->vfs_name, reset);
  }
  // Only UDF nodes are counted. The guard is already released, hence the atomic addition.
  if (count && child->type == KVXUDFSR_NODE_TYPE_UDF)
    atomic_add(is_dir(child) ? &mp->num_dirs : &mp->num_files, 1);
  return 0;
}

uint32_t kvxudfsr_cache_get_hash_key(const char* name, size_t length) {
  KVX_LOG(kInfo, kModFs, "name=%s", name ? name : "");
  if (!name) return 0;
  // Names longer than four bytes that end in ".XML", in either case, share key 0.
  if (length > 4 && strnlen(name, length) == length && strncasecmp(name + length - 4, ".XML", 4) == 0) return 0;
  uint32_t crc = 0;
  for (size_t i = 0; i < length && name[i]; ++i) {
    uint8_t b = static_cast<uint8_t>(name[i]);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
    // The low half is a running CRC-16, and the high half keeps bits shifted up from before:
    // 0x00123456 contributes 0x12340000.
    crc = ((crc << 8) & 0xFFFF0000u) | jex::platform::crc16_itu_step(static_cast<uint16_t>(crc), b);
  }
  return crc;
}

}  // extern "C"
