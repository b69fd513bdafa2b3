// Paths printed in operation-log records.
#pragma once

#include <string>

namespace kvxudfsr {

// head + "/" + tail style joins where head may itself be "/" (the root's
// path as the kernel interface gives it): one separator, never two.
inline std::string join_record_path(const std::string& head, const std::string& tail) {
  if (!head.empty() && head.back() == '/' && !tail.empty() && tail.front() == '/') return head + tail.substr(1);
  return head + tail;
}

}  // namespace kvxudfsr
