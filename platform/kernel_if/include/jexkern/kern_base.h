// Basic types of the user-space kernel interface that mount.jexudf exports to
// the file system core, the driver library and the agents. The executable
// defines every function; the shared libraries bind to them by name.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif
#include <sys/types.h>

#if defined(__GNUC__)
#define JEXKERN_EXPORT __attribute__((visibility("default")))
#define JEXKERN_NORETURN __attribute__((noreturn))
#define JEXKERN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define JEXKERN_EXPORT
#define JEXKERN_NORETURN
#define JEXKERN_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define JEXKERN_BEGIN_DECLS extern "C" {
#define JEXKERN_END_DECLS }
#else
#define JEXKERN_BEGIN_DECLS
#define JEXKERN_END_DECLS
#endif

// Linux errno values; the interface returns them positive.
typedef int errno_t;

// Opaque handles. vnode, mount, vfs_context and uio are defined in their own
// headers; only the mount program looks inside a vnode.
struct vnode;
struct mount;
struct vfs_context;
struct uio;
struct proc;

typedef struct vnode* vnode_t;
typedef struct mount* mount_t;
typedef struct vfs_context* vfs_context_t;
typedef struct uio* uio_t;
// A process handle is the process's start time, not an object (see kern_proc.h).
typedef struct proc* proc_t;

// Vnode types.
enum vtype {
  VNON = 0,  // also the device vnode of the name tree's root
  VREG = 1,
  VDIR = 2,
  VBLK = 3,
  VCHR = 4,
  VLNK = 5,
};
