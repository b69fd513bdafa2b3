// A volume mounted whole through the operation tables (the real driver on
// the virtual drive, the real cache agent, a stand-in user agent), with the
// control commands sent through the dispatcher as the mount program sends
// them, from this process or on behalf of other real processes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ctl_handlers.h"
#include "mounted_rig.h"

namespace ctl_test {

using Node = struct kvxudfsr_cache_node;

// A child process that sleeps until it is ended; its pid stands for a
// caller other than this process.
class Child {
 public:
  Child();
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // A child of this child.
  pid_t grandchild() const { return grandchild_; }
  // Ends it (and its child) and reaps it.
  void end();

 private:
  pid_t pid_ = -1;
  pid_t grandchild_ = -1;
  int pipe_ = -1;
};

class CtlRig : public volume_mount_test::MountedRig {
 protected:
  int ioctl_root(uint32_t code, void* data = nullptr, pid_t pid = getpid()) { return ioctl(root(), code, data, pid); }

  // Register, enter privileged mode and mark the volume with `policy`, as
  // an administration tool does, from process pid.
  void privileged(pid_t pid, int policy = -1);
};

}  // namespace ctl_test
