// The control command set of a mounted volume: every command code as the
// callers send it and every argument record. The administration tools send
// them with ioctl on <mountpoint>/$$ (or on a file of the volume); the user
// agent sends them in process through the mount program. Records are packed,
// host byte order; offsets and sizes are part of the interface.
//
// Code layout (Linux ioctl): bits 0-7 command number, 8-15 group 'p' (0x70),
// 16-29 record size, 30-31 direction. The mount program clears the size field
// (KVXFSCTL_BASE) before the core sees a code, so a code sent with another
// size reaches the same handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvxfs_ctl_records.h"
#include "kvxfs_mount_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVXFSCTL_CODE_MASK 0xE000FFFFu
#define KVXFSCTL_GROUP 0x70u
#define KVXFSCTL_BASE(code) ((uint32_t)(code) & KVXFSCTL_CODE_MASK)
// The record size a code declares.
#define KVXFSCTL_SIZE(code) (((uint32_t)(code) >> 16) & 0x3FFFu)

// --- Control file ($$, the volume's root node) -----------------------------
#define KVXFSCTL_ENTER_PRIVILEGED_MODE 0x00007000u
#define KVXFSCTL_EXIT_PRIVILEGED_MODE 0x00007001u
#define KVXFSCTL_REGISTER_PRIVILEGED_PROCESS 0x00007007u
#define KVXFSCTL_SYNC_DRIVE_CACHE 0x00007030u
#define KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE 0x00007042u
#define KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE 0x00007043u
#define KVXFSCTL_CREATE_NEW_TRACK 0x00007044u
#define KVXFSCTL_DISABLE_MEDIA_WRITE 0x0000704Eu
#define KVXFSCTL_ENABLE_MEDIA_WRITE 0x0000704Fu
#define KVXFSCTL_COMMIT_NEW_TRACK 0x00007053u
#define KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE 0x00007055u
#define KVXFSCTL_ENTER_LIMITTED_ACCESS_MODE 0x0000705Bu
#define KVXFSCTL_EXIT_LIMITTED_ACCESS_MODE 0x0000705Cu
#define KVXFSCTL_RESET_WRITE_VERIFY_MODE 0x0000705Fu
#define KVXFSCTL_EXIT_EXCLUSIVE_ALLOCATION_MODE 0x40047003u
#define KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION 0x40087008u
#define KVXFSCTL_RESERVE_FILE_CREATION 0x40087009u
#define KVXFSCTL_MARK_VOLUME_DIRTY 0x4004700Eu
#define KVXFSCTL_SET_VOLUME_FS_VERSION 0x40047012u
#define KVXFSCTL_VERIFY_RANGE 0x400C7032u
#define KVXFSCTL_RESERVE_WRITE_RANGE 0x400C7033u
#define KVXFSCTL_WRITE_ATTRIBUTE 0x42147035u
#define KVXFSCTL_CLEAR_RECOVERY_REQUIRED_FILE 0x40087037u
#define KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE 0x40087038u
#define KVXFSCTL_DISABLE_QLICON_SETTING 0x40047058u
#define KVXFSCTL_PREVENT_SLACCESS_SETTING 0x40047059u
#define KVXFSCTL_SET_WRITE_VERIFY_MODE 0x4004705Eu
#define KVXFSCTL_REBUILD_FILE_ALLOCATION 0x41207061u
#define KVXFSCTL_FLUSH_VOLUME_BUFFERS 0x40047062u
#define KVXFSCTL_SET_CARTRIDGE_SVG_STATUS 0x4004706Eu
#define KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER 0x40827070u
#define KVXFSCTL_DEBUG_NOP 0x400470F0u
#define KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE 0x80047002u
#define KVXFSCTL_GET_VOLUME_FS_VERSION 0x80047011u
#define KVXFSCTL_GET_DEVICE_INFORMATION 0x804C7013u
#define KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION 0x80107014u
#define KVXFSCTL_GET_DEFECT_REPORT_COUNTER 0x80047040u
#define KVXFSCTL_GET_VIRTUALFILE_INFO 0x82107046u
#define KVXFSCTL_GET_VOLUME_SET_IDENTIFIER 0x8080704Bu
#define KVXFSCTL_GET_VOLUME_BACKTRACK_INFORMATION 0x8008704Du
#define KVXFSCTL_GET_VOLUME_IDENTITY_INFORMATION 0x802C7050u
#define KVXFSCTL_GET_WRITE_POLICY_INFORMATION 0x80207051u
#define KVXFSCTL_GET_DISC_USAGE_INFORMATION 0x80147054u
#define KVXFSCTL_GET_LAST_FILE_INDEX 0x80087057u
#define KVXFSCTL_GET_CACHEFILE_STATE 0x80047065u
#define KVXFSCTL_GET_CARTRIDGE_SVG_STATUS 0x8004706Du
#define KVXFSCTL_GET_LOGICAL_VOLUME_IDENTIFIER 0x80827071u
#define KVXFSCTL_GET_FILE_COUNT 0xC0087010u
#define KVXFSCTL_GET_VOLUME_TRACK_INFORMATION 0xC0107016u
#define KVXFSCTL_READ_ATTRIBUTE 0xC2147034u
#define KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION 0xC11C7036u
#define KVXFSCTL_SCAN_RANGE 0xC01C7039u
#define KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION 0xC0107041u
#define KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING 0xC00C7052u
#define KVXFSCTL_GET_FILE_NODE_LIST 0xC1207056u
#define KVXFSCTL_ENUM_ATTRIBUTE 0xC108705Au
#define KVXFSCTL_GET_CHILD_NODE_LIST 0xC120705Du
#define KVXFSCTL_GET_HASH_LIST 0xC1287068u
#define KVXFSCTL_GET_PERFORMANCE 0xC004706Au
#define KVXFSCTL_GET_SALVAGE_FILE_INFO_LIST 0xC110706Bu
#define KVXFSCTL_GET_SALVAGE_FILENAME 0xC11C706Cu

