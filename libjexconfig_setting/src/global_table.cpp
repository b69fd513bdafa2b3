// The process-wide settings table and the global settings file.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config_internal.h"
#include "jex/platform/paths.h"
#include "jex_safe_file.h"

using jex::config::thread_tag;

namespace {

constexpr uint32_t kNumberRow = 0x1100 | CONFIG_KIND_LONG;
constexpr uint32_t kStringRow = 0x1100 | CONFIG_KIND_STRING;
// Limit for the whole formatted file, not for one row: the text with its closing NUL must fit,
// which leaves 4095 characters.
constexpr size_t kTextBytes = 4096;
// Longer keys in a file are cut to this many characters before the row is looked up.
constexpr size_t kKeyMax = 63;

constexpr ConfigData number_row(const char* key, long v) {
  ConfigData d{};
  d.section = "[jex_property]";
  d.key = key;
  d.flags = kNumberRow;
  d.length = 8;
  d.value.number = v;
  return d;
}

// The length counts the closing NUL: "/var/log/qorv/jexudf" has 20 characters and gives 21. The
// const_cast is tolerable because store_bytes writes in place only on rows marked CONFIG_OWNED,
// and copy_table clears that mark, so the literal is neither written nor freed.
constexpr ConfigData string_row(const char* key, const char* v) {
  ConfigData d{};
  d.section = "[jex_property]";
  d.key = key;
  d.flags = kStringRow;
  d.length = static_cast<int32_t>(std::char_traits<char>::length(v) + 1);
  d.value.string = const_cast<char*>(v);
  return d;
}

}  // namespace

extern "C" {
// Built at compile time, so it can be used from other static constructors. The empty last row has
// a null key, which is what ends the loops over a table; new rows go before it, and the size check
// below has to follow.
constinit const ConfigData initialtable[] = {
    string_row("LOG_PATH", "/var/log/qorv/jexudf"),
    number_row("MaxLogSize", 0xA00000),
    number_row("MaxLogFiles", 100),
    number_row("LogLevel", 0x01050105),
    string_row("Fs Cache File Path", "/opt/qorv/jexudf/FsCacheFile"),
    number_row("LmtFsCchTtlBlks", 0x100000),
    number_row("Disc Change Watch Samples", 10),
    number_row("Disc Change Watch Samples G2Later", 10),
    number_row("Disc Change Watch Steps", 10),
    number_row("Disc Change Watch Steps G2Later", 6),
    number_row("Disc Change Watch Interval Seconds", 3600),
    number_row("Clean Volume Interval Seconds", 5),
    number_row("Kvxport TO Sec", 180),
    ConfigData{},
};
const size_t initialtable_size = sizeof initialtable;
}
// 14 rows of 32 bytes make 448, so this stops the build when a row is added or the layout of
// ConfigData changes.
static_assert(sizeof initialtable == 448, "13 rows and the end row");

namespace jex::config {

// Narrows the thread handle to an unsigned, so two threads could share a tag. Lock ownership is
// decided by std::thread::id instead.
unsigned thread_tag() { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pthread_self())); }

