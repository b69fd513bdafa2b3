// The drive ioctl command set (VNOP_IOCTL of the driver): the command codes
// in the Linux ioctl encoding, the records that no other driver header
// defines, and the table of the bytes each record really has.
//
// Some codes were issued with a size or direction field that does not match
// the record their callers pass (WQDIOREFORMAT, WQDIOMOUNTLASTSLOT,
// WQDIONEXTSLOTLOAD, WQDIOGETMEDIUMSERIALNUM, WQDIOREADATTRIBUTE,
// WQDIOGETMEDIUMUNIQUEID). The codes stay as the callers use them; the
// dispatcher and any forwarding path go by wqd_ioctl_record_info() instead of
// the code's own size and direction bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wqd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Linux ioctl encoding: bits 30-31 direction, 16-29 size, 8-15 group, 0-7 number.
#define WQD_IOC(dir, group, nr, size) \
  ((unsigned long)(((unsigned long)(dir) << 30) | ((unsigned long)(size) << 16) | ((unsigned long)(group) << 8) | (nr)))
#define WQD_IOC_NONE 0u
#define WQD_IOC_IN 1u   // the caller writes the data
#define WQD_IOC_OUT 2u  // the driver fills it
#define WQD_IOC_INOUT 3u
#define WQD_IOC_DIR(cmd) ((unsigned)(((unsigned long)(cmd) >> 30) & 3u))
#define WQD_IOC_SIZE(cmd) ((unsigned)(((unsigned long)(cmd) >> 16) & 0x3FFFu))
#define WQD_IOC_GROUP(cmd) ((unsigned)(((unsigned long)(cmd) >> 8) & 0xFFu))

// Group 'Q'.
#define WQDIOSCSIPASSTHROUGH 0xC0645101ul
#define WQDIOSCSIIDENTIFY 0x80105109ul
// Group 'U'.
#define WQDIOGETREADWRITEBLOCKSIZEMODEPAGE 0x80065500ul
#define WQDIORESETBACKTRACKINFO 0x00005501ul
#define WQDIOGETDEFECTBITMAP 0xC0105502ul
#define WQDIOSETDEFECTBITMAP 0xC0105503ul
#define WQDIOCSETOPCRESOURCEDATA 0xC0025504ul
#define WQDIOMAINTEREADERRORINFO 0x800C5505ul
#define WQDIOREPORTERROR 0x40015506ul
#define WQDIOCHECKWRITEUNSUPPORT 0x80015507ul
#define WQDIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE 0x80085508ul
#define WQDIOGETPERFORMANCE 0xC0045509ul
#define WQDIOGETDEVINFO 0x80505564ul
#define WQDIOGETDDS 0x80645566ul
#define WQDIOGETDFL 0xC0185567ul
#define WQDIOINCREMENTDFLCOUNT 0x00005569ul
#define WQDIOGETWRITEFAILCOUNT 0x8004556Aul
#define WQDIOBLINKACCESSLED 0x4004556Bul
#define WQDIOCREPORTPROTECTKEY 0x8004556Cul
#define WQDIOCDISABLEWRPROTECT 0x4008556Dul
#define WQDIORESERVEWRITERANGE 0x4008556Eul
#define WQDIOSETMOUNTINFO 0x401055C8ul
#define WQDIOGETMOUNTINFO 0x801055C9ul
#define WQDIOENABLEMEDIAICON 0x000055D2ul
#define WQDIONOTIFYUNMOUNT 0x400455D3ul
#define WQDIOCREADDISCINFO 0xC02855D4ul
#define WQDIOCREADTRACKINFO 0xC03C55D5ul
#define WQDIOGETMEDIUMTYPE 0x800155D6ul
#define WQDIOCCLOSETRACKSESSION 0x000055D7ul
#define WQDIOVERIFYRANGE 0x400855D8ul
#define WQDIOCGETOPCRESOURCEDATA 0x800255D9ul
#define WQDIOCSTARTSTOPUNIT 0x400155DAul
#define WQDIOCMECHANISMSTATUS 0x800C55DBul
#define WQDIOMOUNTLASTSLOT 0x000055DCul
#define WQDIOSETROLLBACKPOINT 0x400C55DDul
#define WQDIOGETROLLBACKPOINT 0x800C55DEul
#define WQDIODELETEROLLBACKPOINT 0x000055DFul
#define WQDIOCGETSLOTINFO 0x801055E0ul
#define WQDIOAUTOFORMATREQUEST 0xC02F55E1ul
#define WQDIOCSETSLOTINFO 0x401055E2ul
#define WQDIONEXTSLOTLOAD 0x800155E4ul
#define WQDIOWRITEATTRIBUTE 0x41D855E5ul
#define WQDIOREADATTRIBUTE 0x81D855E6ul
#define WQDIOSETROLLBACKPOINT2 0x400C55E7ul
#define WQDIOGETROLLBACKPOINT2 0x800C55E8ul
#define WQDIODELETEROLLBACKPOINT2 0x000055E9ul
#define WQDIOSCSICACHECHECK 0x400155EAul
#define WQDIOSCSICACHECLEAR 0x000055EBul
#define WQDIOSETMEDIUMPROTECT 0x400155ECul
#define WQDIOGETAUTOFORMATTEDFLAG 0xC00C55EDul
#define WQDIOSETREALLOCCONTROL 0x401455EEul
#define WQDIOSETVOLUMENAME 0x400C55EFul
#define WQDIOCREADFORMATCAPACITY 0x800C55F0ul
#define WQDIOBACKTRACKSTART 0x400D55F1ul
#define WQDIOGETBACKTRACKINFO 0x800855F2ul
#define WQDIOREFORMAT 0x800455F3ul
#define WQDIOISFORMATTED 0xC00455F4ul
#define WQDIOLASTWRITTENSLOT 0x000055F5ul
#define WQDIOCMWRITEPROTECT 0x800455F6ul
#define WQDIOSETBEFOREACCESSMODE 0x400455F7ul
#define WQDIOGETBEFOREACCESSMODE 0x800455F8ul
#define WQDIOREPORT1500HCRCRESULT 0x800155F9ul
#define WQDIOSEARCHNEXTNWA 0xC01055FAul
#define WQDIOREBUILDDFLMAP 0x000055FBul
#define WQDIOGETMEDIUMUNIQUEID 0x801455FCul
#define WQDIORESERVETRACKANDWRITELASTAVDP 0xC00A55FDul
#define WQDIOSETDEVICENAMEFORFSCACHEAGENT 0x400C55FEul
#define WQDIOGETMEDIUMSERIALNUM 0x800155FFul
// Group 'd'.
#define DKIOCSYNCHRONIZECACHE 0x00006416ul
#define DKIOCBLOCKSIZE 0x80046418ul
#define DKIOCBLOCKCOUNT 0x80086419ul

