// Product IDs of the supported drive models. Both name sets are used by the
// drive-control and facade code; they are one set under two names.
#pragma once

#include "PathResolution.h"  // g_DeviceType

namespace WqdUtilityLib {

inline constexpr const char* csProductIDHead = "QRS-K";
inline constexpr const char* csProductID_K61U = "QRS-K61U";
inline constexpr const char* csProductID_K62U = "QRS-K62U";
inline constexpr const char* csProductID_K62F = "QRS-K62F";
inline constexpr const char* csProductID_K740U = "QRS-K740U";
inline constexpr const char* csProductID_K740F = "QRS-K740F";
inline constexpr const char* csProductID_K850U = "QRS-K850U";
inline constexpr const char* csProductID_K850F = "QRS-K850F";
inline constexpr const char* csProductID_QLX_Head = "QLX-K";
inline constexpr const char* csProductID_QLX_K960F = "QLX-K960F";

inline constexpr const char* cProductIDHead = csProductIDHead;
inline constexpr const char* cProductID_K61U = csProductID_K61U;
inline constexpr const char* cProductID_K62U = csProductID_K62U;
inline constexpr const char* cProductID_K62F = csProductID_K62F;
inline constexpr const char* cProductID_K740U = csProductID_K740U;
inline constexpr const char* cProductID_K740F = csProductID_K740F;
inline constexpr const char* cProductID_K850U = csProductID_K850U;
inline constexpr const char* cProductID_K850F = csProductID_K850F;
inline constexpr const char* cProductID_QLX_Head = csProductID_QLX_Head;
inline constexpr const char* cProductID_QLX_K960F = csProductID_QLX_K960F;

}  // namespace WqdUtilityLib
