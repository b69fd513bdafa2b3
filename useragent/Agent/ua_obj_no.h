// Object numbers of the redirected files: one process-wide table from path
// (upper-cased) to number, numbers handed out in 0x80000000-0xBFFFFFFF.
// Only the agent's request thread uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class UAObjNo {
 public:
  enum CommandType { GET = 0, DEL = 1, REN = 2 };
  using Table = std::map<std::wstring, uint32_t>;

  static constexpr uint32_t FIRST_NUMBER = 0x80000000u;
  static constexpr uint32_t LAST_NUMBER = 0xBFFFFFFFu;

  // The path's number for GET (a new number for a new path), the moved
  // number for REN, 0 otherwise.
  static uint32_t DoCommand(CommandType command, const std::wstring& path, const std::wstring* newPath = nullptr);
  // The number handed out after `number`.
  static uint32_t NextAfter(uint32_t number);
  // Empties the table and starts numbering again (a new process's state).
  static void Clear();
  static size_t Size();
};

// Moves every entry under `oldPath` (whole leading components) to the same
// place under `newPath`, keeping its number.
void ChangePathForDescendant(UAObjNo::Table& table, const std::wstring& oldPath, const std::wstring& newPath);

// True when the prefix's components lead the entry's path.
struct StartsWith {
  explicit StartsWith(std::wstring prefix) : m_prefix(std::move(prefix)) {}
  bool operator()(const UAObjNo::Table::value_type& entry) const;

 private:
  std::wstring m_prefix;
};
