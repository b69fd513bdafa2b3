/*
 * Checks that CommonObject counts its live objects and that its dump logs one numbered line for
 * each, by creating three objects in a scope and reading the log afterwards.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>

#include "BinaryBuffer.h"
#include "ZORMLogger.h"
#include "TcpConnection.h"
#include "common_test_root.h"

using namespace JEXUtility;

TEST(ObjectRegistry, CountsLiveObjectsAndDumpsThemInOrder) {
  TestRoot root;
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXLIB);
  boost::asio::io_context io;
  // Compared as a difference, since other counted objects may already be alive.
  size_t before = CommonObject::object_count();
  {
    auto a = std::make_shared<TcpConnection>(io);
    auto b = std::make_shared<TcpConnection>(io);
    BinaryBuffer c;
    EXPECT_EQ(CommonObject::object_count(), before + 3);
    // Must run inside the scope, while the three objects still exist.
    CommonObject::dump_objects_info();
  }
  EXPECT_EQ(CommonObject::object_count(), before);
  std::string log = root.log_text();
  std::smatch m;
  // Requires exactly three object lines between the start and end markers.
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(R"(\[I\] [^\n]*----- object dump start -----\n(\[I\] [^\n]*\[\d\]  \[\d\d:\d\d:\d\d:\d\d\d\.000\] [^\n]+\n){3}\[I\] [^\n]*----- object dump end -----)")))
      << log;
  EXPECT_NE(m.str().find("[0] "), std::string::npos);
  EXPECT_NE(m.str().find("[2] "), std::string::npos);
  EXPECT_NE(m.str().find("TcpConnection"), std::string::npos);
  EXPECT_NE(m.str().find("BinaryBuffer"), std::string::npos);
}
