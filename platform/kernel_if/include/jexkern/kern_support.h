// Memory, atomics, byte order, clocks, bounded strings, thread identity, lock
// groups, sysctl and panic, as the file system core expects them from its host.
#pragma once

#include "jexkern/kern_base.h"

#include <time.h>

// Memory tags and lock groups are not tracked: every handle is a dummy with
// all bits set.
typedef struct OSMallocTag_opaque* OSMallocTag;
typedef struct lck_grp_attr lck_grp_attr_t;
typedef struct lck_grp lck_grp_t;
typedef struct lck_spin lck_spin_t;
struct sysctl_oid;

JEXKERN_BEGIN_DECLS

// Memory: the process heap; the tag is ignored.
JEXKERN_EXPORT void* OSMalloc(uint32_t size, OSMallocTag tag);
JEXKERN_EXPORT void OSFree(void* addr, uint32_t size, OSMallocTag tag);
JEXKERN_EXPORT OSMallocTag OSMalloc_Tagalloc(const char* name, uint32_t flags);
JEXKERN_EXPORT void OSMalloc_Tagfree(OSMallocTag tag);

// Full-barrier read-modify-write on a 32-bit word; each returns the value
// before the change (0 and "Invalid argument" for a null pointer).
JEXKERN_EXPORT int32_t OSAddAtomic(int32_t amount, volatile int32_t* addr);
JEXKERN_EXPORT int32_t OSIncrementAtomic(volatile int32_t* addr);
JEXKERN_EXPORT int32_t OSDecrementAtomic(volatile int32_t* addr);

// Byte order: the host is little-endian, so these return their argument.
JEXKERN_EXPORT uint16_t OSSwapHostToLittleInt16(uint16_t v);
JEXKERN_EXPORT uint32_t OSSwapHostToLittleInt32(uint32_t v);
JEXKERN_EXPORT uint64_t OSSwapHostToLittleInt64(uint64_t v);
JEXKERN_EXPORT uint16_t OSSwapLittleToHostInt16(uint16_t v);
JEXKERN_EXPORT uint32_t OSSwapLittleToHostInt32(uint32_t v);
JEXKERN_EXPORT uint64_t OSSwapLittleToHostInt64(uint64_t v);

// Clocks. Absolute time is nanoseconds of CLOCK_MONOTONIC. A null output or a
// failing clock read is logged and leaves the output unchanged.
// System microtime: CLOCK_BOOTTIME (counts across suspend).
JEXKERN_EXPORT void clock_get_system_microtime(uint32_t* secs, uint32_t* microsecs);
// CLOCK_REALTIME.
JEXKERN_EXPORT void nanotime(struct timespec* ts);
JEXKERN_EXPORT void clock_get_uptime(uint64_t* result);
JEXKERN_EXPORT void clock_absolutetime_interval_to_deadline(uint64_t abstime, uint64_t* result);
JEXKERN_EXPORT void nanoseconds_to_absolutetime(uint64_t nanosecs, uint64_t* result);
JEXKERN_EXPORT void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result);

// Bounded copy and append; both always terminate when size > 0 and return the
// length they tried to create (0 for a null argument).
JEXKERN_EXPORT size_t strlcpy(char* dst, const char* src, size_t size);
JEXKERN_EXPORT size_t strlcat(char* dst, const char* src, size_t size);

// The caller's kernel thread id (gettid).
JEXKERN_EXPORT uint32_t current_thread(void);

// Lock groups and spin locks: the core serialises with its own mutexes.
JEXKERN_EXPORT lck_grp_attr_t* lck_grp_attr_alloc_init(void);
JEXKERN_EXPORT lck_grp_t* lck_grp_alloc_init(const char* name, lck_grp_attr_t* attr);
JEXKERN_EXPORT void lck_grp_attr_free(lck_grp_attr_t* attr);
JEXKERN_EXPORT void lck_grp_free(lck_grp_t* grp);
JEXKERN_EXPORT void lck_spin_free(lck_spin_t* lck, lck_grp_t* grp);
JEXKERN_EXPORT void lck_spin_lock(lck_spin_t* lck);
JEXKERN_EXPORT void lck_spin_unlock(lck_spin_t* lck);

// No sysctl tree exists.
JEXKERN_EXPORT void sysctl_register_oid(struct sysctl_oid* oidp);
JEXKERN_EXPORT void sysctl_unregister_oid(struct sysctl_oid* oidp);
JEXKERN_EXPORT int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp,
                                size_t newlen);

// An internal inconsistency of the core: the message is logged at the
// critical level and the process aborts. Going on from a broken state could
// write wrong structures to a write-once disc.
JEXKERN_EXPORT JEXKERN_NORETURN void panic(const char* format, ...) JEXKERN_PRINTF(1, 2);

JEXKERN_END_DECLS
