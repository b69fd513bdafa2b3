// jex-premount: prepares a drive and its cartridge the way the mount program
// does before it mounts: the mount preparation, then the mount of the last
// written disc, which formats a blank cartridge. Used by the demo until the
// mount program drives these steps itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wqd_client.h"
#include "wqd_ioctl.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jex-premount sgN /dev/sdX\n");
    return 2;
  }
  int finalized = 0, write_protected = 0, write_unsupported = 0;
  const int pre = premount_operation(argv[1], argv[2], &finalized, &write_protected, &write_unsupported);
  std::printf("mount preparation: %d (finalized %d, write-protected %d, write-unsupported %d)\n", pre, finalized,
              write_protected, write_unsupported);
  if (pre != 0) {
    clientif_delete();
    return 1;
  }
  wqd_mount_last_slot req{};
  req.drive_verify = 0;
  const int mount = VNOP_IOCTL(nullptr, WQDIOMOUNTLASTSLOT, &req, 0, nullptr);
  std::printf("mount of the last written disc: %d\n", mount);
  clientif_delete();
  return mount == 0 ? 0 : 1;
}
