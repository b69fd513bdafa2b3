// Loads a shared library into a program that holds, besides it, only what
// the mount program holds (the kernel interface and the logger), as the mount
// program loads the core; the test programs hold the core's objects
// themselves and must not load a second copy of them.
//
// jexudffs_symbol_probe LIBRARY NAME...: one line per name, "1 NAME" when the
// library resolves it, "0 NAME" otherwise; exit 2 with the loader's reason
// when the library does not load.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBRARY NAME...\n", argv[0]);
    return 2;
  }
  // RTLD_NOW: every reference of the library must resolve against this program.
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  for (int i = 2; i < argc; ++i) std::printf("%d %s\n", dlsym(lib, argv[i]) != nullptr ? 1 : 0, argv[i]);
  dlclose(lib);
  return 0;
}
