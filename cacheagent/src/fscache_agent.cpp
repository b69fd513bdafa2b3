// The agent's entry point and thread.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_log.h"
#include "jexfscacheagent.h"
#include "zorm_handler22.h"

namespace jexfsc {

unsigned thread_id() { return static_cast<unsigned>(syscall(SYS_gettid)); }

namespace {

// The thread keeps its own copy of the arguments: the caller's vector may be
// gone before the thread reads it.
struct AgentArgs {
  std::vector<std::string> text;
  std::vector<char*> argv;
};

void* fscache_handler_start(void* arg) {
  // Cancels are taken only where the agent waits (see cancellable() in
  // zorm_object22.cpp).
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  std::unique_ptr<AgentArgs> args(static_cast<AgentArgs*>(arg));
  CZORMHandler22 handler;
  const errno_t err = handler.Start(static_cast<int>(args->text.size()), args->argv.data());
  FSC_LOG(kInfo, L"handler22.Start return %d...\n", err);
  return nullptr;
}

}  // namespace
}  // namespace jexfsc

extern "C" pthread_t FsCacheAgent_main_func(int argc, char** argv) {
  using namespace jexfsc;
  auto* args = new AgentArgs;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args->text.emplace_back(argv[i]);
  for (std::string& s : args->text) args->argv.push_back(s.data());
  args->argv.push_back(nullptr);
  pthread_t tid = 0;
  const int err = pthread_create(&tid, nullptr, fscache_handler_start, args);
  if (err != 0) {
    delete args;
    FSC_LOG(kError, L"fscache_handler_start CreateThread and run failed. err(%d)", err);
    return 0;
  }
  FSC_LOG(kInfo, L"TID[%08x]", static_cast<unsigned>(tid));
  return tid;
}
