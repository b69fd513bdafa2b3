// Root of every socket, connection and message object: each live instance is
// recorded so a program can list what it still holds.
#pragma once

#include <cstddef>
#include <set>

#include <boost/date_time/posix_time/ptime.hpp>

namespace JEXUtility {

class CommonObject {
 public:
  CommonObject();
  virtual ~CommonObject();
  CommonObject(const CommonObject&) = delete;
  CommonObject& operator=(const CommonObject&) = delete;

  virtual void dump_object() {}

  static size_t object_count();
  static void dump_objects(bool info);
  static void dump_objects_info() { dump_objects(true); }
  static void dump_objects_debug() { dump_objects(false); }

 private:
  boost::posix_time::ptime created_;
  static std::set<CommonObject*> object_instances_;
};

}  // namespace JEXUtility
