// Reader of the operations program's line protocol: classifies each line,
// types the values of known keys and collects children blocks.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Selects the conversion in storeValue(); the two CHILDREN kinds also steer parseOfCommandLine()
// through the tree.
enum JTYPE {
  JTYPE_NONE = 0,
  JTYPE_TEXT = 1,
  JTYPE_NUMBER = 2,
  JTYPE_BOOLEAN = 3,
  JTYPE_CHILDREN = 4,
  JTYPE_CHILDREN_END = 5,
};

class CompositeInterpreter {
 public:
  // A node of the grammar. It owns its children by value and points back to its parent, which is
  // why copying needs its own constructor and assignment is deleted.
  class line_type {
   public:
    line_type(std::string key, JTYPE type) : key_(std::move(key)), type_(type) {}
    line_type(const line_type& other);
    line_type& operator=(const line_type&) = delete;

    void addChildren(const line_type& child);
    const line_type* search(const std::string& key) const;
    // Only the key counts, which lets search() probe with a node of any type.
    bool operator<(const line_type& other) const { return key_ < other.key_; }

    // Null for a root. addChildren() sets it, and the end of a children block follows it.
    const line_type* parent_ = nullptr;
    std::set<line_type> children_;
    std::string key_;
    JTYPE type_;

   private:
    void reparent();
  };

  enum RESULT {
    RESULT_LINE = 0,
    RESULT_CHILDREN_END = 1,
    RESULT_CHILDREN = 2,
    RESULT_COMMAND_EXIT = 3,
    RESULT_USER_MODE_COMMAND = 4,
    RESULT_NONE = 5,
  };

  class ExitStatus {
   public:
    ExitStatus() = default;
    ExitStatus(bool success, uint32_t code) : success_(success), code_(code) {}
    bool isSuccess() const { return success_; }
    uint32_t getErrorCode() const { return code_; }
    void set(bool success, uint32_t code) {
      success_ = success;
      code_ = code;
    }

   private:
    bool success_ = true;
    uint32_t code_ = 0;
  };

  // Keeps the address of root, not a copy: the tree must outlive the interpreter and stay where it
  // is.
  explicit CompositeInterpreter(const line_type& root) : current_(&root) {}

  RESULT parseOfCommandLine(const std::string& line);
  static std::optional<std::pair<std::string, std::string>> separateByEqual(const std::string& line);

  using Item = std::pair<std::string, std::optional<std::string>>;
  static std::vector<Item> splitItems(const std::string& line);

  ExitStatus exit_status_;
  std::string user_mode_command_;
  const line_type* current_;
  bool in_children_ = false;
  QString children_name_;
  // Rows of the current block. They outlast its end and are cleared when the next block opens, so
  // read them before then.
  QVariantList children_values_;
  // Cleared for each ordinary line; exit and user-mode lines leave the previous values in place.
  QVariantMap line_values_;

 private:
  void storeValue(const line_type& node, const Item& item);
};
