// What a window manager and a keyboard do for the program under a bare Xvfb:
//   gui_e2e_xwin list               top-level windows with a name: "<id> <name>"
//   gui_e2e_xwin shown NAME         whether a window of that name is on the screen (mapped)
//   gui_e2e_xwin close NAME         asks the windows of that name to close (WM_DELETE_WINDOW)
//   gui_e2e_xwin focus NAME         gives the shown window of that name the keyboard
//   gui_e2e_xwin key KEYSYM [NAME]  presses and releases a key (XTEST); with NAME only
//                                   while that window has the keyboard
// Exit 0 when done, 1 when no such window or key (or the window does not have
// the keyboard), 2 on a usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Windows come and go while they are looked at, and a focus request for a
// window not yet on the screen is refused: such errors answer "no", where
// Xlib's default handler would end the program.
int lastError = 0;
int noteError(Display*, XErrorEvent* e) {
  lastError = e->error_code;
  return 0;
}

std::string windowName(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

void collect(Display* d, Window w, std::vector<std::pair<Window, std::string>>& out) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    const std::string name = windowName(d, kids[i]);
    if (!name.empty()) out.emplace_back(kids[i], name);
    collect(d, kids[i], out);
  }
  if (kids) XFree(kids);
}

std::vector<Window> named(Display* d, const std::string& name) {
  std::vector<std::pair<Window, std::string>> all;
  collect(d, DefaultRootWindow(d), all);
  std::vector<Window> out;
  for (const auto& [w, n] : all)
    if (n == name) out.push_back(w);
  return out;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The window of that name that is on the screen, or 0.
Window shown(Display* d, const std::string& name) {
  for (Window w : named(d, name))
    if (viewable(d, w)) return w;
  return 0;
}

// Whether the keyboard's focus is w or a window inside it.
bool hasFocus(Display* d, Window w) {
  Window f = 0;
  int revert = 0;
  XGetInputFocus(d, &f, &revert);
  while (f != 0 && f != PointerRoot && f != w) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, f, &root, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    if (parent == root) return false;
    f = parent;
  }
  return f == w;
}

int closeWindows(Display* d, const std::string& name) {
  const auto windows = named(d, name);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom remove = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (Window w : windows) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(remove);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
  }
  XSync(d, False);
  return windows.empty() ? 1 : 0;
}

int focus(Display* d, const std::string& name) {
  const Window w = shown(d, name);
  if (!w) return 1;
  lastError = 0;
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  return lastError == 0 && hasFocus(d, w) ? 0 : 1;
}

// XTEST from its runtime library: the extension's headers are not needed
// for the one call.
int key(Display* d, const char* keysymName, const char* windowName) {
  if (windowName) {
    const Window w = shown(d, windowName);
    if (!w || !hasFocus(d, w)) return 1;
  }
  const KeySym sym = XStringToKeysym(keysymName);
  if (sym == NoSymbol) return 1;
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return 1;
  void* lib = dlopen("libXtst.so.6", RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "libXtst.so.6: %s\n", dlerror());
    return 2;
  }
  using FakeKey = int (*)(Display*, unsigned, int, unsigned long);
  auto fake = reinterpret_cast<FakeKey>(dlsym(lib, "XTestFakeKeyEvent"));
  if (!fake) return 2;
  fake(d, code, True, 0);
  fake(d, code, False, 0);
  XSync(d, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s list | shown NAME | close NAME | focus NAME | key KEYSYM [NAME]\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(noteError);
  const std::string cmd = argv[1];
  int rc = 2;
  if (cmd == "list") {
    std::vector<std::pair<Window, std::string>> all;
    collect(d, DefaultRootWindow(d), all);
    for (const auto& [w, n] : all) std::printf("0x%lx %s\n", static_cast<unsigned long>(w), n.c_str());
    rc = 0;
  } else if (cmd == "shown" && argc == 3) {
    rc = shown(d, argv[2]) ? 0 : 1;
  } else if (cmd == "close" && argc == 3) {
    rc = closeWindows(d, argv[2]);
  } else if (cmd == "focus" && argc == 3) {
    rc = focus(d, argv[2]);
  } else if (cmd == "key" && (argc == 3 || argc == 4)) {
    rc = key(d, argv[2], argc == 4 ? argv[3] : nullptr);
  }
  XCloseDisplay(d);
  return rc;
}