namespace {

// The table and the device file belong to the thread that holds mu. The owner is atomic because
// ConfigLock compares it before it has the mutex, while depth is touched by the owner alone. The
// table is built at the first lock and then kept, and the device file is open only between the
// outermost lock and its unlock.
struct TableState {
  std::atomic<bool> enabled{false};
  std::string device;  // empty: global file only
  ConfigData* table = nullptr;
  FILE* device_file = nullptr;
  std::mutex mu;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // nested locks of the owner
  // Values refused while a file was loaded, by key: told when the key is
  // read (the loading itself may run inside the logger's own set-up).
  std::mutex refused_mu;
  std::map<std::string, std::string> refused;
};

TableState& state() {
  static TableState* s = new TableState();  // lives until the process ends
  return *s;
}

size_t row_count(const ConfigData* t) {
  size_t n = 0;
  while (t[n].key != nullptr) ++n;
  return n;
}

unsigned kind(const ConfigData& r) { return r.flags & CONFIG_KIND_MASK; }

// Leaves the old pointer in the row, so the caller must overwrite it or free the table next.
// Numbers share the union with the pointer, hence the check of the kind before free.
void free_value(ConfigData& r) {
  if ((r.flags & CONFIG_OWNED) != 0 && kind(r) != CONFIG_KIND_LONG) std::free(r.value.bytes);
  r.flags &= ~CONFIG_OWNED;
}

// A shallow copy: strings still point into the source, which must outlive the copy. The zeroed
// extra row from calloc serves as the end row.
ConfigData* copy_table(const ConfigData* src) {
  size_t n = row_count(src);
  auto* t = static_cast<ConfigData*>(std::calloc(n + 1, sizeof(ConfigData)));
  if (t == nullptr) return nullptr;
  std::memcpy(t, src, n * sizeof(ConfigData));
  for (size_t i = 0; i < n; ++i) t[i].flags &= ~CONFIG_OWNED;  // values still belong to the source
  return t;
}

// Frees the values that the rows own and then the table. It must not be given initialtable, which
// is not heap memory.
void free_local_config(ConfigData* t) {
  if (t == nullptr) return;
  for (size_t i = 0; t[i].key != nullptr; ++i) free_value(t[i]);
  std::free(t);
}

// Compares keys exactly, with case, and returns the first match. The pointer leads into the table,
// so changes through it are seen by later readers.
ConfigData* find_row(ConfigData* t, const char* key) {
  if (t == nullptr || key == nullptr) return nullptr;
  for (size_t i = 0; t[i].key != nullptr; ++i)
    if (std::strcmp(t[i].key, key) == 0) return &t[i];
  return nullptr;
}

// Stores `len` bytes as the row's value, in place when the row owns storage of
// that size. False when memory is short.
bool store_bytes(ConfigData& r, const void* data, size_t len) {
  if ((r.flags & CONFIG_OWNED) != 0 && static_cast<size_t>(r.length) == len && len != 0) {
    std::memcpy(r.value.bytes, data, len);
    return true;
  }
  // The new storage is filled before the old value is freed, so a failed malloc leaves the row
  // unchanged. An empty value is kept as a null pointer with length 0 and without CONFIG_OWNED.
  void* p = nullptr;
  if (len != 0) {
    p = std::malloc(len);
    if (p == nullptr) return false;
    std::memcpy(p, data, len);
  }
  free_value(r);
  r.value.bytes = static_cast<unsigned char*>(p);
  r.length = static_cast<int32_t>(len);
  if (p != nullptr) r.flags |= CONFIG_OWNED;
  return true;
}

const char* const kUpdateFn = "void update_local_config(const char*, size_t, ConfigData_t*)";

// Values that would make every mount fail are refused where they are read:
// the row keeps what it had (the default), and the key is named.
constexpr long kWatchCountMax = 0xFFFF;  // the watch keeps one time stamp per step
const char* const kWatchCountKeys[] = {"Disc Change Watch Samples", "Disc Change Watch Samples G2Later",
                                       "Disc Change Watch Steps", "Disc Change Watch Steps G2Later"};

// Returns the reason for a refusal, or null when the number is accepted. For a watch count 65535
// passes while 65536 and -1 do not; other keys accept what strtol delivers.
const char* refused_number(const char* key, long v) {
  for (const char* k : kWatchCountKeys)
    if (std::strcmp(key, k) == 0 && (v < 0 || v > kWatchCountMax)) return "not a count from 0 to 65535";
  return nullptr;
}

const char* refused_text(const char* key, const std::string& v) {
  // The cache agent resolves the folder from no working folder of its own.
  if (std::strcmp(key, "Fs Cache File Path") == 0 && v[0] != '/') return "not an absolute path";
  return nullptr;
}

// One entry per key: a file that is loaded again with the same bad value replaces the text, and
// the map does not grow.
void remember_refusal(const char* key, const std::string& value, const char* why) {
  TableState& s = state();
  std::lock_guard<std::mutex> g(s.refused_mu);
  s.refused[key] = "setting refused: " + std::string(key) + "=" + value + " is " + why + ". the default is used.";
}

// Tells a refusal of `key` once, to its first reader.
void tell_refusal(const char* fn, const char* key) {
  TableState& s = state();
  std::string text;
  {
    // The text is taken out and erased under the lock but logged after it is released. Logging may
    // read settings and come back here; by then the entry is gone and the mutex is free, so it
    // neither deadlocks nor repeats the message.
    std::lock_guard<std::mutex> g(s.refused_mu);
    auto it = s.refused.find(key);
    if (it == s.refused.end()) return;
    text = std::move(it->second);
    s.refused.erase(it);
  }
  JEXC_LOG(fn, "%s", text.c_str());
}

// One "key=value" line over the table; false when loading must stop.
bool update_local_config(const char* line, size_t len, ConfigData* t) {
  // For "  LogLevel=0x10" the scan stops at i = 2; rest is 13, klen 8 and vlen 4. Blanks before
  // the key are skipped, but those around '=' are kept, so "LogLevel =5" looks for a key with a
  // trailing blank and finds no row.
  size_t i = 0;
  while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == len || line[i] == '[' || line[i] == '#') return true;
  const char* start = line + i;
  size_t rest = len - i;
  // The line points into the loaded text and has no NUL of its own, so the search must be limited
  // by length.
  const char* eq = static_cast<const char*>(std::memchr(start, '=', rest));
  if (eq == nullptr) return true;
  size_t klen = static_cast<size_t>(eq - start);
  size_t vlen = rest - klen - 1;
  // An empty value does not clear a setting: the row keeps what it had.
  if (vlen == 0) return true;
  std::string key(start, klen < kKeyMax ? klen : kKeyMax);
  std::string value(eq + 1, vlen);
  ConfigData* r = find_row(t, key.c_str());
  if (r == nullptr) return true;
  switch (kind(*r)) {
    case CONFIG_KIND_LONG: {
      char* end = nullptr;
      // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Text without a
      // leading number is ignored and the row stays as it was.
      long v = std::strtol(value.c_str(), &end, 0);
      if (end == value.c_str()) return true;
      if (const char* why = refused_number(r->key, v)) {
        remember_refusal(r->key, value, why);
        return true;
      }
      r->value.number = v;
      break;
    }
    case CONFIG_KIND_STRING:
      if (const char* why = refused_text(r->key, value)) {
        remember_refusal(r->key, value, why);
        return true;
      }
      if (!store_bytes(*r, value.c_str(), value.size() + 1)) {
        JEXC_LOG(kUpdateFn, "not enough memory.");
        return false;
      }
      break;
    case CONFIG_KIND_BINARY: {
      std::vector<unsigned char> bytes;
      // Each byte needs at least one digit and a separator, apart from the last one, so "1 2 3"
      // with 5 characters gives a limit of 3.
      size_t cap = value.size() / 2 + 1;
      const char* p = value.c_str();
      while (*p != '\0' && bytes.size() < cap) {
        char* end = nullptr;
        long b = std::strtol(p, &end, 16);
        if (end == p) break;
        bytes.push_back(static_cast<unsigned char>(b));
        // Steps over the one separator after a number. "0A FF " gives the two bytes 0A and FF,
        // which is the form snprintf_local_config writes. Digits without a separator are read as
        // one number, of which only the low byte is kept.
        p = *end != '\0' ? end + 1 : end;
      }
      if (!store_bytes(*r, bytes.data(), bytes.size())) {
        JEXC_LOG(kUpdateFn, "not enough memory.");
        return false;
      }
      break;
    }
    default:
      return true;
  }
  // A value that came from a file is no change by the program. Without this, loading a device's
  // file could make ConfigUnlock write it back.
  r->flags &= ~CONFIG_CHANGED;
  return true;
}

