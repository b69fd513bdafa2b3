// One running graphical program per machine: an exclusive flock on a lock
// file in /tmp, held from start to exit.
#pragma once

#include <string>

class SingleApplication {
 public:
  static SingleApplication& get();

  // Opens the lock file and takes the lock; true when another instance holds it.
  bool isRunning(const std::string& programName);
  bool unlock();
  bool relock();
  const std::string& path() const { return path_; }
  bool holding() const { return fd_ != -1; }

  ~SingleApplication();

 private:
  SingleApplication() = default;
  int fd_ = -1;
  std::string path_;
};

bool unlock();
bool relock();
