/*
 * Hands out handle numbers counting up from 1 and owns a heap record for each; a record's pointer
 * stays valid until its handle or the table goes.
 */
#include "handle_control.h"

std::pair<int64_t, HandleStruct*> HandleControl::createHandle() {
  const int64_t number = m_next++;
  auto record = std::make_unique<HandleStruct>();
  HandleStruct* raw = record.get();
  m_handles.emplace(number, std::move(record));
  return {number, raw};
}

HandleStruct* HandleControl::getHandle(int64_t handle) const {
  auto it = m_handles.find(handle);
  return it == m_handles.end() ? nullptr : it->second.get();
}

void HandleControl::deleteHandle(int64_t handle) { m_handles.erase(handle); }
