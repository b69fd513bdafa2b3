// Programming errors of the write engine: the broken condition is logged and
// thrown as std::logic_error, so the layer boundary that catches every
// exception turns it into a failure instead of ending the mount process.
#pragma once

namespace UaAssert {

[[noreturn]] void fail(const char* condition, const char* function, int line);

}  // namespace UaAssert

#define UA_ASSERT(cond) \
  do {                  \
    if (!(cond)) ::UaAssert::fail(#cond, __func__, __LINE__); \
  } while (0)
