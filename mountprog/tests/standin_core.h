// A stand-in for the file system core's vfs and vnode operations (the real
// ones are not built yet): a small in-memory tree that creates its vnodes
// through the kernel-interface emulation, so the mount program's path
// operations can be run without a kernel mount.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <jexkern/kernel_if.h>

namespace standin {

struct Node {
  std::string name;
  int32_t type = VREG;
  uint16_t mode = 0644;
  uint32_t flags = 0;
  uint64_t id = 0;
  std::string data;
  std::map<std::string, std::unique_ptr<Node>> children;
  Node* parent = nullptr;
};

struct Core {
  Node root;
  uint64_t next_id = 2;
  // What the last calls were given.
  vnode_attr last_setattr{};
  unsigned long last_ioctl = 0;
  int syncs = 0;
  bool refuse_rename = false;
};

Core& core();
void reset();

}  // namespace standin
