// Who is calling: process names and existence behind a small provider, the
// agents' own threads, the privileged-process and permission queries of the
// vnode operations, control commands and agent channels.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vnode;

// Process queries the core asks of its host. The default provider answers
// through the kernel interface (proc_name, proc_find); a host or a test may
// put its own in place. A null member falls back to the default.
struct kvxudfsr_process_provider {
  // The program name of process pid into buf (NUL-terminated within size).
  void (*name)(int pid, char* buf, int size);
  // 1 when the process exists and is not exiting, else 0.
  int (*exists)(int pid);
  // The process's effective user id into *uid: 0, or -1 when unknown.
  int (*uid)(int pid, uid_t* uid);
};

// Replaces the provider (null restores the default). Call before any mount.
void kvxudfsr_set_process_provider(const struct kvxudfsr_process_provider* provider);
void kvxudfsr_process_name(int pid, char* buf, int size);
// The effective user id of process pid through the provider: 0, or -1 when
// unknown.
int kvxudfsr_process_uid(int pid, uid_t* uid);

// The agents run as threads of the mount process, so their requests cannot
// be told apart by process name or id: each agent thread that calls into the
// core registers its kernel thread id (current_thread) when it starts and
// removes it when it ends.
#define KVXUDFSR_AGENT_USER 1u   // the user agent and its worker threads
#define KVXUDFSR_AGENT_CACHE 2u  // the cache agent
#define KVXUDFSR_AGENT_THREADS_MAX 256

// 0; EINVAL for an unknown agent or thread id 0; ENOSPC when the table is
// full. Registering a thread twice is harmless.
int kvxudfsr_process_register_agent_thread(uint32_t agent, uint32_t tid);
void kvxudfsr_process_unregister_agent_thread(uint32_t agent, uint32_t tid);
// 1 when tid is registered for agent (any agent for agent 0), else 0.
// Lock-free; safe from any thread, node locks included.
int kvxudfsr_is_agent_thread(uint32_t agent, uint32_t tid);
// The same for the calling thread.
int kvxudfsr_current_thread_is_agent(uint32_t agent);

// Path relationship of two vnodes (out_relationship).
#define KVXUDFSR_REL_A_ANCESTOR_OF_B 0u
#define KVXUDFSR_REL_B_ANCESTOR_OF_A 1u
#define KVXUDFSR_REL_EQUAL 2u
#define KVXUDFSR_REL_UNRELATED 3u

int32_t kvxudfsr_relationship(struct vnode* vnode_a, struct vnode* vnode_b, uint32_t* out_relationship,
                              uint32_t length_a, uint32_t length_b);
// Orders the three nodes of a move (source folder, target folder, moved node)
// for locking: oldest (null when both folders are one), second, youngest.
// Folders come in path order (a folder before what lies below it, otherwise
// by name), so moves in opposite directions lock alike; a moved file is last.
int32_t kvxudfsr_cache_get_family_tree(struct kvxudfsr_cache_node* node_a, struct kvxudfsr_cache_node* node_b,
                                       struct kvxudfsr_cache_node* node_c, struct kvxudfsr_cache_node** out_oldest,
                                       struct kvxudfsr_cache_node** out_second,
                                       struct kvxudfsr_cache_node** out_youngest,
                                       struct kvxudfsr_cache_node* root_node);

int32_t kvxudfsr_is_process_existing(int pid);
// Start time of process pid (clock ticks after boot), 0 when unknown. A
// process is the one recorded as (pid, start) when both match; a recorded
// start of 0 matches any.
uint64_t kvxudfsr_process_start_time(int pid);
int32_t kvxudfsr_same_process(int pid, uint64_t start);
// The registered privileged process still runs (the same process, not a
// later one with its id).
int32_t kvxudfsr_privileged_holder_exists(struct kvxudfsr_mount* kvxudfsrmp);
int32_t kvxudfsr_is_privileged_process(struct kvxudfsr_mount* kvxudfsrmp, int pid);
int32_t kvxudfsr_check_privileged_access(struct kvxudfsr_mount* kvxudfsrmp, int pid);

// Unix permission bits (0777) of a UDF permission word, and back.
int32_t kvxudfsr_perm_udf2unix(uint32_t udf_permissions);
uint32_t kvxudfsr_perm_unix2udf(mode_t unix_permissions);

// Name checks of the calling process (pid from the caller's context).
int32_t kvxudfsr_process_can_read_udf(struct kvxudfsr_mount* kvxudfsrmp, int pid);
int32_t kvxudfsr_process_anti_virus_check(struct kvxudfsr_mount* kvxudfsrmp, int pid);
int32_t kvxudfsr_process_block(void* ignored, int pid);
// 1 when the request comes from the user agent itself (one of its registered
// threads, or a process named "JEXUserAgent") and must not be forwarded to it
// again.
int32_t kvxudfsr_user_layer_block(void* ignored, int pid);

// Root may change the volume; everyone else may only read it. The file
// system process runs as root and every mount is open to all users.
// 1 when the caller's credentials allow changing the volume, else 0.
int32_t kvxudfsr_caller_may_modify(int pid);

#ifdef __cplusplus
}
#endif