// --- Any node ----------------------------------------------------------------
#define KVXFSCTL_GET_STATFS_SIZEINFO 0x80207063u

// --- A file or folder of the volume (KVXFSCTL_DEBUG_NOP too) ----------------
#define KVXFSCTL_DUMMY_CLOSE 0x0000704Au
#define KVXFSCTL_SETUP_PARITY 0x41087047u
#define KVXFSCTL_ADD_FILE_HASH_INFO 0x41107066u
#define KVXFSCTL_REMOVE_FILE_HASH_INFO 0x40027067u
#define KVXFSCTL_DELETE_FILE_ALLOCATION 0x4004706Fu
#define KVXFSCTL_CUSTOMIZE_FILE_SETTING 0x400C7080u
#define KVXFSCTL_ADD_FILE_ALLOCATION 0x410C7083u
#define KVXFSCTL_REPLACE_FILE_ALLOCATION 0x40107084u
#define KVXFSCTL_REALLOCATE_FILE_RANGE 0x40107085u
#define KVXFSCTL_SET_FILE_CONTROL_OPTION 0x40047086u
#define KVXFSCTL_INVALIDATE_CACHE 0x400470A0u
#define KVXFSCTL_SET_FILE_VISIBILITY 0x400470A1u
#define KVXFSCTL_MOVE_DIRECTORY 0x504270B0u
#define KVXFSCTL_GET_ALT_STREAM_INFO 0x81107048u
#define KVXFSCTL_GET_UNIQUE_ID 0x8008704Cu
#define KVXFSCTL_GET_MASTER_FILE_INDEX 0x80087060u
#define KVXFSCTL_QUERY_CUSTOM_FILE_SETTING 0x800C7081u
#define KVXFSCTL_GET_REAL_WQDFILENAME 0xC00C7045u
#define KVXFSCTL_DUMMY_CREATE 0xC1087049u
#define KVXFSCTL_GET_FILE_HASH_INFO 0xC1287069u
#define KVXFSCTL_GET_PARITY_ALLOCATION 0xC2187072u
#define KVXFSCTL_GET_PARITY_DATA 0xC21C7073u
#define KVXFSCTL_GET_FILE_ALLOCATION 0xC10C7082u

// A name the user agent knows; neither table holds it, so it answers EINVAL.
#define KVXFSCTL_ALLOW_MEDIAIDX_SHARE 0x000077B1u

// --- Values ------------------------------------------------------------------

// KVXFS_FLUSH_POLICY.FsFlushPolicy: the completion action run when
// privileged mode ends.
#define KVXFS_FLUSH_POLICY_POSTPONE 0u
#define KVXFS_FLUSH_POLICY_PARTIAL 1u
#define KVXFS_FLUSH_POLICY_FULL 2u
#define KVXFS_FLUSH_POLICY_INITIALIZE 3u
#define KVXFS_FLUSH_POLICY_BACKTRACK 4u
#define KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL 5u
#define KVXFS_FLUSH_POLICY_CLOSE 6u

// KVXFS_CUSTOM_FILE_SETTING bits.
#define KVXFS_CUSTOM_FILE_REALTIME 0x1u        // FileAttributes: file type 249
#define KVXFS_CUSTOM_FILE_MANUAL_ALLOCATION 0x1u  // Control

// KVXFSCTL_SET_FILE_CONTROL_OPTION bits the core itself looks at.
#define KVXFS_FILE_CONTROL_VERIFY_ON 0x10000u
#define KVXFS_FILE_CONTROL_VERIFY_OFF 0x20000u

// KVXFS_FILE_NODE_INFO attribute bits.
#define KVXFS_FILE_NODE_READONLY 0x1u
#define KVXFS_FILE_NODE_EXECUTABLE 0x8u
#define KVXFS_FILE_NODE_DIRECTORY 0x10u
#define KVXFS_FILE_NODE_SYMLINK 0x400u

// KVXFS_BACKTRACK_INFORMATION.Status
#define KVXFS_BACKTRACK_STATUS_FINISHED 2u
#define KVXFS_BACKTRACK_STATUS_FAILED 3u

#define KVXFS_LABEL_UNITS 64
#define KVXFS_MOVE_NAME_SIZE 65
#define KVXFS_MOVE_PATH_SIZE 4097
#define KVXFS_PARITY_NAME_SIZE 260
#define KVXFS_STREAM_NAME_SIZE 257
#define KVXFS_PROXY_NAME_SIZE 264
#define KVXFS_NODE_NAME_SIZE 976

