// jexudf.probe: tells udev the label, type and usage of the cartridge in an
// archive drive. Reads only; logs only to syslog.
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jex/platform/paths.h"
#include "jex/platform/sysfs.h"
#include "jex/platform/scsi_transport.h"
#include "jexmount/shell.h"
#include "jex_sysv_sem.h"
#include "label_encoding.h"

namespace {

constexpr uint32_t kTimeoutMs = 60000;
constexpr int kLabelSize = 256;
constexpr uint16_t kMediumSerialAttribute = 0x0401;
// Has to cover what get_medium_serial_num takes from the reply: 9 header bytes and 32 of text, 41
// of the 44.
constexpr uint16_t kSerialAllocation = 44;

// One command on its way to scsi_ioctl. The data buffer stays the caller's; sense_len limits what
// the driver writes to sense and must not exceed 48.
struct scsireq {
  int direction;  // 1: data from the device
  uint32_t timeout;
  uint8_t cdb[16];
  uint8_t cdb_len;
  uint8_t* data;
  uint32_t data_len;
  uint32_t resid;
  uint8_t sense[48];
  uint8_t sense_len;
};

struct wqd_read_attribute_data {
  uint16_t id;
  uint16_t length;
  uint8_t flag;
  uint8_t* data;
};

void shell_syslog(const char*, const char* message) { syslog(LOG_ERR, "%s", message); }

bool is_exist_scsi_generic_driver() {
  struct stat st;
  return stat(jex::platform::host_path("/sys/class/scsi_generic").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name comes back as a malloc copy that the caller frees, or null. The log line relies on the
// errno that the failed lookup left.
char* get_generic_device(const char* name) {
  const std::string sg = jex::platform::scsi_generic_of(name);
  if (sg.empty()) {
    syslog(LOG_ERR, "Can't open directory /sys/block/%s/device/scsi_generic/ : %s\n", name, std::strerror(errno));
    return nullptr;
  }
  return strdup(sg.c_str());
}

int check_scsi_io_support(int fd) {
  int version = 0;
  int r = jex::platform::sg_get_version(fd, &version);
  if (r != 0) return r;
  // Version 30000 stands for 3.0.0, the first sg driver with the sg_io_hdr interface that
  // scsi_ioctl uses.
  return version >= 30000 ? 0 : -1;
}

// Returns 0 on success, otherwise EINVAL for a bad descriptor, the negative result of sg_io, or -1
// for a check the driver flagged. The callers here only tell zero from non-zero.
int scsi_ioctl(int fd, scsireq* req) {
  syslog(LOG_DEBUG, "scsi_ioctl+++\n");
  int err = 0;
  if (fd < 0) {
    syslog(LOG_ERR, "unknown scsi device. err=%d\n", EINVAL);
    err = EINVAL;
  } else {
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = req->direction == 1 ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    // A request without data overrides the direction, as medium_exist's does: its direction 0
    // would otherwise mean sending to the device.
    if (req->data == nullptr || req->data_len == 0) hdr.dxfer_direction = SG_DXFER_NONE;
    hdr.cmdp = req->cdb;
    hdr.cmd_len = req->cdb_len;
    hdr.dxferp = req->data;
    hdr.dxfer_len = req->data_len;
    hdr.sbp = req->sense;
    hdr.mx_sb_len = req->sense_len;
    hdr.timeout = req->timeout;
    int r = jex::platform::sg_io(fd, &hdr);
    if (r < 0) {
      syslog(LOG_ERR, "ioctl(SG_IO) failed. err:0x%08X\n", static_cast<unsigned>(r));
      err = r;
    } else if ((hdr.info & SG_INFO_CHECK) != 0) {
      if (hdr.masked_status == 0) {
        syslog(LOG_DEBUG, "SCSI:GOOD OPC=%02X\n", req->cdb[0]);
      } else if (hdr.masked_status == 1) {
        syslog(LOG_WARNING, "SCSI:CHECK_CONDITION OPC=%02X : SK/ASC/ASCQ=%02X/%02X/%02X\n", req->cdb[0],
               req->sense[2], req->sense[12], req->sense[13]);
      } else {
        syslog(LOG_ERR, "SCSI:UNKNOWN OPC=%02X : sg_hdr.masked_status=%02X\n", req->cdb[0], hdr.masked_status);
      }
      if (hdr.host_status != 0) syslog(LOG_ERR, "SCSI host_status=0x%x\n", hdr.host_status);
      // Host status 7 is DID_ERROR. It leaves err at 0, so the command counts as done even if a
      // check condition was logged above; with any other host status the flagged check ends in -1.
      if (hdr.host_status == 7) {
        syslog(LOG_WARNING, "SG_ERR_DID_ERROR ignore\n");
        if (hdr.driver_status != 0) syslog(LOG_ERR, "SCSI driver_status=0x%x\n", hdr.driver_status);
      } else {
        if (hdr.driver_status != 0) syslog(LOG_ERR, "SCSI driver_status=0x%x\n", hdr.driver_status);
        err = -1;
      }
    } else if (req->direction == 1 && req->data != nullptr) {
      req->resid = static_cast<uint32_t>(hdr.resid);
    }
  }
  syslog(LOG_DEBUG, "scsi_ioctl---, err(%d)\n", err);
  return err;
}

scsireq new_request(int direction, uint8_t cdb_len, uint8_t* data, uint32_t len, uint8_t sense_len) {
  scsireq r{};
  r.direction = direction;
  r.timeout = kTimeoutMs;
  r.cdb_len = cdb_len;
  r.data = data;
  r.data_len = len;
  r.sense_len = sense_len;
  return r;
}

// The CDB stays all zero, and opcode 0x00 is TEST UNIT READY: it moves no data and fails while no
// medium is ready. A failure becomes 5, whatever its cause.
int medium_exist(int fd) {
  syslog(LOG_DEBUG, "medium_exist+++");
  scsireq r = new_request(0, 12, nullptr, 0, 16);
  int err = scsi_ioctl(fd, &r);
  syslog(LOG_DEBUG, "medium_exist---");
  return err == 0 ? 0 : 5;
}

// The results 19, 22 and 5 are the values of ENODEV, EINVAL and EIO. The length is one byte wide,
// as is its place in CDB byte 4.
int scsi_inquiry(int fd, uint8_t evpd, uint8_t page, uint8_t* buf, uint8_t len) {
  syslog(LOG_DEBUG, "scsi_inquiry+++");
  int err = 0;
  if (fd < 0) {
    err = 19;
  } else if (buf == nullptr) {
    err = 22;
  } else {
    scsireq r = new_request(1, 12, buf, len, 48);
    r.cdb[0] = 0x12;
    r.cdb[1] = evpd;
    r.cdb[2] = page;
    r.cdb[4] = len;
    if (scsi_ioctl(fd, &r) != 0) {
      syslog(LOG_ERR, "init::INQUIRY Unknown.");
      err = 5;
    }
  }
  syslog(LOG_DEBUG, "scsi_inquiry---, err(%d)", err);
  return err;
}

// The product name from INQUIRY picks the command: a vendor opcode for three names, READ
// ATTRIBUTE(16) for the rest. A failed INQUIRY does not end the read; if the buffer is still zero,
// no name matches and the standard command is used. a->data must have room for a->length bytes.
int scsi_read_attr(int fd, wqd_read_attribute_data* a) {
  if (fd < 0 || a == nullptr || a->data == nullptr) {
    syslog(LOG_ERR, "invalid parameter. fd=%d attr_data=0x%p.", fd, static_cast<void*>(a));
    return 22;
  }
  uint8_t inquiry[36] = {};
  (void)scsi_inquiry(fd, 0, 0, inquiry, sizeof inquiry);
  const char* product = reinterpret_cast<const char*>(inquiry + 16);
  // The product field is padded with blanks, not ended by a zero, so just its first nine
  // characters are compared; a longer name with the same start matches too.
  const bool vendor_form = std::strncmp(product, "QRS-K850U", 9) == 0 || std::strncmp(product, "QRS-K850F", 9) == 0 ||
                           std::strncmp(product, "QLX-K960F", 9) == 0;
  scsireq r = new_request(1, vendor_form ? 12 : 16, a->data, a->length, 48);
  if (vendor_form) {
    r.cdb[0] = 0xDA;
    // Both forms take numbers high byte first, only at different offsets: id 0x0401 goes out as 04
    // 01 and length 44 as 00 2C.
    r.cdb[4] = static_cast<uint8_t>(a->id >> 8);
    r.cdb[5] = static_cast<uint8_t>(a->id);
    r.cdb[8] = static_cast<uint8_t>(a->length >> 8);
    r.cdb[9] = static_cast<uint8_t>(a->length);
  } else {
    r.cdb[0] = 0x8C;
    r.cdb[1] = 0;
    r.cdb[8] = static_cast<uint8_t>(a->id >> 8);
    r.cdb[9] = static_cast<uint8_t>(a->id);
    r.cdb[12] = static_cast<uint8_t>(a->length >> 8);
    r.cdb[13] = static_cast<uint8_t>(a->length);
  }
  return scsi_ioctl(fd, &r);
}

// Looks at the text up to its first zero byte or length bytes. It refuses a serial that is empty,
// starts with a dot, or holds a control character or one of the listed characters; blanks and
// bytes from 0x80 up pass. A refusal makes main fall back to the default label.
int check_medium_serial_num(const char* str, size_t length) {
  if (str == nullptr) {
    syslog(LOG_ERR, "Invalid parameter. str=0x%p\n", static_cast<const void*>(str));
    return 22;
  }
  if (str[0] == '.') {
    syslog(LOG_ERR, "invalid string '%s'\n", str);
    return 1;
  }
  if (str[0] == '\0') {
    syslog(LOG_ERR, "invalid string '%s'\n", str);
    return 2;
  }
  for (size_t i = 0; i < length && str[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(str[i]);
    if (c < 0x20) {
      syslog(LOG_ERR, "string '%s' contains '%c'(%0x)\n", str, c, c);
      return 3;
    }
    if (std::strchr("\"*/:<>?\\|\x7f", c) != nullptr) {
      syslog(LOG_ERR, "string '%s' contains '%c'(%0x)\n", str, c, c);
      return 4;
    }
  }
  return 0;
}

// The text must come in zeroed and longer than 32 bytes, as get_serial_num hands it over: the copy
// adds no ending zero, and the check and the caller's strlen rely on one.
int get_medium_serial_num(int fd, char* text, size_t size) {
  if (fd < 0 || text == nullptr) {
    syslog(LOG_ERR, "get_medium_serial_num >>> invalid parameter. fd:%d volumename_utf8=0x%p", fd,
           static_cast<void*>(text));
    return 22;
  }
  uint8_t data[kSerialAllocation] = {};
  wqd_read_attribute_data a{kMediumSerialAttribute, kSerialAllocation, 0, data};
  int err = scsi_read_attr(fd, &a);
  if (err != 0) {
    syslog(LOG_ERR, "scsi_read_attr failed. err:%d", err);
    return err;
  }
  if (size < 32) {
    syslog(LOG_ERR, "buffer is too small");
    return -1;
  }
  // The value begins after 9 bytes: a 4-byte length, then the attribute's id (2), format (1) and
  // own length (2).
  std::memcpy(text, data + 9, 32);
  err = check_medium_serial_num(text, size);
  if (err != 0) {
    syslog(LOG_ERR, "check_medium_serial_num err=%dx", err);
    return err;
  }
  if (text[0] != '\0') {
    // Cuts the padding from the right and keeps blanks inside: for "AB 12" it clears bytes 31 down
    // to 5 and stops at the '2'. Zero bytes in the tail are stepped over.
    for (int i = 31; i >= 0; --i) {
      if (text[i] == ' ') text[i] = '\0';
      else if (text[i] != '\0') break;
    }
  }
  return 0;
}

int get_serial_num(int fd, char* text, size_t max) {
  syslog(LOG_DEBUG, "get_serial_num+++");
  int err;
  if (fd < 0 || text == nullptr || max == 0) {
    err = 22;
    syslog(LOG_ERR, "get_serial_num >>> invalid parameter. err=%d", err);
  } else {
    std::memset(text, 0, max);
    err = get_medium_serial_num(fd, text, max);
    if (err != 0) {
      syslog(LOG_ERR, "get_medium_serial_num failed. err=%d", err);
    } else {
      syslog(LOG_DEBUG, "get_medium_serial_num >>> media read:volumename(bytelen=%zd)=[%s]", std::strlen(text), text);
      // A serial of 32 blanks passes the character check and is trimmed to nothing; it counts as a
      // failure here, so main prints the default label.
      if (text[0] == '\0') {
        syslog(LOG_ERR, "no text");
        err = -1;
      }
    }
  }
  syslog(LOG_DEBUG, "get_serial_num---");
  return err;
}

// The lock keeps overlapping probes of one drive apart; it is the probe's
// own and closed to other users. A set planted under the key by someone else
// is not trusted (it is removed and made afresh), and the wait for the lock
// is bounded: past it the probe goes on without the lock.
constexpr std::chrono::milliseconds kLockWait{10000};

// The key comes from the drive's own node, so probes of one drive meet at the same set. A set that
// was opened but could not be prepared is removed again.
int scsi_sem_create(const char* node) {
  if (node == nullptr) {
    syslog(LOG_ERR, "[NG]invalid parameter. scsidev == NULL");
    return -1;
  }
  const key_t key = ftok(jex::platform::host_path(node).c_str(), 'S');
  const jex::sysv::OpenResult r = jex::sysv::open_set(key);
  if (r.id < 0) {
    syslog(LOG_ERR, "[NG]Failed to get the semaphore path[%s]", node);
    return -1;
  }
  if (r.err != 0) {
    syslog(LOG_ERR, "[NG]Failed to set the semaphoreID(ctl_arg.val) sid[%d]", r.id);
    jex::sysv::remove(r.id);
    return -1;
  }
  return r.id;
}

// Takes the lock for a negative delta, waiting at most kLockWait, and gives it back for a positive
// one. A failed step removes the set; main goes on regardless, and its later unlock and delete on
// that id then fail with a log line. Both texts are formats that must take one int, the id.
bool sem_step(int id, short delta, const char* start_text, int start_level, const char* fail_text) {
  if (id == -1) {
    syslog(start_level, start_text, id);
    return false;
  }
  bool done;
  if (delta < 0) {
    done = jex::sysv::lock(id, kLockWait) == jex::sysv::LockResult::ok;
  } else {
    struct sembuf op = {0, delta, SEM_UNDO};
    done = semop(id, &op, 1) == 0;
  }
  if (!done) {
    syslog(LOG_ERR, fail_text, id);
    semctl(id, 0, IPC_RMID);
    return false;
  }
  return true;
}

bool scsi_sem_lock(int id) { return sem_step(id, -1, "Lock[Start] NG sid[%d]", LOG_INFO, "Lock[NG] sid[%d]"); }
bool scsi_sem_unlock(int id) { return sem_step(id, 1, "Unlock[Start] NG sid[%d]", LOG_ERR, "Unlock[NG] sid[%d]"); }

bool scsi_sem_delete(int id) {
  if (id == -1) {
    syslog(LOG_ERR, "delete[Start] NG sid[%d]", id);
    return false;
  }
  if (semctl(id, 0, IPC_RMID) != 0) {
    syslog(LOG_ERR, "delete[NG] sid[%d]", id);
    return false;
  }
  return true;
}

void print_label(const std::string& label) {
  std::printf("ID_FS_LABEL=\"%s\"\n", jexprobe::label_safe(label).c_str());
  std::printf("ID_FS_LABEL_ENC=\"%s\"\n", jexprobe::label_encoded(label).c_str());
  // The log gets the encoded form, so a blank in the serial shows there as \x20.
  syslog(LOG_INFO, "output volume label [%s]\n", jexprobe::label_encoded(label).c_str());
}

constexpr const char* kUsage = "Usage: jexudf.probe DEVICE_NAME\n";

// A failure of the run: to the system log and, for a person, standard error
// (standard output is udev's).
__attribute__((format(printf, 1, 2))) void failure(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(LOG_ERR, "%s", text);
  // The callers' messages come with and without a newline; those at the end are dropped because
  // fprintf adds its own.
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  std::fprintf(stderr, "jexudf.probe: %s\n", text);
}

}  // namespace

// Takes the drive's lock before opening the node and lets go in reverse: close, unlock, delete. A
// return of -1 reaches the parent process as status 255, and no variable has been printed by then,
// so udev sees either none or those of a finished run.
int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s\n"
                "Prints the udev variables ID_FS_LABEL, ID_FS_LABEL_ENC, ID_FS_TYPE and ID_FS_USAGE\n"
                "of the cartridge in the archive drive whose block device is DEVICE_NAME (a kernel\n"
                "name such as sdb). The label is the cartridge's serial number, or JEX(DEVICE_NAME).\n"
                "\n"
                "Exit status: 0 printed, 255 wrong arguments or no cartridge could be read\n"
                "(the cause on standard error and in the system log).\n",
                kUsage);
    return 0;
  }
  // Standard output is udev's; what went wrong goes to standard error.
  if (argc < 2 || argv[1] == nullptr || argv[1][0] == '-' || argc > 2) {
    std::fputs(kUsage, stderr);
    return -1;
  }
  openlog("jexudf.probe", LOG_PID, LOG_DAEMON);
  jex_shell_set_log(shell_syslog);
  const char* name = argv[1];
  syslog(LOG_DEBUG, "probe.jexudf dev=%s", name);
  if (!is_exist_scsi_generic_driver()) {
    // The result is not needed: if sg is still missing, the lookup of the node below fails and
    // ends the run.
    const char* modprobe[] = {"/sbin/modprobe", "sg", nullptr};
    (void)JEX_spawnv(modprobe);
  }
  char* sg = get_generic_device(name);
  if (sg == nullptr) {
    failure("can't find scsi generic for %s", name);
    return -1;
  }
  const std::string node = std::string("/dev/") + sg;
  std::free(sg);
  const int sem = scsi_sem_create(node.c_str());
  if (sem == -1) {
    failure("sem_create(%s) fail.\n", node.c_str());
    return -1;
  }
  (void)scsi_sem_lock(sem);
  const int fd = jex::platform::sg_open(node, O_RDWR | O_SYNC);
  if (fd < 0) {
    failure("SCSI:open(%s) fail.\n", node.c_str());
    scsi_sem_unlock(sem);
    scsi_sem_delete(sem);
    return -1;
  }
  int failed = 0;
  if (check_scsi_io_support(fd) != 0) {
    failure("no support for scsi io");
    failed = 1;
  } else if (medium_exist(fd) != 0) {
    failure("no media found\n");
    failed = 1;
  }
  if (failed) {
    jex::platform::sg_close(fd);
    scsi_sem_unlock(sem);
    scsi_sem_delete(sem);
    return -1;
  }
  char label[kLabelSize] = {};
  if (get_serial_num(fd, label, kLabelSize - 1) == 0) {
    print_label(label);
  } else {
    syslog(LOG_DEBUG, "use default volume id\n");
    const int n = std::snprintf(label, sizeof label, "%s(%s)", "JEX", name);
    // The default adds 5 characters: "JEX(sdb)" is 8 long, and a name of up to 250 fits in 255. A
    // longer one prints no label lines, yet type and usage still follow.
    if (n > kLabelSize - 1) syslog(LOG_ERR, "cannot copy volumename\n");
    else print_label(label);
  }
  std::printf("ID_FS_TYPE=jexudf\n");
  std::printf("ID_FS_USAGE=filesystem\n");
  jex::platform::sg_close(fd);
  scsi_sem_unlock(sem);
  scsi_sem_delete(sem);
  return 0;
}
