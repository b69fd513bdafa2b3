// Builders of the operators' key-type tables.
#pragma once

#include <initializer_list>
#include <utility>

#include "CompositeInterpreter.h"

// A flat table with one child per pair, in the order given; callers may add blocks to the returned
// root.
inline CompositeInterpreter::line_type makeTable(std::initializer_list<std::pair<const char*, JTYPE>> keys) {
  CompositeInterpreter::line_type root("", JTYPE_NONE);
  for (const auto& [k, t] : keys) root.addChildren(CompositeInterpreter::line_type(k, t));
  return root;
}

// A children block: its element keys and the closing "]".
inline CompositeInterpreter::line_type makeBlock(const char* key,
                                                 std::initializer_list<std::pair<const char*, JTYPE>> elements) {
  CompositeInterpreter::line_type block(key, JTYPE_CHILDREN);
  for (const auto& [k, t] : elements) block.addChildren(CompositeInterpreter::line_type(k, t));
  // The end entry comes after the element keys: a block with the one key index gets two children,
  // index and the bracket.
  block.addChildren(CompositeInterpreter::line_type("]", JTYPE_CHILDREN_END));
  return block;
}
