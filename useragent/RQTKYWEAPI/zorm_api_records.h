// Records of the user agent's file API that the write engine fills or reads.
// The file API passes them to the engine unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Settings of a volume, handed to the engine's volume start.
struct Volume_Param {
  uint32_t flags = 0;  // 0 writable; 0x80000000 corrupted; other nonzero: write-protected
  uint32_t maxWriteRetryR = 0;
  uint8_t verifyOnWrite = 0;
  uint32_t discSpanThld = 0;
  std::wstring cacheFolderPath;
  uint8_t discSpanInhibit = 0;
  uint32_t dfltFsFlshPlcy = 0;
  uint32_t pckdWrtMaxFNum = 8192;
  uint32_t pckdWrtEndSects = 2097152;
  uint8_t disableLocalCache = 0;
};

// Times in 100-nanosecond intervals since 1601-01-01.
struct ZORM_FILE_INFORMATION {
  uint32_t attributes = 0;  // 0x01 read-only, 0x08 executable, 0x10 directory
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  uint64_t reserved = 0;  // not filled
  std::wstring fileName;
  int64_t fileSize = 0;
};

// The set-file-information record, with its packed-write bit, is the disc
// writer's.
#include "userdata_file_info.h"

struct JEX_GetWritePolicyInformation {
  uint32_t modeFlags = 0;
  uint32_t writeClusterBlocks = 0;
  uint32_t parityInClusterBlocks = 0;
  uint32_t discFullMarginBlocks = 0;
};

// Byte counts; -1 (all bits set) where a size is not known.
struct JEX_GetVolumeSizeInformation {
  uint64_t totalSize = 0;
  uint64_t remainingSize = 0;
  uint64_t buffered_size = 0;
};
