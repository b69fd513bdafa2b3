// The node of every file and directory of a mounted volume: the record the
// node cache keeps from mount to unmount, with its locks, its two child
// indexes (unique id and name), its vnode and its UDF and agent data.
#pragma once

#include <pthread.h>
#include <sys/queue.h>

#include "kvxudfsr/extent.h"
#include "udf_ondisc.h"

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

// UDF data of a node: where its entry lives and what it records. A proxy
// borrows its master's.
struct kvxudfsr_udf_data {
  uint16_t fid_imp_use_len;
  uint8_t* fid_imp_use;            // implementation use copied from the node's FID
  uint8_t* raw_name;               // the name as recorded (compressed OSTA form)
  uint64_t raw_name_len;
  uint32_t efe_loc;                // metadata block of the entry; 0xFFFFFFFF = not placed
  uint32_t replace_efe_loc;        // new place of the entry in this flush; 0xFFFFFFFF = none
  uint32_t write_lbn;              // block the flush writes the entry to
  struct extended_file_entry efe;  // fixed part, host order; unique_id orders the child list
  uint32_t ad_chain_intact;        // 0 when the AED chain was not read whole
  uint32_t link_count;             // of a directory: 1 + child directories; atomic
  struct kvxudfsr_aed_info* aed_info;  // blocks of the entry's AEDs
  // Of a directory whose data lies outside its entry: the block of its newest
  // data extent, and the block from which the tag locations of FIDs kept from
  // an earlier flush are counted (0xFFFFFFFF none).
  uint32_t dir_data_loc;
  uint32_t prev_dir_data_loc;
  struct kvxudfsr_extent_list extent_list;
  // A master and its proxy share this record: the allocation controls change
  // the length fields of efe (inf_len, object_size, logblks_rec) and the
  // extent list under the proxy's node lock while the master's writer reads
  // the length under its own. Both sides take this lock around the access
  // alone, never across a wait (the master's lock may be held while its
  // writer waits for the agent whose control needs this lock).
  pthread_mutex_t share_mutex;
};

// Agent data of a virtual or master node: the user agent's handles and the
// attributes it last answered.
struct kvxudfsr_zorm_time {
  int64_t sec;
  int64_t nsec;
};
struct kvxudfsr_zorm_data {
  uint64_t handle[3];      // read, write, read-write
  uint32_t ref_count[3];
  uint32_t perm;
  uint32_t uid;
  uint32_t gid;
  uint64_t file_size;
  pthread_mutex_t mutex;   // serialises opening and returning handles
  pthread_cond_t cond;
  uint32_t busy;
  struct kvxudfsr_zorm_time times[4];
};

// Node attributes.
#define KVXUDFSR_NODE_ATTR_LOC_ROOT 0x10u
#define KVXUDFSR_NODE_ATTR_LOC_INHERIT 0xE0u
#define KVXUDFSR_NODE_ATTR_LOC_MASK 0xF0u
#define KVXUDFSR_NODE_ATTR_HAS_VIRTUAL 0x100u
#define KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION 0x10000u
#define KVXUDFSR_NODE_ATTR_HIDDEN 0x20000u
// Cache flags of agent-served nodes: attributes and contents to fetch again.
#define KVXUDFSR_CACHE_FLAG_ATTR 0x10000u
#define KVXUDFSR_CACHE_FLAG_DATA 0x20000u
#define KVXUDFSR_NODE_STATUS_ACTIVE 0

TAILQ_HEAD(kvxudfsr_node_list_head, kvxudfsr_cache_node);

struct kvxudfsr_cache_node {
  // What the flush's walks over a whole folder or tree read of every node
  // comes first, with the node lock: a walk then touches three cache lines
  // of a node instead of six.
  // Link in the parent's unique-id ordered child list.
  TAILQ_ENTRY(kvxudfsr_cache_node) uid_list_link;
  TAILQ_ENTRY(kvxudfsr_cache_node) name_alist_link;   // in the parent's name_alist
  // Node lock: recursive, owned by one thread (kernel thread id, 0 = free).
  uint32_t lock_count;
  uint32_t lock_owner;
  uint32_t type;        // KVXUDFSR_NODE_TYPE_*
  uint32_t status;      // 0 or KVXUDFSR_NODE_STATUS_INACTIVE
  uint32_t cache_dirty;
  uint8_t file_char;    // UDF file characteristics; UDF_FILE_CHAR_DIR for a directory
  uint8_t fid_left_out;          // the last flush of its folder's data left its entry out
  uint16_t lock_waiters;         // threads in the node lock's timed wait (atomic)
  struct kvxudfsr_udf_data* udf_data;
  pthread_mutex_t lock_mutex;
  struct kvxudfsr_cache_node* parity_owner;  // of a parity node: the file it belongs to
  void* open_entry;  // entry in the mount's list of files open for writing
  char* vfs_name;                            // UTF-8, owned
  pthread_cond_t lock_cond;
  struct vnode* vp;
  struct kvxudfsr_cache_node* parent;