std::string read_all(FILE* f) {
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Loads a file over the table: the global file when `f` is null.
void load_config(FILE* f, ConfigData* t) {
  std::string text;
  if (f == nullptr) {
    FILE* g = jex::safefile::open(jex::platform::host_path(JEXCONF_GLOBAL_FILE), "r");
    // Without a global file the table simply keeps its current values, which are the built-in ones
    // on the first load.
    if (g == nullptr) return;
    text = read_all(g);
    std::fclose(g);
  } else {
    // The caller's stream is read from its start and stays open; the caller closes it.
    std::rewind(f);
    text = read_all(f);
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a line break; it then runs to the end of the text, and pos moves past
    // the end and stops the loop.
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (!update_local_config(text.data() + pos, end - pos, t)) return;
    pos = end + 1;
  }
}

// Formats the rows of one scope; -1 when the buffer ran out.
int snprintf_local_config(bool global, char* buf, size_t size, ConfigData* t) {
  const char* const fn = "int snprintf_local_config(bool, char*, size_t, ConfigData_t*)";
  size_t used = 0;
  const char* last_section = nullptr;
  auto put = [&](const char* fmt, auto... args) {
    int n = std::snprintf(buf + used, size - used, fmt, args...);
    // snprintf returns the length it wanted, so a result equal to the space left already means a
    // cut text, as the NUL needs one byte. used then stays where it was.
    if (n < 0 || static_cast<size_t>(n) >= size - used) return false;
    used += static_cast<size_t>(n);
    return true;
  };
  buf[0] = '\0';
  for (size_t i = 0; t[i].key != nullptr; ++i) {
    ConfigData& r = t[i];
    bool device_row = (r.flags & CONFIG_DEVICE_MASK) != 0;
    // The global scope takes the rows without device flags. The device scope takes the rows with
    // them, and of those only the ones marked CONFIG_WRITE_BACK.
    if (global ? device_row : (!device_row || (r.flags & CONFIG_WRITE_BACK) == 0)) continue;
    if (kind(r) == CONFIG_KIND_NONE) continue;
    bool ok = true;
    // The header is written when the section differs from the one before, so rows of one section
    // must stand together in the table or the header appears twice.
    if (r.section != nullptr && (last_section == nullptr || std::strcmp(last_section, r.section) != 0)) {
      ok = put(last_section == nullptr ? "%s\n" : "\n%s\n", r.section);
      last_section = r.section;
    }
    if (ok) {
      switch (kind(r)) {
        // The 0x prefix is what lets the base 0 parsing read the number back: 10 is written as
        // 0x0000000a and loads as 10 again.
        case CONFIG_KIND_LONG: ok = put("%s=0x%08lx\n", r.key, r.value.number); break;
        case CONFIG_KIND_STRING: ok = put("%s=%s\n", r.key, r.value.string != nullptr ? r.value.string : ""); break;
        default: {
          ok = put("%s=", r.key);
          for (int b = 0; ok && b < r.length; ++b)
            if (!put("%02X ", r.value.bytes[b])) break;
          ok = ok && put("\n");
        }
      }
    }
    if (!ok) {
      JEXC_LOG(fn, "not enough space.");
      return -1;
    }
    r.flags &= ~CONFIG_CHANGED;
  }
  return static_cast<int>(used);
}

// Writes the table's rows to the global file (name null) or a device's file.
bool writeConfigFile(ConfigData* t, const char* name) {
  std::string path = name == nullptr ? jex::platform::host_path(JEXCONF_GLOBAL_FILE)
                                     : jex::platform::host_path(std::string(JEXCONF_DEVICE_PREFIX) + name + ".conf");
  std::vector<char> buf(kTextBytes);
  // Formatting comes before the open because mode "w" empties the file: a table that does not fit
  // the buffer leaves the old file alone.
  int n = snprintf_local_config(name == nullptr, buf.data(), buf.size(), t);
  if (n < 0) return false;
  FILE* f = jex::safefile::open(path, "w");
  if (f == nullptr) {
    JEXC_LOG("int writeConfigFile(ConfigData_t*, const char*)", "can't create config file. %s", path.c_str());
    return false;
  }
  bool ok = std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
  // Buffered data may only reach the disk at fclose, so its result counts as well. It stands first
  // in the condition so that the stream is closed even after a short write.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

bool make_dir(const char* system_dir) { return jex::safefile::make_dirs(jex::platform::host_path(system_dir)) == 0; }

const char* kind_name(unsigned k) {
  return k == CONFIG_KIND_LONG ? "LONG" : k == CONFIG_KIND_STRING ? "string" : "binary";
}

}  // namespace

namespace testing {
// Takes no lock, so no thread may hold or use the table meanwhile. The next ConfigInitial and
// ConfigLock start from the built-in rows and read the files again.
void reset() {
  TableState& s = state();
  free_local_config(s.table);
  s.table = nullptr;
  s.enabled = false;
  s.device.clear();
  if (s.device_file != nullptr) std::fclose(s.device_file);
  s.device_file = nullptr;
}
}  // namespace testing

}  // namespace jex::config