#define KVXFS_ZONE_CONTINUATION 0xFFFFFFFFu  // KVXFS_SPACE_ENTRY.ZoneId of a continuation

#pragma pack(push, 1)

// NOTIFY_FILTER_MOUNT_INFORMATION: the user agent's mount verdict.
typedef struct KVXFS_FILTER_MOUNT_INFORMATION {
  uint32_t MountStatus;
  uint32_t WriteProtectReasonFlags;
} KVXFS_FILTER_MOUNT_INFORMATION;

// RESERVE_FILE_CREATION (in) and GET_FILE_COUNT (out).
typedef struct KVXFS_RESERVE_FILE_CREATION {
  uint32_t NumberOfFiles;
  uint32_t NumberOfDirectories;
} KVXFS_RESERVE_FILE_CREATION;

// SCAN_RANGE.
typedef struct kvxfs_scan_range {
  KVXFS_SPACE_ENTRY Range;
  uint8_t Status;
  uint8_t reserved[3];
  uint64_t Result64;
  uint32_t Result32;
} kvxfs_scan_range;

// The one-u64 record of CLEAR/REGISTER_RECOVERY_REQUIRED_FILE, GET_UNIQUE_ID,
// GET_MASTER_FILE_INDEX and GET_LAST_FILE_INDEX.
typedef struct KVXFS_UNIQUE_ID {
  uint64_t Value;
} KVXFS_UNIQUE_ID;

// GET_VOLUME_BACKTRACK_INFORMATION, as the driver keeps it.
typedef struct KVXFS_BACKTRACK_INFORMATION {
  uint8_t Status;
  uint8_t Progress;
  uint16_t Current;
  uint16_t Start;
  uint16_t End;
} KVXFS_BACKTRACK_INFORMATION;

// MARK_VOLUME_DIRTY.
typedef struct KVXFS_FLUSH_POLICY {
  uint8_t FsFlushPolicy;  // KVXFS_FLUSH_POLICY_*
  uint8_t VolumeType;     // policy 5: non-zero is volume type 1
  uint8_t reserved[2];
} KVXFS_FLUSH_POLICY;

// GET_DEVICE_INFORMATION: the driver's identification strings, no terminators.
typedef struct KVXFS_DEVICE_INFORMATION {
  char VendorId[8];
  char ProductId[16];
  char ProductRevision[4];
  char SerialNumber[16];
  char DriveIdentifier[16];
  uint8_t reserved[16];
} KVXFS_DEVICE_INFORMATION;

// GET_VOLUME_IDENTITY_INFORMATION.
typedef struct KVXFS_VOLUME_IDENTITY_INFORMATION {
  char MediumSerial[32];  // volume set identifier bytes 17-48
  uint32_t DescriptorSerialNumber;
  uint32_t VolumeTime;        // volume set identifier bytes 1-8 as hex
  uint32_t MetadataLocation;  // cartridge-memory metadata-location word
} KVXFS_VOLUME_IDENTITY_INFORMATION;

typedef struct KVXFS_WRITE_POLICY_INFORMATION {
  uint32_t ModeFlags;
  uint32_t WriteClusterBlocks;
  uint32_t ParityInClusterBlocks;
  uint32_t DiscFullMarginBlocks;
  uint32_t DiscFullMarginBlocksForLastDisc;
  uint32_t OptimalReadWriteBlocks;
  uint32_t ReserveWriteBlocks;
  uint32_t ErrorReportingWindowBlocks;
} KVXFS_WRITE_POLICY_INFORMATION;

// GET_STATFS_SIZEINFO.
typedef struct KVXFS_STATFS_SIZEINFO {
  uint32_t BlockSize;
  uint32_t TransferSize;  // always 0x10000
  uint64_t TotalBlocks;
  uint64_t FreeBlocks;
  uint64_t AvailableBlocks;
} KVXFS_STATFS_SIZEINFO;

// GET_VOLUME_SET_IDENTIFIER: the primary volume descriptor's dstring.
typedef struct KVXFS_VOLUME_SET_IDENTIFIER {
  uint8_t Identifier[128];
} KVXFS_VOLUME_SET_IDENTIFIER;

// GET_VOLUME_SET_IDENTIFIER_STRING; the buffer is the caller's memory, so
// only in-process callers use it.
typedef struct KVXFS_VOLUME_SET_IDENTIFIER_STRING {
  uint32_t BufferLength;
  uint64_t VolumeSetIdentifierStrBuffer;
} KVXFS_VOLUME_SET_IDENTIFIER_STRING;

// GET_REAL_WQDFILENAME, the same layout; in-process callers only.
typedef struct KVXFS_REAL_WQDFILENAME {
  uint32_t RealNameSize;
  uint64_t RealNameBuffer;
} KVXFS_REAL_WQDFILENAME;

// SET/GET_LOGICAL_VOLUME_IDENTIFIER: a UTF-16 label, NameLen its bytes.
typedef struct KVXFS_LOGICAL_VOLUME_IDENTIFIER {
  uint16_t Name[KVXFS_LABEL_UNITS];
  uint8_t NameLen;
  uint8_t reserved;
} KVXFS_LOGICAL_VOLUME_IDENTIFIER;

