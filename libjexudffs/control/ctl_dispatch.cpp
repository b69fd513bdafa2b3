// The control dispatcher: a command on the control file ($$, the volume
// root) goes through the root table, one on any other node through the node
// table; each row names the access rule, the lock rule and the handler.
#include <jexkern/kern_proc.h>
#include <jexkern/kern_vfs.h>

#include <cerrno>
#include <cstring>

#include "ctl_internal.h"
#include "disc_access.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/trace.h"
#include "kvxudfsr/vfsops.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl;

namespace {

// Who may run a row: kAny asks nothing further, kPrivileged goes through
// kvxudfsr_check_privileged_access, kRegistered through kvxudfsr_is_privileged_process. This comes
// on top of the test that `query` controls.
enum class Access : uint8_t { kAny, kPrivileged, kRegistered };
// What run_row does about locks around the handler. kNode keeps the node lock, kReleased gives it
// up for good, kDisc adds the disc lock, and kLastSlot first loads the last written disc and then
// keeps just the node lock.
enum class Lock : uint8_t { kNode, kReleased, kDisc, kLastSlot };

// The arguments of one command in a single bundle, which gives the handlers of both tables one
// common signature. The pointers are borrowed for the length of the call. `data` is the caller's
// record without a type; the row that matches the command decides what it is cast to.
struct Call {
  kvxudfsr_mount* mp;
  Node* node;
  void* data;
  struct vfs_context* ctx;
  int pid;
};

// One command as data: adding a command means adding a row, while the dispatcher stays as it is.
// The rules in a row are applied before its handler runs, so a handler can count on them.
struct Row {
  uint32_t code;  // size field cleared
  const char* name;
  Access access;
  Lock lock;
  // Only reads: open to every caller. Everything else changes the volume or
  // takes it from others and is for root callers.
  bool query;
  // A plain function pointer, so the lambdas in the tables must not capture anything; what they
  // need arrives in the Call.
  int (*run)(const Call&);
};

// Names for the `query` column, so that a row shows whether it changes something. A command
// wrongly marked kQuery would skip the caller test for changes.
constexpr bool kQuery = true;
constexpr bool kChange = false;

// Builds a row for handlers of the form (mount, node, record, context, pid). With GET_UNIQUE_ID,
// get_unique_id and uint64_t, the code and name come from KVXFSCTL_GET_UNIQUE_ID, and the lambda
// calls kvxudfsr_kvxfsctrl_get_unique_id with the data cast to uint64_t*. The cast is unchecked,
// so the record type has to be the one the command is defined with.
#define CTL_ROW(cmd, handler, record, access, lock, query)                                                       \
  Row {                                                                                                            \
    KVXFSCTL_BASE(KVXFSCTL_##cmd), "KVXFSCTL_" #cmd, Access::access, Lock::lock, query, [](const Call& c) {       \
      return kvxudfsr_kvxfsctrl_##handler(c.mp, c.node, static_cast<record*>(c.data), c.ctx, c.pid);             \
    }                                                                                                              \
  }
// Handlers in the form (mount, record, context).
#define CTL_ROW_MRC(cmd, handler, record, access, lock, query)                                                   \
  Row {                                                                                                            \
    KVXFSCTL_BASE(KVXFSCTL_##cmd), "KVXFSCTL_" #cmd, Access::access, Lock::lock, query,                           \
        [](const Call& c) { return kvxudfsr_kvxfsctrl_##handler(c.mp, static_cast<record*>(c.data), c.ctx); }     \
  }

// Commands that count only on the control file; on another node they are unknown unless the second
// table has them too, as it does for DEBUG_NOP. Rows written out in full belong to handlers whose
// arguments fit neither macro. The order of rows has no effect as long as the codes differ.
const Row kRootTable[] = {
    CTL_ROW(ENTER_PRIVILEGED_MODE, enter_privileged_mode, void, kAny, kNode, kChange),
    Row{KVXFSCTL_BASE(KVXFSCTL_EXIT_PRIVILEGED_MODE), "KVXFSCTL_EXIT_PRIVILEGED_MODE", Access::kPrivileged,
        Lock::kNode, kChange, [](const Call& c) { return kvxudfsr_kvxfsctrl_exit_privileged_mode(c.mp, c.pid, c.ctx); }},
    CTL_ROW(REGISTER_PRIVILEGED_PROCESS, register_privileged_process, void, kAny, kNode, kChange),
    Row{KVXFSCTL_BASE(KVXFSCTL_SYNC_DRIVE_CACHE), "KVXFSCTL_SYNC_DRIVE_CACHE", Access::kAny, Lock::kLastSlot, kChange,
        [](const Call& c) { return kvxudfsr_kvxfsctrl_sync_drive_cache(c.mp, c.ctx); }},
    CTL_ROW(ENTER_EXCLUSIVE_IO_MODE, enter_exclusive_io_mode, void, kAny, kNode, kChange),
    CTL_ROW(EXIT_EXCLUSIVE_IO_MODE, exit_exclusive_io_mode, void, kAny, kNode, kChange),
    CTL_ROW(CREATE_NEW_TRACK, create_new_track, void, kAny, kNode, kChange),
    CTL_ROW(DISABLE_MEDIA_WRITE, disable_media_write, void, kAny, kNode, kChange),
    CTL_ROW(ENABLE_MEDIA_WRITE, enable_media_write, void, kAny, kNode, kChange),
    CTL_ROW(COMMIT_NEW_TRACK, commit_new_track, void, kAny, kNode, kChange),
    CTL_ROW(PROTECT_VOLUME_FROM_CHANGE, protect_volume_from_change, void, kAny, kNode, kChange),
    CTL_ROW(ENTER_LIMITTED_ACCESS_MODE, enter_limitted_access_mode, void, kAny, kNode, kChange),
    CTL_ROW(EXIT_LIMITTED_ACCESS_MODE, exit_limitted_access_mode, void, kAny, kNode, kChange),
    CTL_ROW(RESET_WRITE_VERIFY_MODE, reset_write_verify_mode, void, kAny, kDisc, kChange),
    CTL_ROW(EXIT_EXCLUSIVE_ALLOCATION_MODE, exit_exclusive_allocation_mode, uint32_t, kPrivileged, kNode, kChange),
    CTL_ROW(NOTIFY_FILTER_MOUNT_INFORMATION, notify_filter_mount_information, KVXFS_FILTER_MOUNT_INFORMATION, kAny,
            kNode, kChange),
    CTL_ROW(RESERVE_FILE_CREATION, reserve_file_creation, KVXFS_RESERVE_FILE_CREATION, kPrivileged, kNode, kChange),
    CTL_ROW(MARK_VOLUME_DIRTY, mark_volume_dirty, KVXFS_FLUSH_POLICY, kPrivileged, kNode, kChange),
    CTL_ROW(SET_VOLUME_FS_VERSION, set_volume_fs_version, uint32_t, kPrivileged, kNode, kChange),
    CTL_ROW_MRC(VERIFY_RANGE, verify_range, const KVXFS_SPACE_ENTRY, kAny, kNode, kChange),
    CTL_ROW(RESERVE_WRITE_RANGE, reserve_write_range, KVXFS_SPACE_ENTRY, kAny, kNode, kChange),
    CTL_ROW_MRC(WRITE_ATTRIBUTE, write_attribute, kvxfs_attr_write_data, kAny, kNode, kChange),
    CTL_ROW_MRC(CLEAR_RECOVERY_REQUIRED_FILE, clear_recovery_required_file, const uint64_t, kAny, kNode, kChange),
    CTL_ROW_MRC(REGISTER_RECOVERY_REQUIRED_FILE, register_recovery_required_file, const uint64_t, kAny, kNode,
                kChange),
    CTL_ROW(DISABLE_QLICON_SETTING, disable_qlicon_setting, uint32_t, kAny, kNode, kChange),
    CTL_ROW(PREVENT_SLACCESS_SETTING, prevent_slaccess_setting, uint32_t, kAny, kNode, kChange),
    CTL_ROW(SET_WRITE_VERIFY_MODE, set_write_verify_mode, uint32_t, kAny, kDisc, kChange),
    CTL_ROW(REBUILD_FILE_ALLOCATION, rebuild_file_allocation, KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER, kAny, kNode,
            kChange),
    CTL_ROW(FLUSH_VOLUME_BUFFERS, flush_volume_buffers, uint32_t, kAny, kReleased, kChange),
    CTL_ROW(SET_CARTRIDGE_SVG_STATUS, set_cartridge_svg_status, uint32_t, kAny, kNode, kChange),
    CTL_ROW(SET_LOGICAL_VOLUME_IDENTIFIER, set_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER, kAny, kNode,
            kChange),
    CTL_ROW(DEBUG_NOP, debug_nop, uint32_t, kAny, kNode, kQuery),
    CTL_ROW(ENTER_EXCLUSIVE_ALLOCATION_MODE, enter_exclusive_allocation_mode, uint32_t, kPrivileged, kNode, kChange),
    CTL_ROW(GET_VOLUME_FS_VERSION, get_volume_fs_version, uint32_t, kAny, kNode, kQuery),
    CTL_ROW(GET_DEVICE_INFORMATION, get_device_information, KVXFS_DEVICE_INFORMATION, kAny, kNode, kQuery),
    CTL_ROW_MRC(GET_VOLUME_MOUNT_INFORMATION, get_volume_mount_information, KVXFS_MOUNT_INFORMATION, kAny, kNode,
                kQuery),
    Row{KVXFSCTL_BASE(KVXFSCTL_GET_DEFECT_REPORT_COUNTER), "KVXFSCTL_GET_DEFECT_REPORT_COUNTER", Access::kAny,
        Lock::kNode, kQuery,
        [](const Call& c) {
          // The null test is made here, before the handler gets the pointer; a command without a
          // record ends in EINVAL.
          return c.data ? kvxudfsr_kvxfsctrl_get_defect_report_counter(c.mp, c.ctx, static_cast<uint32_t*>(c.data), 0)
                        : EINVAL;
        }},
    CTL_ROW(GET_VIRTUALFILE_INFO, get_virtualfile_info, KVXFS_VIRTUALFILE_INFO, kAny, kNode, kQuery),
    CTL_ROW(GET_VOLUME_SET_IDENTIFIER, get_volume_set_identifier, KVXFS_VOLUME_SET_IDENTIFIER, kAny, kNode, kQuery),
    CTL_ROW(GET_VOLUME_BACKTRACK_INFORMATION, get_volume_backtrack_information, KVXFS_BACKTRACK_INFORMATION, kAny,
            kNode, kQuery),
    CTL_ROW(GET_VOLUME_IDENTITY_INFORMATION, get_volume_identity_information, KVXFS_VOLUME_IDENTITY_INFORMATION, kAny,
            kNode, kQuery),
    CTL_ROW(GET_WRITE_POLICY_INFORMATION, get_write_policy_information, KVXFS_WRITE_POLICY_INFORMATION, kAny, kNode,
            kQuery),
    CTL_ROW_MRC(GET_DISC_USAGE_INFORMATION, get_disc_usage_info, KVXFS_DISC_USAGE_INFORMATION, kAny, kNode, kQuery),
    CTL_ROW(GET_LAST_FILE_INDEX, get_last_file_index, uint64_t, kAny, kNode, kQuery),
    CTL_ROW(GET_CACHEFILE_STATE, get_cachefile_state, uint32_t, kAny, kNode, kQuery),
    CTL_ROW(GET_CARTRIDGE_SVG_STATUS, get_cartridge_svg_status, uint32_t, kAny, kNode, kQuery),
    CTL_ROW(GET_LOGICAL_VOLUME_IDENTIFIER, get_logical_volume_identifier, KVXFS_LOGICAL_VOLUME_IDENTIFIER, kAny, kNode,
            kQuery),
    CTL_ROW(GET_FILE_COUNT, get_file_count, KVXFS_RESERVE_FILE_CREATION, kAny, kNode, kQuery),
    CTL_ROW_MRC(GET_VOLUME_TRACK_INFORMATION, get_volume_track_information, KVXFS_TRACK_INFORMATION_BUFFER, kAny, kNode,
                kQuery),
    CTL_ROW_MRC(READ_ATTRIBUTE, read_attribute, kvxfs_attr_data, kAny, kNode, kQuery),
    CTL_ROW_MRC(GET_RECOVERY_REQUIRED_FILE_INFOMATION, get_recovery_required_file_info, kvxfs_rec_req_file_info, kAny,
                kNode, kQuery),
    CTL_ROW(SCAN_RANGE, scan_range, kvxfs_scan_range, kAny, kNode, kQuery),
    CTL_ROW_MRC(GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION, get_volume_track_write_resource_information,
                KVXFS_TRACK_WRITE_RESOURCE_INFORMATION, kAny, kNode, kQuery),
    CTL_ROW(GET_VOLUME_SET_IDENTIFIER_STRING, get_volume_set_identifier_string, KVXFS_VOLUME_SET_IDENTIFIER_STRING,
            kAny, kNode, kQuery),
    CTL_ROW(GET_FILE_NODE_LIST, get_file_node_list, KVXFS_NODE_LIST, kAny, kReleased, kQuery),
    CTL_ROW(ENUM_ATTRIBUTE, enum_attribute, KVXFS_ENUM_ATTRIBUTE, kAny, kNode, kQuery),
    CTL_ROW(GET_CHILD_NODE_LIST, get_child_node_list, KVXFS_NODE_LIST, kAny, kReleased, kQuery),
    CTL_ROW(GET_HASH_LIST, get_hash_list, KVXFS_HASH_LIST, kAny, kReleased, kQuery),
    CTL_ROW(GET_PERFORMANCE, get_performance, uint32_t, kAny, kNode, kQuery),
    CTL_ROW(GET_SALVAGE_FILE_INFO_LIST, get_salvage_file_info_list, KVXFS_SALVAGE_FILE_INFO_LIST, kAny, kNode, kQuery),
    CTL_ROW(GET_SALVAGE_FILENAME, get_salvage_filename, kvxfs_rec_req_file_info, kAny, kNode, kQuery),
};

// Commands for nodes other than the root. GET_UNIQUE_ID, for example, has a row only here, so
// sending it to the control file ends in EINVAL. Rows with kPrivileged or kRegistered are all
// changes, so their callers have to pass two tests.
const Row kNodeTable[] = {
    CTL_ROW(DUMMY_CLOSE, dummy_close, void, kAny, kNode, kChange),
    CTL_ROW(SETUP_PARITY, setup_parity, KVXFS_SETUP_PARITY, kAny, kNode, kChange),
    CTL_ROW(ADD_FILE_HASH_INFO, add_file_hash_info, KVXFS_ADD_FILE_HASH_INFO, kAny, kNode, kChange),
    CTL_ROW(REMOVE_FILE_HASH_INFO, remove_file_hash_info, KVXFS_REMOVE_FILE_HASH_INFO, kAny, kNode, kChange),
    CTL_ROW(DELETE_FILE_ALLOCATION, delete_file_allocation, uint32_t, kPrivileged, kNode, kChange),
    CTL_ROW(CUSTOMIZE_FILE_SETTING, customize_file_setting, KVXFS_CUSTOM_FILE_SETTING, kPrivileged, kNode, kChange),
    CTL_ROW(ADD_FILE_ALLOCATION, add_file_allocation, kvxfs_space_entries_buf, kPrivileged, kNode, kChange),
    CTL_ROW(REPLACE_FILE_ALLOCATION, replace_file_allocation, KVXFS_REPLACE_SPACE, kPrivileged, kNode, kChange),
    CTL_ROW(REALLOCATE_FILE_RANGE, reallocate_file_range, KVXFS_REPLACE_SPACE, kPrivileged, kNode, kChange),
    CTL_ROW(SET_FILE_CONTROL_OPTION, set_file_control_option, uint32_t, kAny, kNode, kChange),
    CTL_ROW(INVALIDATE_CACHE, invalidate_cache, uint32_t, kAny, kNode, kChange),
    Row{KVXFSCTL_BASE(KVXFSCTL_SET_FILE_VISIBILITY), "KVXFSCTL_SET_FILE_VISIBILITY", Access::kRegistered, Lock::kNode,
        kChange,
        [](const Call& c) {
          // The handler takes the value and not the pointer, so the record is read here and must
          // be tested first.
          if (c.data == nullptr) return EINVAL;
          return kvxudfsr_kvxfsctrl_set_file_visibility(c.node, *static_cast<const uint32_t*>(c.data));
        }},
    CTL_ROW(MOVE_DIRECTORY, move_directory, KVXFS_MOVE_DIRECTORY, kRegistered, kNode, kChange),
    CTL_ROW(DEBUG_NOP, debug_nop, uint32_t, kAny, kNode, kQuery),
    CTL_ROW(GET_ALT_STREAM_INFO, get_alt_stream_info, KVXFS_ALT_STREAM_INFO, kAny, kNode, kQuery),
    CTL_ROW(GET_UNIQUE_ID, get_unique_id, uint64_t, kAny, kNode, kQuery),
    CTL_ROW(GET_MASTER_FILE_INDEX, get_master_file_index, uint64_t, kAny, kNode, kQuery),
    CTL_ROW(QUERY_CUSTOM_FILE_SETTING, query_custom_file_setting, KVXFS_CUSTOM_FILE_SETTING, kAny, kNode, kQuery),
    CTL_ROW(GET_REAL_WQDFILENAME, get_real_wqdfilename, KVXFS_REAL_WQDFILENAME, kAny, kNode, kQuery),
    CTL_ROW(DUMMY_CREATE, dummy_create, KVXFS_DUMMY_CREATE, kAny, kNode, kChange),
    CTL_ROW(GET_FILE_HASH_INFO, get_file_hash_info, KVXFS_HASH_LIST, kAny, kNode, kQuery),
    CTL_ROW(GET_PARITY_ALLOCATION, get_parity_allocation, KVXFS_PARITY_ALLOCATION, kAny, kNode, kQuery),
    CTL_ROW(GET_PARITY_DATA, get_parity_data, KVXFS_PARITY_DATA, kAny, kNode, kQuery),
    CTL_ROW(GET_FILE_ALLOCATION, get_file_allocation, kvxfs_space_entries_buf, kAny, kNode, kQuery),
};

// The counts are checked at compile time: whoever adds or removes a row has to change the number
// as well, which catches a row lost or doubled in an edit.
static_assert(sizeof kRootTable / sizeof kRootTable[0] == 61, "61 commands on the control file");
static_assert(sizeof kNodeTable / sizeof kNodeTable[0] == 24, "24 commands on files");

// The array is taken by reference, so its length comes from the type and need not be passed.
// `code` must already be reduced with KVXFSCTL_BASE, as the codes in the rows are. The first match
// wins, and null means an unknown command.
template <size_t N>
const Row* find_row(const Row (&table)[N], uint32_t code) {
  for (const Row& r : table)
    if (r.code == code) return &r;
  return nullptr;
}

// Two tests, because either alone may fail to tell: the mount's root pointer is compared first,
// then the vnode is asked if the node has one.
bool is_root(const kvxudfsr_mount* mp, const Node* n) {
  return n == mp->root_node || (n->vp != nullptr && vnode_isvroot(n->vp));
}

// Runs before the node is validated, so `n` may be null or inactive here. It takes no lock and
// returns at once unless control-flow tracing is on.
void trace_entry(struct vnode* vp, const Node* n, int pid) {
  if (!kvxudfsr_trace_me(KVXUDFSR_TRACE_CONTROLFLOW, 0, KVXUDFSR_TRC_VNOPS)) return;
  KVX_LOG(kDebg, kModFs, "vp=%p cnp=%p name=%s attr=0x%x pid=%d thread=%08x\n", static_cast<void*>(vp),
          static_cast<const void*>(n), n ? name_of(n) : "(null)", n ? n->attributes : 0u, pid, static_cast<unsigned>(current_thread()));
}

// The row's access rule; logs the failed condition.
bool access_granted(const Row& row, const Call& c) {
  switch (row.access) {
    case Access::kAny:
      return true;
    case Access::kPrivileged:
      if (kvxudfsr_check_privileged_access(c.mp, c.pid)) return true;
      KVX_LOG(kErr, kModFs, "%s: kvxudfsr_check_privileged_access( kvxudfsrmp, pid=%d )\n", row.name, c.pid);
      return false;
    case Access::kRegistered:
      if (kvxudfsr_is_privileged_process(c.mp, c.pid)) return true;
      KVX_LOG(kErr, kModFs, "%s: kvxudfsr_is_privileged_process( kvxudfsrmp, pid=%d )\n", row.name, c.pid);
      return false;
  }
  // Reached only with a value outside the enumeration, and then access is denied.
  return false;
}

// The node's lock is held on entry and on return, except for released rows.
int run_row(const Row& row, const Call& c) {
  switch (row.lock) {
    case Lock::kNode:
      return row.run(c);
    case Lock::kReleased:
      // The handler gets the node without its lock and has to lock for itself what it uses. The
      // lock is not taken back, so the dispatcher must not unlock after such a row; its `locked`
      // variable follows this branch.
      kvxudfsr_cache_unlock_node(c.node);
      return row.run(c);
    case Lock::kDisc: {
      // The object lives until the handler has returned, so the disc lock covers the whole
      // command. It is taken after the node lock, which stays held.
      DiscLock disc(c.mp);
      return row.run(c);
    }
    case Lock::kLastSlot: {
      // The last written disc is loaded under the disc mutex; the write-out
      // then takes that mutex itself for each cluster, so it runs after it.
      SlotLock slot(c.mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, c.ctx, 0);
      // The results 0 and 1 both let the command go on. Any other one ends it with EIO before the
      // handler runs, and the original error is not passed on.
      if (slot.error() != 0 && slot.error() != 1) return EIO;
      slot.unlock();
      return row.run(c);
    }
  }
  return EINVAL;
}

// Works on the volume's root node whatever node the command came in on. That is why neither table
// has a row for this command and why the rules of the rows are not applied to it.
int statfs_sizeinfo(struct vnop_ioctl_args* ap, int pid) {
  // Asked for with 0, the node comes without a lock, so the error returns below have nothing to
  // release.
  Node* n = kvxudfsr_cache_get_node(ap->a_vp, 0);
  if (n == nullptr || n->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    KVX_COND_FAILED("kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    return ENOENT;
  }
  kvxudfsr_mount* mp = n->kvxudfsrmp;
  if (mp == nullptr || mp->root_node == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  Node* root = mp->root_node;
  // The handler works on the root, so the root is the node that gets locked, without a time limit.
  // Both the handler and the log line before it run under this lock.
  kvxudfsr_cache_lock_node(root, KVXUDFSR_NO_TIME_LIMIT);
  KVX_LOG(kInfo, kModFs, "[vnop_ioctl] [%s] Command=%08x type:%d\n", name_of(root), static_cast<unsigned>(ap->a_command), root->type);
  const int err = kvxudfsr_kvxfsctrl_get_statfs_sizeinfo(mp, root, static_cast<KVXFS_STATFS_SIZEINFO*>(ap->a_data),
                                                         ap->a_context, pid);
  kvxudfsr_cache_unlock_node(root);
  KVX_LOG(kInfo, kModFs, "err=%d\n", err);
  return err;
}

}  // namespace

// Finds the node, picks the table, tests the caller, runs the row and unlocks. Refusals and
// handler errors share one exit, so that the lock is dealt with in one place.
extern "C" int kvxudfsr_vnop_ioctl(struct vnop_ioctl_args* ap) {
  if (ap == nullptr) return EINVAL;
  // Clears the size field of the command, so that it compares equal to the codes in the rows,
  // which were reduced the same way.
  const uint32_t code = KVXFSCTL_BASE(ap->a_command);
  const int pid = pid_of(ap->a_context);
  // Traced ahead of the checks, so that commands refused later show up too. The vnode is tested
  // here because the lookup is made just for the trace.
  trace_entry(ap->a_vp, ap->a_vp ? kvxudfsr_cache_get_node(ap->a_vp, 0) : nullptr, pid);
  // Handled before the node is locked below, because this path locks the root: the thread does not
  // wait for the root while holding another node.
  if (code == KVXFSCTL_BASE(KVXFSCTL_GET_STATFS_SIZEINFO)) return statfs_sizeinfo(ap, pid);

  // Asked for with 1, the node comes back locked, so every return from here on has to release it.
  Node* n = kvxudfsr_cache_get_node(ap->a_vp, 1);
  if (n == nullptr || n->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    KVX_COND_FAILED("kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    // An inactive node has been locked as well, while a null one leaves nothing to release.
    if (n) kvxudfsr_cache_unlock_node(n);
    return ENOENT;
  }
  kvxudfsr_mount* mp = n->kvxudfsrmp;
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    kvxudfsr_cache_unlock_node(n);
    return EINVAL;
  }
  KVX_LOG(kInfo, kModFs, "[vnop_ioctl] [%s] Command=%08x type:%d\n", name_of(n), code, n->type);

  // The kind of node alone decides the table, and there is no second look in the other one. A file
  // command sent to the root is therefore as unknown as a code that does not exist.
  const Row* row = is_root(mp, n) ? find_row(kRootTable, code) : find_row(kNodeTable, code);
  // `a_data` is passed on untested and may be null; rows or handlers that need a record have to
  // check it.
  const Call call{mp, n, ap->a_data, ap->a_context, pid};
  int err = 0;
  // True as long as this function still owes an unlock. The tests below run in a fixed order:
  // unknown command, right to change the volume, then the row's access rule. A query skips just
  // the second, and a refused command leaves this true, because run_row was not entered.
  bool locked = true;
  if (row == nullptr) {
    KVX_LOG(kErr, kModFs, "unknown command %08x on [%s]\n", code, name_of(n));
    err = EINVAL;
  } else if (!row->query && !kvxudfsr_caller_may_modify(pid)) {
    // The mount program checks the uid of the tools; this rule covers the
    // callers that reach the core another way.
    KVX_LOG(kErr, kModFs, "%s refused: the caller may not change the volume (pid=%d)\n", row->name, pid);
    err = EPERM;
  } else if (!access_granted(*row, call)) {
    err = EPERM;
  } else {
    err = run_row(*row, call);
    // For a released row run_row has already given up the lock, and a second unlock would release
    // one this thread no longer holds.
    locked = row->lock != Lock::kReleased;
  }
  // The node is not used after this point, so the last log line prints only the error; the
  // messages with the node's name come before the unlock.
  if (locked) kvxudfsr_cache_unlock_node(n);
  KVX_LOG(kInfo, kModFs, "err=%d\n", err);
  return err;
}
