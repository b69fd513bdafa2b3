// The mount record of one mounted volume (the core's `kvxudfsrmp`).
//
// Only the fields that the on-disc record code reads or writes are defined
// here so far; the mount and file operations add the rest of the record
// (host links, descriptor copies, mount information, agent channels, cache
// files, modes, flush state, volume size, rollback, disc-change guard,
// identities and node cache) when they are built.
#pragma once

#include <pthread.h>
#include <time.h>

#include "kvxfs_mount_info.h"
#include "kvxudfsr/extent.h"
#include "udf_ondisc.h"
#include "wqd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Partition indexes of the mount's partition table.
#define KVXUDFSR_PART_METADATA 0
#define KVXUDFSR_PART_METADATA_MIRROR 1
#define KVXUDFSR_PART_PHYSICAL 2
#define KVXUDFSR_PART_COUNT 3

// Volume type codes (high nibble non-zero: volume type 1).
#define KVXUDFSR_VOLUME_TYPE_0 0x02u
#define KVXUDFSR_VOLUME_TYPE_1 0x12u

// Most disc slots of a cartridge.
#define KVXUDFSR_MAX_SLOTS 16
// Size of the cartridge-memory record (`wqd_attribute_data`, drive order).
#define KVXUDFSR_CM_RECORD_SIZE 472
// Most files of the cartridge memory's recovery-required list.
#define KVXUDFSR_RECOVERY_REQ_MAX 14
// Mount extension flags.
#define KVXUDFSR_EXT_NOZORM 0x2u          // no user agent takes part
#define KVXUDFSR_EXT_CACHE_AGENT 0x8u     // set by the core once the cache agent opened
#define KVXUDFSR_EXT_RECOVER 0x10u
#define KVXUDFSR_EXT_EXEC_RB 0x20u
#define KVXUDFSR_EXT_NOEDIT 0x40u
#define KVXUDFSR_EXT_EXEC_BT 0x80u
#define KVXUDFSR_EXT_AUTO_VERIFY 0x200u
#define KVXUDFSR_EXT_IGNORE_LVID 0x10000u
#define KVXUDFSR_EXT_IGNORE_ISOLATION 0x20000u
#define KVXUDFSR_EXT_CHECK_EFE 0x40000u
#define KVXUDFSR_EXT_MERGE_EFE 0x80000u
// Track-change state of the mount (`track_change_state`): the descriptor
// writers run their skip test, and take the rollback point's versions, only
// once a new track has been written.
#define KVXUDFSR_TRACK_CHANGE_NONE 0
#define KVXUDFSR_TRACK_CHANGE_PREPARING 1
#define KVXUDFSR_TRACK_CHANGE_WRITTEN 2
// Set by the descriptor check when the volume was written by a newer
// implementation of this system; the integrity check then leaves the volume
// status alone.
#define KVXUDFSR_EXT_FOREIGN_IMPL 0x400u

struct kvxudfsr_cache_node;
struct kvxudfsr_cluster_entry;
struct kvxudfsr_rebuild_entry;

// One file open for writing (32 bytes), in the mount's write-open list.
struct kvxudfsr_write_open_entry {
  struct kvxudfsr_write_open_entry* next;
  struct kvxudfsr_write_open_entry** prev;  // the link that points at this entry
  uint64_t objid;                           // of the master node
  struct kvxudfsr_cache_node* master;
};
struct kvxudfsr_bitmap_image;

// Copies of the volume descriptor sequence of the loaded disc, host order.
struct kvxudfsr_vds {
  struct pri_vol_desc pvd;
  struct imp_use_vol_desc iuvd;
  struct part_desc pd;
  struct logvol_desc lvd;
  struct {
    struct part_map_metadata type2_metadata;
    struct part_map_type1 type1[KVXUDFSR_MAX_SLOTS];
  } pmap;
  union {
    struct unalloc_space_desc usd;
    uint8_t usd_buf[2048];
  };
};