// ENUM_ATTRIBUTE.
typedef struct KVXFS_ENUM_ATTRIBUTE {
  uint32_t NumberOfAttributes;  // out
  uint32_t BufferLength;
  char shm_name[KVXFS_SHM_NAME_SIZE];
} KVXFS_ENUM_ATTRIBUTE;

// REBUILD_FILE_ALLOCATION; the entries travel in the shared-memory object.
typedef struct KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER {
  uint64_t FileIndex;
  uint32_t StreamIndex;
  int64_t FileSize;
  uint32_t TotalSpaceCount;
  uint64_t SpaceEntries;  // not read
  char shm_name[KVXFS_SHM_NAME_SIZE];
} KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER;

// ADD_FILE_ALLOCATION and GET_FILE_ALLOCATION share this record.
// ADD: SpaceEntries is the address of TotalSpaceCount entries in the
//   caller's memory (in-process callers only); shm_name is not read.
// GET: SpaceEntries 0 asks for the count (out in TotalSpaceCount); any other
//   value asks for up to TotalSpaceCount entries, written to the
//   shared-memory object shm_name. The core never follows the value, so a
//   tool's u32 flag 1 at byte 0 (with byte 4-7 zero) and the agent's address
//   mean the same thing, and both sides read entries from shm_name.
typedef struct kvxfs_space_entries_buf {
  uint64_t SpaceEntries;
  char shm_name[KVXFS_SHM_NAME_SIZE];
  uint32_t TotalSpaceCount;
} kvxfs_space_entries_buf;

// REPLACE_FILE_ALLOCATION (Index: extent index) and REALLOCATE_FILE_RANGE
// (Index: first block within the file).
typedef struct KVXFS_REPLACE_SPACE {
  uint32_t Index;
  KVXFS_SPACE_ENTRY NewSpace;
} KVXFS_REPLACE_SPACE;

// CUSTOMIZE_FILE_SETTING / QUERY_CUSTOM_FILE_SETTING.
typedef struct KVXFS_CUSTOM_FILE_SETTING {
  uint32_t FileAttributes;
  uint32_t Control;
  uint32_t Permissions;  // UDF permission bits
} KVXFS_CUSTOM_FILE_SETTING;

// MOVE_DIRECTORY: both strings NUL-terminated within their fields.
typedef struct KVXFS_MOVE_DIRECTORY {
  char NewName[KVXFS_MOVE_NAME_SIZE];
  char DestinationPath[KVXFS_MOVE_PATH_SIZE];
} KVXFS_MOVE_DIRECTORY;

// GET_FILE_NODE_LIST / GET_CHILD_NODE_LIST. The path is read from the start
// of the shared-memory object and the entries are written over it.
typedef struct KVXFS_NODE_LIST {
  uint32_t PathLength;
  uint64_t PathAddress;  // not read
  char shm_name[KVXFS_SHM_NAME_SIZE];
  uint32_t NodeCount;        // out
  uint32_t ReturnedEntries;  // out
  uint32_t BufferLength;
  uint64_t BufferAddress;  // not read
} KVXFS_NODE_LIST;

// Node-list entries: short form (GET_FILE_NODE_LIST) and long form
// (GET_CHILD_NODE_LIST).
typedef struct KVXFS_FILE_NODE_INFO {
  uint64_t UniqueId;
  uint64_t ParentUniqueId;
  uint64_t FileSize;
  uint32_t Attributes;  // KVXFS_FILE_NODE_*
  char Name[KVXFS_NODE_NAME_SIZE];
} KVXFS_FILE_NODE_INFO;

typedef struct KVXFS_FILE_NODE_INFO_EX {
  uint64_t UniqueId;
  uint64_t ParentUniqueId;
  uint64_t FileSize;
  uint32_t Attributes;
  uint16_t ZoneMap;
  uint8_t reserved[2];
  int64_t CreationSeconds;
  int64_t CreationMicroseconds;
  int64_t ModificationSeconds;
  int64_t ModificationMicroseconds;
  char Name[KVXFS_NODE_NAME_SIZE];
} KVXFS_FILE_NODE_INFO_EX;

// GET_HASH_LIST / GET_FILE_HASH_INFO.
typedef struct KVXFS_HASH_LIST {
  uint8_t SearchScope;
  uint8_t reserved[3];
  uint32_t PathLength;
  uint64_t PathAddress;  // not read
  char shm_name[KVXFS_SHM_NAME_SIZE];
  uint32_t TotalEntries;   // out
  uint32_t TotalBytes;     // out
  uint32_t EntriesCopied;  // out
  uint32_t BufferLength;
  uint64_t BufferAddress;  // not read
} KVXFS_HASH_LIST;

// Head of one hash-list entry; the hash bytes follow, the entry padded to 4.
typedef struct KVXFS_HASH_ENTRY {
  uint64_t UniqueId;
  uint32_t Header;  // low 16 bits type, high 16 bits length
  uint32_t reserved;
} KVXFS_HASH_ENTRY;

