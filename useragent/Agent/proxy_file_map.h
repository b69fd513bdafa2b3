// The request server's map from proxy path (mount point, "/$", the path the
// core sent) to the real file behind the proxy node, kept while the file is
// open. Used only from the agent's request thread.
#pragma once

#include <map>
#include <string>

class ProxyFileMap {
 public:
  static std::string MakeProxyPath(const std::string& mountPoint, const std::string& path);
  // The file system's name of the real file, empty when it names none.
  static std::string GetRealWQDFileName(const std::string& proxyPath);

  void AddProxyFileMap(const std::string& proxyPath);
  std::string FindProxyFileMap(const std::string& proxyPath) const;
  void RemoveProxyFileMap(const std::string& proxyPath);
  size_t size() const { return m_map.size(); }

 private:
  std::map<std::string, std::string> m_map;
};