// The volume's attributes as the mount fills them for the vfs getattr.
struct kvxudfsr_fs_attributes {
  uint64_t io_size;
  uint32_t block_size;
  int32_t fsid[2];            // device number, the host's type number
  uint32_t capabilities;      // KVXUDFSR_FS_CAP_*
  uint32_t attributes;        // KVXUDFSR_FS_ATTR_*
  struct timespec create_time;
};
#define KVXUDFSR_FS_CAP_SYMBOLIC_LINKS 0x1u
#define KVXUDFSR_FS_CAP_HARD_LINKS 0x2u      // never set: UDF links are not made here
#define KVXUDFSR_FS_CAP_CASE_PRESERVING 0x4u
#define KVXUDFSR_FS_CAP_CASE_SENSITIVE 0x8u  // never set: names compare without case
#define KVXUDFSR_FS_CAP_2TB_FILES 0x10u
#define KVXUDFSR_FS_ATTR_NAME 0x1u
#define KVXUDFSR_FS_ATTR_TIMES 0x2u
#define KVXUDFSR_FS_ATTR_SIZE 0x4u
#define KVXUDFSR_FS_ATTR_MODE 0x8u

struct kvxudfsr_partition {
  struct extended_file_entry efe;  // entry of the metadata (mirror) file, host order
  uint32_t efe_loc;                // block of that entry
  uint32_t start_lsn;              // physical partition: first sector; metadata files: first extent's block
  uint32_t alloc_unit_size;        // of the metadata partition map
  uint16_t align_unit_size;
  uint64_t length;                 // bytes; 0 = not set up
  struct kvxudfsr_extent_list extent_list;
};

struct kvxudfsr_mount {
  // Drive geometry.
  uint32_t logical_sector_size;
  uint32_t logical_block_size;
  uint32_t num_logical_sectors;
  uint32_t medium_type;
  // 1 on rewritable media: entity identifiers carry UDF 2.50, else 2.60.
  int32_t rewritable_media;
  // 0x02 volume type 0, 0x12 volume type 1.
  uint8_t volume_type_code;
  // Offset of local time from UTC in minutes (the mount program passes 0).
  int32_t tz_offset;
  // Microseconds of the kernel interface's system microtime (clock_get_system_microtime).
  uint64_t vol_last_modification_time;
  uint64_t vol_last_partial_flush_time;  // atomic
  // Anchor read at mount; its tag serial number goes into every tag written.
  struct anchor_vdp avdp;
  // Sector of block 0 of the physical partition (the partition descriptor's
  // starting location).
  uint32_t first_physical_lsn;
  struct kvxudfsr_partition partition[KVXUDFSR_PART_COUNT];

  // --- Host links, mount arguments, mount information, modes, identities ---
  struct mount* host_mount;            // the host's mount object
  uint32_t dev;                        // device number of the device vnode
  uint32_t args_reserved;              // reserved word of the mount arguments
  uint8_t fs_version[2];               // 11, then what the set-version control gives
  // Disc-change guard words of the arguments; 0 selects the built-in value.
  uint32_t dsc_chng_wtch_smpls;
  uint32_t dsc_chng_wtch_smpls_G2later;
  uint32_t dsc_chng_wtch_steps;
  uint32_t dsc_chng_wtch_steps_G2later;
  uint32_t dsc_chng_wtch_ival_sec;
  uint32_t clean_vol_inval_sec;        // least seconds between a change and a timed flush
  uint32_t port_timeout_sec;           // step of the wait for a user-agent answer
  int32_t cache_file_state;            // -1 not decided, 0 cache used, 1 to be written again
  KVXFS_MOUNT_INFORMATION mount_info_logged;  // copy the last operation-log record reflects
  int32_t status_overwrite;            // a new error status may replace one in force
  int32_t mounting;                    // 1 while the vfs mount runs
  int32_t unmounting;                  // 1 while the vfs unmount runs
  int32_t mounted;                     // 1 once the mount succeeded
  int32_t ua_mounted;                  // the user agent reported its own mount
  pthread_mutex_t ua_mounted_mutex;
  pthread_cond_t ua_mounted_cond;
  int32_t privileged_mode;             // nonzero while privileged mode is in force; atomic
  int32_t privileged_pid;              // 0: none registered; atomic
  uint32_t privileged_starts;          // starts and root lookups by the privileged process
  int32_t exclusive_io_mode;
  int32_t exclusive_io_pid;
  int32_t limited_access_pid;
  int32_t protect_owner_pid;
  int32_t mounting_pid;
  char product_id[17];                 // drive's product identification
  uint8_t medium_unique_id[14];
  char medium_serial[33];              // from the cartridge memory

