// A mount record with its root folder, as the tree construction leaves it,
// for the node-cache tests; optionally with the kernel interface's entry
// tree so that nodes get vnodes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <jexkern/kern_vfs.h>
#include <jexkern/name_tree.h>

#include "kvxudfsr/node_cache.h"

namespace node_test {

class Volume {
 public:
  // medium 242, volume type 0 unless given.
  explicit Volume(uint32_t medium = 242, uint8_t volume_type = 0x02, bool with_vnodes = false);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  kvxudfsr_mount* mp() { return &m_; }
  kvxudfsr_cache_node* root() { return m_.root_node; }

  // Creates a UDF file or folder under `parent` and unlocks it; null and
  // the error in *err on failure.
  kvxudfsr_cache_node* make(kvxudfsr_cache_node* parent, const std::string& name, bool dir = false, int* err = nullptr);
  // A chain of folders "d1/d2/..." of `depth` levels under the root; the last.
  kvxudfsr_cache_node* chain(int depth);

 private:
  kvxudfsr_mount m_{};
  mount host_{};
  std::shared_ptr<Entry> devroot_;
};

// UTF-8 of `n` copies of a character.
std::string repeat(const std::string& ch, int n);

}  // namespace node_test
