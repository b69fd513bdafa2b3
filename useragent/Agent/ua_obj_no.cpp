/*
 * Gives each path a number and keeps that number when the path is renamed. DoCommand upper-cases
 * the path and then looks up, removes or moves its entry in one table, which shares its life with
 * a counter for the next number. A rename of a path that has no entry is treated as a folder
 * rename and handed to ChangePathForDescendant. Nothing here takes a lock.
 */
#include "ua_obj_no.h"

#include <cwctype>
#include <vector>

#include "ua_log.h"

namespace {

// Built on first use, so it does not depend on the order in which static objects are initialised.
UAObjNo::Table& table() {
  static UAObjNo::Table t;
  return t;
}

uint32_t& nextNumber() {
  static uint32_t n = UAObjNo::FIRST_NUMBER;
  return n;
}

std::wstring upper(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

}  // namespace

// Wraps at the end of the range: 0xBFFFFFFF is followed by 0x80000000.
uint32_t UAObjNo::NextAfter(uint32_t number) { return number >= LAST_NUMBER ? FIRST_NUMBER : number + 1; }

void UAObjNo::Clear() {
  table().clear();
  nextNumber() = FIRST_NUMBER;
}

size_t UAObjNo::Size() { return table().size(); }

uint32_t UAObjNo::DoCommand(CommandType command, const std::wstring& path, const std::wstring* newPath) {
  const std::wstring key = upper(path);
  Table& t = table();
  uint32_t number = 0;
  switch (command) {
    case GET: {
      auto it = t.find(key);
      if (it != t.end()) {
        number = it->second;
      } else {
        number = nextNumber();
        t.emplace(key, number);
        nextNumber() = NextAfter(number);
      }
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)GET ObjectNo=0x%lX path=%ls", UaLog::threadTag(),
                  static_cast<unsigned long>(number), key.c_str());
      break;
    }
    case DEL:
      // The number is not given back to the counter, so a later GET of this path draws a new one.
      t.erase(key);
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)DEL path=%ls", UaLog::threadTag(), key.c_str());
      break;
    case REN: {
      if (newPath == nullptr) break;
      const std::wstring to = upper(*newPath);
      auto it = t.find(key);
      if (it != t.end()) {
        number = it->second;
        // A rename that changes only letter case yields the same key, and the entry can stay where
        // it is.
        if (to != key) {
          t.erase(it);
          // Assignment replaces an entry already at the target, whose own number is then
          // forgotten.
          t[to] = number;
          UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)REN ObjectNo=0x%lX path=%ls to_path=%ls", UaLog::threadTag(),
                      static_cast<unsigned long>(number), key.c_str(), to.c_str());
        }
      } else {
        UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)REN path=%ls not found.", UaLog::threadTag(), key.c_str());
        // A folder has no number of its own; what lies under it moves.
        ChangePathForDescendant(t, key, to);
      }
      break;
    }
    default:
      break;
  }
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)ObjectNo=0x%lX path=%ls", UaLog::threadTag(),
              static_cast<unsigned long>(number), key.c_str());
  return number;
}

bool StartsWith::operator()(const UAObjNo::Table::value_type& entry) const {
  const std::wstring& path = entry.first;
  // A path shorter than the prefix fails here, so the index below stays in range. A prefix ending
  // in '/' already closes a component: under "/A/" the path "/A/B" matches although 'B' comes
  // next.
  if (path.compare(0, m_prefix.size(), m_prefix) != 0) return false;
  // Whole components only: "/A/BC" does not lie under "/A/B".
  return path.size() == m_prefix.size() || path[m_prefix.size()] == L'/' ||
         (!m_prefix.empty() && m_prefix.back() == L'/');
}

void ChangePathForDescendant(UAObjNo::Table& table, const std::wstring& oldPath, const std::wstring& newPath) {
  StartsWith under(oldPath);
  // New entries wait here until the walk is over. Inserted at once, they could be met again:
  // moving "/A" to "/A/Z" turns "/A/X" into "/A/Z/X", which sorts later and still lies under "/A".
  std::vector<UAObjNo::Table::value_type> moved;
  for (auto it = table.begin(); it != table.end();) {
    if (under(*it)) {
      // The remainder keeps its leading slash: from "/A" to "/B", "/A/X" becomes "/B" + "/X".
      moved.emplace_back(newPath + it->first.substr(oldPath.size()), it->second);
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& m : moved) table[m.first] = m.second;
}
