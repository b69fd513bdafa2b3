// Trace switches: one signed level per source module and trace kind. A
// verbose line is written only when kvxudfsr_trace_me allows it; the
// operation log asks (controlflow, 0, vfsops).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kinds.
#define KVXUDFSR_TRACE_CONTROLFLOW 0u
#define KVXUDFSR_TRACE_ERROR 1u
#define KVXUDFSR_TRACE_INFO 2u
#define KVXUDFSR_TRACE_WARNING 3u
#define KVXUDFSR_TRACE_KINDS 4u

// Source modules.
#define KVXUDFSR_TRC_CACHE 0u
#define KVXUDFSR_TRC_DEBUG_MALLOC 1u
#define KVXUDFSR_TRC_DESCRIPTORS 2u
#define KVXUDFSR_TRC_ENDIAN 3u
#define KVXUDFSR_TRC_EXTENT 4u
#define KVXUDFSR_TRC_FIELDS 5u
#define KVXUDFSR_TRC_LOGGER 6u
#define KVXUDFSR_TRC_METADATA 7u
#define KVXUDFSR_TRC_MOUNTINFO 8u
#define KVXUDFSR_TRC_TQFSCTRL 9u
#define KVXUDFSR_TRC_PROCESS 10u
#define KVXUDFSR_TRC_READWRITE 11u
#define KVXUDFSR_TRC_SBMP 12u
#define KVXUDFSR_TRC_SESSION 13u
#define KVXUDFSR_TRC_TIME 14u
#define KVXUDFSR_TRC_TRACE 15u
#define KVXUDFSR_TRC_UTILITIES 16u
#define KVXUDFSR_TRC_ZORM 17u
#define KVXUDFSR_TRC_ZORMDEV 18u
#define KVXUDFSR_TRC_METACACHE 19u
#define KVXUDFSR_TRC_VFSOPS 20u
#define KVXUDFSR_TRC_VNOPS 21u
#define KVXUDFSR_TRC_VOLUME_ISOLATION 22u
#define KVXUDFSR_TRC_DEVSUPIO 23u
#define KVXUDFSR_TRC_AVL 24u
#define KVXUDFSR_TRACE_MODULES 25u

// Read by the write path; every mount sets it to 0.
extern int32_t g_kvxudfsr_fake_write;
// While nonzero, a mount leaves the table alone. Start sets it to 0.
extern int32_t g_kvxudfsr_trace_lock_levels;
// The table, indexed [module][kind]; -1 everywhere before start.
extern int32_t g_kvxudfsr_trace_levels[KVXUDFSR_TRACE_MODULES][KVXUDFSR_TRACE_KINDS];

// Registers the switches and writes the start defaults.
void kvxudfsr_trace_init(void);
// Unregisters the switches; the table stays as it is.
void kvxudfsr_trace_term(void);
// Resets the table from the trace-level word of the mount arguments.
void kvxudfsr_trace_mount_init(int32_t level);
int kvxudfsr_trace_me(uint32_t kind, int32_t level, uint32_t module);

#ifdef __cplusplus
}
#endif
