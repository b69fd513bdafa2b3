// What the handler files share among themselves.
#pragma once

#include <cstdint>
#include <string>

#include "file_handle_wrapper.h"
#include "proxy_file_map.h"

namespace zorm_handlers {

// File-API access rights of Linux open flags.
uint32_t accessRights(uint32_t flags);

// The wrapper a handle names, or null when no live wrapper has that address.
CFileHandleWrapper* wrapperOf(CZORMObject::handle_t handle);

// Mount point, "/$" and the UTF-8 path.
std::string proxyPathOf(const std::string& mountPoint, const std::wstring& path);
// Logs "proxyPath=... realName=..." for a path.
void logProxy(const ProxyFileMap& map, const std::string& proxyPath, int level);

// The wrapper `path` is open for writing with: 0, EBADF when there is none,
// EINVAL for one without a file-API handle or (with `checkMode`) one not
// open for writing.
int openForWriting(CZORMHandler& handler, const std::wstring& path, CFileHandleWrapper*& wrapper, bool checkMode);

}  // namespace zorm_handlers