  // --- Descriptor writers, metadata file and flush state -----------------
  struct vnode* devvp;
  uint32_t ext_flags;             // KVXUDFSR_EXT_*; atomic once mounted
  uint32_t current_slot;          // 255 when no disc is loaded
  uint32_t last_written_slot;
  uint32_t num_slots;
  pthread_mutex_t disc_mutex;     // held around each disc change and its I/O
  // File-data reads share the disc: each counts itself in disc_readers while
  // at the drive; a holder of disc_mutex alone waits until none is there, and
  // new readers wait while such a holder waits (both under disc_mutex).
  uint32_t disc_readers;
  uint32_t disc_sole_waiting;
  pthread_cond_t disc_share_cond;
  struct kvxudfsr_vds vds;
  struct fileset_desc fsd;        // host order
  uint32_t fsd_rewrite_pending;   // block of the FSD copy of a partial flush
  struct extended_file_entry metadata_bitmap_efe;
  // Free blocks: entry 0 the metadata partition, slot + 1 the disc's partition.
  uint32_t free_space_table[KVXUDFSR_MAX_SLOTS + 1];
  uint32_t re_nwa;                     // next writable address (rewritable media)
  uint32_t metadata_write_start_lbn;   // metadata write pointer
  uint32_t replace_blk_count;          // blocks of this flush that replace existing ones
  uint32_t replace_applied_count;      // replacements applied by the remapping pass
  uint32_t metadata_aed_blocks;        // AED blocks of the metadata file
  uint32_t max_metadata_ad_count;      // most descriptors the metadata file may have
  int32_t flushAllMetadata;            // the whole metadata file is written anew
  int32_t flush_sizing_pass;           // counting pass: nothing is written
  uint8_t* metadata_efe_image;         // 64 KiB: metadata file entries and their AEDs
  // Session updates, read-only marks and controls change it on their own
  // threads while others copy it for the driver: after the mount's set-up,
  // fields change and the record is copied under mount_info_mutex (the
  // mountinfo.h calls), innermost: nothing is taken or called under it. The
  // reasons are also read without it, so they change atomically.
  KVXFS_MOUNT_INFORMATION mount_info;
  pthread_mutex_t mount_info_mutex;
  int32_t error_report;
  int32_t read_only;
  int32_t fsmanage_cache_handle;       // -1 closed
  int32_t local_fscache_handle;        // -1 closed
  char local_fscache_name[51];         // FS local cache file of the tree construction; "" none
  char local_cache_serial[33];        // cartridge serial of those names, as first read; "" until then
  struct kvxudfsr_bitmap_image* block_read_bitmap;  // metadata blocks no read reached (unreferenced-file check)
  int32_t wqd15023;                    // a parity stream's recorded address is invalid
  struct kvxudfsr_channel* metacachedev;  // cache-agent channel held by this mount
  struct kvxudfsr_channel* zormdev;       // user-agent channel held by this mount
  uint8_t* vds_copy;                   // write-once: main and reserve sequence
  uint8_t* vds_re_main_copy;           // rewritable: main anchor block
  uint8_t* vds_re_reserve_copy;        // rewritable: reserve anchor block
  int32_t vds_repaired;
  uint8_t track_change_state;          // KVXUDFSR_TRACK_CHANGE_*
  uint8_t cartridge_svg_status;
  uint8_t rollback_imp_suffix[2];      // format and repair version bytes of the rollback point
  uint8_t cm_record[KVXUDFSR_CM_RECORD_SIZE];
  char parity_stream_id[48];
  struct kvxudfsr_cache_node* root_node;
  char product_serial[17];             // tag of log lines, "UNKNOWN" when empty

