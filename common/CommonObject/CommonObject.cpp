/*
 * Keeps a process-wide set of live objects. Each constructor adds its own address and each
 * destructor takes it out, while counting and listing read the set under the same mutex.
 */
#include "CommonObject.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <typeinfo>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "CommonLog.h"

namespace JEXUtility {

std::mutex mutex_;
std::set<CommonObject*> CommonObject::object_instances_;

CommonObject::CommonObject() : created_(boost::posix_time::microsec_clock::local_time()) {
  std::lock_guard<std::mutex> g(mutex_);
  object_instances_.insert(this);
}

CommonObject::~CommonObject() {
  std::lock_guard<std::mutex> g(mutex_);
  object_instances_.erase(this);
}

size_t CommonObject::object_count() {
  std::lock_guard<std::mutex> g(mutex_);
  return object_instances_.size();
}

void CommonObject::dump_objects(bool info) {
  // The lock is held for the whole listing so the set cannot change during the walk. The mutex is
  // not recursive, so nothing called from here may create or destroy a CommonObject.
  std::lock_guard<std::mutex> g(mutex_);
  auto log = [info](const wchar_t* fmt, auto... args) {
    if (info)
      JEXU_LOG(LEVEL_I, fmt, args...);
    else
      JEXU_LOG(LEVEL_D, fmt, args...);
  };
  log(L"----- object dump start -----");
  int n = 0;
  for (CommonObject* o : object_instances_) {
    auto tod = o->created_.time_of_day();
    char buf[64];
    // With microsecond ticks, a fraction of 123456 gives 123 here; the trailing .000 is fixed
    // text.
    std::snprintf(buf, sizeof buf, " [%02hu:%02hu:%02hu:%03hu.000] ", static_cast<unsigned short>(tod.hours()),
                  static_cast<unsigned short>(tod.minutes()), static_cast<unsigned short>(tod.seconds()),
                  static_cast<unsigned short>(tod.fractional_seconds() / 1000 % 1000));
    std::string text = std::string(buf) + typeid(*o).name();
    log(L"[%d] %s", n++, text.c_str());
  }
  log(L"----- object dump end -----");
}

}  // namespace JEXUtility
