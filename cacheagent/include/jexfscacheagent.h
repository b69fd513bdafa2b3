// The cache agent: one thread of the mount process that keeps the file
// system core's metadata cache files on the host disk and answers the core's
// requests on the cache-agent channel.
#pragma once

#include <pthread.h>

#if defined(__GNUC__)
#define JEXFSC_EXPORT __attribute__((visibility("default")))
#else
#define JEXFSC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Starts the agent thread with the mount program's agent arguments
// {"UserAgent", mount path, "dummy_opt"}; the thread id, or 0 when no thread
// could be created. The mount program cancels and joins the thread.
JEXFSC_EXPORT pthread_t FsCacheAgent_main_func(int argc, char** argv);

#ifdef __cplusplus
}
#endif
