// What create, mkdir and symlink share: the depth, count and name checks
// with their error records, and the vnode of the object made.
#include <cerrno>

#include "kvxudfsr/process.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;

namespace kvxudfsr::vnops {

// Gives the three creating operations common checks, each with its own wording for the error
// record. The caller passes one of these sets, whose sentences are matched by position to depth,
// count, length and rules, so their order must not change. The checks only read the folder and
// report; after an object is made, folder_gained_entry marks the folder and new_object_vnode
// fetches the vnode.
const CreateSentences kCreateFile = {
    "Creating the file failed because the depth of folder hierarchy exceeds the limit. File:",
    "Creating the file failed because the number of files/folders exceeds the limit. File:",
    "Creating the file failed because the length of file names are over the limitation. File:",
    "Creating the file failed because the name violate the naming rules. File:",
};
const CreateSentences kCreateFolder = {
    "Failed to create the folder because the depth of folder hierarchy exceeds the limit. File:",
    "Failed to create the folder because the number of files/folders exceeds the limit. File:",
    "Failed to create the folder because the length of file names are over the limitation. File:",
    "Failed to create the folder because the name violate the naming rules. File:",
};
const CreateSentences kCreateLink = {
    "Failed to create the symbolic link because the depth of folder hierarchy exceeds the limit. File:",
    "Failed to create the symbolic link because the number of files/folders exceeds the limit. File:",
    "Failed to create the symbolic link because the length of file names are over the limitation. File:",
    "Failed to create the symbolic link because the name violate the naming rules. File:",
};

// Objects directly in the root pass without a level check. Elsewhere a failure of any kind is
// turned into ENAMETOOLONG.
int check_new_depth(Node* dir, const char* name, const CreateSentences& s, struct vfs_context* ctx) {
  if (is_root(dir->kvxudfsrmp, dir)) return 0;
  const int err = kvxudfsr_cache_check_new_object_level(dir);
  if (err) kvxudfsr_vnop_print_errlog(dir, ENAMETOOLONG, name, s.depth, ctx);
  return err ? ENAMETOOLONG : 0;
}

int check_new_count(Node* dir, const char* name, bool privileged, const CreateSentences& s,
                    struct vfs_context* ctx) {
  uint32_t free_objects = 0;
  // The privilege selects which count is asked for: 0 for privileged callers, the same argument
  // statfs uses, and 1 for the rest. A failed query is returned without an error record, since it
  // is no proof of a full volume.
  const int err = kvxudfsr_cache_get_free_object_count(dir->kvxudfsrmp, privileged ? 0 : 1, &free_objects);
  if (err) return err;
  if (free_objects == 0) {
    kvxudfsr_vnop_print_errlog(dir, ENOSPC, name, s.count, ctx);
    return ENOSPC;
  }
  return 0;
}

int check_new_name(Node* dir, const char* name, size_t length, const CreateSentences& s, struct vfs_context* ctx) {
  const int err = kvxudfsr_cache_is_valid_filename(name, static_cast<int64_t>(length), dir, 1, 0);
  // One call tests both length and rules, so its error code picks the sentence. That code is also
  // returned unchanged.
  if (err) kvxudfsr_vnop_print_errlog(dir, err, name, err == ENAMETOOLONG ? s.length : s.rules, ctx);
  return err;
}

vnode_t new_object_vnode(struct kvxudfsr_mount* mp, Node* dir, struct componentname* cnp, char* name, size_t length,
                         struct vfs_context* ctx) {
  struct componentname cn = {};
  // The caller's component is copied, keeping its flags while the converted name replaces the raw
  // one. The caller's own structure stays as it was, and a null one gives zeroed fields.
  if (cnp) cn = *cnp;
  cn.cn_nameptr = name;
  cn.cn_namelen = static_cast<int32_t>(length);
  vnode_t vp = kvxudfsr_cache_get_vnode(mp, dir, &cn, ctx, 1);
  // An earlier lookup may have cached this name as absent. Without the purge that entry would keep
  // answering ENOENT for an object that now exists.
  if (vp && dir->vp) cache_purge_negatives(dir->vp);
  return vp;
}

void folder_gained_entry(Node* dir) {
  stamp_folder(dir);
  // Only an unset kind is raised to 1; a value already recorded is kept.
  if (dir->dir_change_kind == 0) dir->dir_change_kind = 1;
}

}  // namespace kvxudfsr::vnops
