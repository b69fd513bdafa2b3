// The option table and its callback, the device's SCSI generic node and the
// mount path handed to the agents.
#define FUSE_USE_VERSION 29
#include <fuse.h>
#include <fuse_opt.h>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jex/platform/paths.h"
#include "handshake.h"
#include "jex/platform/sysfs.h"
#include "mount_log.h"
#include "mount_options.h"

// Turns the mount command line into the shared option record and keeps what the agents will need.
// The table lets the FUSE parser write switches straight into the record by offset, while other
// words and the help key go to opt_proc, which takes the first plain word as the device and the
// second as the mount point. A refusal there leaves its exit status behind, so
// opt_proc_failure_status has meaning after opt_proc has answered -1. scan_command_line sorts the
// same words without touching the record, and fuse_ops_preinit separately resolves the mount path
// for the agents.
FuseMountOptions g_mount_options;
int g_agent_argc = 0;
char** g_agent_argv = nullptr;
char g_mount_path[4096];
const char* g_progname = "mount.jexudf";

// A row without a value template makes the parser store the given number as an int at the field's
// offset. With zorm storing 1 and nozorm storing 0 in the same field, the one given last wins.
#define MOPT(name, field) {name, offsetof(FuseMountOptions, field), 1}
#define MOPT_VALUE(name, field, value) {name, offsetof(FuseMountOptions, field), value}

// Options that match a row with a field are consumed here and do not reach FUSE; options without a
// row go to opt_proc, which keeps them.
const struct fuse_opt g_mount_opt_table[] = {
    FUSE_OPT_KEY("-h", 0),
    FUSE_OPT_KEY("uhelper=", FUSE_OPT_KEY_DISCARD),
    MOPT("zorm", zorm),
    MOPT_VALUE("nozorm", zorm, 0),
    MOPT("execRB", execRB),
    MOPT("checkEFE", checkEFE),
    MOPT("mergeEFE", mergeEFE),
    MOPT("execBT", execBT),
    MOPT("noedit", noedit),
    MOPT("recover", recover),
    MOPT("ignoreLVID", ignoreLVID),
    MOPT("ignoreIsolation", ignoreIsolation),
    MOPT("max_fs_meta_flg", max_fs_meta_flg),
    MOPT("autoVerify", autoVerify),
    // The parser stores an int: the low word of these long fields.
    MOPT("dsc_chng_wtch_smpls", dsc_chng_wtch_smpls),
    MOPT("dsc_chng_wtch_smpls_G2later", dsc_chng_wtch_smpls_G2later),
    MOPT("dsc_chng_wtch_steps", dsc_chng_wtch_steps),
    MOPT("dsc_chng_wtch_steps_G2later", dsc_chng_wtch_steps_G2later),
    MOPT("dsc_chng_wtch_ival_sec", dsc_chng_wtch_ival_sec),
    MOPT("clean_vol_inval_sec", clean_vol_inval_sec),
    MOPT("kvxport_to_sec", kvxport_to_sec),
    MOPT("-n", no_mtab),
    MOPT("execFormat", execFormat),
    FUSE_OPT_END,
};
// The extra element is the end marker: 23 rows give 24 elements. A row added or removed needs
// kMountOptRows changed with it.
static_assert(sizeof(g_mount_opt_table) / sizeof(g_mount_opt_table[0]) == kMountOptRows + 1);

namespace {

// What a refusal of the option callback means to the caller of the program.
int g_opt_proc_status = jexmount::kExitUsage;

}  // namespace

void usage(const char* progname) {
  if (progname == nullptr) {
    MLOG(jexmount::kErr, "Invalid argument");
    return;
  }
  std::fprintf(stderr, "Usage: %s /dev/sdN mountpoint [-o OPTION]\n", progname);
}

void usage_requested(const char* progname) {
  std::printf("Usage: %s /dev/sdN mountpoint [-o OPTION]\n", progname != nullptr ? progname : "mount.jexudf");
}

int opt_proc_failure_status() { return g_opt_proc_status; }

// The result points into argv, so it is valid as long as those strings are. "prog -o ro /dev/sdb
// /mnt" gives /dev/sdb and /mnt, because the word after -o is skipped; a third plain word is
// ignored.
CommandLine scan_command_line(int argc, char** argv) {
  CommandLine c;
  bool options_end = false;
  for (int i = 1; argv != nullptr && i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr) continue;
    // A lone "-" counts as a plain word, and after "--" so does a word that starts with a dash.
    if (!options_end && a[0] == '-' && a[1] != '\0') {
      if (std::strcmp(a, "--") == 0) options_end = true;
      else if (std::strcmp(a, "-o") == 0) ++i;  // its value is not a word of its own
      else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) c.help = true;
      continue;
    }
    if (c.device == nullptr) c.device = a;
    else if (c.mount_point == nullptr) c.mount_point = a;
  }
  return c;
}

