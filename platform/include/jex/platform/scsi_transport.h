// The one SCSI pass-through of the system.
//
// Every SG_IO the system sends (driver, probe, tools, drive reporters) goes
// through these calls. The node path is resolved with host_path(); when the
// resolved node is a Unix-domain socket the request is carried to the virtual
// drive listening there and the reply fills the header exactly as the kernel's
// sg driver would. Otherwise the calls are the real open(2) + ioctl(SG_IO).
#pragma once

#include <scsi/sg.h>

#include <string>

namespace jex::platform {

// Opens a SCSI generic node ("/dev/sg3"). Returns a descriptor, or -1 with errno set.
int sg_open(const std::string& node, int flags);

// ioctl(fd, SG_IO, hdr): 0 when the exchange took place (inspect status,
// host_status, driver_status and sense as for the kernel), -1 with errno when
// it could not be carried out at all.
int sg_io(int fd, sg_io_hdr_t* hdr);

// ioctl(fd, SG_GET_VERSION_NUM, version): 0, or -1 with errno.
int sg_get_version(int fd, int* version);

// Closes a descriptor returned by sg_open().
int sg_close(int fd);

}  // namespace jex::platform
