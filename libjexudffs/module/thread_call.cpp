// Thread calls on POSIX threads: each enter runs the function once on a new
// thread; the running flag says whether it has returned.
#include "kvxudfsr/thread_call.h"

#include <pthread.h>

#include <jexkern/kern_support.h>

#include <new>

#include "kvxudfsr/vfsops.h"
#include "log.h"

using namespace kvxudfsr;

struct kvxudfsr_thread_call {
  pthread_t thread;
  pthread_mutex_t mutex;  // guards running and joinable
  int32_t running;
  thread_call_func_t func;
  void* param0;
  void* param1;
  // A thread was started and not joined yet. Each finished thread is joined
  // by the next enter or by free, so none is left behind.
  int32_t joinable;
};

namespace {

void* thread_body(void* arg) {
  auto* call = static_cast<kvxudfsr_thread_call*>(arg);
  call->func(call->param0, call->param1);
  pthread_mutex_lock(&call->mutex);
  call->running = 0;
  pthread_mutex_unlock(&call->mutex);
  return nullptr;
}

}  // namespace

extern "C" {

thread_call_t thread_call_allocate(thread_call_func_t func, void* param0) {
  void* mem = OSMalloc(sizeof(kvxudfsr_thread_call), g_kvxudfsr_malloc_tag);
  if (mem == nullptr) return nullptr;
  auto* call = new (mem) kvxudfsr_thread_call{};
  pthread_mutex_init(&call->mutex, nullptr);
  call->func = func;
  call->param0 = param0;
  call->param1 = nullptr;
  return call;
}

int thread_call_enter(thread_call_t call) {
  if (call == nullptr) return 1;
  pthread_mutex_lock(&call->mutex);
  if (call->running == 1) {
    pthread_mutex_unlock(&call->mutex);
    return 1;
  }
  // The last run has returned: its thread ends at once.
  if (call->joinable) {
    pthread_join(call->thread, nullptr);
    call->joinable = 0;
  }
  call->running = 1;
  if (pthread_create(&call->thread, nullptr, thread_body, call) != 0) {
    call->running = 0;
    pthread_mutex_unlock(&call->mutex);
    KVX_LOG(kErr, kModFs, "%s\n", "pthread_create");
    return 1;
  }
  call->joinable = 1;
  pthread_mutex_unlock(&call->mutex);
  return 0;
}

int thread_call_free(thread_call_t call) {
  if (call == nullptr) return 1;
  pthread_mutex_lock(&call->mutex);
  const bool join = call->joinable != 0;
  call->joinable = 0;
  pthread_mutex_unlock(&call->mutex);
  if (join) pthread_join(call->thread, nullptr);
  pthread_mutex_destroy(&call->mutex);
  call->~kvxudfsr_thread_call();
  OSFree(call, sizeof(kvxudfsr_thread_call), g_kvxudfsr_malloc_tag);
  return 1;
}

int thread_call_is_running(thread_call_t call) {
  if (call == nullptr) return 0;
  pthread_mutex_lock(&call->mutex);
  const int running = call->running;
  pthread_mutex_unlock(&call->mutex);
  return running;
}

}  // extern "C"
