// A descriptor a test holds open, without close-on-exec, while it starts a
// program: the program's listing of its own descriptors must not show it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace jex::testing {

class InheritMarker {
 public:
  // `folder`: a folder of the test's own; the marker file is made in it.
  explicit InheritMarker(const std::string& folder)
      : path_(folder + "/inherit-marker-" + std::to_string(::getpid())) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT, 0600);
  }
  ~InheritMarker() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  InheritMarker(const InheritMarker&) = delete;
  InheritMarker& operator=(const InheritMarker&) = delete;

  bool open() const { return fd_ >= 0; }
  // True when a listing of a child's descriptors names the marker.
  bool seen_in(const std::string& listing) const { return listing.find("inherit-marker-") != std::string::npos; }

  // The child's own listing of its descriptors (one line per descriptor,
  // with what each one refers to).
  static constexpr const char* kListing = "/bin/ls -l /proc/self/fd";

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace jex::testing
