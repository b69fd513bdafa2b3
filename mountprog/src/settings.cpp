// The settings read before mounting and the read-only decision.
#include "settings.h"

#include <cstdio>

#include "jexconfig_setting.h"
#include "mount_log.h"
#include "wqd_client.h"

using namespace jexmount;

namespace {

int getConfigValue32(const char* key) {
  char name[32];
  std::snprintf(name, sizeof name, "sg%d", get_sg_num());
  if (!sgconf_lock(true)) {
    MLOG(kErr, "config file mutex lock error.");
    return -1;
  }
  int result = -1;
  FILE* f = config_open_sgdev(name);
  if (f == nullptr) {
    MLOG(kErr, "%s config open failed.", name);
  } else {
    int size = 4;
    unsigned value = 0;
    int got = config_get_uint32(f, key, &size, &value);
    if (got < 1) MLOG(kErr, "getConfigValue failed.readsize=%d", got);
    else result = static_cast<int>(value);
    config_close(f);
  }
  if (!sgconf_lock(false)) {
    MLOG(kErr, "config file mutex unlock error.");
    return -1;
  }
  return result;
}

}  // namespace

void read_settings(FuseMountOptions& o, int& recInhibit) {
  ConfigInitial(nullptr);
  ConfigLock();
  o.dsc_chng_wtch_smpls = getConfigLong("Disc Change Watch Samples", 10);
  o.dsc_chng_wtch_smpls_G2later = getConfigLong("Disc Change Watch Samples G2Later", 10);
  o.dsc_chng_wtch_steps = getConfigLong("Disc Change Watch Steps", 10);
  o.dsc_chng_wtch_steps_G2later = getConfigLong("Disc Change Watch Steps G2Later", 6);
  o.dsc_chng_wtch_ival_sec = getConfigLong("Disc Change Watch Interval Seconds", 3600);
  o.clean_vol_inval_sec = getConfigLong("Clean Volume Interval Seconds", 5);
  if (o.clean_vol_inval_sec <= 0) o.clean_vol_inval_sec = 5;
  o.kvxport_to_sec = getConfigLong("Kvxport TO Sec", 180);
  if (o.kvxport_to_sec <= 0) o.kvxport_to_sec = 180;
  ConfigUnlock();
  o.max_fs_meta_flg = getConfigValue32("Max Fs Mata Flg");
  if (o.max_fs_meta_flg < 0) o.max_fs_meta_flg = 1000;
  recInhibit = static_cast<int>(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Rec Inhibit", 0));
  o.autoVerify = static_cast<int>(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Verify On Write", 1));
}

bool mount_read_only(int finalized, int writeProtected, int recInhibit, int writeUnsupported) {
  return finalized == 1 || writeProtected == 1 || recInhibit == 1 || writeUnsupported == 1;
}


std::string mount_mode_option(bool read_only) {
  char buf[256];
  if (read_only)
    std::snprintf(buf, sizeof buf, "-oro,noatime,noexec,allow_other,blkdev,blksize=%d", 2048);
  else
    std::snprintf(buf, sizeof buf, "-onoexec,allow_other,big_writes,blkdev,blksize=%d", 2048);
  return buf;
}
