// The parity companion of a file the user agent writes: set up (a hidden
// sibling with its own proxy in "$", through which the agent writes the
// parity), and its alternate-stream name for the tools.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctl_alloc_internal.h"
#include "ctl_handlers.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/parity_info.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;

// Ties a file to a companion node that holds its parity. setup_parity starts from the file's
// proxy, finds or creates the companion of the master, gives it zorm_data and a proxy of its own,
// and links the four nodes together. Master and companion are locked in turn here, not at the same
// time. When a step fails, undo retires a companion made during the call and only unlocks one that
// existed before. get_alt_stream_info follows the same links to report the stream's name.
constexpr size_t kParityNameMax = 1022;
constexpr uint32_t kParityPerm = 0777;
constexpr uint32_t kHiddenFileFlag = 0x8000;

// The stream name of a record: NUL-terminated within its field.
bool stream_name_of(const char* field, size_t size, std::string* out) {
  const size_t n = strnlen(field, size);
  // A length equal to the field size means no NUL was found: in a 4-byte field "abc" passes and
  // "abcd" does not. An empty name is refused too.
  if (n == 0 || n == size) return false;
  out->assign(field, n);
  return true;
}

void log_master(const char* step, Node* master, Node* parity) {
  KVX_LOG(kInfo, kModFs, "[%p]Master Parity%s node:%s[%p] len:%d\n", static_cast<void*>(master), step,
          name_of(parity), static_cast<void*>(parity),
          parity && parity->udf_data ? static_cast<int>(parity->udf_data->efe.inf_len) : 0);
}

// A new parity node of the master, named after it and the stream; returned
// locked.
int create_parity_node(Node* master, const std::string& stream, Node** out) {
  // Master "a.bin" with stream "S" gives "a.bin#S". The stream part comes last, so the cut at 1022
  // bytes takes from its end first.
  std::string name = std::string(name_of(master)) + "#" + stream;
  if (name.size() > kParityNameMax) name.resize(kParityNameMax);
  KVX_LOG(kInfo, kModFs, "Parity File name:%s len:%d\n", name.c_str(), static_cast<int>(name.size()));
  int discarded = 0;
  const int err =
      kvxudfsr_cache_create_udf_node(master->parent, name.data(), name.size(), 0, 0, kParityPerm, out, 1, &discarded);
  // A null node without an error counts as a failure too and becomes ENOMEM, so after a return of
  // 0 the caller can use *out.
  if (err || !*out) {
    if (!*out) KVX_LOG(kWarn, kModFs, "new_parity_name release is Complete.\n");
    KVX_LOG(kErr, kModFs, "err=%d\n", err ? err : ENOMEM);
    return err ? err : ENOMEM;
  }
  return 0;
}

int make_parity_master(struct kvxudfsr_mount* mp, Node* master, Node* parity) {
  log_master("1", master, parity);
  parity->type = KVXUDFSR_NODE_TYPE_MASTER;
  parity->parity_owner = master;
  master->parity_node = parity;
  parity->attributes |= KVXUDFSR_NODE_ATTR_HIDDEN;
  parity->file_flags |= kHiddenFileFlag;
  const int err = kvxudfsr_cache_alloc_zorm_data(mp, parity);
  if (err) {
    KVX_LOG(kErr, kModFs, " not allocate zorm_data [%d]\n", err);
    // Only the type is taken back here. The links set above stay for undo, which retires the node
    // and clears the master's pointer.
    parity->type = KVXUDFSR_NODE_TYPE_UDF;
    return err;
  }
  log_master("2", master, parity);
  return 0;
}

