// The reference file of a per-disc cache folder: a mounted agent holds an
// exclusive lock on it while it uses the folder, so other mounts' garbage
// collection leaves the folder alone.
#pragma once

#include <string>

class CacheReferenceFile {
 public:
  CacheReferenceFile() = default;
  ~CacheReferenceFile() { Close(); }
  CacheReferenceFile(const CacheReferenceFile&) = delete;
  CacheReferenceFile& operator=(const CacheReferenceFile&) = delete;

  // Opens (creating it 0600 when missing) and locks the file without
  // waiting; false with no descriptor kept when either fails.
  bool OpenReferenceFileHandle(const std::string& path);
  // Releases the lock.
  void Close();
  int descriptor() const { return m_fd; }

 private:
  int m_fd = -1;
};
