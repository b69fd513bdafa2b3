// The mount program's own calls into the mounted volume, exported for the
// agent threads (bound by name), and the caller rule of every FUSE request.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <sys/stat.h>
#include <sys/types.h>

#include "jexmount/fuse_calls.h"

// The FUSE initialisation and destroy callbacks.
void* fuse_ops_init(struct fuse_conn_info* conn);
void fuse_ops_destroy(void* data);
