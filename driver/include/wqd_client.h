// Plain-function exports of the driver library: mount preparation, the
// client's life, the eject lock, the state-file lock, the attribute-write
// override, cluster I/O and the drive ioctl entry point.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vnode;
struct uio;
struct vfs_context;

// Creates the client when there is none and prepares drive and medium for a
// mount. 0 and the three flags (1 = the state holds), an error number, or -1
// for a null argument.
int premount_operation(const char* devicename, const char* devmedia, int* isFinalized, int* isWriteProtected,
                       int* isWriteUnspported);
void clientif_delete(void);
// PREVENT ALLOW MEDIUM REMOVAL with prevent 1 / 0; neither ejects.
void disable_eject(void);
void enable_eject_and_remove_media(void);
// Takes (true) or releases (false) the per-drive state-file lock; 1, or 0
// without a client.
int sgconf_lock(bool lock);
// Lets attribute writes and write authentication go ahead on a protected
// medium while set; 1, or 0 without a client.
int set_cartridge_svg_flg(bool on);
// An administrator's format for the rest of the process (on) or not: the
// mount may then format a rewritable disc that holds recorded data but no
// format of this system. 1, or 0 without a client.
int set_format_requested(bool on);
// Why the last mount of the last written slot gave no normal volume, in
// words for the person mounting ("" when it did); 1, or 0 without a client
// or a buffer.
int get_mount_note(char* text, size_t size);

// File data between a uio and the discs through the core's block mapping.
// 0 or an error number; 22 for bad arguments.
int cluster_read(struct vnode* vp, struct uio* uio, off_t filesize, int flags, struct vfs_context* context);
int cluster_write(struct vnode* vp, struct uio* uio, off_t oldEOF, off_t newEOF, off_t headOff, off_t tailOff,
                  int flags, struct vfs_context* context);
int cluster_push(struct vnode* vp, int flags);

// Runs one code of the drive ioctl set (wqd_ioctl.h): 0 or an error number,
// 56 for an unknown code, 22 for a missing record or client.
int VNOP_IOCTL(struct vnode* vp, unsigned long command, void* data, int fflag, struct vfs_context* context);

#ifdef __cplusplus
}
#endif
