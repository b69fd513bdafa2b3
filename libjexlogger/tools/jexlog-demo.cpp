// Writes a few log records and touches the settings files, for the demo.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "jexconfig_setting.h"
#include "jexlogger.h"

// The steps run in sequence and the exit status is 0 whatever the calls return; their results show
// only in the printed lines and the log. The thread id is taken once and given to each record.
int main() {
  unsigned tid = static_cast<unsigned>(::gettid());
  WriteLogA(LogFunc::LV_NOTI, LogFunc::MOD_FUSE, LogFunc::CMT_MESSAGE, __func__, __LINE__, tid,
            "demo started pid=%d", static_cast<int>(::getpid()));
  WriteLogANoMessage(LogFunc::LV_NOTI, LogFunc::MOD_FUSE, LogFunc::CMT_ENTRY, __func__, __LINE__, tid);
  Logger_SetProductSerialNo("QV0001234");

  {
    // The braces end the lock object's life right after the two reads, before config_create is
    // called below.
    jex::config::TableLock table;
    std::printf("LogLevel=0x%08lx MaxLogFiles=%ld\n", getConfigLong("LogLevel", 0), getConfigLong("MaxLogFiles", 0));
  }

  set_sg_num(3);
  // A null file skips the whole sg3 part, and the demo goes on with the tools file.
  if (FILE* f = config_create("sg3")) {
    config_set_default(f, "sg3", nullptr);
    int written = 0;
    config_set_uint32(f, "sg3", "Mount Status", 0x80000003u, &written);
    unsigned v = 0;
    int len = 4;
    config_get_uint32(f, "Mount Status", &len, &v);
    std::printf("Mount Status read back: 0x%08X\n", v);
    // The text after the line break has the form of a setting of its own.
    config_set_string(f, "sg3", "Volume Name", "bad\nInjected=1", &written);
    std::printf("value with a line break: written=%d (refused)\n", written);
    config_close(f);
  }

  unsigned verify = getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Verify On Write", 1);
  std::printf("Verify On Write (tools file) = %u\n", verify);
  char cache[256];
  // Passed by address below, holding the 256 bytes of the buffer.
  int size = sizeof cache;
  getGnrcConfigString(JEXCONF_UTILITY_FILE, "Local Cache Path", cache, &size, "/tmp");
  std::printf("Local Cache Path (tools file) = %s\n", cache);

  WriteLogA(LogFunc::LV_ERR, LogFunc::MOD_DRV, LogFunc::CMT_MESSAGE | LogFunc::CMT_OPERATOR_EVENT, __func__,
            __LINE__, tid, "operator event: two\r\nlines");
  WriteLogANoMessage(LogFunc::LV_NOTI, LogFunc::MOD_FUSE, LogFunc::CMT_EXIT, __func__, __LINE__, tid);
  return 0;
}
