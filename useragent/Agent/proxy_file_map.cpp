/*
 * Asks the file system, through an fsctl on the proxy node, which real file stands behind it, and
 * stores the answer under the proxy path. Only adding a path asks; a find returns the stored name.
 */
#include "proxy_file_map.h"

#include <kvxfs_ctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ctrl_volume.h"
#include "ua_log.h"

// The path brings its own leading slash: "/mnt" and "/@WQD00001" give "/mnt/$/@WQD00001".
std::string ProxyFileMap::MakeProxyPath(const std::string& mountPoint, const std::string& path) {
  return mountPoint + "/$" + path;
}

std::string ProxyFileMap::GetRealWQDFileName(const std::string& proxyPath) {
  KVXFS_REAL_WQDFILENAME rec{};
  if (fsctl(proxyPath.c_str(), KVXFSCTL_GET_REAL_WQDFILENAME, &rec, 0) != 0) {
    UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)fsctl(%hs, KVXFSCTL_GET_REAL_WQDFILENAME) err=%d", UaLog::threadTag(),
                proxyPath.c_str(), errno);
    return {};
  }
  // The zeroed record of the first call offers no buffer, so that call yields just the size the
  // second one needs.
  const uint32_t size = rec.RealNameSize;
  if (size == 0) return {};
  std::vector<char> buffer(size);
  rec.RealNameSize = size;
  rec.RealNameBuffer = reinterpret_cast<uintptr_t>(buffer.data());
  if (fsctl(proxyPath.c_str(), KVXFSCTL_GET_REAL_WQDFILENAME, &rec, 0) != 0) {
    UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)fsctl(%hs, KVXFSCTL_GET_REAL_WQDFILENAME RealNameSize=0) err=%d",
                UaLog::threadTag(), proxyPath.c_str(), errno);
    return {};
  }
  // The file system counts the name's closing zero: the name ends there.
  return std::string(buffer.data(), strnlen(buffer.data(), size));
}

void ProxyFileMap::AddProxyFileMap(const std::string& proxyPath) {
  // A failed lookup is stored as an empty name, which a find cannot tell from a path never added.
  m_map[proxyPath] = GetRealWQDFileName(proxyPath);
}

std::string ProxyFileMap::FindProxyFileMap(const std::string& proxyPath) const {
  auto it = m_map.find(proxyPath);
  return it == m_map.end() ? std::string() : it->second;
}

void ProxyFileMap::RemoveProxyFileMap(const std::string& proxyPath) { m_map.erase(proxyPath); }
