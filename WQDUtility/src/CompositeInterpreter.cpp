/*
 * Turns protocol lines into typed values by walking a tree of known keys. parseOfCommandLine()
 * first settles exit and user-mode lines, then has splitItems() cut the rest and storeValue()
 * convert what current_ knows. A children key moves current_ down a level and its end key moves it
 * back up, so the result of a line depends on the lines before it.
 */
#include "CompositeInterpreter.h"

#include <cstdlib>

// The copied children still name the source node as parent; without reparent() the end of a block
// would lead back into another tree.
CompositeInterpreter::line_type::line_type(const line_type& other)
    : parent_(other.parent_), children_(other.children_), key_(other.key_), type_(other.type_) {
  reparent();
}

// Copies in the set keep pointing at their own parent copy.
void CompositeInterpreter::line_type::reparent() {
  // The const_cast is sound because the set orders by key_ alone, and only parent_ is written.
  for (const auto& c : children_) {
    auto& child = const_cast<line_type&>(c);
    child.parent_ = this;
    child.reparent();
  }
}

// The set holds a copy, so a child must be complete before it is added; later changes to the
// argument are not seen. A second child with the same key is dropped.
void CompositeInterpreter::line_type::addChildren(const line_type& child) {
  auto [it, inserted] = children_.insert(child);
  if (inserted) {
    auto& copy = const_cast<line_type&>(*it);
    copy.parent_ = this;
    copy.reparent();
  }
}

const CompositeInterpreter::line_type* CompositeInterpreter::line_type::search(const std::string& key) const {
  auto it = children_.find(line_type(key, JTYPE_NONE));
  return it == children_.end() ? nullptr : &*it;
}

// Splits at the first '=', so "a=b=c" gives "a" and "b=c". An empty side, as in "=x" or "x=",
// gives nullopt.
std::optional<std::pair<std::string, std::string>> CompositeInterpreter::separateByEqual(const std::string& line) {
  const auto p = line.find('=');
  if (p == std::string::npos || p == 0 || p + 1 >= line.size()) return std::nullopt;
  return std::make_pair(line.substr(0, p), line.substr(p + 1));
}

// Reads key:"value" pairs. For example, a:"1",b:"x\"y" gives (a, 1) and (b, x"y), while a lone
// word gives a key without a value.
std::vector<CompositeInterpreter::Item> CompositeInterpreter::splitItems(const std::string& line) {
  std::vector<Item> items;
  bool valueMode = false, quoting = false;
  std::string token, key;
  auto add = [&](std::optional<std::string> value) {
    items.emplace_back(key, std::move(value));
    token.clear();
    key.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool last = i + 1 == line.size();
    if (!valueMode) {
      if (c == ',') continue;
      if (c == ':') {
        key = token;
        token.clear();
        quoting = false;
        valueMode = true;
        continue;
      }
      token += c;
      continue;
    }
    // The last character is handled here, so the escape test below can read line[i + 1] without
    // running past the end.
    if (last) {
      if (quoting && c == '"') {
        add(token);
        valueMode = false;
        continue;
      }
      valueMode = false;
      continue;
    }
    if (!quoting) {
      if (c == '"') quoting = true;
      continue;
    }
    if (c == '"') {
      add(token);
      valueMode = false;
      continue;
    }
    if (c == '\\' && (line[i + 1] == '"' || line[i + 1] == '\\')) {
      token += line[++i];
      continue;
    }
    token += c;
  }
  // An empty token with a key left over means that no value was completed, as in "list:", which
  // gives (list, nullopt).
  if (token.empty()) {
    if (!key.empty()) add(std::nullopt);
  } else if (!valueMode) {
    key = token;
    add(std::nullopt);
  } else {
    add(token);
  }
  return items;
}

void CompositeInterpreter::storeValue(const line_type& node, const Item& item) {
  if (!item.second) return;
  const std::string& v = *item.second;
  QVariant value;
  switch (node.type_) {
    case JTYPE_NUMBER:
      // Base 0 takes the radix from the prefix: "0x10" gives 16, "010" gives 8, and text that is
      // no number gives 0.
      value = QVariant::fromValue<uint>(static_cast<uint>(std::strtoul(v.c_str(), nullptr, 0)));
      break;
    case JTYPE_BOOLEAN:
      value = QVariant(v == "true");
      break;
    default:
      value = QVariant(QString::fromUtf8(v.data(), static_cast<int>(v.size())));
      break;
  }
  line_values_.insert(QString::fromUtf8(item.first.data(), static_cast<int>(item.first.size())), value);
}

CompositeInterpreter::RESULT CompositeInterpreter::parseOfCommandLine(const std::string& line) {
  if (line == "success") {
    exit_status_.set(true, 0);
    return RESULT_COMMAND_EXIT;
  }
  const auto eq = separateByEqual(line);
  if (eq && eq->first == "error") {
    exit_status_.set(false, static_cast<uint32_t>(std::strtoul(eq->second.c_str(), nullptr, 0)));
    return RESULT_COMMAND_EXIT;
  }
  user_mode_command_ = eq && eq->first == "userModeCommand" ? eq->second : std::string();
  if (!user_mode_command_.empty()) return RESULT_USER_MODE_COMMAND;

  line_values_.clear();
  const auto items = splitItems(line);
  if (items.empty()) return RESULT_NONE;
  if (items.size() == 1) {
    // Only the direct children of current_ are looked up, so a key can mean different things
    // inside and outside a block.
    const line_type* node = current_->search(items[0].first);
    if (!node) return RESULT_NONE;
    storeValue(*node, items[0]);
    if (!in_children_) {
      if (node->type_ == JTYPE_CHILDREN) {
        children_values_.clear();
        current_ = node;
        in_children_ = true;
        children_name_ = QString::fromUtf8(node->key_.c_str());
        return RESULT_NONE;
      }
      return RESULT_LINE;
    }
    if (node->type_ == JTYPE_CHILDREN_END) {
      in_children_ = false;
      current_ = current_->parent_;
      return RESULT_CHILDREN_END;
    }
    // A row with one item is kept like the others but reported as RESULT_NONE.
    children_values_.append(QVariant(line_values_));
    return RESULT_NONE;
  }
  for (const auto& item : items) {
    if (const line_type* node = current_->search(item.first)) storeValue(*node, item);
  }
  if (in_children_) {
    children_values_.append(QVariant(line_values_));
    return RESULT_CHILDREN;
  }
  return RESULT_LINE;
}
