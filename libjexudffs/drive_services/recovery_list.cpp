// The recovery-required files: files whose data could not be read, kept in
// the 1500h attribute of the cartridge memory (their unique ids) and in the
// mount's table (their nodes and ids), side by side. A listed file whose
// entry never reached the disc has no node after a remount: it stays listed,
// by its id and without a path, until it is cleared.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cm_internal.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "log.h"

namespace {

using namespace kvxudfsr;

// Gives a view into the raw record, not a copy: changes made through the pointer are what the
// later attribute write sends.
wqd_cm_vuvi* vuvi_of(uint8_t* record) { return &reinterpret_cast<wqd_attribute_data*>(record)->vuvi; }

// The id in the file's disc entry wins; the node's own id serves only while no entry is attached.
uint64_t unique_id_of(const kvxudfsr_cache_node* node) {
  // By value: the entry field is packed.
  return node->udf_data ? uint64_t{node->udf_data->efe.unique_id} : node->unique_id;
}

// Holds cm_mutex for a scope, so that reading the attribute, changing it and writing it back form
// one step, and each early return releases the mutex.
class CmLock {
 public:
  explicit CmLock(kvxudfsr_mount* mp) : mp_(mp) { pthread_mutex_lock(&mp_->cm_mutex); }
  ~CmLock() { pthread_mutex_unlock(&mp_->cm_mutex); }
  // A copy would unlock the same mutex a second time.
  CmLock(const CmLock&) = delete;
  CmLock& operator=(const CmLock&) = delete;

 private:
  kvxudfsr_mount* mp_;
};

}  // namespace

extern "C" {

// Changes the mount's table and the caller's record together, in memory only. The caller must have
// read the record from the cartridge and must write it back, holding cm_mutex over the whole
// sequence, as kvxudfsr_update_recovery_req_file does. A return of 0 also covers the cases where
// nothing was added: an inactive node or an id already listed.
int kvxudfsr_add_recovery_req_file(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node, uint8_t* record) {
  if (mp == nullptr || node == nullptr || record == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && kvxudfsrcnp && record");
    return EINVAL;
  }
  // A parity stream stands for the file it belongs to.
  if (node->parity_owner) node = node->parity_owner;
  if (node->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    KVX_LOG(kInfo, kModFs, "target is INACTIVE, ignore. file=%s\n", node->vfs_name ? node->vfs_name : "");
    return 0;
  }
  // Duplicates are sought by id and not by node, because a listed entry may have no node after a
  // remount.
  const uint64_t id = unique_id_of(node);
  const uint32_t count = mp->recovery_req_count;
  for (uint32_t i = 0; i < count; ++i) {
    if (mp->recovery_req_ids[i] == id) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
      // The line's text is kept as the tools know it.
      KVX_LOG(kInfo, kModFs, "Slot:%d Already Exist UniqueID[%I64x]\n", mp->current_slot,
              static_cast<unsigned>(id));
#pragma GCC diagnostic pop
      return 0;
    }
  }
  // Tested after the duplicate search, so registering an already listed file still succeeds when
  // the table is full.
  if (count >= KVXUDFSR_RECOVERY_REQ_MAX) {
    KVX_LOG(kErr, kModFs, "Slot:%d Make recovery_req_list[%d] is over Max[%d] err = %d\n", mp->current_slot,
            KVXUDFSR_RECOVERY_REQ_MAX, KVXUDFSR_RECOVERY_REQ_MAX, ENOBUFS);
    return ENOBUFS;
  }
  wqd_cm_vuvi* v = vuvi_of(record);
  // The index ties the three arrays together: node, id and attribute word of one file share the
  // same position.
  mp->recovery_req_nodes[count] = node;
  mp->recovery_req_ids[count] = id;
  // The attribute keeps the low 32 bits of the id, while the mount's table keeps all 64: id
  // 0x100000005 is stored here as 5.
  v->words[count] = static_cast<uint32_t>(id);
  // This byte carries the number of entries in the attribute. Adding a third file finds count 2,
  // fills position 2 and sets the byte to 3.
  v->bytes64[3] = static_cast<uint8_t>(count + 1);
  mp->recovery_req_count = count + 1;
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  return 0;
}

// Reads the attribute, lets kvxudfsr_add_recovery_req_file change it, and writes it back under one
// lock. Failures of the read or the write come out as EIO, while the add step's own codes, such as
// ENOBUFS for a full table, pass through.
int kvxudfsr_update_recovery_req_file(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node,
                                      struct vfs_context* ctx) {
  if (mp == nullptr || node == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && kvxudfsrcnp");
    return EINVAL;
  }
  CmLock lock(mp);
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  // The 1 after the size must match the one given to the write below. The clear call passes 0 to
  // both, since it only moves stored words and does not put in a new value.
  int err = kvxudfsr_read_attribute(mp, record, sizeof record, 1, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed on update recovery required file err = %d", err);
    KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", err);
    return EIO;
  }
  err = kvxudfsr_add_recovery_req_file(mp, node, record);
  if (err != 0) return err;
  err = kvxudfsr_write_attribute(mp, record, sizeof record, 1, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "WRITE ATTRIBUTE failed on update recovery required file err = %d", err);
    KVX_LOG(kErr, kModFs, "Write Attribute is failed err:%d\n", err);
    return EIO;
  }
  return 0;
}

