// Log lines and small helpers shared by the disc writer's sources.
#pragma once

#include <cstdint>
#include <string>

#include "ua_assert.h"
#include "ua_log.h"

#define WLOG_DEBUG(...) UA_LOG_SDKC(UaLog::DEBG, __VA_ARGS__)
#define WLOG_WARN(...) UA_LOG_SDKC(UaLog::WARN, __VA_ARGS__)
#define WLOG_ERROR(...) UA_LOG_SDKC(UaLog::ERR, __VA_ARGS__)

namespace BrelunFileIO::writer_detail {

constexpr int64_t kBlockBytes = 2048;

inline uint32_t blocksOf(int64_t bytes) { return static_cast<uint32_t>((bytes + kBlockBytes - 1) / kBlockBytes); }

std::string narrow(const std::wstring& w);

}  // namespace BrelunFileIO::writer_detail
