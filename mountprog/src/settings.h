// The settings the mount program reads before mounting, and the read-only
// decision with the FUSE options it gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mount_options.h"

struct mount;

// Watch and time-out settings into the option record; "Rec Inhibit" out.
void read_settings(FuseMountOptions& o, int& recInhibit);
// Only the value 1 of a word counts as set.
bool mount_read_only(int finalized, int writeProtected, int recInhibit, int writeUnsupported);
// The mount options FUSE gets for a read-only or a writable mount.
std::string mount_mode_option(bool read_only);

// Why a mount is read-only, in words for the person mounting. Start-up keeps
// the reasons known before FUSE mounts and whether it asked FUSE for a
// read-only mount; the initialisation callback adds the core's.
extern std::vector<std::string> g_read_only_reasons;
extern bool g_fuse_read_only;
std::vector<std::string> premount_read_only_reasons(int finalized, int writeProtected, int recInhibit,
                                                    int writeUnsupported);
// The words of the core's write-protect reason flags.
std::vector<std::string> write_protect_reason_texts(uint32_t flags);
// The words of a mount status; "" for none or one without words.
std::string mount_status_text(uint32_t status);
// Why the driver's mount of the last written slot gave no normal volume
// ("" when it did, or without a driver client).
std::string driver_mount_note();
// Why the core's volume mount failed with `err`, for the caller's standard
// error: the mount status it recorded and the driver's note, or the error's
// words when neither says more.
std::string mount_refusal_reason(int err);

// After the core's volume mount: whether the volume is read-only (the reasons
// known before FUSE mounted, the core's read-only mark, or the write-protect
// reasons it ended the mount with) and the notice that says why for the
// caller's standard error; "" for a writable volume. `remount` tells that
// FUSE mounted it read-write.
std::string read_only_notice(struct mount* host_mount, bool& remount);
// Makes the FUSE mount at `mount_point` read-only with noatime, keeping its
// other per-mount flags. Issues no request to the mount itself, but must not
// run on the thread that answers FUSE's initialisation. "" when done, else
// the text to add to the notice.
std::string remount_read_only(const char* mount_point);
// The same, answering 0 or the errno of the remount (EBUSY while a file of
// the mount is open for writing), without logging.
int remount_read_only_errno(const char* mount_point);
