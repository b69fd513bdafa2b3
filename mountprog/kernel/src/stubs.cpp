// Kernel services with no work to do in user space: no name cache, no page
// cache, no use counts, no spin locks, no sysctl tree.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "jexkern/kern_support.h"
#include "jexkern/kern_vfs.h"
#include "jexkern/kern_vnode.h"
#include "jexkern/kern_vnops.h"
#include "klog.h"

using namespace jexkern;

namespace {
// Gives an all-ones pointer as a stand-alone handle: it is not null, so a caller that tests the
// result sees success, but no object lies behind it and it must not be dereferenced.
template <typename T>
T* dummy_handle() {
  return reinterpret_cast<T*>(~uintptr_t{0});
}
}  // namespace

extern "C" {

void cache_enter(vnode_t, vnode_t, struct componentname*) { KLOG_STUB(kDebg); }
// Returns 0 without writing the vnode pointer. Zero means a miss to callers of this kernel call,
// so each lookup goes on to the file system.
int cache_lookup(vnode_t, vnode_t*, struct componentname*) { return 0; }
void cache_purge(vnode_t) { KLOG_STUB(kDebg); }
void cache_purge_negatives(vnode_t) { KLOG_STUB(kDebg); }

lck_grp_attr_t* lck_grp_attr_alloc_init(void) { return dummy_handle<lck_grp_attr_t>(); }
lck_grp_t* lck_grp_alloc_init(const char*, lck_grp_attr_t*) { return dummy_handle<lck_grp_t>(); }
void lck_grp_attr_free(lck_grp_attr_t*) {}
void lck_grp_free(lck_grp_t*) {}
void lck_spin_free(lck_spin_t*, lck_grp_t*) {}
// Excludes nobody: code between lock and unlock can run in several threads at once.
void lck_spin_lock(lck_spin_t*) { KLOG_STUB(kInfo); }
void lck_spin_unlock(lck_spin_t*) { KLOG_STUB(kInfo); }

void sysctl_register_oid(struct sysctl_oid*) {}
void sysctl_unregister_oid(struct sysctl_oid*) {}
// Reports success but leaves the output buffer and its size as the caller set them.
int sysctlbyname(const char*, void*, size_t*, void*, size_t) {
  KLOG_STUB(kDebg);
  return 0;
}

// Formats the message, logs it at critical level and aborts, so control does not come back to the
// caller.
void panic(const char* format, ...) {
  // This preset text is what gets logged when format is null.
  char text[1024] = "(no message)";
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 1023 bytes plus the NUL.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
  }
  // The text goes through "%s", so a percent sign left in it is not read as a format.
  WriteLogA(kCrit, kModuleFuse, kMessage, __func__, __LINE__, current_thread(), "panic: %s",
            text);
  std::abort();
}

int vfs_isforce(mount_t) {
  KLOG_STUB(kDebg);
  return 0;
}

void vnode_clearfsnode(vnode_t) { KLOG_STUB(kDebg); }
uint32_t vnode_vid(vnode_t) {
  KLOG_STUB(kDebg);
  return 0;
}
int vn_default_error(void*) {
  KLOG_STUB(kDebg);
  return 0;
}
// Accepts any id, in keeping with vnode_vid, which returns 0 for each vnode. No reference is
// taken, so vnode_put has none to drop.
int vnode_getwithvid(vnode_t, uint32_t) {
  KLOG_STUB(kDebg);
  return 0;
}
int vflush(mount_t, vnode_t, int) {
  KLOG_STUB(kInfo);
  return 0;
}
int vnode_addfsref(vnode_t) {
  KLOG_STUB(kDebg);
  return 0;
}
int vnode_isinuse(vnode_t, int) {
  KLOG_STUB(kInfo);
  return 0;
}
int vnode_put(vnode_t) {
  KLOG_STUB(kInfo);
  return 0;
}
int vnode_removefsref(vnode_t) {
  KLOG_STUB(kInfo);
  return 0;
}
off_t ubc_getsize(vnode_t) {
  KLOG_STUB(kInfo);
  return 0;
}
int ubc_msync(vnode_t, off_t, off_t, off_t*, int) {
  KLOG_STUB(kDebg);
  return 0;
}
int ubc_setsize(vnode_t, off_t) {
  KLOG_STUB(kDebg);
  return 0;
}
int ubc_upl_abort_range(upl_t, upl_offset_t, upl_size_t, int) {
  KLOG_STUB(kDebg);
  return 0;
}
int ubc_upl_map(upl_t, vm_offset_t*) {
  KLOG_STUB(kDebg);
  return 0;
}
int ubc_upl_unmap(upl_t) {
  KLOG_STUB(kDebg);
  return 0;
}
int cluster_pagein(vnode_t, upl_t, upl_offset_t, off_t, int, off_t, int) {
  KLOG_STUB(kInfo);
  return 0;
}
int cluster_pageout(vnode_t, upl_t, upl_offset_t, off_t, int, off_t, int) {
  KLOG_STUB(kInfo);
  return 0;
}
// One is a constant here, not a count of users.
int vcount(vnode_t) {
  KLOG_STUB(kDebg);
  return 1;
}

}  // extern "C"