using namespace jex::config;

// ---- C++-named exports ------------------------------------------------------

void jex_config_create() {
  std::string file = jex::platform::host_path(JEXCONF_GLOBAL_FILE);
  struct stat st {};
  // lstat does not follow links, so even a link without a target counts as present and is not
  // written over.
  if (::lstat(file.c_str(), &st) == 0) return;
  if (!make_dir("/etc/qorv") || !make_dir(JEXCONF_DIR)) return;
  jex_config_set_default_common(true);
}

int jex_config_set_default(FILE* file, char*, char*) {
  const char* const fn = "int jex_config_set_default(FILE*, char*, char*)";
  if (file == nullptr) return -1;
  ConfigData* t = copy_table(initialtable);
  std::vector<char> buf(kTextBytes);
  if (t == nullptr) {
    JEXC_LOG(fn, "not enough memory.");
    return -1;
  }
  // The text is ready before the file is truncated, so a failure up to here leaves its contents
  // intact.
  int n = snprintf_local_config(false, buf.data(), buf.size(), t);
  free_local_config(t);
  if (n < 0) return -1;
  std::rewind(file);
  if (::ftruncate(fileno(file), 0) != 0) return -1;
  size_t w = std::fwrite(buf.data(), 1, static_cast<size_t>(n), file);
  // The stream stays open and belongs to the caller, so the text is pushed out now instead of at a
  // later close.
  std::fflush(file);
  return w == static_cast<size_t>(n) ? n : -1;
}

