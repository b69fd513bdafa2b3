// Stands in for the desktop's mount command in tests: mounts the volume of
// the block device given, as the desktop session would.
#include <cstdio>

#include "DriveCtrl.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <block device>\n", argv[0]);
    return 2;
  }
  WqdUtilityLib::DriveCtrl ctrl(argv[1], false, nullptr);
  return ctrl.mount({}, true) == 0 ? 0 : 1;
}
