// The option record of the mount program, its table for the FUSE option
// parser, and the process-wide state that start-up prepares for the FUSE
// callbacks and the in-process calls.
#pragma once

#include <cstdint>

struct fuse_opt;

// Filled from the command line, then partly from the settings; FUSE hands
// its address back to the initialisation callback as private data.
struct FuseMountOptions {
  char* device;       // the block device as given (the system's path)
  char* sg_name;      // "sg" + number, or null
  char* mount_point;  // after realpath
  int32_t zorm;
  int32_t execRB;
  int32_t checkEFE;
  int32_t mergeEFE;
  int32_t execBT;
  int32_t noedit;
  int32_t recover;
  int32_t ignoreLVID;
  int32_t ignoreIsolation;
  int32_t max_fs_meta_flg;
  int32_t autoVerify;
  int64_t dsc_chng_wtch_smpls;
  int64_t dsc_chng_wtch_smpls_G2later;
  int64_t dsc_chng_wtch_steps;
  int64_t dsc_chng_wtch_steps_G2later;
  int64_t dsc_chng_wtch_ival_sec;
  int64_t clean_vol_inval_sec;
  int64_t kvxport_to_sec;
  int32_t no_mtab;
  // The format tools' own mount: an administrator asked to format, so a
  // rewritable disc holding data that no mount can read may be formatted.
  int32_t execFormat;
};

extern FuseMountOptions g_mount_options;
extern const struct fuse_opt g_mount_opt_table[];
constexpr int kMountOptRows = 23;

extern int g_semid;
extern int g_agent_argc;
extern char** g_agent_argv;
extern char g_mount_path[4096];

// The FUSE option callback.
int opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs);
// The exit status for a command line the option callback refused: a usage
// error, or a mount point that cannot be used.
int opt_proc_failure_status();
void usage(const char* progname);
// The usage asked for with -h or --help, on standard output.
void usage_requested(const char* progname);

// The words of a command line as the option parser takes them: the device
// (the first word that is not an option), the mount point (the second) and
// whether help was asked for ("-h" or "--help" outside an -o value).
struct CommandLine {
  const char* device = nullptr;
  const char* mount_point = nullptr;
  bool help = false;
};
CommandLine scan_command_line(int argc, char** argv);
// A device name under /dev of one plain component, short enough.
bool device_name_valid(const char* device);
// "sg" + number of the block device's SCSI generic node (heap), or null.
char* get_generic_device(const char* device);
void fuse_ops_preinit(int argc, char** argv);

// The program name used in messages (argv[0]).
extern const char* g_progname;