// With global false it looks at the device rows, with true at the others. A row counts only when
// it is both changed and meant to be written back.
bool isConfigModified(const ConfigData* table, bool global) {
  if (table == nullptr) return false;
  for (size_t i = 0; table[i].key != nullptr; ++i) {
    const ConfigData& r = table[i];
    bool device_row = (r.flags & CONFIG_DEVICE_MASK) != 0;
    if ((r.flags & CONFIG_WRITE_BACK) && (r.flags & CONFIG_CHANGED) && device_row != global) return true;
  }
  return false;
}

// Stops at the NUL or after length characters, whichever comes first. Unlike strchr it does not
// find the NUL itself: searching for 0 returns null.
const char* strnchr(const char* text, size_t length, int character) {
  if (text == nullptr) return nullptr;
  for (size_t i = 0; i < length && text[i] != '\0'; ++i)
    if (text[i] == static_cast<char>(character)) return text + i;
  return nullptr;
}

// ---- C exports -------------------------------------------------------------

extern "C" void jex_config_set_default_common(bool defaultsOnly) {
  const char* const fn = "void jex_config_set_default_common(bool)";
  ConfigData* t = copy_table(initialtable);
  if (t == nullptr) {
    JEXC_LOG(fn, "not enough memory.");
    return;
  }
  if (!defaultsOnly) load_config(nullptr, t);
  writeConfigFile(t, nullptr);
  free_local_config(t);
}

// Has to run before ConfigLock has any effect. Null selects the global file alone and creates it
// if needed; "fuse.sg0" selects the device "sg0". Names without the prefix, or with more than 30
// characters after it, change nothing.
extern "C" void ConfigInitial(const char* name) {
  TableState& s = state();
  if (name == nullptr) {
    s.device.clear();
    s.enabled = true;
    jex_config_create();
    return;
  }
  if (std::strncmp(name, "fuse.", 5) != 0) return;
  const char* dev = name + 5;
  if (std::strlen(dev) > 30) return;
  s.device = dev;
  // Set after the device name, so a thread that sees the table enabled for the first time also
  // sees the finished name.
  s.enabled = true;
}

