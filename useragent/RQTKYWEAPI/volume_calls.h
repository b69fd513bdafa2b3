// Volume-level calls of the write engine: the engine's start for a volume,
// name-space changes on the volume's own files and folders
// (each in privileged mode), the volume's sizes, and the flush or close of
// the packed-file proxy.
#pragma once

#include <cstdint>
#include <string>

#include "ywe_result.h"
#include "zorm_api_records.h"

namespace RQTKYWE {

YWE_RESULT CreateVolume(const std::wstring& volumePath, const Volume_Param& param);
YWE_RESULT CreateUserDataDirectory(const std::wstring& volumePath, const std::wstring& name, void* security);
YWE_RESULT RemoveUserDataDirectory(const std::wstring& volumePath, const std::wstring& name);
YWE_RESULT DeleteUserDataFile(const std::wstring& volumePath, const std::wstring& name);
YWE_RESULT SetUserDataFileAttributes(const std::wstring& volumePath, const std::wstring& name, uint32_t attributes);
YWE_RESULT MoveUserDataFile(const std::wstring& volumePath, const std::wstring& from, const std::wstring& to);
YWE_RESULT MoveUserDataFileEx(const std::wstring& volumePath, const std::wstring& from, const std::wstring& to,
                              uint32_t flags);
YWE_RESULT GetWritePolicyInformation(const std::wstring& volumePath, JEX_GetWritePolicyInformation& info);
YWE_RESULT GetVolumeSizeInformation(const std::wstring& volumePath, JEX_GetVolumeSizeInformation& info);
YWE_RESULT FlushVolumeBuffers(const std::wstring& volumePath, uint32_t flags);
void closeProxy();

}  // namespace RQTKYWE