  // --- Volume structure readers and the integrity descriptor ---------------
  uint32_t n_type1_maps;               // type-1 maps held in vds.pmap.type1
  union {
    struct logvol_integrity_desc lvid;  // host order
    uint8_t lvid_buf[2048];
  };
  pthread_mutex_t lvid_mutex;          // integrity type, next unique id, integrity writes
  int32_t lvid_writing;                // an integrity descriptor write is under way
  int32_t integrity_cm_recorded;       // the opening is recorded in the cartridge memory (cleared
                                       // again when a flush makes the cache file coherent)
  int32_t first_opening;               // the mount found the descriptor closed
  int32_t volume_dirty;                // the flush engine flushes when set
  uint8_t* lvid_copy;                  // 64 KiB kept for the FS-management cache file
  // The integrity unit this mount last wrote and synchronized, at
  // lvid_on_disc_loc, lvid_on_disc_size bytes; null when not known (none
  // written yet, a write or sync failed, a disc was loaded since). Under
  // the disc mutex.
  uint8_t* lvid_on_disc;
  uint32_t lvid_on_disc_loc;
  uint32_t lvid_on_disc_size;
  int32_t disc_change_guard;           // the disc-change system guard is in force

  // --- Node cache -------------------------------------------------------------
  // root_node (above) is the volume root; the shadow folder "$" hangs off it
  // without being entered into its indexes.
  struct kvxudfsr_cache_node* shadow_node;
  pthread_mutex_t name_index_mutex;    // every name tree of the mount; innermost
  pthread_mutex_t root_vnode_mutex;    // cutting the root node from its vnode
  uint32_t obj_creation_busy;          // object-creation lock: bit 0 busy
  pthread_mutex_t obj_creation_mutex;
  pthread_cond_t obj_creation_cond;
  // Nodes of the tree that are inactive (never fewer): the flush's
  // clean-up of the whole tree has nothing to free while there are none.
  // Atomic.
  uint32_t inactive_nodes;
  uint32_t num_files;                  // UDF files and folders; atomic
  uint32_t num_dirs;
  uint32_t reserved_files;             // reserved for the privileged process
  uint32_t reserved_dirs;
  uint32_t proxy_counter;              // names and ids of proxies
  uint64_t stream_node_counter;        // ids of parity stream nodes
  uint64_t max_unique_id;              // largest entry unique id the tree construction saw
  uint64_t max_file_unique_id;         // the same, regular files only
  uint64_t wqd4666_unique_id;          // newest file with a parity-overlapped last extent

