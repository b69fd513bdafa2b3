// The node of every file and directory of a mounted volume.
//
// Only the fields that the on-disc record code reads or writes are defined
// here so far (the unique-id ordered child list, the parent, the copy of the
// extended file entry and the extent list); the node cache adds the rest of
// the record (locks, AVL indexes, agent data, flush bookkeeping) when it is
// built.
#pragma once

#include <sys/queue.h>

#include "kvxudfsr/extent.h"
#include "kvxudfsr/ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;

TAILQ_HEAD(kvxudfsr_uid_list_head, kvxudfsr_cache_node);

struct kvxudfsr_aed_info;
struct kvxudfsr_parity_info;

// One hash extended attribute of a file.
struct kvxudfsr_hash_record {
  TAILQ_ENTRY(kvxudfsr_hash_record) link;
  uint16_t hash_id;
  uint16_t hash_len;
  uint8_t* hash;
};
TAILQ_HEAD(kvxudfsr_hash_list_head, kvxudfsr_hash_record);

// Node kinds and status.
#define KVXUDFSR_NODE_TYPE_UDF 1
#define KVXUDFSR_NODE_TYPE_PROXY 2
#define KVXUDFSR_NODE_TYPE_VIRTUAL 3
#define KVXUDFSR_NODE_TYPE_MASTER 4
#define KVXUDFSR_NODE_TYPE_SHADOW 5
#define KVXUDFSR_NODE_STATUS_INACTIVE 2

// UDF data of a node: where its entry lives and what it records.
struct kvxudfsr_udf_data {
  uint32_t efe_loc;                // metadata block of the entry; 0xFFFFFFFF = not placed
  uint32_t replace_efe_loc;        // new place of the entry in this flush; 0xFFFFFFFF = none
  uint32_t write_lbn;              // block the flush writes the entry to
  uint16_t fid_imp_use_len;
  uint8_t* fid_imp_use;
  uint32_t link_count;
  struct kvxudfsr_aed_info* aed_info;  // blocks of the entry's AEDs
  struct extended_file_entry efe;  // fixed part, host order; unique_id orders the child list
  struct kvxudfsr_extent_list extent_list;
};

struct kvxudfsr_cache_node {
  // Link in the parent's unique-id ordered child list.
  TAILQ_ENTRY(kvxudfsr_cache_node) uid_list_link;
  struct kvxudfsr_mount* kvxudfsrmp;
  struct kvxudfsr_cache_node* parent;
  uint8_t file_char;  // UDF file characteristics; UDF_FILE_CHAR_DIR for a directory
  uint32_t type;
  uint32_t status;
  struct kvxudfsr_udf_data* udf_data;
  // Of a directory: its children in ascending unique id.
  struct kvxudfsr_uid_list_head uid_list;

  char* vfs_name;
  struct kvxudfsr_cache_node* parity_owner;  // of a parity node: the file it belongs to
  struct kvxudfsr_cache_node* parity_node;   // of a file: its parity stream node
  struct kvxudfsr_parity_info* parity_info;
  struct kvxudfsr_hash_list_head hash_list;
  char* symlink_target;
  uint32_t partial_write;          // the entry has a new copy to remap
  uint32_t partial_write_std;      // the stream directory has a new copy to remap
  uint32_t stream_dir_loc;         // metadata block of the stream directory entry; 0xFFFFFFFF none
  uint32_t replace_stream_dir_loc; // its new place in this flush; 0xFFFFFFFF none
};

#ifdef __cplusplus
}
#endif
