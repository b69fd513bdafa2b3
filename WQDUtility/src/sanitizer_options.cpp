// Sanitizer settings of the programs that link Qt, in a sanitizer build only.
#if defined(__SANITIZE_ADDRESS__)
// The web engine frees its page's contents adapter through a base of another
// size, and it, the font library and the D-Bus library keep objects to the
// end of the process, all in their own code; those reports are set aside by
// library name so that our own faults stay visible. A leak check that found
// only those writes no list of the suppressions it used: in a report folder
// that list would read as a report.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0:detect_stack_use_after_return=1:print_suppressions=0";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\n"
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}

// Libraries the program loads stay loaded to its end: a leak report then
// names the library that made the object, and the suppressions above can
// match it, where an unloaded one shows as an unknown module.
extern "C" int dlclose(void*) { return 0; }
#endif

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <sched.h>

#include <cstdarg>

// Qt, the GLib main loop under it and the web engine are not built for
// ThreadSanitizer: their mutexes are futexes it cannot see, so the frees,
// copies and descriptor calls they make for posted events, thread ends and
// wake-ups look unordered. The same holds for the C library's time-zone
// state, which the web engine's tzset() and any thread's localtime_r() share
// under a lock of the C library's own. The calls these libraries make are not
// checked; our own code still is, also where they call it. Only libraries
// linked at start are named so: one that is unloaded later would stop the
// run. Qt's own event queue also hands each queued signal's data
// from one thread to another under such a futex, so a report with Qt's code
// in one of its two stacks is set aside by Qt's name. The web engine's own
// threads, its event library, the font and keyboard-map libraries and the
// software renderer and Qt's X display plugin (whose reader thread hands
// each event it takes from the X library to the main thread) that the display
// stack loads later share their data the same way; their reports are set
// aside by their names.
// The web engine's own threads also copy its strings through the C++
// library's out-of-line string members: such a copy shows only the C++
// library's frame (neither library puts frames on TSan's stack) and the web
// engine's locks around it are not seen, so those reports are set aside by
// the C++ library's name. A race of ours whose one side is such a copy is
// set aside with them. A thread the web engine started and left unjoined at
// the program's end is its own too.
extern "C" const char* __tsan_default_options() { return "second_deadlock_stack=1"; }

// Qt starts a program from a child that shares the program's memory until it
// runs the new one. The sanitizer's clone takes every child for a forked
// process and marks, in that shared memory, the program itself as forked from
// several threads: the program's main thread then went unchecked, and its
// next thread start ended the program. Such a child goes to the C library's
// clone straight; any other clone still goes through the sanitizer.
extern "C" __attribute__((no_sanitize("thread"))) int clone(int (*fn)(void*), void* stack, int flags, void* arg,
                                                            ...) noexcept {
  va_list rest;
  va_start(rest, arg);
  void* parent_tid = va_arg(rest, void*);
  void* tls = va_arg(rest, void*);
  void* child_tid = va_arg(rest, void*);
  va_end(rest);
  using clone_call = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto libc_clone =
      reinterpret_cast<clone_call>(::dlsym(::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD), "clone"));
  static const auto next_clone = reinterpret_cast<clone_call>(::dlsym(RTLD_NEXT, "clone"));
  const clone_call call = (flags & CLONE_VM) != 0 ? libc_clone : next_clone;
  return call(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so\n"
         "called_from_lib:libQt6Gui.so\n"
         "called_from_lib:libQt6Widgets.so\n"
         "called_from_lib:libQt6WebEngineCore.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libc.so.6\n"
         "race:libQt6Core.so\n"
         "race:libQt6WebEngineCore.so\n"
         "race:libevent-2.1.so\n"
         "race:libfontconfig.so\n"
         "race:libxkbcommon.so\n"
         "race:swrast_dri.so\n"
         "race:libQt6XcbQpa.so\n"
         "race:libstdc++.so.6\n"
         "thread:libQt6WebEngineCore.so\n";
}
#endif