  // --- Drive services: cartridge memory, recovery list, disc-change guard ---
  // cm_record (above) is the CM copy in drive byte order; disc_change_guard
  // (above) is the system-guard flag.
  uint32_t cm_update_flags;            // CM attributes to write: bit n the n-th attribute of the record
  pthread_mutex_t cm_mutex;            // read-modify-write of the CM copy
  struct kvxudfsr_cache_node* recovery_req_nodes[KVXUDFSR_RECOVERY_REQ_MAX];  // null: the file is gone
  uint64_t recovery_req_ids[KVXUDFSR_RECOVERY_REQ_MAX];  // unique ids of the entries, named or not
  uint32_t recovery_req_count;         // entries of recovery_req_nodes
  uint32_t state_last_written_slot;    // last written slot of the per-drive state file
  uint32_t cm_last_written_slot;       // last written slot recorded in the cartridge memory
  int32_t write_verify_mode;           // 1: the drive verifies after each write
  int32_t write_open_added;            // a file was opened for writing in this mount; atomic
  int32_t closes_under_way;            // written files whose agent handle is being returned; atomic
  int32_t next_disc_held;              // a flush during such a close left a short disc; atomic
  uint32_t DiscChangeNumTotal;         // disc changes counted since mount
  uint32_t disc_change_count[KVXUDFSR_MAX_SLOTS];  // counted changes to each slot
  uint32_t WtchSmpls;                  // a change time is kept at every WtchSmpls-th change
  uint32_t WtchSteps;                  // entries of disc_change_times
  uint32_t DscChngWtchIvalSec;         // least seconds WtchSmpls * WtchSteps changes may take
  uint64_t* disc_change_times;         // ring of uptimes in ns; WtchSteps entries
  int32_t disc_change_delay_guard;     // the rate limit was reached: counting stops
  int32_t disc_change_counting_off;    // counting stopped by the flush policy

  // --- Volume mount, unmount, sync and volume size --------------------------
  uint32_t disc_status;                // loaded disc: 0 empty, 1 appendable, 2 complete, 3 reserved
  uint32_t num_tracks;                 // tracks of the loaded disc
  int32_t flushPolicy;                 // dirty level: 0 postpone, 1 partial, 2 full, ...
  int32_t sync_state;                  // 2 while a flush runs; atomic
  int32_t agent_flush_running;         // the user agent is flushing its buffers
  int32_t agent_flush_error;           // a timed flush's agent error no sync has answered yet; atomic
  int32_t lvid_type_change_running;    // an integrity-type change is under way
  int32_t flush_at_mount_end;          // the mount ends with a metadata flush
  int32_t repair_to_prove;             // descriptors rebuilt after a crash: a flush at mount end must succeed
  int32_t lvid_open;                   // the mount found the integrity descriptor open
  int32_t realloc_control;             // the drive's reallocation control must be switched off
  int32_t write_enable_failed;         // the drive refused the write-enable answer
  int32_t noedit_dirty;                // no-edit dirty mark
  uint8_t salvage_status;              // from the historical minimum format version
  uint32_t vol_total_size;             // sectors; cached volume size figures
  uint32_t vol_free_size;
  int32_t vol_size_changed;            // the cached figures must be computed again; atomic
  struct kvxudfsr_fs_attributes fs_attr;  // filled at mount, returned by the vfs getattr
  int32_t rollback_in_force;
  uint32_t rollback_slot;              // rollback (or backtrack) point in force
  uint32_t rollback_mfe_lsn;
  uint32_t rollback_fsd_lsn;
  void* backtrack_call;                // thread-call object of the backtrack thread
  int32_t backtrack_running;
  pthread_mutex_t backtrack_mutex;
  pthread_cond_t backtrack_cond;

  // --- Metadata flush engine -------------------------------------------------------
  int32_t metadata_extra_blocks;       // blocks the extent-list rebuild keeps for a new FSD copy
  int32_t fscache_incoherent;          // the FS-management cache was marked incoherent
  int32_t fsmanage_read_failed;        // a read of the FS-management cache's image came back short or failed

  // --- Write clusters and write session ---------------------------------------
  struct kvxudfsr_cluster_entry* cluster_head;  // staged clusters, appended at the tail
  struct kvxudfsr_cluster_entry* cluster_tail;
  uint32_t cluster_count;
  uint32_t sectors_per_cluster;
  uint64_t cluster_cache_next;         // next 64 KiB slot of the FS local cache file; only grows
  // The entry last staged whole keeps its image in memory as well; bytes
  // [held_from, held_to) of it were staged since its slot was last written.
  struct kvxudfsr_cluster_entry* held_cluster;
  uint8_t* held_image;
  uint32_t held_from;
  uint32_t held_to;
  uint32_t mount_phase;                // 5 while a backtrack to the initial state runs
  int32_t written;                     // a write session was opened during this mount

