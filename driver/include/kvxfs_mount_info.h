// Mount information exchanged between the file system core and the drive
// driver (set and read through the driver's ioctl set, mirrored by the driver
// in the [mount_info] keys of the per-drive state file), with the mount
// status, write-protect reason and medium-type codes both sides use. The
// driver keeps the record, so it is defined here, below the core.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct KVXFS_MOUNT_INFORMATION {
  uint32_t MountStatus;              // KVXFS_MOUNT_STATUS_*
  uint32_t WriteProtectReasonFlags;  // KVXFS_WRITE_PROTECT_*
  uint32_t AccessMode;               // 2 = raw mount
  uint8_t MediumType;                // KVXFS_MEDIUM_TYPE_* (medium-type byte)
  uint8_t VolumeStatus;              // bit 7 integrity checked, bit 4 open, low bits its status
  uint8_t InformationVersion;
  uint8_t Reserved;                  // kept in memory only, never stored
} KVXFS_MOUNT_INFORMATION;

#ifdef __cplusplus
static_assert(sizeof(KVXFS_MOUNT_INFORMATION) == 16, "mount information is 16 bytes");
static_assert(offsetof(KVXFS_MOUNT_INFORMATION, WriteProtectReasonFlags) == 4);
static_assert(offsetof(KVXFS_MOUNT_INFORMATION, AccessMode) == 8);
static_assert(offsetof(KVXFS_MOUNT_INFORMATION, MediumType) == 12);
static_assert(offsetof(KVXFS_MOUNT_INFORMATION, VolumeStatus) == 13);
static_assert(offsetof(KVXFS_MOUNT_INFORMATION, InformationVersion) == 14);
#endif

#define KVXFS_ACCESS_MODE_MOUNTABLE 0u
#define KVXFS_ACCESS_MODE_RAW 2u

// Mount status codes.
#define KVXFS_MOUNT_STATUS_NO_ERROR 0x00000000u
#define KVXFS_MOUNT_STATUS_DRIVER_ERROR 0x80000001u
#define KVXFS_MOUNT_STATUS_DEVICE_ERROR 0x80000002u
#define KVXFS_MOUNT_STATUS_SYSTEM_GUARD 0x80000003u
#define KVXFS_MOUNT_STATUS_BLANK_MEDIA 0x80000010u
#define KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA 0x80000020u
#define KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA 0x80000030u
#define KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME 0x80000100u
#define KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME 0x80000200u
#define KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION 0x80000300u
#define KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE 0x80000400u
#define KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME 0x80000500u
#define KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE 0x80000600u
#define KVXFS_MOUNT_STATUS_UNSUPPORTED_FILES 0x80010000u
#define KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE_VERSION 0x80020000u
#define KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE 0x80030000u
#define KVXFS_MOUNT_STATUS_INCONSISTED_FILES 0x80040000u

// Write-protect reason flags (second word of the record).
#define KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS 0x00000001u
#define KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE 0x00000002u
#define KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS 0x00000100u
#define KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA 0x00000200u
#define KVXFS_WRITE_PROTECT_MEDIA_SETTINGS 0x00000400u
#define KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA 0x00000800u
#define KVXFS_WRITE_PROTECT_FINALIZED_MEDIA 0x00001000u
#define KVXFS_WRITE_PROTECT_CM_SETTINGS 0x00002000u
#define KVXFS_WRITE_PROTECT_CM_CONDITIONS 0x00004000u
#define KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME 0x00020000u
#define KVXFS_WRITE_PROTECT_USER_SETTINGS 0x00040000u
#define KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION 0x00080000u
#define KVXFS_WRITE_PROTECT_TEMPORAL_LOCK 0x00100000u

// Medium-type bytes (byte 2 of the MODE SENSE(10) header).
#define KVXFS_MEDIUM_TYPE_BD_SL_R 0xE1u
#define KVXFS_MEDIUM_TYPE_BD_SL_RE 0xE2u
#define KVXFS_MEDIUM_TYPE_BD_DL_R 0xE3u
#define KVXFS_MEDIUM_TYPE_BD_DL_RE 0xE4u
#define KVXFS_MEDIUM_TYPE_BD_TL_R 0xE5u
#define KVXFS_MEDIUM_TYPE_BD_TL_RE 0xE6u
#define KVXFS_MEDIUM_TYPE_BD_QL_R 0xE7u
#define KVXFS_MEDIUM_TYPE_AD_TL_R 0xF1u
#define KVXFS_MEDIUM_TYPE_AD2_TL_R 0xF2u
#define KVXFS_MEDIUM_TYPE_KW_SL_RE 0x53u
#define KVXFS_MEDIUM_TYPE_KW_QL_R 0xD2u

// The write-once media; every other medium-type byte, 0 included, counts as
// rewritable for the formatters and the drive services.
static inline int kvxfs_medium_type_is_write_once(uint8_t t) {
  return t == KVXFS_MEDIUM_TYPE_BD_SL_R || t == KVXFS_MEDIUM_TYPE_BD_DL_R || t == KVXFS_MEDIUM_TYPE_BD_TL_R ||
         t == KVXFS_MEDIUM_TYPE_BD_QL_R || t == KVXFS_MEDIUM_TYPE_AD_TL_R || t == KVXFS_MEDIUM_TYPE_AD2_TL_R;
}

// The media whose volumes carry space bitmaps and are rewritten in place:
// the rewritable kinds above and the unnamed 0x57, 0xC3, 0xD3 and 0xE8. This
// is not the negation of the write-once rule (0 and unknown bytes are
// neither).
static inline int kvxfs_medium_type_is_rewritable(uint32_t t) {
  return t == KVXFS_MEDIUM_TYPE_KW_SL_RE || t == 0x57u || t == 0xC3u || t == 0xD3u || t == KVXFS_MEDIUM_TYPE_BD_SL_RE ||
         t == KVXFS_MEDIUM_TYPE_BD_DL_RE || t == KVXFS_MEDIUM_TYPE_BD_TL_RE || t == 0xE8u;
}