int kvxudfsr_kvxfsctrl_register_recovery_required_file(struct kvxudfsr_mount* mp, const uint64_t* unique_id,
                                                       struct vfs_context* ctx) {
  if (mp == nullptr || unique_id == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && unique_id");
    return EINVAL;
  }
  // The id must lead to a node in the cache tree below the root; an id with no node ends in ENOENT
  // before the lock is taken or the cartridge is read.
  kvxudfsr_cache_node* node = kvxudfsr_cache_get_rec_req_file_node(mp->root_node, *unique_id);
  if (node == nullptr) {
    KVX_LOG(kErr, kModFs, "Not in the ID List err:%d\n", ENOENT);
    return ENOENT;
  }
  return kvxudfsr_update_recovery_req_file(mp, node, ctx);
}

// Removes one entry by closing the gap in the table and in the attribute record alike. It works by
// id alone, so an entry without a node can be cleared too.
int kvxudfsr_kvxfsctrl_clear_recovery_required_file(struct kvxudfsr_mount* mp, const uint64_t* unique_id,
                                                    struct vfs_context* ctx) {
  if (mp == nullptr || unique_id == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && unique_id");
    return EINVAL;
  }
  CmLock lock(mp);
  // The values stay in drive order: entries move as they are.
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  int err = kvxudfsr_read_attribute(mp, record, sizeof record, 0, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", err);
    return EIO;
  }
  const uint32_t count = mp->recovery_req_count;
  // Starting at count means not found, since valid positions end at count - 1.
  uint32_t at = count;
  for (uint32_t i = 0; i < count; ++i)
    if (mp->recovery_req_ids[i] == *unique_id) at = i;
  // Also catches an empty list, where at and count are both 0, so the count - 1 positions used
  // below cannot wrap.
  if (at == count) {
    KVX_LOG(kErr, kModFs, "Not Fount TargetUiqueId[0x%llx]\n", static_cast<unsigned long long>(*unique_id));
    return EINVAL;
  }
  wqd_cm_vuvi* v = vuvi_of(record);
  // Later entries move down one place and keep their order. With four entries and at 1, entries 2
  // and 3 move to 1 and 2, position 3 is zeroed below, and the count becomes 3.
  for (uint32_t i = at; i + 1 < count; ++i) {
    mp->recovery_req_nodes[i] = mp->recovery_req_nodes[i + 1];
    mp->recovery_req_ids[i] = mp->recovery_req_ids[i + 1];
    v->words[i] = v->words[i + 1];
  }
  mp->recovery_req_nodes[count - 1] = nullptr;
  mp->recovery_req_ids[count - 1] = 0;
  v->words[count - 1] = 0;
  mp->recovery_req_count = count - 1;
  v->bytes64[3] = static_cast<uint8_t>(count - 1);
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  err = kvxudfsr_write_attribute(mp, record, sizeof record, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Failed to WRITE ATTRIBUTE for rollback data err =  %d. \n", err);
    return EIO;
  }
  return 0;
}

// Meant to be called twice for a path: with PathSize 0 it reports the length needed, and with a
// nonzero PathSize it delivers the path through the shared memory named in info. TotalCount and
// UniqueId are filled in both cases.
int kvxudfsr_kvxfsctrl_get_recovery_required_file_info(struct kvxudfsr_mount* mp, kvxfs_rec_req_file_info* info,
                                                       struct vfs_context* ctx) {
  KVX_LOG(kInfo, kModFs, "[KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFO_BASE] start\n");
  if (mp == nullptr || info == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && kvxfs_rec_req_file_info");
    return EINVAL;
  }
  const uint32_t count = mp->recovery_req_count;
  // An empty list asked for its first entry is a normal answer with zeros; a higher index on an
  // empty list falls through to the error below.
  if (count == 0 && info->Index == 0) {
    info->TotalCount = 0;
    info->UniqueId = 0;
    info->PathSize = 0;
    return 0;
  }
  if (info->Index >= count) {
    KVX_LOG(kErr, kModFs,
            "Recovery required file does not exist or input list num is smaller than existed num. ListNum = %d, "
            "InputNum = %d\n",
            count, info->Index);
    return EINVAL;
  }
  kvxudfsr_cache_node* node = mp->recovery_req_nodes[info->Index];
  info->TotalCount = count;
  info->UniqueId = mp->recovery_req_ids[info->Index];
  // A file that is gone has an empty path: only its id is left to show.
  const uint32_t length = node ? kvxudfsr_cache_get_full_path_len(node) : 1;
  if (info->PathSize == 0) {
    info->PathSize = length;
    return 0;
  }
  // At least one byte, so the buffer holds a terminating zero even if the length came back as 0.
  std::vector<char> path(length ? length : 1, 0);
  int err = node ? kvxudfsr_cache_get_path(node, path.data(), path.size()) : 0;
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "cache_get_path error.err = %d\n", err);
    return err;
  }
  // A path longer than the caller's room is cut, and still ends in a zero.
  std::vector<char> out(std::min<size_t>(info->PathSize, path.size()), 0);
  // Both sizes behind out are at least 1 here, so the subtraction cannot wrap. With PathSize 5,
  // the path /a/bcd is cut to the four characters /a/b, and the fifth byte stays zero.
  std::strncpy(out.data(), path.data(), out.size() - 1);
  err = shm_transfer(info->shm_name, sizeof info->shm_name, out.data(), out.size(), true, ctx);
  if (err != 0) KVX_LOG(kErr, kModFs, "Path return error.err = %d\n", err);
  return err;
}

}  // extern "C"
