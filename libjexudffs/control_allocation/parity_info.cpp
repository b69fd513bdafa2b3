// Parity information of a file on long-track media: the parity node folded
// into a record that keeps only where the parity data lies, and real or
// temporary parity nodes made from that record again.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/parity_info.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;

constexpr size_t kParityNameMax = 1022;
constexpr uint32_t kParityPerm = 0x1ff;
constexpr uint32_t kHiddenFileFlag = 0x8000;

// A copy of an AED record (null stays null); false when out of memory.
bool copy_aed_info(const struct kvxudfsr_aed_info* from, struct kvxudfsr_aed_info** to) {
  *to = nullptr;
  if (!from) return true;
  auto* copy = static_cast<struct kvxudfsr_aed_info*>(malloc(from->capacity));
  if (!copy) return false;
  memcpy(copy, from, from->capacity);
  *to = copy;
  return true;
}

// Appends every extent of `from` to `to`, unmerged.
int append_extents(const struct kvxudfsr_extent_list* from, struct kvxudfsr_extent_list* to) {
  struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &from->entries, link) {
    const int err = kvxudfsr_extent_list_add(to, &e->extent, 0);
    if (err) return err;
  }
  return 0;
}

void log_extents(const char* what, const struct kvxudfsr_extent_list* list) {
  const struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &list->entries, link) {
    KVX_LOG(kInfo, kModFs, "%s len=0x%08x lbn=%u part=%u\n", what, e->extent.len, e->extent.loc.lb_num,
            e->extent.loc.part_num);
  }
}

// Gives `node` the parity record's extents, AEDs and identity.
int take_record(Node* node, const struct kvxudfsr_parity_info* info) {
  node->attributes |= KVXUDFSR_NODE_ATTR_HIDDEN;
  node->file_flags |= kHiddenFileFlag;
  struct kvxudfsr_udf_data* u = node->udf_data;
  kvxudfsr_aed_info_free(u->aed_info);
  if (!copy_aed_info(info->aed_info, &u->aed_info)) {
    KVX_LOG(kErr, kModFs, "%s\n", "parity_node->udf_data->aed_info");
    return ENOMEM;
  }
  kvxudfsr_extent_list_remove_all(&u->extent_list);
  int err = append_extents(&info->extent_list, &u->extent_list);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  node->cache_flags = info->cache_flags;
  node->objid = info->objid;
  u->efe_loc = info->efe_loc;
  u->efe.inf_len = info->inf_len;
  u->efe.object_size = info->inf_len;
  log_extents("parity_info", &info->extent_list);
  log_extents("parity_node", &u->extent_list);
  return 0;
}

// An empty node of the parity stream that nothing indexes.
Node* temporary_node(struct kvxudfsr_mount* mp, Node* file, char* name) {
  Node* t = kvxudfsr_cache_alloc_node(mp, file->parent, name, 0, 0, 0, KVXUDFSR_NODE_TYPE_UDF);
  if (!t) return nullptr;
  struct kvxudfsr_udf_data* u = t->udf_data;
  t->recorded_length = 0;
  u->fid_imp_use = nullptr;
  u->fid_imp_use_len = 0;
  u->efe_loc = INVALID_LBN;
  u->replace_efe_loc = INVALID_LBN;
  u->ad_chain_intact = 1;
  t->multi_partition = 0;
  t->zoneid_map = 0;
  t->last_partition = mp->last_written_slot + 1;
  t->stream_dir_loc = INVALID_LBN;
  t->prev_stream_dir_loc = INVALID_LBN;
  t->replace_stream_dir_loc = INVALID_LBN;
  kvxudfsr_init_extended_file_entry(mp, kParityPerm, &u->efe, 0);
  return t;
}

// A real parity node that failed half way leaves the tree again.
void drop_real_node(Node* file, Node* parity) {
  kvxudfsr_cache_mark_inactive(parity);
  kvxudfsr_cache_unlock_node(parity);
  kvxudfsr_cache_clean_up_inactive_node(parity);
  file->parity_node = nullptr;
}

}  // namespace

