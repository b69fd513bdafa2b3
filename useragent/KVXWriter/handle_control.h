// The file API's handle table: the handle numbers it hands out, each mapped
// to its per-handle record. Used only from the agent's request thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "open_file_control.h"

class WriterFile;

struct HandleStruct {
  WriterFile* writerFile = nullptr;  // owned by the handle; the volume object frees it
  OpenFileControl::OpenFileStruct* openFile = nullptr;
  uint32_t shareMode = 0;
  bool noSpace = false;      // an end-of-file change of this handle failed with -3003
  bool deleteRight = false;  // bit 0x00010000 of the access rights
};

class HandleControl {
 public:
  // A new zeroed record under the next number; numbers are never reused
  // while the table lives.
  std::pair<int64_t, HandleStruct*> createHandle();
  HandleStruct* getHandle(int64_t handle) const;
  void deleteHandle(int64_t handle);
  size_t size() const { return m_handles.size(); }
  // Every (number, record) pair, in number order.
  template <class F>
  void forEach(F f) const {
    for (const auto& [number, record] : m_handles) f(number, *record);
  }

 private:
  std::map<int64_t, std::unique_ptr<HandleStruct>> m_handles;
  int64_t m_next = 1;
};
