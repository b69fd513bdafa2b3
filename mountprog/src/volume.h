// State shared by start-up, the FUSE callbacks and the in-process calls.
#pragma once

#include <pthread.h>

#include <string>

#include "kvxudfsr/mount_args.h"
#include "mount_options.h"

extern pthread_t g_cache_agent_thread;
extern pthread_t g_user_agent_thread;
extern char* g_device_name;
extern pthread_mutex_t g_device_name_mutex;  // guards g_device_name
extern pthread_mutex_t g_vfs_mutex;
extern bool g_unmounting;

namespace jexmount {

// Set by the initialisation callback when the volume could not be mounted
// (the session is then ended); read by main after FUSE returns.
bool mount_failed();
const std::string& mount_failure_reason();

// The starting process is told the outcome once; main uses this to know
// whether the initialisation callback already did.
bool handshake_done();
void set_handshake_done();
// An agent thread did not end at destroy; the process must end without
// running the libraries' exit code under it.
bool agents_left_running();

}  // namespace jexmount

// The mount argument record handed to the core's vfs mount.
void build_mount_args(const FuseMountOptions& o, kvxudfsr_mount_args& args);
