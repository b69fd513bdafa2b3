// Settings files of the file-system half:
//  - the process-wide table loaded from the global file /etc/qorv/jexudf/jexudf.conf;
//  - the per-drive state file /etc/qorv/jexudf/jexudf_<sgN>.conf, one key at a time;
//  - single keys of any key=value file (the tools' jexudf-utility.conf) read
//    under a System V semaphore derived from the file's path.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#endif

#if defined(__GNUC__)
#define JEXCONF_EXPORT __attribute__((visibility("default")))
#else
#define JEXCONF_EXPORT
#endif

#define JEXCONF_DIR "/etc/qorv/jexudf"
#define JEXCONF_GLOBAL_FILE "/etc/qorv/jexudf/jexudf.conf"
#define JEXCONF_DEVICE_PREFIX "/etc/qorv/jexudf/jexudf_"
#define JEXCONF_UTILITY_FILE "/etc/qorv/jexudf/jexudf-utility.conf"

// Value kinds (bits 0-1 of ConfigData.flags).
#define CONFIG_KIND_MASK 0x0003u
#define CONFIG_KIND_STRING 0x0000u
#define CONFIG_KIND_LONG 0x0001u
#define CONFIG_KIND_BINARY 0x0002u
#define CONFIG_KIND_NONE 0x0003u
#define CONFIG_DEVICE_MASK 0x00F0u  // non-zero: row of the per-device file
#define CONFIG_DEFAULT_ROW 0x1100u  // set on every default row, not interpreted
#define CONFIG_WRITE_BACK 0x2000u   // a change makes the table count as modified
#define CONFIG_OWNED 0x10000u       // value storage belongs to the table
#define CONFIG_CHANGED 0x20000u     // changed in memory since loaded

// One row of the settings table; a row with a null key ends the table.
typedef struct ConfigData {
  const char* section;  // e.g. "[jex_property]"
  const char* key;
  uint32_t flags;
  int32_t length;  // strings: allocated size incl. NUL; numbers: 8; bytes: count
  union {
    long number;
    char* string;
    unsigned char* bytes;
  } value;
} ConfigData;

