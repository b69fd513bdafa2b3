// The mount argument record: filled by the mount program from its options
// and settings, read by the core's vfs mount, which writes the name of the
// user-agent channel back into it. Native byte order, 32-bit words.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;

#define KVXUDFSR_MOUNT_ARGS_MAGIC 0x41554446u
#define KVXUDFSR_MOUNT_ARGS_SIZE 1084u
#define KVXUDFSR_CHANNEL_NAME_SIZE 1024u

// Built-in values of the tuning words (the mount program starts from them
// and replaces a word only with a setting that is not zero).
#define KVXUDFSR_DEFAULT_MAX_FS_META_FLG 1000u
#define KVXUDFSR_DEFAULT_WTCH_SMPLS 10u
#define KVXUDFSR_DEFAULT_WTCH_SMPLS_G2 10u
#define KVXUDFSR_DEFAULT_WTCH_STEPS 10u
#define KVXUDFSR_DEFAULT_WTCH_STEPS_G2 6u
#define KVXUDFSR_DEFAULT_WTCH_IVAL_SEC 3600u
#define KVXUDFSR_DEFAULT_CLEAN_VOL_SEC 5u
#define KVXUDFSR_DEFAULT_KVXPORT_TO_SEC 180u

struct kvxudfsr_mount_args {
  uint32_t magic;                        // KVXUDFSR_MOUNT_ARGS_MAGIC
  uint32_t reserved[3];
  uint32_t reserved_word;                // copied into the mount record
  int32_t trace_level;                   // resets the trace switches for this mount
  uint32_t ext_flags;                    // KVXUDFSR_EXT_*
  uint32_t max_fs_meta_flg;              // most allocation descriptors of the metadata file
  uint32_t dsc_chng_wtch_smpls;
  uint32_t dsc_chng_wtch_smpls_G2later;
  uint32_t dsc_chng_wtch_steps;
  uint32_t dsc_chng_wtch_steps_G2later;
  uint32_t dsc_chng_wtch_ival_sec;
  uint32_t clean_vol_inval_sec;
  uint32_t kvxport_to_sec;
  char zormdev_name[KVXUDFSR_CHANNEL_NAME_SIZE];  // written by the core, NUL-terminated
};

#ifdef __cplusplus
static_assert(sizeof(struct kvxudfsr_mount_args) == KVXUDFSR_MOUNT_ARGS_SIZE, "mount arguments are 1084 bytes");
static_assert(offsetof(struct kvxudfsr_mount_args, reserved_word) == 16);
static_assert(offsetof(struct kvxudfsr_mount_args, trace_level) == 20);
static_assert(offsetof(struct kvxudfsr_mount_args, ext_flags) == 24);
static_assert(offsetof(struct kvxudfsr_mount_args, max_fs_meta_flg) == 28);
static_assert(offsetof(struct kvxudfsr_mount_args, dsc_chng_wtch_smpls) == 32);
static_assert(offsetof(struct kvxudfsr_mount_args, dsc_chng_wtch_smpls_G2later) == 36);
static_assert(offsetof(struct kvxudfsr_mount_args, dsc_chng_wtch_steps) == 40);
static_assert(offsetof(struct kvxudfsr_mount_args, dsc_chng_wtch_steps_G2later) == 44);
static_assert(offsetof(struct kvxudfsr_mount_args, dsc_chng_wtch_ival_sec) == 48);
static_assert(offsetof(struct kvxudfsr_mount_args, clean_vol_inval_sec) == 52);
static_assert(offsetof(struct kvxudfsr_mount_args, kvxport_to_sec) == 56);
static_assert(offsetof(struct kvxudfsr_mount_args, zormdev_name) == 60);
#endif

// The record as the mount program starts from it: magic and built-in values.
void kvxudfsr_mount_args_defaults(struct kvxudfsr_mount_args* args);
// Copies the caller's record in (copyin) and checks it: 0; EINVAL for no
// record or a wrong magic; the copy's error. Nothing is allocated.
int kvxudfsr_mount_args_copyin(const void* data, struct kvxudfsr_mount_args* args);
// Takes the record's words into the mount record.
void kvxudfsr_mount_args_apply(struct kvxudfsr_mount* kvxudfsrmp, const struct kvxudfsr_mount_args* args);
// Writes the channel name back into the caller's record (copyoutstr), cut
// and NUL-terminated within the field: 0, EINVAL, or the copy's error.
int kvxudfsr_mount_args_set_channel_name(void* data, const char* name);

// A zeroed mount record with its initial values; null when memory runs out.
struct kvxudfsr_mount* kvxudfsr_mount_alloc(void);
void kvxudfsr_mount_free(struct kvxudfsr_mount* kvxudfsrmp);

// Disc-change guard values in force: the argument words, 0 giving the
// built-in ones; `second_generation` for the later drive models.
uint32_t kvxudfsr_mount_watch_samples(const struct kvxudfsr_mount* kvxudfsrmp, int second_generation);
uint32_t kvxudfsr_mount_watch_steps(const struct kvxudfsr_mount* kvxudfsrmp, int second_generation);
// 1 for the drive models of the second generation (product identification).
int kvxudfsr_is_second_generation_drive(const char* product_id);

#ifdef __cplusplus
}
#endif
