/*
 * Tracks which files are open and through which handles, in a hash table of chained entries.
 * addOpenFile makes a file's entry on first use and appends the handle; decrement takes a handle
 * out and reports when none is left, and delOpenFile then unlinks and frees the entry. The table
 * owns its entries, while handles are only pointed to and never freed here. Nothing locks, so
 * calls must not overlap.
 */
#include "open_file_control.h"

#include <algorithm>

#include "ua_log.h"

void OpenFileControl::OpenFileStruct::increment(HandleStruct* handle) { handles.push_back(handle); }

// A handle that is not listed is only logged; the result still tells whether the list is empty, so
// it is true for an entry without handles.
bool OpenFileControl::OpenFileStruct::decrement(HandleStruct* handle) {
  auto it = std::find(handles.begin(), handles.end(), handle);
  if (it == handles.end()) {
    UA_LOG_SDKC(UaLog::DEBG, L"OpenFileStruct::decrement Write Handle not found\n");
  } else {
    handles.erase(it);
  }
  return handles.empty();
}

// The bucket count must be a power of two for the mask to reach every bucket: 32 gives mask 31.
// The vector must not be resized later, because entries keep addresses of its slots.
OpenFileControl::HashTabel::HashTabel(HashFunction hash, uint32_t buckets)
    : m_hash(hash), m_buckets(buckets, nullptr), m_mask(buckets - 1), m_count(buckets) {}

OpenFileControl::HashTabel::~HashTabel() {
  for (OpenFileStruct* head : m_buckets) {
    while (head != nullptr) {
      OpenFileStruct* next = head->next;
      delete head;
      head = next;
    }
  }
}

bool OpenFileControl::HashTabel::findList(const FileNameManage& name, OpenFileStruct**& link) {
  OpenFileStruct** slot = &m_buckets[m_hash(name) & m_mask];
  while (*slot != nullptr) {
    // Case matters: names differing only in case are different files.
    if ((*slot)->name->getName() == name.getName()) {
      link = slot;
      return true;
    }
    slot = &(*slot)->next;
  }
  link = slot;
  return false;
}

OpenFileControl::OpenFileStruct* OpenFileControl::HashTabel::find(const FileNameManage& name) {
  OpenFileStruct** link = nullptr;
  return findList(name, link) ? *link : nullptr;
}

OpenFileControl::OpenFileStruct* OpenFileControl::HashTabel::set(const std::shared_ptr<FileNameManage>& name) {
  OpenFileStruct** link = nullptr;
  if (findList(*name, link)) return *link;
  auto* entry = new OpenFileStruct;
  entry->name = name;
  // The slot is a bucket or the previous entry's next field, so unlinking needs no search and no
  // special case for the head.
  entry->backLink = link;
  *link = entry;
  return entry;
}

bool OpenFileControl::HashTabel::checkAll(uint64_t count) const {
  uint64_t sum = 0;
  for (uint32_t b = 0; b < m_count; ++b) {
    for (const OpenFileStruct* e = m_buckets[b]; e != nullptr; e = e->next) {
      sum += e->handles.size();
      if (sum >= count) return true;
    }
  }
  return false;
}

OpenFileControl::OpenFileControl() : m_userData(&OpenFileControl::hashArbitrary, 32) {}

OpenFileControl::HashTabel* OpenFileControl::getTable(FileNameManage::FileType type) {
  return type == FileNameManage::FILE_TYPE_USERDATA ? &m_userData : nullptr;
}

bool OpenFileControl::checkOpenFile(FileNameManage::FileType type, const FileNameManage* name, uint64_t count) {
  HashTabel* table = getTable(type);
  if (table == nullptr) return false;
  if (name == nullptr) return table->checkAll(count);
  const OpenFileStruct* entry = table->find(*name);
  return entry != nullptr && entry->handles.size() >= count;
}

OpenFileControl::OpenFileStruct* OpenFileControl::addOpenFile(const std::shared_ptr<FileNameManage>& name,
                                                              HandleStruct* handle) {
  HashTabel* table = getTable(name->getType());
  if (table == nullptr) return nullptr;
  // A file already open keeps its entry, with the name object, open kind and dirty mark it has.
  OpenFileStruct* entry = table->set(name);
  entry->increment(handle);
  return entry;
}

void OpenFileControl::delOpenFile(OpenFileStruct* entry) {
  if (entry == nullptr || entry->backLink == nullptr) return;
  *entry->backLink = entry->next;
  // The next entry's slot was inside the one being deleted, so it must be moved to the slot that
  // now points to it.
  if (entry->next != nullptr) entry->next->backLink = entry->backLink;
  delete entry;
}

bool OpenFileControl::setDirty(const FileNameManage& name) {
  HashTabel* table = getTable(name.getType());
  if (table == nullptr) return false;
  OpenFileStruct* entry = table->find(name);
  if (entry == nullptr || entry->handles.empty()) return false;
  entry->dirty = true;
  return true;
}

// Unsigned overflow simply wraps. For "/a" the steps give 47, then 97 + 47 * 17 = 896, and 896 &
// 31 puts it in bucket 0.
uint32_t OpenFileControl::hashArbitrary(const FileNameManage& name) {
  uint32_t h = 0;
  for (wchar_t c : name.getName()) {
    if (c == L'\0') break;  // the name counts up to its terminating zero
    h = static_cast<uint32_t>(c) + h * 17u;
  }
  return h;
}