// ADD_FILE_HASH_INFO: the value travels in the shared-memory object.
typedef struct KVXFS_ADD_FILE_HASH_INFO {
  uint16_t HashType;
  uint16_t HashLength;
  uint32_t reserved;
  uint64_t HashValue;  // must not be 0
  char shm_name[KVXFS_SHM_NAME_SIZE];
} KVXFS_ADD_FILE_HASH_INFO;

// REMOVE_FILE_HASH_INFO.
typedef struct KVXFS_REMOVE_FILE_HASH_INFO {
  uint16_t Index;
} KVXFS_REMOVE_FILE_HASH_INFO;

// GET_SALVAGE_FILE_INFO_LIST.
typedef struct KVXFS_SALVAGE_FILE_INFO_LIST {
  uint32_t TotalOfFileInfoNum;  // out
  uint32_t TotalLength;         // in: room; out: the list's length
  uint64_t CopyRequest;         // non-zero: copy the entries
  char shm_name[KVXFS_SHM_NAME_SIZE];
} KVXFS_SALVAGE_FILE_INFO_LIST;

// Head of one salvage-list entry; whole sectors follow.
typedef struct KVXFS_SALVAGE_FILE_INFO {
  uint32_t Id;
  uint8_t reserved1[10];
  uint8_t HasSecondGroup;  // byte 14
  uint8_t Unsupported;     // byte 15
  uint8_t reserved2[4];
  uint16_t BlocksA;  // byte 20
  uint16_t BlocksB;  // byte 22
} KVXFS_SALVAGE_FILE_INFO;

// DUMMY_CREATE: the proxy node's name (out).
typedef struct KVXFS_DUMMY_CREATE {
  char ProxyName[KVXFS_PROXY_NAME_SIZE];
} KVXFS_DUMMY_CREATE;

// GET_VIRTUALFILE_INFO: left untouched.
typedef struct KVXFS_VIRTUALFILE_INFO {
  uint8_t reserved[528];
} KVXFS_VIRTUALFILE_INFO;

// SETUP_PARITY.
typedef struct KVXFS_SETUP_PARITY {
  uint32_t NameLength;  // not read
  char ParityName[KVXFS_PARITY_NAME_SIZE];
} KVXFS_SETUP_PARITY;

// GET_ALT_STREAM_INFO.
typedef struct KVXFS_ALT_STREAM_INFO {
  uint32_t TotalNumOfAlternateStream;
  uint32_t Index;
  uint32_t NameSize;  // with the NUL
  char Name[KVXFS_STREAM_NAME_SIZE];
  uint8_t reserved[3];
} KVXFS_ALT_STREAM_INFO;

// GET_PARITY_ALLOCATION.
typedef struct KVXFS_PARITY_ALLOCATION {
  char ParityName[KVXFS_PARITY_NAME_SIZE];
  uint64_t TotalLength;  // out
  uint32_t TotalSpaceCount;
  uint64_t UseSharedMemory;
  char shm_name[KVXFS_SHM_NAME_SIZE];
} KVXFS_PARITY_ALLOCATION;

// GET_PARITY_DATA.
typedef struct KVXFS_PARITY_DATA {
  char ParityName[KVXFS_PARITY_NAME_SIZE];
  uint64_t Offset;
  uint64_t ReadSize;         // in: wanted; out: read
  uint64_t pReadDataBuffer;  // must not be 0
  char shm_name[KVXFS_SHM_NAME_SIZE];
} KVXFS_PARITY_DATA;

#pragma pack(pop)


