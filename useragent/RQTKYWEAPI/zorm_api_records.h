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

// Valid bits of `validMask`.
constexpr uint32_t ZORM_SET_ATTRIBUTES_VALID = 0x01;
constexpr uint32_t ZORM_SET_CREATION_TIME_VALID = 0x10;
constexpr uint32_t ZORM_SET_LAST_ACCESS_TIME_VALID = 0x20;
constexpr uint32_t ZORM_SET_LAST_WRITE_TIME_VALID = 0x40;

// Control bits the engine reads in `attributes`.
constexpr uint32_t ZORM_FILE_VERIFY_ON = 0x00100000u;
constexpr uint32_t ZORM_FILE_VERIFY_OFF = 0x00200000u;
constexpr uint32_t ZORM_FILE_PACKED_WRITE = 0x01000000u;
constexpr uint32_t ZORM_FILE_INHIBIT_SPANNING_DISC_WRITE = 0x20000000u;
constexpr uint32_t ZORM_FILE_REFRAIN_FS_FLUSH_AT_CLOSE = 0x40000000u;
constexpr uint32_t ZORM_FILE_FORCE_FS_FLUSH_AT_CLOSE = 0x80000000u;

struct ZORM_FILE_INFORMATION_FOR_SET {
  uint32_t validMask = 0;
  uint32_t attributes = 0;
  int64_t creationTime = 0;
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  uint32_t isNoCheckOfSecondTimeCall = 0;
  uint32_t mode = 0;  // permission
};
static_assert(offsetof(ZORM_FILE_INFORMATION_FOR_SET, creationTime) == 8);
static_assert(offsetof(ZORM_FILE_INFORMATION_FOR_SET, isNoCheckOfSecondTimeCall) == 32);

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
