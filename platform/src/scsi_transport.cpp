#include "jex/platform/scsi_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "jex/platform/paths.h"

namespace jex::platform {

int sg_open(const std::string& node, int flags) {
  const std::string path = host_path(node);
  return ::open(path.c_str(), flags | O_CLOEXEC);
}

int sg_io(int fd, sg_io_hdr_t* hdr) { return ::ioctl(fd, SG_IO, hdr); }

int sg_get_version(int fd, int* version) { return ::ioctl(fd, SG_GET_VERSION_NUM, version); }

int sg_close(int fd) { return ::close(fd); }

}  // namespace jex::platform
