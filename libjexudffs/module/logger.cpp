// The operation log. Each record is one log line whose text carries the tag
// the administration tools search for; the user agent and the driver write
// records with the same tag, kinds and time fields.
#include "kvxudfsr/oplog.h"

#include <jexkern/kern_support.h>
#include <jexkern/kern_vnode.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/trace.h"
#include "kvxfs_medium_name.h"
#include "log.h"
#include "record_path.h"

using namespace kvxudfsr;

namespace {

// Turns the outcome of mounts, unmounts and file operations into tagged text records and hands
// them to the logger. The entry points called after an operation compose a message, either in a
// fixed buffer grown by append or in a std::string, and pass it to kvxudfsr_print_jexudfslog,
// which checks the trace switch and adds serial number, kind and time. File records first need the
// root vnode's path, and the names below it are collected by walking parent links. The mount
// record also stores the baseline that later write-protect changes are compared with.
constexpr size_t kMountBuf = 512;
constexpr size_t kPrintBuf = 4096;
constexpr int kRootPathBuf = 4097;

// The fallback keeps the result non-null, since append prints it through %s.
const char* medium_name(uint32_t type) {
  const char* name = kvxfs_medium_type_name(type);
  return name ? name : "Unknown";
}

// Nothing for a status without a text.
const char* status_text(uint32_t status) {
  switch (status) {
    case KVXFS_MOUNT_STATUS_NO_ERROR: return "The volume is mounted normally.";
    case KVXFS_MOUNT_STATUS_DRIVER_ERROR:
    case KVXFS_MOUNT_STATUS_DEVICE_ERROR: return "Could not mount the volume because an internal error occurred.";
    case KVXFS_MOUNT_STATUS_BLANK_MEDIA: return "The media is not formatted.";
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA: return "The media cannot be handled.";
    case KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA: return "The media cannot be read.";
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME: return "The volume is not supported.";
    case KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME: return "The volume cannot be mounted.";
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION:
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE:
      return "Some inconsistency happened in the volume.\nThe volume cannot be recovered.";
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME:
      return "Some inconsistency happened in the volume.\nThe volume needs to be recovered.";
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_FILES: return "The recording format is not supported.";
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE_VERSION:
      return "The required file on the volume is corrupt. It is not supported for recovering the volume.";
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE:
      return "The required file on the volume is corrupt. The volume cannot be recovered.";
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES:
      return "The required files on the volume are inconsisted.The volume needs to be recovered.";
    default: return "";
  }
}

// The first reason found in this order names why the volume is not written.
struct ReasonText {
  uint32_t flag;
  const char* text;
};
constexpr ReasonText kReasonTexts[] = {
    {KVXFS_WRITE_PROTECT_CM_CONDITIONS,
     "It is not possible to write because the cartridge memory in the media is broken."},
    {KVXFS_WRITE_PROTECT_MEDIA_SETTINGS,
     "It is not possible to write because the write-protect switch on this cartridge is setting."},
    {KVXFS_WRITE_PROTECT_CM_SETTINGS,
     "It is not possible to write because the write-protect setting in the cartridge memory is activated."},
    {KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, "It is not possible to write because some error occurred in the drive."},
    {KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE,
     "It is not possible to write because the drive is not supported for write."},
    {KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS, "It is not possible to write because some defect occurred on the media."},
    {KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA,
     "It is not possible to write because the media is not supported for write."},
    {KVXFS_WRITE_PROTECT_FINALIZED_MEDIA, "It is not possible to write because the media has been finalized."},
    {KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME,
     "It is not possible to write because the roll-back has been running on the media."},
    {KVXFS_WRITE_PROTECT_USER_SETTINGS, "It is not possible to write because of making the drives rec-inhibit."},
    {KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, "It is not possible to write because the media is worn-out."},
    {KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, "Writing to the volume is restricted by the driver software."},
};

// Tests the flags in table order, so a mask holding both the finalized-media and the worn-out flag
// yields the finalized text. Zero, or a mask that matches no entry, yields an empty string, and
// the record then shows the label with nothing behind it.
const char* reason_text(uint32_t reasons) {
  for (const auto& r : kReasonTexts)
    if (reasons & r.flag) return r.text;
  return "";
}

// Codes of the tools' own result tables print in decimal; everything else,
// errno values included, in hexadecimal.
bool decimal_code(int32_t c) {
  // Both ends of a range are included.
  auto in = [c](int32_t lo, int32_t hi) { return c >= lo && c <= hi; };
  // For example, -9 prints as "Error: -9", but -10 lies outside the ranges and prints as "Error:
  // 0xFFFFFFF6". An errno value such as 5 matches nothing here and becomes "Error: 0x00000005".
  return c == 1000 || c == 0 || in(-9, -1) || in(-1012, -1000) || in(-1112, -1099) || in(-1212, -1200) ||
         in(-1312, -1300) || in(-1412, -1400) || in(-1512, -1500) || in(-2015, -2000) || in(-3012, -3001) ||
         c == -3101 || in(-3208, -3201) || c == -9999;
}

// Adds to a string that must already be terminated, and cuts what does not fit. With size 8 and
// "abcde" in the buffer, used is 5 and three bytes remain, so appending "xyz" adds "xy" and the
// terminator.
void append(char* text, size_t size, const char* more) {
  const size_t used = strnlen(text, size);
  // A full buffer, or one without a terminator within size, is left as it is; this also keeps size
  // - used from reaching zero below.
  if (used + 1 >= size) return;
  std::snprintf(text + used, size - used, "%s", more);
}

std::string serial_of(const struct kvxudfsr_mount* mp) {
  if (mp == nullptr || mp->product_serial[0] == '\0') return "UNKNOWN";
  // The serial field may fill its 16 bytes without a terminator, so the length is bounded before
  // the copy.
  return std::string(mp->product_serial, strnlen(mp->product_serial, 16));
}

// The switch for the whole operation log. kvxudfsr_print_jexudfslog asks it, so callers may
// compose a text that is then dropped; code that calls WriteLogA directly has to ask it itself.
bool oplog_on() { return kvxudfsr_trace_me(KVXUDFSR_TRACE_CONTROLFLOW, 0, KVXUDFSR_TRC_VFSOPS) != 0; }

// The path the kernel interface gives for the volume's root vnode.
bool root_path(struct kvxudfsr_mount* mp, std::string& out) {
  char buf[kRootPathBuf] = {};
  // Tells vn_getpath how large the buffer is.
  int len = kRootPathBuf;
  struct vnode* root = mp->root_node != nullptr ? mp->root_node->vp : nullptr;
  const int err = vn_getpath(root, buf, &len);
  // On failure out stays untouched and the callers write no record, because a path without its
  // root would mislead.
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return false;
  }
  out = buf;
  return true;
}