// The size of the record of a command, whatever size its code declares; 0
// for a command without a record or a code outside the set. A receiver that
// gets fewer bytes than this pads the record, so no handler reads or writes
// past what it was given.
static inline uint32_t kvxfsctl_record_size(uint32_t code) {
  static const uint32_t kCodes[] = {
    KVXFSCTL_ENTER_PRIVILEGED_MODE, KVXFSCTL_EXIT_PRIVILEGED_MODE, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS,
    KVXFSCTL_SYNC_DRIVE_CACHE, KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE, KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE,
    KVXFSCTL_CREATE_NEW_TRACK, KVXFSCTL_DISABLE_MEDIA_WRITE, KVXFSCTL_ENABLE_MEDIA_WRITE, KVXFSCTL_COMMIT_NEW_TRACK,
    KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE, KVXFSCTL_ENTER_LIMITTED_ACCESS_MODE, KVXFSCTL_EXIT_LIMITTED_ACCESS_MODE,
    KVXFSCTL_RESET_WRITE_VERIFY_MODE, KVXFSCTL_EXIT_EXCLUSIVE_ALLOCATION_MODE,
    KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION, KVXFSCTL_RESERVE_FILE_CREATION, KVXFSCTL_MARK_VOLUME_DIRTY,
    KVXFSCTL_SET_VOLUME_FS_VERSION, KVXFSCTL_VERIFY_RANGE, KVXFSCTL_RESERVE_WRITE_RANGE, KVXFSCTL_WRITE_ATTRIBUTE,
    KVXFSCTL_CLEAR_RECOVERY_REQUIRED_FILE, KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE, KVXFSCTL_DISABLE_QLICON_SETTING,
    KVXFSCTL_PREVENT_SLACCESS_SETTING, KVXFSCTL_SET_WRITE_VERIFY_MODE, KVXFSCTL_REBUILD_FILE_ALLOCATION,
    KVXFSCTL_FLUSH_VOLUME_BUFFERS, KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER,
    KVXFSCTL_DEBUG_NOP, KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, KVXFSCTL_GET_VOLUME_FS_VERSION,
    KVXFSCTL_GET_DEVICE_INFORMATION, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, KVXFSCTL_GET_DEFECT_REPORT_COUNTER,
    KVXFSCTL_GET_VIRTUALFILE_INFO, KVXFSCTL_GET_VOLUME_SET_IDENTIFIER, KVXFSCTL_GET_VOLUME_BACKTRACK_INFORMATION,
    KVXFSCTL_GET_VOLUME_IDENTITY_INFORMATION, KVXFSCTL_GET_WRITE_POLICY_INFORMATION,
    KVXFSCTL_GET_DISC_USAGE_INFORMATION, KVXFSCTL_GET_LAST_FILE_INDEX, KVXFSCTL_GET_CACHEFILE_STATE,
    KVXFSCTL_GET_CARTRIDGE_SVG_STATUS, KVXFSCTL_GET_LOGICAL_VOLUME_IDENTIFIER, KVXFSCTL_GET_FILE_COUNT,
    KVXFSCTL_GET_VOLUME_TRACK_INFORMATION, KVXFSCTL_READ_ATTRIBUTE, KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION,
    KVXFSCTL_SCAN_RANGE, KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION,
    KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING, KVXFSCTL_GET_FILE_NODE_LIST, KVXFSCTL_ENUM_ATTRIBUTE,
    KVXFSCTL_GET_CHILD_NODE_LIST, KVXFSCTL_GET_HASH_LIST, KVXFSCTL_GET_PERFORMANCE,
    KVXFSCTL_GET_SALVAGE_FILE_INFO_LIST, KVXFSCTL_GET_SALVAGE_FILENAME, KVXFSCTL_GET_STATFS_SIZEINFO,
    KVXFSCTL_DUMMY_CLOSE, KVXFSCTL_SETUP_PARITY, KVXFSCTL_ADD_FILE_HASH_INFO, KVXFSCTL_REMOVE_FILE_HASH_INFO,
    KVXFSCTL_DELETE_FILE_ALLOCATION, KVXFSCTL_CUSTOMIZE_FILE_SETTING, KVXFSCTL_ADD_FILE_ALLOCATION,
    KVXFSCTL_REPLACE_FILE_ALLOCATION, KVXFSCTL_REALLOCATE_FILE_RANGE, KVXFSCTL_SET_FILE_CONTROL_OPTION,
    KVXFSCTL_INVALIDATE_CACHE, KVXFSCTL_SET_FILE_VISIBILITY, KVXFSCTL_MOVE_DIRECTORY, KVXFSCTL_GET_ALT_STREAM_INFO,
    KVXFSCTL_GET_UNIQUE_ID, KVXFSCTL_GET_MASTER_FILE_INDEX, KVXFSCTL_QUERY_CUSTOM_FILE_SETTING,
    KVXFSCTL_GET_REAL_WQDFILENAME, KVXFSCTL_DUMMY_CREATE, KVXFSCTL_GET_FILE_HASH_INFO, KVXFSCTL_GET_PARITY_ALLOCATION,
    KVXFSCTL_GET_PARITY_DATA, KVXFSCTL_GET_FILE_ALLOCATION,
  };
  const uint32_t base = KVXFSCTL_BASE(code);
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i)
    if (KVXFSCTL_BASE(kCodes[i]) == base) return KVXFSCTL_SIZE(kCodes[i]);
  return 0;
}

#ifdef __cplusplus
}  // extern "C"

