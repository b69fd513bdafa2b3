// The mount argument record and the mount record's creation.
#include "kvxudfsr/mount_args.h"

#include <jexkern/kern_uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/rebuild_list.h"
#include "kvxudfsr/vfsops.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

// Second-generation drive models, which have their own watch values.
constexpr const char* kSecondGeneration[] = {"QRS-K740U", "QRS-K740F", "QRS-K850U", "QRS-K850F", "QLX-K960F"};

uint32_t or_default(uint32_t v, uint32_t d) { return v != 0 ? v : d; }

}  // namespace

extern "C" {

void kvxudfsr_mount_args_defaults(struct kvxudfsr_mount_args* args) {
  std::memset(args, 0, sizeof *args);
  args->magic = KVXUDFSR_MOUNT_ARGS_MAGIC;
  args->max_fs_meta_flg = KVXUDFSR_DEFAULT_MAX_FS_META_FLG;
  args->dsc_chng_wtch_smpls = KVXUDFSR_DEFAULT_WTCH_SMPLS;
  args->dsc_chng_wtch_smpls_G2later = KVXUDFSR_DEFAULT_WTCH_SMPLS_G2;
  args->dsc_chng_wtch_steps = KVXUDFSR_DEFAULT_WTCH_STEPS;
  args->dsc_chng_wtch_steps_G2later = KVXUDFSR_DEFAULT_WTCH_STEPS_G2;
  args->dsc_chng_wtch_ival_sec = KVXUDFSR_DEFAULT_WTCH_IVAL_SEC;
  args->clean_vol_inval_sec = KVXUDFSR_DEFAULT_CLEAN_VOL_SEC;
  args->kvxport_to_sec = KVXUDFSR_DEFAULT_KVXPORT_TO_SEC;
}

int kvxudfsr_mount_args_copyin(const void* data, struct kvxudfsr_mount_args* args) {
  if (data == nullptr || args == nullptr) {
    KVX_COND_FAILED("data");
    return EINVAL;
  }
  const int err = copyin(data, args, sizeof *args);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (args->magic != KVXUDFSR_MOUNT_ARGS_MAGIC) {
    KVX_LOG(kErr, kModFs, "invalid mount argument magic 0x%08x\n", args->magic);
    return EINVAL;
  }
  // Only the core writes the channel name; never trust the caller's bytes.
  args->zormdev_name[KVXUDFSR_CHANNEL_NAME_SIZE - 1] = '\0';
  return 0;
}

void kvxudfsr_mount_args_apply(struct kvxudfsr_mount* mp, const struct kvxudfsr_mount_args* args) {
  mp->args_reserved = args->reserved_word;
  mp->ext_flags = args->ext_flags;
  mp->max_metadata_ad_count = args->max_fs_meta_flg;
  mp->dsc_chng_wtch_smpls = args->dsc_chng_wtch_smpls;
  mp->dsc_chng_wtch_smpls_G2later = args->dsc_chng_wtch_smpls_G2later;
  mp->dsc_chng_wtch_steps = args->dsc_chng_wtch_steps;
  mp->dsc_chng_wtch_steps_G2later = args->dsc_chng_wtch_steps_G2later;
  mp->dsc_chng_wtch_ival_sec = args->dsc_chng_wtch_ival_sec;
  mp->clean_vol_inval_sec = args->clean_vol_inval_sec;
  mp->port_timeout_sec = args->kvxport_to_sec;
}

int kvxudfsr_mount_args_set_channel_name(void* data, const char* name) {
  if (data == nullptr || name == nullptr) return EINVAL;
  char field[KVXUDFSR_CHANNEL_NAME_SIZE] = {};
  std::strncpy(field, name, sizeof field - 1);
  auto* dest = static_cast<char*>(data) + offsetof(struct kvxudfsr_mount_args, zormdev_name);
  size_t done = 0;
  return copyoutstr(field, dest, sizeof field, &done);
}

struct kvxudfsr_mount* kvxudfsr_mount_alloc(void) {
  void* mem = OSMalloc(sizeof(struct kvxudfsr_mount), g_kvxudfsr_malloc_tag);
  if (mem == nullptr) return nullptr;
  std::memset(mem, 0, sizeof(struct kvxudfsr_mount));
  auto* mp = static_cast<struct kvxudfsr_mount*>(mem);
  mp->mounting = 1;
  mp->cache_file_state = -1;
  mp->fsmanage_cache_handle = -1;
  mp->local_fscache_handle = -1;
  mp->fs_version[0] = 11;
  return mp;
}

void kvxudfsr_mount_free(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return;
  // The lists the mount kept for the tools go with it.
  std::free(mp->salvage_file_info_list);
  while (struct kvxudfsr_rebuild_entry* e = mp->rebuild_list) {
    mp->rebuild_list = e->next;
    std::free(e);
  }
  // Clusters a failed flush staged stay listed until the next run starts;
  // when none comes (a read-only volume, nothing changed since) they end
  // here. Their images stay in the cache file, but for what was staged into
  // the held cluster since its slot was last written.
  kvxudfsr_clear_all_clusters(mp);
  // Staged descriptor images a flush kept for the FS-management cache file;
  // unmount frees them, a mount that ends otherwise leaves them here.
  for (uint8_t** image : {&mp->metadata_efe_image, &mp->lvid_copy, &mp->lvid_on_disc, &mp->vds_copy, &mp->vds_re_main_copy,
                          &mp->vds_re_reserve_copy}) {
    std::free(*image);
    *image = nullptr;
  }
  OSFree(mp, sizeof(struct kvxudfsr_mount), g_kvxudfsr_malloc_tag);
}

int kvxudfsr_is_second_generation_drive(const char* product_id) {
  if (product_id == nullptr) return 0;
  for (const char* model : kSecondGeneration) {
    const size_t n = std::strlen(model);
    // The identification is blank-padded.
    if (std::strncmp(product_id, model, n) == 0 && (product_id[n] == '\0' || product_id[n] == ' ')) return 1;
  }
  return 0;
}

uint32_t kvxudfsr_mount_watch_samples(const struct kvxudfsr_mount* mp, int second_generation) {
  return second_generation ? or_default(mp->dsc_chng_wtch_smpls_G2later, KVXUDFSR_DEFAULT_WTCH_SMPLS_G2)
                           : or_default(mp->dsc_chng_wtch_smpls, KVXUDFSR_DEFAULT_WTCH_SMPLS);
}

uint32_t kvxudfsr_mount_watch_steps(const struct kvxudfsr_mount* mp, int second_generation) {
  return second_generation ? or_default(mp->dsc_chng_wtch_steps_G2later, KVXUDFSR_DEFAULT_WTCH_STEPS_G2)
                           : or_default(mp->dsc_chng_wtch_steps, KVXUDFSR_DEFAULT_WTCH_STEPS);
}

}  // extern "C"