// Names from below the root node down to the node, each after a "/"; empty
// for the root itself.
std::string node_path(struct kvxudfsr_mount* mp, const struct kvxudfsr_cache_node* node) {
  // The first pass measures, the second fills. For "a.txt" in "dir" below the root the length is 6
  // + 4 = 10. Both passes must see the same parents and names, since the second one counts down
  // from this total; the caller has to keep the chain stable meanwhile.
  size_t length = 0;
  for (auto* n = node; n != nullptr && n != mp->root_node && n->parent != nullptr; n = n->parent)
    length += 1 + (n->vfs_name ? std::strlen(n->vfs_name) : 0);
  // Built right-aligned, from the node up.
  std::string path(length, '\0');
  // Starts one past the end. In the example "a.txt" goes to offset 5, its slash to 4, "dir" to 1
  // and the last slash to 0, which gives "/dir/a.txt".
  size_t at = length;
  for (auto* n = node; n != nullptr && n != mp->root_node && n->parent != nullptr; n = n->parent) {
    // A node without a name still takes one byte for its slash, as it did in the first pass.
    const size_t l = n->vfs_name ? std::strlen(n->vfs_name) : 0;
    at -= l;
    if (l) std::memcpy(&path[at], n->vfs_name, l);
    path[--at] = '/';
  }
  return path;
}

std::string error_part(int error) {
  // Zeroed because kvxudfsr_log_add_error appends to what the buffer already holds.
  char part[KVXUDFSR_OPLOG_ERROR_PART_SIZE] = {};
  kvxudfsr_log_add_error(part, sizeof part, error);
  return part;
}