extern "C" void ConfigLock(void) {
  const char* const fn = "void ConfigLock()";
  TableState& s = state();
  if (!s.enabled) return;
  // The holder may lock again (its first log record reads the logger's
  // settings through this table): count instead of deadlocking on itself.
  if (s.owner.load() == std::this_thread::get_id()) {
    ++s.depth;
    return;
  }
  try {
    s.mu.lock();
  } catch (const std::system_error& e) {
    JEXC_LOG(fn, "err=%d\n", e.code().value());
    return;
  }
  // Must be set before anything below can log: a log record may call ConfigLock again, and only a
  // matching owner turns that into a count instead of a deadlock.
  s.owner = std::this_thread::get_id();
  // The global file is read once, when the table is built, while the device's file is read again
  // at each outermost lock and laid over it. If memory is short the mutex stays held, the getters
  // return their defaults, and the caller still has to call ConfigUnlock.
  if (s.table == nullptr) {
    s.table = copy_table(initialtable);
    if (s.table == nullptr) {
      JEXC_LOG(fn, "not enough memory.");
      return;
    }
    load_config(nullptr, s.table);
  }
  if (!s.device.empty()) {
    s.device_file = jex::safefile::open(device_file_path(s.device.c_str()), "r+");
    if (s.device_file == nullptr) {
      JEXC_LOG(fn, "%s\n", "config_file");
    } else {
      load_config(s.device_file, s.table);
    }
  }
}

extern "C" void ConfigUnlock(void) {
  const char* const fn = "void ConfigUnlock()";
  TableState& s = state();
  if (!s.enabled) return;
  if (s.owner.load() != std::this_thread::get_id()) {
    // Releasing a mutex this thread does not hold would let two threads in.
    JEXC_LOG(fn, "err=%d\n", EPERM);
    return;
  }
  // Two locks take depth from 0 to 1; the first unlock brings it back to 0, and only the second
  // goes on to write and release.
  if (s.depth > 0) {
    --s.depth;
    return;
  }
  if (s.device_file != nullptr) {
    std::fclose(s.device_file);
    s.device_file = nullptr;
  }
  // Runs while the mutex is still held, so no other thread sees or changes the rows during the
  // write. Only device rows are checked, so a change to a global row does not cause a write here.
  if (!s.device.empty() && isConfigModified(s.table, false)) writeConfigFile(s.table, s.device.c_str());
  // Cleared before the release: done afterwards, it could wipe the id that the next holder has
  // just stored.
  s.owner = std::thread::id();
  s.mu.unlock();
}

// Meant to be called between ConfigLock and ConfigUnlock. Without a table it returns the default
// and logs nothing, so it can be used before set-up.
extern "C" long getConfigLong(const char* key, long defaultValue) {
  const char* const fn = "long int getConfigLong(const char*, long int)";
  TableState& s = state();
  if (s.table == nullptr) return defaultValue;
  if (key == nullptr) {
    JEXC_LOG(fn, "%s\n", "label!=NULL");
    return defaultValue;
  }
  ConfigData* r = find_row(s.table, key);
  if (r == nullptr) {
    JEXC_LOG(fn, "can't find setting. key=%s", key);
    return defaultValue;
  }
  if (kind(*r) != CONFIG_KIND_LONG) {
    JEXC_LOG(fn, "setting is not LONG. key=%s", key);
    return defaultValue;
  }
  tell_refusal(fn, key);
  return r->value.number;
}

// Returns 0 for a stored value and for the default alike; -1 means that the buffer, size or
// default was unusable. A null key still delivers the default.
extern "C" int getConfigString(const char* key, char* buffer, int size, const char* defaultValue) {
  const char* const fn = "int getConfigString(const char*, char*, int, const char*)";
  TableState& s = state();
  bool usable = buffer != nullptr && size > 0 && defaultValue != nullptr;
  if (key == nullptr || !usable) {
    JEXC_LOG(fn, "%s\n", "label!=NULL && buff!=NULL && defaultvalue!=NULL && size > 0");
    if (!usable) return -1;
    std::strncpy(buffer, defaultValue, static_cast<size_t>(size));
    return 0;
  }
  ConfigData* r = s.table != nullptr ? find_row(s.table, key) : nullptr;
  if (r != nullptr && kind(*r) == CONFIG_KIND_STRING) {
    tell_refusal(fn, key);
    std::strncpy(buffer, r->value.string != nullptr ? r->value.string : "", static_cast<size_t>(size));
    return 0;
  }
  if (s.table != nullptr) {
    if (r == nullptr) JEXC_LOG(fn, "can't find setting. key=%s", key);
    else JEXC_LOG(fn, "setting is not string. key=%s", key);
  }
  std::strncpy(buffer, defaultValue, static_cast<size_t>(size));
  return 0;
}