// Each code's size field is its record's size.
static_assert(KVXFSCTL_SIZE(KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION) == sizeof(KVXFS_FILTER_MOUNT_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_RESERVE_FILE_CREATION) == sizeof(KVXFS_RESERVE_FILE_CREATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_FILE_COUNT) == sizeof(KVXFS_RESERVE_FILE_CREATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_MARK_VOLUME_DIRTY) == sizeof(KVXFS_FLUSH_POLICY));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_VERIFY_RANGE) == sizeof(KVXFS_SPACE_ENTRY));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_RESERVE_WRITE_RANGE) == sizeof(KVXFS_SPACE_ENTRY));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_WRITE_ATTRIBUTE) == sizeof(kvxfs_attr_write_data));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_READ_ATTRIBUTE) == sizeof(kvxfs_attr_data));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_CLEAR_RECOVERY_REQUIRED_FILE) == sizeof(KVXFS_UNIQUE_ID));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE) == sizeof(KVXFS_UNIQUE_ID));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_UNIQUE_ID) == sizeof(KVXFS_UNIQUE_ID));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_MASTER_FILE_INDEX) == sizeof(KVXFS_UNIQUE_ID));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_LAST_FILE_INDEX) == sizeof(KVXFS_UNIQUE_ID));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_BACKTRACK_INFORMATION) == sizeof(KVXFS_BACKTRACK_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_SCAN_RANGE) == sizeof(kvxfs_scan_range));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION) == sizeof(kvxfs_rec_req_file_info));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_SALVAGE_FILENAME) == sizeof(kvxfs_rec_req_file_info));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_TRACK_INFORMATION) == sizeof(KVXFS_TRACK_INFORMATION_BUFFER));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION) ==
              sizeof(KVXFS_TRACK_WRITE_RESOURCE_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_DISC_USAGE_INFORMATION) == sizeof(KVXFS_DISC_USAGE_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION) == sizeof(KVXFS_MOUNT_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_DEVICE_INFORMATION) == sizeof(KVXFS_DEVICE_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_IDENTITY_INFORMATION) == sizeof(KVXFS_VOLUME_IDENTITY_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_WRITE_POLICY_INFORMATION) == sizeof(KVXFS_WRITE_POLICY_INFORMATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_STATFS_SIZEINFO) == sizeof(KVXFS_STATFS_SIZEINFO));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_SET_IDENTIFIER) == sizeof(KVXFS_VOLUME_SET_IDENTIFIER));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING) == sizeof(KVXFS_VOLUME_SET_IDENTIFIER_STRING));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_REAL_WQDFILENAME) == sizeof(KVXFS_REAL_WQDFILENAME));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER) == sizeof(KVXFS_LOGICAL_VOLUME_IDENTIFIER));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_LOGICAL_VOLUME_IDENTIFIER) == sizeof(KVXFS_LOGICAL_VOLUME_IDENTIFIER));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_ENUM_ATTRIBUTE) == sizeof(KVXFS_ENUM_ATTRIBUTE));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_REBUILD_FILE_ALLOCATION) == sizeof(KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_FILE_ALLOCATION) == sizeof(kvxfs_space_entries_buf));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_ADD_FILE_ALLOCATION) == sizeof(kvxfs_space_entries_buf));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_REPLACE_FILE_ALLOCATION) == sizeof(KVXFS_REPLACE_SPACE));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_REALLOCATE_FILE_RANGE) == sizeof(KVXFS_REPLACE_SPACE));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_CUSTOMIZE_FILE_SETTING) == sizeof(KVXFS_CUSTOM_FILE_SETTING));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_QUERY_CUSTOM_FILE_SETTING) == sizeof(KVXFS_CUSTOM_FILE_SETTING));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_MOVE_DIRECTORY) == sizeof(KVXFS_MOVE_DIRECTORY));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_FILE_NODE_LIST) == sizeof(KVXFS_NODE_LIST));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_CHILD_NODE_LIST) == sizeof(KVXFS_NODE_LIST));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_HASH_LIST) == sizeof(KVXFS_HASH_LIST));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_FILE_HASH_INFO) == sizeof(KVXFS_HASH_LIST));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_ADD_FILE_HASH_INFO) == sizeof(KVXFS_ADD_FILE_HASH_INFO));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_REMOVE_FILE_HASH_INFO) == sizeof(KVXFS_REMOVE_FILE_HASH_INFO));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_SALVAGE_FILE_INFO_LIST) == sizeof(KVXFS_SALVAGE_FILE_INFO_LIST));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_DUMMY_CREATE) == sizeof(KVXFS_DUMMY_CREATE));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_VIRTUALFILE_INFO) == sizeof(KVXFS_VIRTUALFILE_INFO));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_SETUP_PARITY) == sizeof(KVXFS_SETUP_PARITY));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_ALT_STREAM_INFO) == sizeof(KVXFS_ALT_STREAM_INFO));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_PARITY_ALLOCATION) == sizeof(KVXFS_PARITY_ALLOCATION));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_GET_PARITY_DATA) == sizeof(KVXFS_PARITY_DATA));
static_assert(KVXFSCTL_SIZE(KVXFSCTL_DEBUG_NOP) == 4 && KVXFSCTL_SIZE(KVXFSCTL_GET_VOLUME_FS_VERSION) == 4);

// Offsets of the interface.
static_assert(offsetof(kvxfs_scan_range, Status) == 12 && offsetof(kvxfs_scan_range, Result64) == 16 &&
              offsetof(kvxfs_scan_range, Result32) == 24);
static_assert(offsetof(KVXFS_BACKTRACK_INFORMATION, Current) == 2 && offsetof(KVXFS_BACKTRACK_INFORMATION, End) == 6);
static_assert(offsetof(KVXFS_DEVICE_INFORMATION, ProductId) == 8 &&
              offsetof(KVXFS_DEVICE_INFORMATION, ProductRevision) == 24 &&
              offsetof(KVXFS_DEVICE_INFORMATION, SerialNumber) == 28 &&
              offsetof(KVXFS_DEVICE_INFORMATION, DriveIdentifier) == 44 && offsetof(KVXFS_DEVICE_INFORMATION, reserved) == 60);
static_assert(offsetof(KVXFS_VOLUME_IDENTITY_INFORMATION, DescriptorSerialNumber) == 32 &&
              offsetof(KVXFS_VOLUME_IDENTITY_INFORMATION, VolumeTime) == 36 &&
              offsetof(KVXFS_VOLUME_IDENTITY_INFORMATION, MetadataLocation) == 40);