// Only what this set-up made goes again: a parity stream the file had
// before keeps its node.
void undo(Node* master, Node* parity, bool made_here, bool locked, int err) {
  KVX_LOG(kErr, kModFs, "kvxudfsr_kvxfsctrl_setup_parity failed err:%d\n", err);
  if (!parity) return;
  if (locked) kvxudfsr_cache_unlock_node(parity);
  if (!made_here) return;
  kvxudfsr_cache_inactivate_node(parity, 0);
  kvxudfsr_cache_clean_up_inactive_node(parity);
  // Without this the master would keep pointing at a retired node, and the next set-up would take
  // it for an existing companion.
  if (master->parity_node == parity) master->parity_node = nullptr;
}

}  // namespace

KVXUDFSR_CTL_HANDLER(setup_parity, KVXFS_SETUP_PARITY) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  KVX_LOG(kInfo, kModFs, "[KVXFSCTL_SETUP_PROXY] start\n");
  if (!mp || !node || !rec) return EINVAL;
  if (node->type != KVXUDFSR_NODE_TYPE_PROXY) {
    KVX_LOG(kErr, kModFs, " invalid node type:%d[%s]\n", static_cast<int>(node->type), name_of(node));
    return EINVAL;
  }
  if (is_dir(node)) {
    KVX_LOG(kErr, kModFs, "dirctory is not support\n");
    return EINVAL;
  }
  Node* master = node->master;
  if (!master || master->type != KVXUDFSR_NODE_TYPE_MASTER) {
    KVX_COND_FAILED("kvxudfsrcnp->master && kvxudfsrcnp->master->type == KVXUDFSR_NODE_TYPE_MASTER");
    return EINVAL;
  }
  std::string stream;
  if (!stream_name_of(rec->ParityName, sizeof rec->ParityName, &stream)) {
    KVX_COND_FAILED("parity stream name");
    return EINVAL;
  }

  // Tells undo whether this call made the companion; both ways of creating one set it.
  bool made_here = false;
  kvxudfsr_cache_lock_node(master, KVXUDFSR_NO_TIME_LIMIT);
  if (kvxudfsr_cache_parity_info_enabled_decision(master)) {
    // The master is not held across the call that follows. It is locked again afterwards, so that
    // parity_node is read under the lock.
    kvxudfsr_cache_unlock_node(master);
    const int err = kvxudfsr_cache_parity_creating_from_parity_info(mp, master, stream.c_str(), 1, nullptr);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      undo(master, nullptr, false, false, err);
      return err;
    }
    made_here = true;
    kvxudfsr_cache_lock_node(master, KVXUDFSR_NO_TIME_LIMIT);
  }
  Node* parity = master->parity_node;
  int err = 0;
  if (parity) {
    KVX_LOG(kInfo, kModFs, "Already Parity file exsit :%s \n", name_of(parity));
    // An existing companion is brought to the state needed for writing: its length is taken from
    // the file entry, its type is set, and an owner is filled in only where none is recorded.
    parity->recorded_length = parity->udf_data->efe.inf_len;
    parity->type = KVXUDFSR_NODE_TYPE_MASTER;
    if (!parity->parity_owner) parity->parity_owner = master;
    // The master is released before the companion is taken, so this thread does not hold both
    // locks here.
    kvxudfsr_cache_unlock_node(master);
    kvxudfsr_cache_lock_node(parity, KVXUDFSR_NO_TIME_LIMIT);
    if (!parity->zorm_data) err = kvxudfsr_cache_alloc_zorm_data(mp, parity);
  } else {
    kvxudfsr_cache_unlock_node(master);
    // The new node comes back locked, so both branches reach the check below holding the companion
    // and not the master. That is why undo is told to unlock it.
    err = create_parity_node(master, stream, &parity);
    if (err) {
      undo(master, nullptr, false, false, err);
      return err;
    }
    // Set before make_parity_master runs, so a failure there also removes the new node.
    made_here = true;
    err = make_parity_master(mp, master, parity);
  }
  if (err) {
    undo(master, parity, made_here, true, err);
    return err;
  }

  // A second set-up while the file is open keeps the parity proxy it has.
  if (!parity->proxy || parity->proxy->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    err = kvxudfsr_cache_create_proxy_node(mp, parity, 0, stream.c_str());
    // Success without a proxy is turned into ENOMEM, because parity->proxy is dereferenced further
    // down.
    if (!err && !parity->proxy) err = ENOMEM;
    if (err) {
      KVX_LOG(kErr, kModFs, " failed to proxy node err:%d\n", err);
      parity->type = KVXUDFSR_NODE_TYPE_UDF;
      undo(master, parity, made_here, true, err);
      return err;
    }
  }
  // A proxy made for the stream has its owner from the start; it is written
  // only when it differs, since an open reads it without this thread's locks.
  if (parity->proxy->parity_owner != master) parity->proxy->parity_owner = master;
  // The file's proxy points to the companion's proxy, whereas the master points to the companion
  // itself.
  node->parity_node = parity->proxy;
  KVX_LOG(kInfo, kModFs, "Proxy Parity node:%s [%p]\n", name_of(parity->proxy), static_cast<void*>(parity->proxy));
  log_master("3", master, parity);
  kvxudfsr_cache_unlock_node(parity);
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_alt_stream_info, KVXFS_ALT_STREAM_INFO) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  if (node->type != KVXUDFSR_NODE_TYPE_UDF && node->type != KVXUDFSR_NODE_TYPE_PROXY) {
    KVX_LOG(kErr, kModFs, " invalid node type:%d[%s]\n", static_cast<int>(node->type), name_of(node));
    return EINVAL;
  }
  if (is_dir(node)) {
    KVX_LOG(kErr, kModFs, "dirctory is not support\n");
    return EINVAL;
  }
  Node* file = node->type == KVXUDFSR_NODE_TYPE_PROXY && node->master ? node->master : node;
  // On such a medium, with no companion node on either the node or its master, parity_info shows
  // that a stream exists and the mount supplies its name. In the other cases the name comes from
  // the companion node.
  if (mp->medium_type == KVXUDFSR_PARITY_INFO_MEDIUM && !node->parity_node && !file->parity_node) {
    if (!file->parity_info) {
      KVX_LOG(kErr, kModFs, " There is no parity:[%s]\n", name_of(node));
      return EOPNOTSUPP;
    }
    rec->TotalNumOfAlternateStream = 1;
    memset(rec->Name, 0, sizeof rec->Name);
    // Copies at most one byte less than the field, so the cleared last byte ends the name even
    // when it is cut.
    strncpy(rec->Name, mp->parity_stream_id, sizeof rec->Name - 1);
  } else {
    // The node's own link is preferred; for a proxy the master's link is the fallback.
    Node* parity = node->parity_node ? node->parity_node : file->parity_node;
    if (!parity) {
      KVX_LOG(kErr, kModFs, " There is no parity:[%s]\n", name_of(node));
      return EOPNOTSUPP;
    }
    rec->TotalNumOfAlternateStream = 1;
    char* suffix = nullptr;
    const int err = kvxudfsr_cache_get_parity_suffix_name(parity, &suffix);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    // Strictly less leaves room for the NUL: a field of 8 bytes takes up to 7 characters.
    if (strlen(suffix) < sizeof rec->Name) {
      memset(rec->Name, 0, sizeof rec->Name);
      strcpy(rec->Name, suffix);
    }
    // The suffix arrives as heap memory that this function has to release.
    free(suffix);
  }
  // The caller's field need not end in a NUL.
  const std::string name(rec->Name, strnlen(rec->Name, sizeof rec->Name));
  // The size includes the closing NUL, so "PAR" gives 4.
  rec->NameSize = static_cast<uint32_t>(name.size()) + 1;
  KVX_LOG(kInfo, kModFs, "get Alt_stream_inf total:%d index:%d name:%s, name_size:%d\n",
          static_cast<int>(rec->TotalNumOfAlternateStream), static_cast<int>(rec->Index), name.c_str(),
          static_cast<int>(rec->NameSize));
  return 0;
}
