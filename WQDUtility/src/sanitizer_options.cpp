// Sanitizer settings of the programs that hold a web view, in an
// AddressSanitizer build only. The web engine frees its page's contents
// adapter through a base of another size, and it, the font library and the
// D-Bus library keep objects to the end of the process, all in their own
// code; those reports are set aside by library name so that our own faults
// stay visible.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0:detect_stack_use_after_return=1";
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