#ifdef __cplusplus
static_assert(sizeof(ConfigData) == 32, "ConfigData row is 32 bytes");
static_assert(offsetof(ConfigData, flags) == 16, "flags after section and key");
static_assert(offsetof(ConfigData, value) == 24, "value last");
extern "C" {
#endif

// ---- Global settings table ------------------------------------------------

// Default table: 13 rows of section "[jex_property]" and the end row.
JEXCONF_EXPORT extern const ConfigData initialtable[];
JEXCONF_EXPORT extern const size_t initialtable_size;  // 448

// NULL: global file only (created with the defaults when missing).
// "fuse.<name>": device mode with <name> (at most 30 characters).
JEXCONF_EXPORT void ConfigInitial(const char* name);
// Take / release the process-wide table lock (its holder may nest). The first lock
// builds the table from the defaults and the global file. An unlock from a
// thread that does not hold the lock is refused. C++ callers: jex::config::TableLock.
JEXCONF_EXPORT void ConfigLock(void);
JEXCONF_EXPORT void ConfigUnlock(void);

JEXCONF_EXPORT long getConfigLong(const char* key, long defaultValue);
JEXCONF_EXPORT int getConfigString(const char* key, char* buffer, int size, const char* defaultValue);
JEXCONF_EXPORT int getConfigBin(const char* key, unsigned char* buffer, int size,
                                const unsigned char* defaultValue, int defaultLength);
JEXCONF_EXPORT int setConfigLong(const char* key, long value);
JEXCONF_EXPORT int setConfigString(const char* key, const char* value);
JEXCONF_EXPORT int setConfigBin(const char* key, const unsigned char* value, int length);

// Rewrites the global file from the defaults (true) or from the defaults
// overlaid by the current file (false).
JEXCONF_EXPORT void jex_config_set_default_common(bool defaultsOnly);

// ---- Per-drive state file -------------------------------------------------

JEXCONF_EXPORT extern int g_sg_num;
JEXCONF_EXPORT void set_sg_num(int number);
JEXCONF_EXPORT int get_sg_num(void);

// Creates (or truncates) the device's file, opened "w+".
JEXCONF_EXPORT FILE* config_create(const char* device);
JEXCONF_EXPORT int config_delete(const char* device);
// Opens the existing file of `device` ("sgN") / of "sg" + g_sg_num for update.
JEXCONF_EXPORT FILE* config_open_sgdev(const char* device);
// lstat of the device's file: 0, or -1 with errno.
struct stat;
JEXCONF_EXPORT int config_stat_sgdev(const char* device, struct stat* st);
JEXCONF_EXPORT FILE* config_open(void);
JEXCONF_EXPORT int config_close(FILE* file);
// Writes the 37 default lines at the current position; bytes written or -1.
JEXCONF_EXPORT int config_set_default(FILE* file, const char* device, const char* addr);

// Getters: the first line whose key is a prefix of `label`. -1 on failure.
JEXCONF_EXPORT int config_get_string(FILE* file, const char* label, int* length, char* data);
JEXCONF_EXPORT int config_get_uint8(FILE* file, const char* label, int* length, unsigned char* data);
JEXCONF_EXPORT int config_get_uint32(FILE* file, const char* label, int* length, unsigned int* data);
JEXCONF_EXPORT int config_get_binary(FILE* file, const char* label, int* length, unsigned char* data);

// Setters replace the value of every matching line and rewrite the whole file;
// a key is never added. *writtenlen gets the bytes written or -1. A value with
// a CR or LF is refused (*writtenlen = -1, file unchanged).
JEXCONF_EXPORT FILE* config_set_string(FILE* file, const char* scsidev, const char* label,
                                       const char* data, int* writtenlen);
JEXCONF_EXPORT FILE* config_set_uint8(FILE* file, const char* scsidev, const char* label,
                                      unsigned char data, int* writtenlen);
JEXCONF_EXPORT FILE* config_set_uint32(FILE* file, const char* scsidev, const char* label,
                                       unsigned int data, int* writtenlen);
JEXCONF_EXPORT FILE* config_set_binary(FILE* file, const char* scsidev, const char* label,
                                       const unsigned char* data, int length, int* writtenlen);

// ---- Generic reader and path semaphores ------------------------------------

JEXCONF_EXPORT int semCreateGnrc(const char* filePath);
JEXCONF_EXPORT bool semLockGnrc(const char* filePath);
// Refused unless this process holds the path's lock. C++: jex::config::PathLock.
JEXCONF_EXPORT bool semUnlockGnrc(const char* filePath);
JEXCONF_EXPORT bool semDeleteGnrc(const char* filePath);
JEXCONF_EXPORT FILE* configOpenGnrc(const char* filePath);
JEXCONF_EXPORT unsigned getGnrcConfigValue32(const char* filePath, const char* labelName,
                                             unsigned defaultValue);
JEXCONF_EXPORT int getGnrcConfigString(const char* filePath, const char* labelName, char* buffer,
                                       int* size, const char* defaultValue);

#ifdef __cplusplus
}  // extern "C"

// Exported under their C++ names.
JEXCONF_EXPORT void jex_config_create();
JEXCONF_EXPORT int jex_config_set_default(FILE* file, char* unused1, char* unused2);
JEXCONF_EXPORT bool isConfigModified(const ConfigData* table, bool global);
JEXCONF_EXPORT const char* strnchr(const char* text, size_t length, int character);

namespace jex::config {

// Holds the table lock for its scope.
class TableLock {
 public:
  TableLock() { ConfigLock(); }
  ~TableLock() { ConfigUnlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// Holds a path semaphore for its scope when it could be taken.
class PathLock {
 public:
  explicit PathLock(const char* filePath) : path_(filePath), held_(semLockGnrc(filePath)) {}
  ~PathLock() {
    if (held_) semUnlockGnrc(path_.c_str());
  }
  bool held() const { return held_; }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string path_;
  bool held_;
};

}  // namespace jex::config

#endif  // __cplusplus