// Returns the number of bytes copied, cut to the buffer: a stored value of 6 bytes with size 4
// gives 4. A stored empty value returns 0 and does not fall back to the default.
extern "C" int getConfigBin(const char* key, unsigned char* buffer, int size, const unsigned char* defaultValue,
                            int defaultLength) {
  const char* const fn = "int getConfigBin(const char*, unsigned char*, int, const unsigned char*, int)";
  TableState& s = state();
  if (key == nullptr || buffer == nullptr || size < 1) {
    JEXC_LOG(fn, "%s\n", "label!=NULL && buff!=NULL && size > 0");
    if (buffer == nullptr || size < 1) return -1;
  } else if (s.table != nullptr) {
    ConfigData* r = find_row(s.table, key);
    if (r != nullptr && kind(*r) == CONFIG_KIND_BINARY) {
      int n = r->length < size ? r->length : size;
      if (n > 0) std::memcpy(buffer, r->value.bytes, static_cast<size_t>(n));
      return n;
    }
    if (r == nullptr) JEXC_LOG(fn, "can't find setting. key=%s", key);
    else JEXC_LOG(fn, "setting is not binary. key=%s", key);
  }
  if (defaultValue == nullptr || defaultLength <= 0) return 0;
  int n = defaultLength < size ? defaultLength : size;
  std::memcpy(buffer, defaultValue, static_cast<size_t>(n));
  return n;
}

namespace {
// The checks shared by the three setters: a table must be loaded, the key known and the row of the
// wanted kind. The row stays part of the shared table, so use it only while holding ConfigLock.
ConfigData* settable_row(const char* fn, const char* key, unsigned want) {
  TableState& s = state();
  if (s.table == nullptr) return nullptr;
  if (key == nullptr) {
    JEXC_LOG(fn, "%s\n", "label!=NULL");
    return nullptr;
  }
  ConfigData* r = find_row(s.table, key);
  if (r == nullptr) {
    JEXC_LOG(fn, "can't find setting. key=%s", key);
    return nullptr;
  }
  if (kind(*r) != want) {
    JEXC_LOG(fn, "setting is not %s. key=%s", kind_name(want), key);
    return nullptr;
  }
  return r;
}
void mark_changed(ConfigData& r) { r.flags |= CONFIG_CHANGED; }
}  // namespace

extern "C" int setConfigLong(const char* key, long value) {
  ConfigData* r = settable_row("int setConfigLong(const char*, long int)", key, CONFIG_KIND_LONG);
  if (r == nullptr) return -1;
  // Setting the same number again leaves the row unmarked, which spares a rewrite of the file at
  // unlock.
  if (r->value.number != value) {
    r->value.number = value;
    mark_changed(*r);
  }
  return 0;
}

extern "C" int setConfigString(const char* key, const char* value) {
  const char* const fn = "int set_local_config_string(ConfigData_t*, const char*, const char*)";
  ConfigData* r = settable_row(fn, key, CONFIG_KIND_STRING);
  if (r == nullptr || value == nullptr) return -1;
  // A line break would start a new key=value line when the row is written out.
  if (jex::safefile::has_line_break(value)) {
    JEXC_LOG(fn, "line break in value. key=%s", key);
    return -1;
  }
  if (r->value.string != nullptr && std::strcmp(r->value.string, value) == 0) return -1;
  if (!store_bytes(*r, value, std::strlen(value) + 1)) {
    JEXC_LOG(fn, "not enough memory.");
    return -1;
  }
  mark_changed(*r);
  return 0;
}

extern "C" int setConfigBin(const char* key, const unsigned char* value, int length) {
  const char* const fn = "int setConfigBin(const char*, const unsigned char*, int)";
  ConfigData* r = settable_row(fn, key, CONFIG_KIND_BINARY);
  if (r == nullptr) return -1;
  if (length < 0) length = 0;
  // A null value or a negative length counts as empty and so clears the row. The comparison below
  // tests len == 0 first, so memcmp never gets a null pointer.
  size_t len = value != nullptr ? static_cast<size_t>(length) : 0;
  size_t cur = r->value.bytes != nullptr ? static_cast<size_t>(r->length) : 0;
  if (len == cur && (len == 0 || std::memcmp(r->value.bytes, value, len) == 0)) return 0;
  if (!store_bytes(*r, value, len)) {
    JEXC_LOG(fn, "not enough memory.");
    return -1;
  }
  mark_changed(*r);
  return 0;
}
