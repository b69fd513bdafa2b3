// A POSIX shared-memory object that carries a large table between the user
// agent and a control command of the file system: made under a free name
// (base name + decimal counter), filled or mapped, and unlinked again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ShareMem {
 public:
  // Names tried by create before it gives up.
  static constexpr uint32_t kMaxNameTries = 4096;

  explicit ShareMem(const std::string& baseName);
  virtual ~ShareMem();
  ShareMem(const ShareMem&) = delete;
  ShareMem& operator=(const ShareMem&) = delete;

  // Creates the object under the first free name (0600, exclusive); false
  // when no name could be created (a refusal other than "exists" ends the
  // search at once).
  bool create();
  // Sizes the object to `length` rounded up to pages, maps it read-write
  // and copies `bytes` bytes of `data`; the view stays mapped.
  bool write(const void* data, uint64_t length, uint64_t bytes);
  // Maps `length` (rounded up to pages) read-only; null on failure.
  void* map(uint64_t length);
  // Closes, unmaps and unlinks the object by name.
  void unmap();
  // The name, cut to size - 1 characters and terminated.
  void copy_name(char* buffer, size_t size) const;

  const std::string& name() const { return m_name; }
  uint64_t mappedLength() const { return m_length; }
  void* view() const { return m_view; }

  // The base name the engine uses: "/wqd_" + device name + "_".
  static std::string engineBaseName();

 private:
  std::string m_baseName;
  std::string m_name;
  int m_fd = -1;
  bool m_mapped = false;
  uint64_t m_length = 0;
  void* m_view = nullptr;
};
