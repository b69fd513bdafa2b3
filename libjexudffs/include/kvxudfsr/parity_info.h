// Parity information of a file: on long-track media (type 242) a file's
// parity node is folded into this small record hanging from the file, and a
// real or temporary parity node is made from it again when one is needed.
#pragma once

#include <stdint.h>

#include "kvxudfsr/extent.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct kvxudfsr_aed_info;

struct kvxudfsr_parity_info {
  struct kvxudfsr_aed_info* aed_info;       // copy of the parity node's AED blocks
  struct kvxudfsr_extent_list extent_list;  // copy of the parity node's extents
  uint32_t cache_flags;                     // given back to a node made from the record
  uint32_t efe_loc;                         // metadata block of the parity stream's entry
  uint64_t inf_len;                         // of the parity stream
  uint64_t objid;                           // of the parity node
};

// Medium type whose files keep parity information.
#define KVXUDFSR_PARITY_INFO_MEDIUM 242u

void kvxudfsr_cache_free_parity_info(struct kvxudfsr_parity_info* info);
// 1 when the medium is of type 242 and the file holds parity information
// and no parity node; else 0.
int kvxudfsr_cache_parity_info_enabled_decision(struct kvxudfsr_cache_node* node);
// Folds *parity_node into a new *parity_info. With `remove` 1 the parity
// node leaves `dir`'s name index, is freed and *parity_node cleared; with 0
// it stays. 0; ENOMEM; the extent list's or the name index's error.
int kvxudfsr_cache_parity_info_creating_from_parity(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* dir,
                                                    struct kvxudfsr_cache_node** parity_node,
                                                    struct kvxudfsr_parity_info** parity_info, int remove);
// A parity node made from the file's parity information: with `create` 1 a
// real node in the file's folder (the file's parity_node), with 0 a
// temporary node handed out in *out. `stream_id` null: the mount's.
int kvxudfsr_cache_parity_creating_from_parity_info(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* file,
                                                    const char* stream_id, int create,
                                                    struct kvxudfsr_cache_node** out);
// The temporary parity node of a stream-directory write: made (delete 0) or
// folded back into the record and freed (delete 1).
int kvxudfsr_cache_temporary_parity_creating_or_deletion(struct kvxudfsr_cache_node* file,
                                                         struct kvxudfsr_cache_node** temp, int del);

#ifdef __cplusplus
}
#endif