  TAILQ_ENTRY(kvxudfsr_cache_node) uid_search_link;   // on a unique-id search path
  TAILQ_ENTRY(kvxudfsr_cache_node) alist;             // in the parent's avl_all_list
  TAILQ_ENTRY(kvxudfsr_cache_node) name_search_link;  // on a name search path
  TAILQ_ENTRY(kvxudfsr_cache_node) inactive_link;     // in the parent's inactive_list

  pthread_mutex_t zorm_mutex;  // guards zorm_busy
  pthread_cond_t zorm_cond;

  struct kvxudfsr_mount* kvxudfsrmp;
  uint64_t objid;  // the file number the kernel interface sees
  struct kvxudfsr_cache_node* proxy;         // of a master: its proxy
  struct kvxudfsr_cache_node* master;        // of a proxy: its master
  struct kvxudfsr_cache_node* parity_node;   // of a file: its parity stream node
  uint32_t last_partition;
  uint16_t zoneid_map;  // one bit per disc slot holding the file's data
  uint8_t vget;         // the vnode is being re-validated
  uint32_t zorm_busy;          // an attribute refresh from the user agent runs
  uint32_t file_flags;
  uint32_t cache_flags;
  uint32_t attributes;  // KVXUDFSR_NODE_ATTR_*
  uint64_t recorded_length;
  uint32_t dir_time_toggle;
  uint32_t write_open;  // open for writing
  uint8_t dir_change_kind;
  uint8_t fid_write_pattern;
  uint32_t multi_partition;
  uint32_t added_allocation;  // blocks were added through the allocation controls
  struct kvxudfsr_zorm_data* zorm_data;

  // Flush bookkeeping.
  uint32_t partial_write;          // the entry has a new copy to remap
  uint32_t partial_write_std;      // the stream directory has a new copy to remap
  uint32_t new_location;           // the flush gave the entry a new block
  uint32_t stream_dir_loc;         // metadata block of the stream directory entry; 0xFFFFFFFF none
  uint32_t prev_stream_dir_loc;
  uint32_t replace_stream_dir_loc; // its new place in this flush; 0xFFFFFFFF none
  // Parity bookkeeping.
  uint32_t parity_state;
  uint32_t parity_flags;
  uint32_t recover_start;
  uint32_t recover_count;

  // Unique-id index: this node in its parent's tree, and the tree of a directory.
  uint64_t unique_id;
  struct kvxudfsr_cache_node* avl_root;
  struct kvxudfsr_cache_node* avl_left;
  struct kvxudfsr_cache_node* avl_right;
  int32_t avl_height;
  uint8_t avl_dir;
  // Name index, compared without regard to ASCII case.
  const char* name_key;
  struct kvxudfsr_cache_node* name_avl_root;
  struct kvxudfsr_cache_node* name_left;
  struct kvxudfsr_cache_node* name_right;
  int32_t name_height;
  uint8_t name_dir;

  // Of a directory: every child given to the unique-id tree in key order,
  // every child given to the name tree in order of entry, the UDF children in
  // unique id, and inactive children pushed out of the name tree.
  struct kvxudfsr_node_list_head avl_all_list;
  struct kvxudfsr_node_list_head name_alist;
  struct kvxudfsr_uid_list_head uid_list;
  struct kvxudfsr_node_list_head inactive_list;

  // Open and close bookkeeping.
  uint32_t read_open_count;      // opens for reading; atomic
  uint32_t open_mode;            // FREAD/FWRITE of the writer or virtual open
  uint32_t closing;              // a master's handle is being returned
  uint32_t read_error;           // a read of the data failed
  uint32_t pending_first_write;  // a master never placed on the disc was closed; the flush clears it
  uint64_t append_pos;           // of a master: bytes written through it since open
  uint8_t set_parent_pattern;    // this node set its parent's fid_write_pattern to 1
  struct kvxudfsr_hash_list_head hash_list;
  char* symlink_target;
  struct kvxudfsr_parity_info* parity_info;
};

#ifdef __cplusplus
}
#endif
