/*
 * Checks how the path of an open file's proxy node is built, resolved to the real file name and
 * remembered in a map. The mounted tests take a real proxy from the rig, while the path format is
 * checked on plain strings.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "mount_rig.h"
#include "proxy_file_map.h"

namespace {

TEST(ProxyPathTest, MountPointThenDollarThenPath) {
  struct Case {
    const char* mount;
    const char* path;
    const char* proxy;
  } cases[] = {
      {"/mnt/v", "/a/b", "/mnt/v/$/a/b"},
      {"/mnt/v", "/@WQD00001", "/mnt/v/$/@WQD00001"},
      {"/m", "/", "/m/$/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyFileMap::MakeProxyPath(c.mount, c.path), c.proxy);
}

class ProxyFileMapTest : public jexua::testing::MountRigTest {};

TEST_F(ProxyFileMapTest, NamesTheRealFileBehindAProxy) {
  ASSERT_EQ(rig().create_file("/clip.mxf"), 0) << rig().log_text();
  int fd = -1;
  const std::string proxy = rig().open_for_writing("/clip.mxf", &fd);  // "/$/@WQD..."
  ASSERT_EQ(proxy.rfind("/$/", 0), 0u) << proxy;
  // The core names a proxy-routed file "/" and the proxy node's name.
  const std::string proxyPath = ProxyFileMap::MakeProxyPath(rig().mount_path(), proxy.substr(2));
  // substr(2) cut "/$" and left "/@WQD...", and MakeProxyPath put "/$" back behind the mount
  // point.
  EXPECT_EQ(proxyPath, rig().path(proxy));

  const std::string real = ProxyFileMap::GetRealWQDFileName(proxyPath);
  EXPECT_EQ(real, "/clip.mxf");

  ProxyFileMap map;
  map.AddProxyFileMap(proxyPath);
  map.AddProxyFileMap(proxyPath);  // a second open replaces, not adds
  EXPECT_EQ(map.size(), 1u);
  // The lookup returns the name that was resolved when the path was added.
  EXPECT_EQ(map.FindProxyFileMap(proxyPath), real);
  map.RemoveProxyFileMap(proxyPath);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.FindProxyFileMap(proxyPath), "");
  ::close(fd);
}

TEST_F(ProxyFileMapTest, APathWithoutARealFileMapsToAnEmptyName) {
  ASSERT_EQ(rig().create_file("/plain"), 0) << rig().log_text();
  const std::string cases[] = {
      rig().path("/plain"),        // not a proxy node
      rig().path("/$/@WQD99999"),  // no such node
  };
  ProxyFileMap map;
  for (const std::string& p : cases) {
    EXPECT_EQ(ProxyFileMap::GetRealWQDFileName(p), "") << p;
    map.AddProxyFileMap(p);
    EXPECT_EQ(map.FindProxyFileMap(p), "") << p;
  }
  // Both paths were stored although their names are empty, so an empty answer from
  // FindProxyFileMap does not tell an unresolved entry from an absent one.
  EXPECT_EQ(map.size(), 2u);
  map.RemoveProxyFileMap(rig().path("/none"));  // not in the map: nothing
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
