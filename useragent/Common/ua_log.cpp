/*
 * Asks the kernel for the thread's id once, then reuses it.
 */
#include "ua_log.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace UaLog {

unsigned threadTag() {
  thread_local const unsigned tag = static_cast<unsigned>(syscall(SYS_gettid));
  return tag;
}

}  // namespace UaLog