  // --- File operations ---------------------------------------------------------
  // Serialises attribute reads and writes of the root node; the zeroed record
  // holds a default mutex.
  pthread_mutex_t root_attr_mutex;
  // A removal freed recorded data: the next sync should flush (set to 1).
  int32_t flush_requested;

  // --- File operations and the user-agent client ------------------------------
  // Zeroed memory is a valid state of every field here.
  uint32_t open_read_count;            // opens for reading; atomic
  uint32_t open_write_count;           // opens for writing; atomic
  pthread_mutex_t write_open_mutex;    // the write-open list
  struct kvxudfsr_write_open_entry* write_open_head;
  uint32_t disc_lock_owner;            // thread holding the disc lock, 0 none
  pthread_mutex_t protect_mutex;       // the exclusive I/O mode and its waiters
  pthread_cond_t protect_cond;
  uint32_t optimal_transfer_size;      // bytes, from the write-policy control
  // Threads waiting for the user agent; with privileged_starts (the wait's
  // progress counter) changed under ua_mounted_mutex.
  uint32_t ua_waiting_threads;

  // --- Manual allocation, parity and list controls ----------------------------
  uint32_t last_defect_report_counter;  // the drive's counter when the defect map was last made
  // Files whose extents the mount found to need rebuilding, ascending file
  // index; rebuild_pending is set while the list is not empty.
  struct kvxudfsr_rebuild_entry* rebuild_list;
  int32_t rebuild_pending;
  // Salvage file information list of a checkEFE or mergeEFE mount: u32 number
  // of entries, u32 total length (8 + entries), the entries; one malloc'd
  // block of salvage_file_info_list_size bytes, null when there is none.
  uint8_t* salvage_file_info_list;
  uint32_t salvage_file_info_list_size;

  // --- Volume controls, new tracks and backtrack ------------------------------
  // Display settings of the control commands; 0 (off) from the start.
  int32_t qlicon_setting;
  int32_t slaccess_setting;
  int32_t buffer_flush_running;        // a control's buffer flush is under way
  uint8_t backtrack_policy;            // what the backtrack thread asks the driver for; 0 none
  int32_t backtrack_error;             // result of the last backtrack start; under backtrack_mutex

  // --- Privileged, exclusive and limited-access modes ----------------------------
  // A process is known by its id and its start time (clock ticks after boot),
  // so a later process with a reused id is not taken for the holder.
  uint64_t privileged_start;           // of privileged_pid; 0 unknown; atomic
  uint64_t limited_access_start;       // of limited_access_pid
  pthread_mutex_t limited_access_mutex;  // limited_access_pid and its start
  int32_t is_temp_verify_mode;         // the privileged process switched the drive's verify mode
};

// The agents' start and stop change bits of ext_flags while file operations
// read it.
static inline uint32_t kvxudfsr_ext_flags_of(const struct kvxudfsr_mount* mp) {
  return __atomic_load_n(&mp->ext_flags, __ATOMIC_ACQUIRE);
}

// The privileged holder and mode are read by file operations without a lock,
// while a control command changes them.
static inline int32_t kvxudfsr_privileged_mode_of(const struct kvxudfsr_mount* mp) {
  return __atomic_load_n(&mp->privileged_mode, __ATOMIC_ACQUIRE);
}
static inline int32_t kvxudfsr_privileged_pid_of(const struct kvxudfsr_mount* mp) {
  return __atomic_load_n(&mp->privileged_pid, __ATOMIC_ACQUIRE);
}
static inline uint64_t kvxudfsr_privileged_start_of(const struct kvxudfsr_mount* mp) {
  return __atomic_load_n(&mp->privileged_start, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
static_assert(sizeof(struct kvxudfsr_write_open_entry) == 32, "write-open entry is 32 bytes");
}
#endif
