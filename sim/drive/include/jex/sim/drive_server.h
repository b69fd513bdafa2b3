// Serves one virtual drive: the SCSI generic socket, the control socket and
// the device tree under JEX_ROOT (all paths through host_path()).
//
// While it runs the server holds, for sg number N and block name sdX:
//   dev/sgN                          the drive's socket (SG_IO via the transport)
//   dev/sdX                          a block node of a loop device (when asked for
//                                    and running as root), else an empty placeholder
//   sys/block/sdX/device/{vendor,model,rev,scsi_generic/sgN/}
//   sys/block/sdX/queue/max_sectors_kb
//   sys/class/scsi_generic/sgN/device -> ../../../block/sdX/device
//   proc/scsi/sg/device_strs         line N: vendor, product, revision
// and removes all of it when it stops. The control socket lives in the
// drive's state directory ("control.sock").
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace jex::sim {

struct ServeOptions {
  std::filesystem::path dir;  // the drive's state directory (DriveModel)
  int sg_number = -1;         // -1: the first free number
  std::string block_name;     // empty: the first free sdX
  bool block_node = false;    // attach a loop device for dev/sdX
};

class DriveServer {
 public:
  explicit DriveServer(const ServeOptions& options);  // throws on failure
  ~DriveServer();
  DriveServer(const DriveServer&) = delete;
  DriveServer& operator=(const DriveServer&) = delete;

  const std::string& sg_node() const;       // "/dev/sg0"
  const std::string& block_device() const;  // "/dev/sda"
  const std::string& block_name() const;    // "sda"
  int sg_number() const;
  // Whether dev/sdX is a real block node.
  bool has_block_node() const;
  std::string block_note() const;  // why it is not, when it is not

  // Runs one control command under the drive lock.
  int control(const std::vector<std::string>& args, std::string& out);
  // Blocks until stop() or a "stop" control command.
  void wait();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends one control command to the drive serving `dir` (its control socket).
// Returns -1 with a message when no drive serves it.
int send_control(const std::filesystem::path& dir, const std::vector<std::string>& args, std::string& out);

// Sends "stop" to the drive serving `dir` and waits, at most `limit`, until
// it has removed its devices and saved its state. Returns 0, or -1 with the
// cause in `out`.
int stop_drive(const std::filesystem::path& dir, std::chrono::seconds limit, std::string& out);

}  // namespace jex::sim
