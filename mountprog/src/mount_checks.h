// Checks of the mount program around start-up: a device already mounted, a
// second mount process for the device, and the diagnostics of a mount point
// FUSE could not use.
#pragma once

#include <string>

struct fuse_args;

// 1 when /etc/mtab lists `device` (the path the kernel was given) as a source.
int already_mount_check(const char* device);
// 1 when another mount process for the same device runs, or when argv has
// no word naming the program type or no "/dev/" word.
int already_mount_check2(int argc, char** argv);
// Logs why FUSE could not mount and returns the reason for the caller.
std::string check_mount_point(struct fuse_args* args);
