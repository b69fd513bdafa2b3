// Least real forms of two of the core's services that the readers and
// writers call: the disc change (where the writers' tests hand their
// write-behind buffer to the drive) and the FS-management cache file. The
// disc change goes through the real driver to the virtual drive. The
// cartridge memory, drive cache sync and range verify are the core's own
// services on the virtual drive. Shared by the readers' and the writers'
// tests.
#pragma once

#include <cstdint>
#include <vector>

struct vnode;

namespace udffs_test {

// The device vnode a test's mount record carries; the driver takes any
// non-null one for its single client.
inline vnode* device_vnode() { return reinterpret_cast<vnode*>(0x5000); }

// What the stand-ins record, and the faults of the services that have no
// drive behind them yet (the cache agent, the core's disc change).
struct Services {
  std::vector<std::uint8_t> fscache;  // the FS-management cache file
  bool fscache_deleted = false;
  int cache_write_error = 0;  // returned by the next cache writes
  int cache_agent_error = 0;  // the agent's own error of the next cache writes
  int cache_write_error_at = 0;  // nonzero: that write (1 the first) and all after return EIO
  int cache_writes = 0;          // writes asked for
  int disc_change_error = 0;  // returned by the next disc changes
  int disc_changes = 0;
  std::vector<int> reported;  // error classes reported to the core
  // Called before a disc change: a test's write-behind buffer goes to the
  // drive there, as the core's buffers would.
  int (*before_disc_io)() = nullptr;
};

Services& services();
void reset_services();

}  // namespace udffs_test
