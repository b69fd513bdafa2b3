// UDF timestamps (ECMA-167 1/7.3) and the volume's own times.
#pragma once

#include <time.h>

#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;

// Bit 12 of type_tz: the fields are local time at the recorded offset.
#define UDF_TIMESTAMP_TYPE_LOCAL 0x1000u
// Offset value meaning "no offset given".
#define UDF_TIMESTAMP_NO_OFFSET (-2047)

// Seconds since 1970 (UTC) and nanoseconds of a timestamp; years before
// 1970 give 0 seconds.
void kvxudfsr_timestamp2timespec(const struct timestamp* ts, struct timespec* tv);
// With zone switch 1: type 1 at the mount's offset; otherwise type 0, UTC.
// Negative seconds count as 0.
void kvxudfsr_timespec2timestampLog(const struct kvxudfsr_mount* kvxudfsrmp, const struct timespec* tv,
                                    struct timestamp* ts, int zone);
// The form of every timestamp recorded on the disc (zone switch 1).
void kvxudfsr_timespec2timestamp(const struct kvxudfsr_mount* kvxudfsrmp, const struct timespec* tv,
                                 struct timestamp* ts);

void kvxudfsr_update_vol_last_modification_time(struct kvxudfsr_mount* kvxudfsrmp);
void kvxudfsr_update_vol_last_partial_flush_time(struct kvxudfsr_mount* kvxudfsrmp);

// Creation not after modification, access not before creation.
void kvxudfsr_reflect_modtime_to_createtime(const struct kvxudfsr_mount* kvxudfsrmp, const struct timespec* mod,
                                            struct timestamp* create, struct timestamp* access);
// The node entry's creation time becomes the oldest of its four times.
void kvxudfsr_update_oldest_creation_time(struct kvxudfsr_cache_node* node);

// Up to 8 hexadecimal digits as a number; 0 for a longer text or a
// character that is no hexadecimal digit.
uint32_t kvxudfsr_timevalue_ascii2int(const char* text, uint32_t len);

#ifdef __cplusplus
}
#endif
