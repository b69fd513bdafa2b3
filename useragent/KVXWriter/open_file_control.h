// The file API's open-file table: one entry per open file, with its handles
// and the facts about the file rather than one handle (how it was opened,
// whether it goes at close). Used only from the agent's request thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "file_name_manage.h"
#include "open_type_for_log.h"

struct HandleStruct;

class OpenFileControl {
 public:
  struct OpenFileStruct {
    KVXCOREAPI_LOG::OpenTypeForLog openKind = KVXCOREAPI_LOG::OPEN_TYPE_NONE;
    bool dirty = false;  // delete the file at close
    std::shared_ptr<FileNameManage> name;
    std::list<HandleStruct*> handles;
    OpenFileStruct* next = nullptr;
    OpenFileStruct** backLink = nullptr;  // the slot that points here

    void increment(HandleStruct* handle);
    // Removes the handle; true when the entry has no handle left.
    bool decrement(HandleStruct* handle);
  };

  class HashTabel {
   public:
    using HashFunction = uint32_t (*)(const FileNameManage&);
    HashTabel(HashFunction hash, uint32_t buckets);
    ~HashTabel();
    HashTabel(const HashTabel&) = delete;
    HashTabel& operator=(const HashTabel&) = delete;

    // True with `link` at the entry's slot, or false with `link` at the
    // chain's empty end slot.
    bool findList(const FileNameManage& name, OpenFileStruct**& link);
    OpenFileStruct* find(const FileNameManage& name);
    OpenFileStruct* set(const std::shared_ptr<FileNameManage>& name);
    bool checkAll(uint64_t count) const;

   private:
    HashFunction m_hash;
    std::vector<OpenFileStruct*> m_buckets;
    uint32_t m_mask;
    uint32_t m_count;
  };

  OpenFileControl();

  HashTabel* getTable(FileNameManage::FileType type);
  // With a name: that file has at least `count` handles; without: the open
  // files hold at least `count` handles together.
  bool checkOpenFile(FileNameManage::FileType type, const FileNameManage* name, uint64_t count);
  OpenFileStruct* addOpenFile(const std::shared_ptr<FileNameManage>& name, HandleStruct* handle);
  void delOpenFile(OpenFileStruct* entry);
  bool setDirty(const FileNameManage& name);

  static uint32_t hashArbitrary(const FileNameManage& name);

 private:
  HashTabel m_userData;
};
