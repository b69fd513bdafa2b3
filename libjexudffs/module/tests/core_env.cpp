#include "core_env.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <jexkern/kern_proc.h>
#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexlogger.h>

#include "jex/testing/temp_root.h"
#include "kvxudfsr/process.h"
#include "log_env.h"

namespace core_test {
namespace {

class CoreEnv : public ::testing::Environment {
 public:
  // Runs during static initialisation through g_env, ahead of the tests.
  CoreEnv() {
    // Before the first record: syslog off, the file up to DEBG.
    auto conf = root_ / "/etc/qorv/jexudf/jexudf.conf";
    std::filesystem::create_directories(conf.parent_path());
    std::ofstream(conf) << "[jex_property]\nLogLevel=0x00000107\n";
    log_dir_ = root_ / "/var/log/qorv/jexudf";
  }
  void SetUp() override {
    // The first record fixes the logger's directory: under this root, or
    // under the driver fixtures' when theirs came first. Every level is
    // written either way.
    WriteLogA(6, 0, 3, "SetUp", __LINE__, 0, "core tests\n");
    SetLogLevel(0x00000107);
  }
  ~CoreEnv() override {
    // System V semaphore sets outlive the process, so the one keyed to the log folder is removed
    // here. semget with no create flag only finds an existing set. This has to be in the
    // destructor body, since ftok needs the folder and root_ is destroyed after it.
    key_t key = ::ftok(log_dir_.c_str(), 0);
    if (key != -1) {
      int id = ::semget(key, 0, 0);
      if (id >= 0) ::semctl(id, 0, IPC_RMID);
    }
  }
  std::filesystem::path log_dir_;

 private:
  jex::testing::TempRoot root_;
};

// gtest takes ownership of the environment; the pointer is kept so that log_text() can reach
// log_dir_.
CoreEnv* g_env = static_cast<CoreEnv*>(::testing::AddGlobalTestEnvironment(new CoreEnv));

// Each test starts with no faults and the host's process queries.
class Reset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    faults() = Faults{};
    processes() = Processes{};
    kvxudfsr_set_process_provider(nullptr);
  }
};
// The variable exists only so that its initialiser appends the listener before the tests run.
[[maybe_unused]] bool g_listener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Reset);
  return true;
}();

void standin_name(int pid, char* buf, int size) {
  auto it = processes().names.find(pid);
  if (it == processes().names.end()) {
    proc_name(pid, buf, size);
    return;
  }
  // strncpy writes no terminator for a name that fills the space; kvxudfsr_process_name has zeroed
  // the buffer and sets its last byte.
  std::strncpy(buf, it->second.c_str(), static_cast<size_t>(size) - 1);
}

int standin_exists(int pid) {
  auto it = processes().alive.find(pid);
  // A listed false plays a process that has ended, even if the host has one with that pid.
  return it != processes().alive.end() ? it->second : proc_find(pid) != nullptr;
}

// An unlisted pid fails here instead of asking the host, so kvxudfsr_caller_may_modify refuses it
// unless it is the test process itself.
int standin_uid(int pid, uid_t* uid) {
  auto it = processes().uids.find(pid);
  if (it == processes().uids.end()) return -1;
  *uid = it->second;
  return 0;
}

}  // namespace

std::string log_text() {
  // Only one of the two folders ever receives records.
  std::string all;
  for (const auto& dir : {g_env->log_dir_, jex::driver::testing::log_dir()}) {
    // With the error code, a folder that does not exist gives an empty iteration instead of an
    // exception.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
  }
  return all;
}

std::vector<std::string> oplog_records() {
  std::vector<std::string> out;
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);) {
    const auto tag = line.find("{ZEVUVOR_LOG}");
    if (tag == std::string::npos) continue;
    // Searches backwards from the tag to the nearest '[': "head [12] {ZEVUVOR_LOG} x" becomes
    // "[12] {ZEVUVOR_LOG} x". A tagged line needs such a bracket, or substr throws.
    const auto open = line.rfind('[', tag);
    out.push_back(line.substr(open));
  }
  return out;
}

Faults& faults() {
  // Built on first use, so it does not depend on the order of static initialisation between source
  // files.
  static Faults f;
  return f;
}

Processes& processes() {
  static Processes p;
  return p;
}

void use_process_standin() {
  static const kvxudfsr_process_provider p{standin_name, standin_exists, standin_uid};
  kvxudfsr_set_process_provider(&p);
}

}  // namespace core_test

// --- Wrapped calls ------------------------------------------------------------

using core_test::faults;

extern "C" {
// The names follow the linker's --wrap convention: calls to a wrapped function arrive at __wrap_,
// and __real_ reaches the original.
errno_t __real_vfs_fsadd(struct vfs_fsentry* vfe, vfstable_t* handle);
errno_t __real_vfs_fsremove(vfstable_t handle);
OSMallocTag __real_OSMalloc_Tagalloc(const char* name, uint32_t flags);
lck_grp_t* __real_lck_grp_alloc_init(const char* name, lck_grp_attr_t* attr);
int __real_kvxudfsr_zormdev_init(void);
int __real_kvxudfsr_metacache_init(void);

errno_t __wrap_vfs_fsadd(struct vfs_fsentry* vfe, vfstable_t* handle) {
  // Counted and recorded before the fault is applied, so refused registrations show up too.
  ++faults().fsadd_calls;
  faults().registered = vfe;
  return faults().fsadd ? faults().fsadd : __real_vfs_fsadd(vfe, handle);
}
errno_t __wrap_vfs_fsremove(vfstable_t handle) {
  ++faults().fsremove_calls;
  // With a fault set the real removal is not called, so the file system stays registered.
  return faults().fsremove ? faults().fsremove : __real_vfs_fsremove(handle);
}
OSMallocTag __wrap_OSMalloc_Tagalloc(const char* name, uint32_t flags) {
  return faults().tag_alloc ? nullptr : __real_OSMalloc_Tagalloc(name, flags);
}
lck_grp_t* __wrap_lck_grp_alloc_init(const char* name, lck_grp_attr_t* attr) {
  return faults().lock_grp_alloc ? nullptr : __real_lck_grp_alloc_init(name, attr);
}
int __wrap_kvxudfsr_zormdev_init(void) {
  return faults().zormdev_init ? faults().zormdev_init : __real_kvxudfsr_zormdev_init();
}
int __wrap_kvxudfsr_metacache_init(void) {
  return faults().metacache_init ? faults().metacache_init : __real_kvxudfsr_metacache_init();
}
}