extern "C" {

void kvxudfsr_cache_free_parity_info(struct kvxudfsr_parity_info* info) {
  if (!info) return;
  kvxudfsr_aed_info_free(info->aed_info);
  kvxudfsr_extent_list_destory(&info->extent_list);
  free(info);
}

int kvxudfsr_cache_parity_info_enabled_decision(struct kvxudfsr_cache_node* node) {
  if (!node || !node->kvxudfsrmp) return 0;
  return node->kvxudfsrmp->medium_type == KVXUDFSR_PARITY_INFO_MEDIUM && node->parity_info && !node->parity_node;
}

int kvxudfsr_cache_parity_info_creating_from_parity(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* dir,
                                                    struct kvxudfsr_cache_node** parity_node,
                                                    struct kvxudfsr_parity_info** parity_info, int remove) {
  if (!parity_node || !parity_info) return EINVAL;
  Node* p = *parity_node;
  if (!p) {
    KVX_LOG(kWarn, kModFs, "(*parity) NULL.\n");
    return 0;
  }
  KVX_LOG(kInfo, kModFs, "(%s)", name_of(p));
  // The new record replaces the old one only once it is whole, so a failure
  // leaves the file with the record it had.
  auto* info = static_cast<struct kvxudfsr_parity_info*>(calloc(1, sizeof(struct kvxudfsr_parity_info)));
  if (!info) {
    KVX_LOG(kErr, kModFs, "%s\n", "(*parity_info)");
    return ENOMEM;
  }
  kvxudfsr_extent_list_init(&info->extent_list);
  const struct kvxudfsr_udf_data* u = p->udf_data;
  if (!copy_aed_info(u->aed_info, &info->aed_info)) {
    KVX_LOG(kErr, kModFs, "%s\n", "(*parity_info)->aed_info");
    kvxudfsr_cache_free_parity_info(info);
    return ENOMEM;
  }
  int err = append_extents(&u->extent_list, &info->extent_list);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    kvxudfsr_cache_free_parity_info(info);
    return err;
  }
  info->cache_flags = p->cache_flags;
  info->efe_loc = u->efe_loc;
  info->inf_len = u->efe.inf_len;
  info->objid = p->objid;
  if (remove) {
    // The parity node leaves its folder's indexes before it is freed.
    if (p->name_key && dir) {
      err = unlink_from_parent(dir, p);
      if (err) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        kvxudfsr_cache_free_parity_info(info);
        return err;
      }
    }
    kvxudfsr_cache_free_node(p);
    *parity_node = nullptr;
  }
  kvxudfsr_cache_free_parity_info(*parity_info);
  *parity_info = info;
  return 0;
}

int kvxudfsr_cache_parity_creating_from_parity_info(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* file,
                                                    const char* stream_id, int create,
                                                    struct kvxudfsr_cache_node** out) {
  if (out) *out = nullptr;
  if (!mp || !file || !file->parity_info) {
    KVX_COND_FAILED("kvxudfsrcnp->parity_info");
    return EINVAL;
  }
  std::string name = std::string(name_of(file)) + "#" + (stream_id ? stream_id : mp->parity_stream_id);
  if (name.size() > kParityNameMax) name.resize(kParityNameMax);
  Node* p = nullptr;
  if (create) {
    KVX_LOG(kInfo, kModFs, "Parity File name:%s len:%d\n", name.c_str(), static_cast<int>(name.size()));
    int discarded = 0;
    const int err = kvxudfsr_cache_create_udf_node(file->parent, name.data(), name.size(), 0, 0, kParityPerm, &p, 1,
                                                   &discarded);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    if (!p) {
      KVX_LOG(kErr, kModFs, "%s\n", "parity_node");
      return ENOMEM;
    }
    file->parity_node = p;
  } else {
    p = temporary_node(mp, file, name.data());
    if (!p) {
      KVX_LOG(kErr, kModFs, "%s\n", "parity_node");
      return ENOMEM;
    }
  }
  p->parity_owner = file;
  const int err = take_record(p, file->parity_info);
  if (err) {
    if (create) {
      drop_real_node(file, p);
    } else {
      kvxudfsr_cache_free_node(p);
    }
    return err;
  }
  // The real node came back locked from its creation.
  if (create) kvxudfsr_cache_unlock_node(p);
  if (out) *out = p;
  return 0;
}

int kvxudfsr_cache_temporary_parity_creating_or_deletion(struct kvxudfsr_cache_node* file,
                                                         struct kvxudfsr_cache_node** temp, int del) {
  if (!file || !temp) return EINVAL;
  if (!file->parity_info) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp->parity_info");
    return ENOMEM;
  }
  int err = 0;
  if (!del) {
    err = kvxudfsr_cache_parity_creating_from_parity_info(file->kvxudfsrmp, file, nullptr, 0, temp);
  } else {
    // The writer may have given the stream new places: the record takes
    // them back before the node goes.
    err = kvxudfsr_cache_parity_info_creating_from_parity(file->kvxudfsrmp, file->parent, temp, &file->parity_info, 0);
    kvxudfsr_cache_free_node(*temp);
    *temp = nullptr;
  }
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

}  // extern "C"
