// The settings the mount program reads before mounting, and the read-only
// decision with the FUSE options it gives.
#pragma once

#include <string>

#include "mount_options.h"

// Watch and time-out settings into the option record; "Rec Inhibit" out.
void read_settings(FuseMountOptions& o, int& recInhibit);
// Only the value 1 of a word counts as set.
bool mount_read_only(int finalized, int writeProtected, int recInhibit, int writeUnsupported);
// The mount options FUSE gets for a read-only or a writable mount.
std::string mount_mode_option(bool read_only);