#define WQD_IOCTL_CODE_COUNT 71

// --- Records of the set not defined in wqd_records.h -------------------------

// WQDIOGETDFL: the caller's DFL buffer, its length, the unit address and the
// unit count the drive reports.
typedef struct wqd_dfl_request {
  uint8_t* buffer;
  uint32_t address;   // offset 8: DFL unit to read
  uint32_t units;     // offset 12: out, units the drive reports
  uint32_t length;    // offset 16: bytes of the buffer
  uint32_t reserved;
} wqd_dfl_request;

// WQDIOMOUNTLASTSLOT: low byte = drive-verify setting (non-zero: on).
typedef struct wqd_mount_last_slot {
  uint32_t drive_verify;
} wqd_mount_last_slot;

// WQDIOREFORMAT: formatted flag out, drive-verify setting in.
typedef struct wqd_reformat {
  uint32_t formatted;
  uint32_t drive_verify;
} wqd_reformat;

// WQDIOISFORMATTED: the loaded disc's formatted flag, and whether it holds
// recorded data (a volume of this system or another's, however damaged);
// a disc that does must not be formatted automatically.
typedef struct wqd_is_formatted {
  uint8_t formatted;
  uint8_t holds_data;
  uint8_t reserved[2];
} wqd_is_formatted;

// WQDIOGETMEDIUMSERIALNUM: the medium serial number (cartridge attribute 0401h).
typedef struct wqd_medium_serial {
  char serial[32];
} wqd_medium_serial;

// WQDIOGETMEDIUMUNIQUEID: identifier bytes out, the caller's length in at 16.
typedef struct wqd_medium_unique_id {
  uint8_t id[16];
  uint32_t length;
} wqd_medium_unique_id;

// WQDIOSETDEVICENAMEFORFSCACHEAGENT: name length with its NUL, then
// (unaligned) the name's address.
#pragma pack(push, 1)
typedef struct wqd_name_record {
  uint32_t length;
  const char* name;
} wqd_name_record;
#pragma pack(pop)

// WQDIOCREADFORMATCAPACITY, WQDIOCMECHANISMSTATUS: raw 12-byte replies.
typedef struct wqd_raw12 {
  uint8_t bytes[12];
} wqd_raw12;

// --- What each code really carries -------------------------------------------

// The record holds addresses that are valid only inside the mount process;
// the control file must refuse such codes from other processes.
#define WQD_IOCTL_F_POINTERS 0x1u
// The code's own size or direction bits differ from the record.
#define WQD_IOCTL_F_CODE_MISLABELLED 0x2u

typedef struct wqd_ioctl_record_info {
  unsigned long code;
  const char* name;
  uint32_t size;       // bytes the record really has
  uint32_t direction;  // WQD_IOC_* of the record
  uint32_t flags;      // WQD_IOCTL_F_*
} wqd_ioctl_record_info;

// 0 and the entry for a code of the set, 56 for any other code, 22 for a null
// out pointer.
int wqd_ioctl_record_lookup(unsigned long code, wqd_ioctl_record_info* out);

// The whole table, WQD_IOCTL_CODE_COUNT entries ordered by group and number.
const wqd_ioctl_record_info* wqd_ioctl_record_table(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(wqd_dfl_request) == 24, "DFL request is 24 bytes");
static_assert(offsetof(wqd_dfl_request, address) == 8 && offsetof(wqd_dfl_request, units) == 12 &&
                  offsetof(wqd_dfl_request, length) == 16,
              "DFL request words at 8, 12, 16");
static_assert(sizeof(wqd_mount_last_slot) == 4, "mount-last-slot word is 4 bytes");
static_assert(sizeof(wqd_reformat) == 8, "reformat record is two words");
static_assert(sizeof(wqd_is_formatted) == 4 && offsetof(wqd_is_formatted, holds_data) == 1,
              "formatted answer is one word, the flag in its first byte");
static_assert(sizeof(wqd_medium_serial) == 32, "medium serial is 32 bytes");
static_assert(sizeof(wqd_medium_unique_id) == 20 && offsetof(wqd_medium_unique_id, length) == 16,
              "unique id record is 20 bytes, length at 16");
static_assert(sizeof(wqd_name_record) == 12 && offsetof(wqd_name_record, name) == 4,
              "name record is 12 bytes, address at 4");
static_assert(sizeof(wqd_raw12) == 12, "raw reply is 12 bytes");
#endif