// /dev/sdb passes; /dev/a/b, /dev/.. and a bare /dev/ do not. The whole string may have at most
// 255 characters.
bool device_name_valid(const char* device) {
  if (device == nullptr || std::strncmp(device, "/dev/", 5) != 0 || std::strlen(device) >= 256) return false;
  const char* name = device + 5;
  // One plain name: the device becomes a component of a /sys path.
  return *name != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, "..") != 0 &&
         std::strcmp(name, ".") != 0;
}

char* get_generic_device(const char* device) {
  if (!device_name_valid(device)) {
    std::fprintf(stderr, "devicename %s is invalid\n", device != nullptr ? device : "(null)");
    return nullptr;
  }
  const char* name = device + 5;
  const std::string sg = jex::platform::scsi_generic_of(name);
  if (sg.empty()) {
    std::fprintf(stderr, "Can't open directory /sys/block/%s/device/scsi_generic/ : %s\n", name, std::strerror(errno));
    return nullptr;
  }
  // The copy belongs to the caller.
  return strdup(sg.c_str());
}

// The answers follow the FUSE parser's contract: 1 keeps the word for FUSE, 0 drops it and -1
// stops the parsing.
int opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs) {
  if (data == nullptr || arg == nullptr || outargs == nullptr) {
    MLOG(jexmount::kErr, "Invalid argument. data=%p arg=%p outargs=%p", data, static_cast<const void*>(arg),
         static_cast<void*>(outargs));
    return -1;
  }
  auto* opts = static_cast<FuseMountOptions*>(data);
  // The two null pointers in the record tell which plain word comes next, so both must be null
  // before parsing starts.
  if (key == FUSE_OPT_KEY_NONOPT) {
    if (opts->device == nullptr) {
      // The device may be given under the system's root (a test or demo
      // root): the checks use the system's path, the kernel the host's.
      const std::string system = jex::platform::system_path(arg);
      opts->device = strdup(system.c_str());
      // A null result is no refusal here: the mount goes on without a SCSI generic name.
      opts->sg_name = get_generic_device(opts->device);
      char fsname[256];
      std::snprintf(fsname, sizeof fsname, "-ofsname=%s", jex::platform::host_path(system).c_str());
      // Success gives 0, which drops the device word itself; FUSE sees the device just as the
      // fsname option.
      return fuse_opt_add_arg(outargs, fsname);
    }
    if (opts->mount_point == nullptr) {
      char resolved[PATH_MAX];
      struct stat st;
      if (realpath(arg, resolved) == nullptr || stat(resolved, &st) != 0) {
        std::fprintf(stderr, "%s: bad mount point '%s': %s\n", g_progname, arg, std::strerror(errno));
        g_opt_proc_status = jexmount::kExitMountFailure;
        return -1;
      }
      // The volume's root is a folder: only a folder can take it.
      if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: bad mount point '%s': %s\n", g_progname, arg, std::strerror(ENOTDIR));
        g_opt_proc_status = jexmount::kExitMountFailure;
        return -1;
      }
      opts->mount_point = strdup(resolved);
      // FUSE keeps the word as typed, while the record holds the resolved path.
      return 1;
    }
    std::fprintf(stderr, "%s: invalid argument '%s'\n", g_progname, arg);
    g_opt_proc_status = jexmount::kExitUsage;
    return -1;
  }
  if (key == 0) {
    usage(g_progname);
    g_opt_proc_status = jexmount::kExitUsage;
    return -1;
  }
  return 1;
}

void fuse_ops_preinit(int argc, char** argv) {
  if (argc > 0 && argv == nullptr) {
    MLOG(jexmount::kErr, "Invalid argument");
    return;
  }
  // The whole vector is checked before the globals are set, so a refused one leaves them
  // unchanged.
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) {
      MLOG(jexmount::kErr, "Invalid argument");
      return;
    }
  }
  if (argc < 2) {
    MLOG(jexmount::kErr, "Invalid argument");
    return;
  }
  // The vector is not copied: it must outlive the agents' use of it, and they also see the argv[1]
  // replaced below.
  g_agent_argc = argc;
  g_agent_argv = argv;
  std::string abs = argv[1];
  // With the working directory /home/u, "disc" becomes "/home/u/disc" before links are resolved.
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) abs = std::string(cwd) + "/" + abs;
  }
  char resolved[PATH_MAX];
  if (realpath(abs.c_str(), resolved) == nullptr || std::strlen(resolved) >= sizeof g_mount_path) {
    g_mount_path[0] = '\0';
    MLOG(jexmount::kErr, "preinit: mount path normalize failed [%s]", argv[1]);
  } else {
    std::strcpy(g_mount_path, resolved);
  }
  MLOG(jexmount::kInfo, "preinit: mount path=[%s]", g_mount_path);
  // This also happens after a failed resolve; argv[1] is then an empty string instead of the path
  // given.
  argv[1] = g_mount_path;
}
