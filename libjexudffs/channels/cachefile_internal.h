// Core side of the cache files: the parts the tests reach below the
// cartridge-memory reads.
#pragma once

#include <cstdint>

#include "kvxudfsr/cachefile.h"

namespace kvxudfsr::cachefile {

// The FS-management open once the serial and the identity record are known;
// `identity_missing` asks the agent to start the file afresh.
int fsmanage_open(kvxudfsr_mount* mp, const uint8_t serial[KVX_CACHE_SERIAL_SIZE],
                  const uint8_t identity[KVX_CACHE_IDENTITY_SIZE], bool identity_missing, int* usable, int* created);

// Counts the requests that may change a cache file (all but reads): a copy
// of cache-file data read before the count moved is stale.
uint64_t write_generation();

// Sends what is gathered for `mp`: 0 or the error of that run.
int drain(kvxudfsr_mount* mp, int* cache_err);
// Forgets what is gathered for `mp`, as its channel goes: nothing of a mount
// may reach a file the agent opens for the next one.
void discard_gathered(kvxudfsr_mount* mp);

// The name the FS-management cache file of `mp` goes by ("" before its open).
const char* fsmanage_name(kvxudfsr_mount* mp);

}  // namespace kvxudfsr::cachefile