// prefix, "File: ", root path, path and on failure a blank and the error part.
void log_file_record(struct kvxudfsr_mount* mp, const char* done, const char* failed, const std::string& path,
                     int error) {
  std::string root;
  // Without the root path the record is dropped, for successes and failures alike; root_path has
  // logged the reason by then.
  if (!root_path(mp, root)) return;
  std::string text = error == 0 ? done : failed;
  text += "File: " + kvxudfsr::join_record_path(root, path);
  if (error != 0) text += " " + error_part(error);
  kvxudfsr_print_jexudfslog(mp, error == 0 ? KVXUDFSR_OPLOG_DONE : KVXUDFSR_OPLOG_FAILED, text.c_str());
}

// Called from the bad_alloc handlers, so it passes fixed strings and builds no std::string of its
// own.
void buffer_failed() { KVX_LOG(kErr, kModJexc, "%s\n", "buffer"); }

}  // namespace

extern "C" {

// Builds the line without writing it; the time comes from the caller. The serial appears twice, in
// the leading brackets and again before the message. Hour 9, minute 7, second 2, centisec 5 and
// hund_usec 42 print as "[09:07:02:005.042]". The result is snprintf's, so a value of size or more
// means the line was cut.
int kvxudfsr_format_jexudfslog(char* out, size_t size, const char* serial, int kind, const struct timespec* now,
                               const char* message) {
  struct timestamp t {};
  kvxudfsr_timespec2timestampLog(nullptr, now, &t, 0);
  return std::snprintf(out, size, "[%s]{ZEVUVOR_LOG}[%d]{%04d:%02d:%02d}[%02d:%02d:%02d:%03d.%03d]%s:%s\n", serial,
                       kind, t.year, t.month, t.day, t.hour, t.minute, t.second, t.centisec, t.hund_usec, serial,
                       message);
}

// The common exit for tagged records. A null mount is accepted and logged with the serial
// "UNKNOWN".
void kvxudfsr_print_jexudfslog(struct kvxudfsr_mount* mp, int kind, const char* message) {
  if (!oplog_on()) return;
  struct timespec now {};
  nanotime(&now);
  const std::string serial = serial_of(mp);
  // The extra 128 bytes hold what is put around the message. With a 16-byte serial and a one-digit
  // kind that is 82 bytes, so a message of 4095 bytes still fits with its terminator.
  char line[kPrintBuf + 128];
  kvxudfsr_format_jexudfslog(line, sizeof line, serial.c_str(), kind, &now, message ? message : "");
  // Calls the logger directly, without the level check of KVX_LOG. The line goes in as an argument
  // of "%s", because file names and labels in it may contain percent signs.
  WriteLogA(kWarn, kModFs, kMessage, "kvxudfsr_print_jexudfslog", __LINE__, get_current_thread(), "%s", line);
}

// Appends to text, which must be terminated beforehand; pass a zeroed buffer to get the error part
// alone.
void kvxudfsr_log_add_error(char* text, size_t size, int32_t code) {
  char part[KVXUDFSR_OPLOG_ERROR_PART_SIZE];
  if (decimal_code(code))
    std::snprintf(part, sizeof part, "Error: %d", code);
  else
    std::snprintf(part, sizeof part, "Error: 0x%08X", static_cast<uint32_t>(code));
  append(text, size, part);
}

// Takes the mount information lock through kvxudfsr_mntinfo_copy, so the caller must not hold it.
// The mount pointer is used unchecked; callers test it first.
void kvxudfsr_log_add_type_A(char* text, size_t size, struct kvxudfsr_mount* mp) {
  append(text, size, " Media Type: ");
  append(text, size, medium_name(mp->medium_type));
  // One copy serves both fields below, so status and reasons belong to the same moment.
  const KVXFS_MOUNT_INFORMATION mi = kvxudfsr_mntinfo_copy(mp);
  append(text, size, " Mount Status: ");
  append(text, size, status_text(mi.MountStatus));
  append(text, size, " Write Operations: ");
  append(text, size, reason_text(mi.WriteProtectReasonFlags));
}

// Chooses the wording from the record as it stands at the end of the mount attempt; the order of
// the tests decides between overlapping states.
void kvxudfsr_log_mount(struct kvxudfsr_mount* mp, struct vfs_context*) {
  if (mp == nullptr) return;
  const KVXFS_MOUNT_INFORMATION& mi = mp->mount_info;
  int kind = KVXUDFSR_OPLOG_DONE;
  const char* message;
  // Has to come before the raw test: a blank medium is classified as raw too, and would otherwise
  // be reported as a failed mount.
  if (mi.MountStatus == KVXFS_MOUNT_STATUS_BLANK_MEDIA) {
    message = "Mounting the volume finished. The media is uninitialized.";
  } else if (mi.AccessMode == KVXFS_ACCESS_MODE_RAW) {
    kind = KVXUDFSR_OPLOG_FAILED;
    message = "Mounting the volume failed. It is impossible to access the media.";
  } else if (mi.WriteProtectReasonFlags == 0) {
    message = "Mounting the volume finished.";
  } else if (mi.MountStatus != 0) {
    kind = KVXUDFSR_OPLOG_FAILED;
    message = "Mounting the volume failed. The media is read only.";
  } else {
    message = "Mounting the volume finished. The media is read only.";
  }
  char text[kMountBuf] = {};
  append(text, sizeof text, message);
  kvxudfsr_log_add_type_A(text, sizeof text, mp);
  kvxudfsr_print_jexudfslog(mp, kind, text);
  // The baseline for kvxudfsr_set_mntinfo_wrprot_reason, which writes a state record when the
  // fields differ from it.
  mp->mount_info_logged = mp->mount_info;
}

// Records a state change after mounting. The caller must have released the mount information lock,
// as the text is built from a fresh locked copy.
void kvxudfsr_log_write(struct kvxudfsr_mount* mp, struct vfs_context*) {
  if (mp == nullptr) return;
  char text[kMountBuf] = {};
  append(text, sizeof text, "Changing the state of the volume finished.");
  kvxudfsr_log_add_type_A(text, sizeof text, mp);
  kvxudfsr_print_jexudfslog(mp, KVXUDFSR_OPLOG_STATE, text);
}

// Writes two records: the tagged one, and a second one marked as an operator event that names the
// drive model, its serial and the medium.
void kvxudfsr_log_unmount(struct kvxudfsr_mount* mp, int error, struct vfs_context*) {
  if (mp == nullptr) return;
  if (error == 0) {
    kvxudfsr_print_jexudfslog(mp, KVXUDFSR_OPLOG_DONE, "Unmounting the volume finished. ");
  } else {
    const std::string text = "Unmounting the volume failed. " + error_part(error);
    kvxudfsr_print_jexudfslog(mp, KVXUDFSR_OPLOG_FAILED, text.c_str());
  }
  // The second record does not pass through kvxudfsr_print_jexudfslog, so the switch is asked
  // again here.
  if (!oplog_on()) return;
  const std::string serial = serial_of(mp);
  const int comment = JEXLOG_OPERATOR_EVENT | kMessage;
  // The %.16s limits keep the logger within identification fields that may lack a terminator. The
  // failure text prints the error in hexadecimal whatever its range: -1001 is "Error: -1001" in
  // the tagged record and 0xFFFFFC17 here.
  if (error == 0)
    WriteLogA(kWarn, kModFs, comment, "kvxudfsr_log_unmount", __LINE__, get_current_thread(),
              "Unmount successful. {Model:%.16s, DriveSNo:%s, MediaID:%.16s}", mp->product_id, serial.c_str(),
              mp->medium_serial);
  else
    WriteLogA(kWarn, kModFs, comment, "kvxudfsr_log_unmount", __LINE__, get_current_thread(),
              "Unmount failed. Error:0x%08X {Model:%.16s, DriveSNo:%s, MediaID:%.16s}", static_cast<uint32_t>(error),
              mp->product_id, serial.c_str(), mp->medium_serial);
}

// The path is read from the node and its parents, so call this while the node is still linked and
// has its name, even after a successful delete.
void kvxudfsr_log_delete(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node, int error,
                         struct vfs_context*, int is_file) {
  if (mp == nullptr || node == nullptr) return;
  // These functions have C linkage, so a failed allocation is logged here instead of leaving as an
  // exception. The operation itself is not affected.
  try {
    if (is_file)
      log_file_record(mp, "Deleting the file finished. ", "Deleting the file failed. ", node_path(mp, node), error);
    else
      log_file_record(mp, "Deleted the folder. ", "Failed to delete the folder. ", node_path(mp, node), error);
  } catch (const std::bad_alloc&) {
    buffer_failed();
  }
}

// Takes both paths as text below the root, because a node chain can describe just one location at
// a time. A null path counts as empty.
void kvxudfsr_log_rename(struct kvxudfsr_mount* mp, int is_rename, const char* old_path, const char* new_path,
                         int error) {
  if (mp == nullptr) return;
  try {
    std::string root;
    // One root serves both paths, since the record covers a change within a single volume.
    if (!root_path(mp, root)) return;
    std::string text;
    if (is_rename)
      text = error == 0 ? "Changing the filename finished. " : "Changing the filename failed. ";
    else
      text = error == 0 ? "Moving the file finished. " : "Moving the file failed. ";
    text += "Old file: " + kvxudfsr::join_record_path(root, old_path ? old_path : "") + " -> " + "New file: " +
            kvxudfsr::join_record_path(root, new_path ? new_path : "");
    if (error != 0) text += " " + error_part(error);
    kvxudfsr_print_jexudfslog(mp, error == 0 ? KVXUDFSR_OPLOG_DONE : KVXUDFSR_OPLOG_FAILED, text.c_str());
  } catch (const std::bad_alloc&) {
    buffer_failed();
  }
}

void kvxudfsr_log_set_attribute(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node, int error) {
  if (mp == nullptr || node == nullptr) return;
  try {
    log_file_record(mp, "Changing the attribute of the file finished. ", "Changing attribute of the file failed. ",
                    node_path(mp, node), error);
  } catch (const std::bad_alloc&) {
    buffer_failed();
  }
}

// Works from the parent and a name, so the new folder needs no node of its own; that matters when
// creating it failed.
void kvxudfsr_log_mk_dir(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* parent, const char* name,
                         size_t name_length, int error, struct vfs_context*) {
  if (mp == nullptr || parent == nullptr) return;
  try {
    // For a folder directly below the root node_path is empty, so the name "new" gives "/new".
    std::string path = node_path(mp, parent) + "/";
    // The name need not be terminated: at most name_length bytes are read, fewer if a terminator
    // comes first.
    if (name != nullptr) path.append(name, strnlen(name, name_length));
    log_file_record(mp, "Created the folder. ", "Failed to create the folder. ", path, error);
  } catch (const std::bad_alloc&) {
    buffer_failed();
  }
}

// The label stands in the record without a path, so no root lookup is needed and the record does
// not depend on one.
void kvxudfsr_log_set_vol_name(struct kvxudfsr_mount* mp, const char* label, int error, struct vfs_context*) {
  if (mp == nullptr) return;
  try {
    std::string text = error == 0 ? "Changing the volume label finished. -> " : "Changing the volume label failed. -> ";
    text += label ? label : "";
    if (error != 0) text += " " + error_part(error);
    kvxudfsr_print_jexudfslog(mp, error == 0 ? KVXUDFSR_OPLOG_DONE : KVXUDFSR_OPLOG_FAILED, text.c_str());
  } catch (const std::bad_alloc&) {
    buffer_failed();
  }
}

// Records a failure with a text of the caller's own. The kind is fixed to failed and the error
// part is added even for 0, as "Error: 0". The unnamed int is ignored.
void kvxudfsr_log_print(struct kvxudfsr_mount* mp, int, int error, struct vfs_context*, const char* format, ...) {
  if (mp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
    return;
  }
  // The two buffers here and the line buffer of kvxudfsr_print_jexudfslog come to 4096 + 4096 +
  // 4224 = 12416 bytes of stack, which matters to callers on small thread stacks.
  char text[kPrintBuf];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const std::string part = error_part(error);
  char joined[kPrintBuf];
  std::snprintf(joined, sizeof joined, "%s %s", text, part.c_str());
  kvxudfsr_print_jexudfslog(mp, KVXUDFSR_OPLOG_FAILED, joined);
}

}  // extern "C"
