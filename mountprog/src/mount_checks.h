// Checks of the mount program around start-up: a device already mounted, a
// second mount process for the device, and the diagnostics of a mount point
// FUSE could not use.
#pragma once

#include <sys/types.h>

#include <string>

struct fuse_args;

// 1 when /etc/mtab lists `device` (the path the kernel was given) as a source.
int already_mount_check(const char* device);
// 1 when another process of this program runs for the same device (the
// device word of its command line names the same device node); `other`, when
// given, gets one such process.
int already_mount_check2(int argc, char** argv, pid_t* other = nullptr);
// A FUSE connection left by an earlier mount of the block device `device`
// (a host path) whose mount program is gone (it is no longer in the mount
// table and no mount process for the device runs): its superblock would be
// taken again by the next mount, which would then hang on it. The connection
// is aborted; 0 once it is gone, else -1 with `cause` saying what holds it.
int abort_dead_connection(const char* device, std::string& cause);
// Logs why FUSE could not mount and returns the reason for the caller.
std::string check_mount_point(struct fuse_args* args);
