#include "kif_env.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "jex/testing/temp_root.h"

namespace {

class KifEnv : public ::testing::Environment {
 public:
  KifEnv() {
    // Before the first log record: syslog off, the file up to DEBG.
    auto conf = root_ / "/etc/qorv/jexudf/jexudf.conf";
    std::filesystem::create_directories(conf.parent_path());
    std::ofstream(conf) << "[jex_property]\nLogLevel=0x00000107\n";
  }
  ~KifEnv() override {
    // The logger's directory lock is a SysV semaphore keyed on the directory.
    key_t key = ::ftok(log_dir().c_str(), 0);
    if (key != -1) {
      int id = ::semget(key, 0, 0);
      if (id >= 0) ::semctl(id, 0, IPC_RMID);
    }
  }
  std::filesystem::path log_dir() const { return root_ / "/var/log/qorv/jexudf"; }

 private:
  jex::testing::TempRoot root_;
};

KifEnv* g_env = static_cast<KifEnv*>(::testing::AddGlobalTestEnvironment(new KifEnv));

}  // namespace

namespace kif_test {

std::string log_text() {
  std::string all;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(g_env->log_dir(), ec)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

}  // namespace kif_test