static_assert(offsetof(KVXFS_STATFS_SIZEINFO, TotalBlocks) == 8 && offsetof(KVXFS_STATFS_SIZEINFO, AvailableBlocks) == 24);
static_assert(offsetof(KVXFS_VOLUME_SET_IDENTIFIER_STRING, VolumeSetIdentifierStrBuffer) == 4);
static_assert(offsetof(KVXFS_REAL_WQDFILENAME, RealNameBuffer) == 4);
static_assert(offsetof(KVXFS_LOGICAL_VOLUME_IDENTIFIER, NameLen) == 128);
static_assert(offsetof(KVXFS_ENUM_ATTRIBUTE, shm_name) == 8);
static_assert(offsetof(KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER, StreamIndex) == 8 &&
              offsetof(KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER, FileSize) == 12 &&
              offsetof(KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER, TotalSpaceCount) == 20 &&
              offsetof(KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER, shm_name) == 32);
static_assert(offsetof(kvxfs_space_entries_buf, shm_name) == 8 &&
              offsetof(kvxfs_space_entries_buf, TotalSpaceCount) == 264);
static_assert(offsetof(KVXFS_REPLACE_SPACE, NewSpace) == 4);
static_assert(offsetof(KVXFS_CUSTOM_FILE_SETTING, Control) == 4 && offsetof(KVXFS_CUSTOM_FILE_SETTING, Permissions) == 8);
static_assert(offsetof(KVXFS_MOVE_DIRECTORY, DestinationPath) == 65);
static_assert(offsetof(KVXFS_NODE_LIST, PathAddress) == 4 && offsetof(KVXFS_NODE_LIST, shm_name) == 12 &&
              offsetof(KVXFS_NODE_LIST, NodeCount) == 268 && offsetof(KVXFS_NODE_LIST, ReturnedEntries) == 272 &&
              offsetof(KVXFS_NODE_LIST, BufferLength) == 276 && offsetof(KVXFS_NODE_LIST, BufferAddress) == 280);
static_assert(sizeof(KVXFS_FILE_NODE_INFO) == 1004 && offsetof(KVXFS_FILE_NODE_INFO, Attributes) == 24 &&
              offsetof(KVXFS_FILE_NODE_INFO, Name) == 28);
static_assert(sizeof(KVXFS_FILE_NODE_INFO_EX) == 1040 && offsetof(KVXFS_FILE_NODE_INFO_EX, ZoneMap) == 28 &&
              offsetof(KVXFS_FILE_NODE_INFO_EX, CreationSeconds) == 32 &&
              offsetof(KVXFS_FILE_NODE_INFO_EX, ModificationSeconds) == 48 && offsetof(KVXFS_FILE_NODE_INFO_EX, Name) == 64);
static_assert(offsetof(KVXFS_HASH_LIST, PathLength) == 4 && offsetof(KVXFS_HASH_LIST, PathAddress) == 8 &&
              offsetof(KVXFS_HASH_LIST, shm_name) == 16 && offsetof(KVXFS_HASH_LIST, TotalEntries) == 272 &&
              offsetof(KVXFS_HASH_LIST, EntriesCopied) == 280 && offsetof(KVXFS_HASH_LIST, BufferLength) == 284 &&
              offsetof(KVXFS_HASH_LIST, BufferAddress) == 288);
static_assert(sizeof(KVXFS_HASH_ENTRY) == 16);
static_assert(offsetof(KVXFS_ADD_FILE_HASH_INFO, HashValue) == 8 && offsetof(KVXFS_ADD_FILE_HASH_INFO, shm_name) == 16);
static_assert(offsetof(KVXFS_SALVAGE_FILE_INFO_LIST, CopyRequest) == 8 &&
              offsetof(KVXFS_SALVAGE_FILE_INFO_LIST, shm_name) == 16);
static_assert(sizeof(KVXFS_SALVAGE_FILE_INFO) == 24 && offsetof(KVXFS_SALVAGE_FILE_INFO, HasSecondGroup) == 14 &&
              offsetof(KVXFS_SALVAGE_FILE_INFO, BlocksA) == 20 && offsetof(KVXFS_SALVAGE_FILE_INFO, BlocksB) == 22);
static_assert(offsetof(KVXFS_SETUP_PARITY, ParityName) == 4);
static_assert(offsetof(KVXFS_ALT_STREAM_INFO, Name) == 12 && offsetof(KVXFS_ALT_STREAM_INFO, reserved) == 269);
static_assert(offsetof(KVXFS_PARITY_ALLOCATION, TotalLength) == 260 &&
              offsetof(KVXFS_PARITY_ALLOCATION, TotalSpaceCount) == 268 &&
              offsetof(KVXFS_PARITY_ALLOCATION, UseSharedMemory) == 272 && offsetof(KVXFS_PARITY_ALLOCATION, shm_name) == 280);
static_assert(offsetof(KVXFS_PARITY_DATA, Offset) == 260 && offsetof(KVXFS_PARITY_DATA, ReadSize) == 268 &&
              offsetof(KVXFS_PARITY_DATA, pReadDataBuffer) == 276 && offsetof(KVXFS_PARITY_DATA, shm_name) == 284);
#endif
