// mount.jexudf: argument checks, duplicate-mount checks, the fork handshake,
// the driver's pre-mount, the settings and the read-only decision, and the
// hand-over to FUSE.
#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jexkern/kern_utf8.h>

#include "fuse_ops.h"
#include "handshake.h"
#include "jex/platform/paths.h"
#include "jexconfig_setting.h"
#include "jexmount/shell.h"
#include "mount_checks.h"
#include "mount_log.h"
#include "mount_options.h"
#include "settings.h"
#include "volume.h"
#include "wqd_client.h"

#ifndef JEX_VERSION_STRING
#define JEX_VERSION_STRING "5.53.0d008"
#endif

using namespace jexmount;

namespace {

bool argv_valid(int argc, char** argv) {
  if (argc <= 0) return true;
  if (argv == nullptr) return false;
  for (int i = 0; i < argc; ++i)
    if (argv[i] == nullptr) return false;
  return true;
}

void shell_log(const char* function, const char* message) {
  WriteLogA(kErr, kModuleFuse, kCommentMessage, function, 0, current_thread(), "%s", message);
}

// What a failed pre-mount means to the person mounting.
std::string premount_failure_cause(int result) {
  switch (result) {
    case ETIMEDOUT: return "the drive did not become ready; is a cartridge loaded?";
    case ENODEV: return "the drive does not answer";
    case EOPNOTSUPP: return "the cartridge's medium or volume format is not supported";
    default: break;
  }
  std::string cause = "the drive could not be prepared";
  if (result > 0) cause += std::string(": ") + std::strerror(result);
  return cause + " (error " + std::to_string(result) + ")";
}

void lower_semaphore() {
  if (JEXSemop(g_semid, 0, -1) == -1) MLOG(kErr, "Semop failed status=%d", errno);
}

}  // namespace

int main(int argc, char** argv) {
  if (!argv_valid(argc, argv)) {
    MLOG(kErr, "Invalid argument");
    return -1;
  }
  if (argc > 0) g_progname = argv[0];
  jex_shell_set_log(shell_log);

  char tz[16] = {};
  getTimezone(tz, sizeof tz);
  MLOG(kWarn, "%s %s", tz, getOSVersion());
  const int devnull = open("/dev/null", O_RDWR);
  // With descriptors 0-2 closed, /dev/null took 0 and these take 1 and 2.
  const int dup1 = dup(0);
  const int dup2fd = dup(0);
  if (dup1 > 2) close(dup1);
  if (dup2fd > 2) close(dup2fd);
  struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &core) != 0) MLOG(kWarn, "setrlimit failed. err=%d", errno);
  MLOG(kWarn, "mount.jexudf version[%s]", JEX_VERSION_STRING);

  // Help is asked for, not a mount: it goes to standard output and succeeds.
  if (scan_command_line(argc, argv).help) {
    usage_requested(g_progname);
    if (devnull >= 0) close(devnull);
    return 0;
  }
  {
    pid_t other = 0;
    if (already_mount_check2(argc, argv, &other) == 1) {
      MLOG(kErr, "Multiple Mount");
      std::fprintf(stderr,
                   "ERROR : Mounting the volume failed. %s is being mounted or served by another mount process "
                   "(pid %d).\n",
                   scan_command_line(argc, argv).device, static_cast<int>(other));
      if (devnull >= 0) close(devnull);
      return kExitMountFailure;
    }
  }

  std::memset(&g_mount_options, 0, sizeof g_mount_options);
  g_semid = seminit();
  if (JEXSemop(g_semid, 0, 1) == -1) {
    const int err = errno;
    MLOG(kErr, "Semop failed status=%d", err);
    std::fprintf(stderr, "ERROR : Mounting the volume failed. The start-up semaphore failed: %s\n",
                 std::strerror(err));
    if (g_semid != -1) semremove(g_semid);
    if (devnull >= 0) close(devnull);
    return kExitMountFailure;
  }
  // Without the report the starting process could not tell the outcome.
  if (!report_open()) {
    const int err = errno;
    MLOG(kErr, "report pipe failed. err=%d", err);
    std::fprintf(stderr, "ERROR : Mounting the volume failed. The start-up pipe failed: %s\n", std::strerror(err));
    semremove(g_semid);
    if (devnull >= 0) close(devnull);
    return kExitMountFailure;
  }

  const pid_t pid = fork();
  if (pid < 0) {
    // Nobody would lower the semaphore: report and return instead of waiting.
    const int err = errno;
    MLOG(kErr, "fork failed. err=%d", err);
    std::fprintf(stderr, "ERROR : Mounting the volume failed. %s\n", std::strerror(err));
    semremove(g_semid);
    if (devnull >= 0) close(devnull);
    return kExitMountFailure;
  }
  if (pid != 0) {
    report_keep_reader();
    std::exit(parent_wait(g_semid));
  }
  report_keep_writer();

  int result = 0;
  // The starting process's exit status; each failure below says its cause
  // on standard error, which is still the caller's.
  int status = 0;
  bool lower = true;
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  int finalized = 0, writeProtected = 0, writeUnsupported = 0, recInhibit = 0;
  char ro_opts[256];

  if ((result = stub_iconv_open()) != 0) {
    usage(g_progname);
    std::fprintf(stderr, "ERROR : Mounting the volume failed. The character converters could not be opened.\n");
    status = kExitMountFailure;
    goto end;
  }
  g_mount_options.zorm = 1;
  MLOG(kNoti, "main. argc=%d", argc);
  for (int i = 0; i < argc; ++i) {
    fuse_opt_add_arg(&args, argv[i]);
    MLOG(kDebg, "fuse::main >> argv[%d]=%s", i, argv[i]);
  }
  {
    struct stat st;
    if (stat(jex::platform::host_path("/sys/class/scsi_generic").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      const char* modprobe[] = {"/sbin/modprobe", "sg", nullptr};
      (void)JEX_spawnv(modprobe);
    }
  }
  if (fuse_opt_parse(&args, &g_mount_options, g_mount_opt_table, opt_proc) == -1) {
    usage(g_progname);
    result = -1;
    status = opt_proc_failure_status();
    goto end;
  }
  if (g_mount_options.device == nullptr) {
    MLOG(kErr, "fuse::main failed. ret=%d", -1);
    usage(g_progname);
    result = -1;
    status = kExitUsage;
    goto end;
  }
  if (already_mount_check(jex::platform::host_path(g_mount_options.device).c_str()) == 1) {
    MLOG(kErr, "fuse::main failed. ret=%d", -1);
    MLOG(kErr, "fuse::main %s already mounted.", g_mount_options.device);
    std::fprintf(stderr, "ERROR : Mounting the volume failed. %s is already mounted.\n",
                 jex::platform::host_path(g_mount_options.device).c_str());
    result = -1;
    status = kExitMountFailure;
    goto end;
  }
  {
    std::string cause;
    if (abort_dead_connection(jex::platform::host_path(g_mount_options.device).c_str(), cause) != 0) {
      std::fprintf(stderr, "ERROR : Mounting the volume failed. %s\n", cause.c_str());
      result = -1;
      status = kExitMountFailure;
      goto end;
    }
  }
  if (g_mount_options.mount_point == nullptr) {
    usage(g_progname);
    result = -1;
    status = kExitUsage;
    goto end;
  }
  if (g_mount_options.sg_name == nullptr) {
    // A name that is no device of /dev is a usage error (its message is out);
    // a partition or another device has no SCSI generic node.
    usage(g_progname);
    result = -1;
    status = kExitUsage;
    if (device_name_valid(g_mount_options.device)) {
      std::fprintf(stderr,
                   "ERROR : Mounting the volume failed. %s is not the whole-disk device of an archive drive: it has "
                   "no SCSI generic node.\n",
                   jex::platform::host_path(g_mount_options.device).c_str());
      status = kExitMountFailure;
    }
    goto end;
  }
  result = premount_operation(g_mount_options.sg_name, g_mount_options.device, &finalized, &writeProtected,
                              &writeUnsupported);
  if (result != 0) {
    MLOG(kErr, "fuse::premount failed. ret=%d", result);
    std::fprintf(stderr, "ERROR : Mounting the volume failed. It is impossible to access the media.\n");
    std::fprintf(stderr, "%s: %s: %s\n", g_progname, jex::platform::host_path(g_mount_options.device).c_str(),
                 premount_failure_cause(result).c_str());
    status = kExitMountFailure;
    goto end;
  }
  if (g_mount_options.execFormat != 0) {
    MLOG(kNoti, "mount for a format: a rewritable disc holding data no mount can read is formatted");
    set_format_requested(true);
  }
  read_settings(g_mount_options, recInhibit);
  g_fuse_read_only = mount_read_only(finalized, writeProtected, recInhibit, writeUnsupported);
  g_read_only_reasons = premount_read_only_reasons(finalized, writeProtected, recInhibit, writeUnsupported);
  std::snprintf(ro_opts, sizeof ro_opts, "%s", mount_mode_option(g_fuse_read_only).c_str());
  fuse_opt_add_arg(&args, ro_opts);
  {
    static char agent_name[] = "UserAgent";
    static char agent_opt[] = "dummy_opt";
    static char* agent_argv[4] = {agent_name, g_mount_options.mount_point, agent_opt, nullptr};
    fuse_ops_preinit(3, agent_argv);
  }
  // The process runs as root: what it creates on the host (cache files and
  // folders, shared memory, logs) stays closed to other users.
  umask(077);
  MLOG(kWarn, "fuse_main+++");
  for (int i = 0; i < args.argc; ++i) MLOG(kDebg, "fuse_main >> argv[%d]=%s", i, args.argv[i]);
  result = fuse_main_real(args.argc, args.argv, &g_fuse_operations, sizeof(struct fuse_operations),
                          &g_mount_options);
  MLOG(kWarn, "fuse_main. ret=%d", result);
  if (result == 0 && !mount_failed()) {
    clientif_delete();
    MLOG(kWarn, "fuse_main---. status=%d", 0);
    lower = !handshake_done();
    // The session ended before the volume came up (a signal, say).
    if (lower) report_failed("The session ended before the volume was mounted.");
  } else {
    status = kExitMountFailure;
    std::string reason;
    if (result != 0) {
      reason = check_mount_point(&args);
    } else {
      reason = mount_failure_reason();
      result = -1;
    }
    clientif_delete();
    MLOG(kWarn, "fuse_main---. status=%d", result);
    // Nothing is mounted any more: now the starting process may hear it.
    report_failed(reason);
  }

end:
  if (lower) {
    // The outcome goes before the semaphore: the starting process reads it
    // once the semaphore is down. Only the first report counts.
    report_exit(status != 0 ? status : kExitMountFailure);
    lower_semaphore();
  }
  stub_iconv_close();
  fuse_opt_free_args(&args);
  std::free(g_mount_options.sg_name);
  std::free(g_mount_options.device);
  std::free(g_mount_options.mount_point);
  g_mount_options.sg_name = g_mount_options.device = g_mount_options.mount_point = nullptr;
  if (devnull >= 0) close(devnull);
  if (result == 0) MLOG(kNoti, "main. ret=%d", result);
  else MLOG(kErr, "main. ret=%d", result);
  if (agents_left_running()) {
    std::fflush(nullptr);
    _exit(result & 0xff);
  }
  return result;
}
