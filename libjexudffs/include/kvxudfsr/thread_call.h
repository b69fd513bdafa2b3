// Deferred work on a thread of its own (the backtrack worker), and the
// system detection the module stop and the vnode getattr use.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*thread_call_func_t)(void* param0, void* param1);
typedef struct kvxudfsr_thread_call* thread_call_t;

// A new call (not running; parameter 1 null), or null when memory runs out.
thread_call_t thread_call_allocate(thread_call_func_t func, void* param0);
// 0 when a thread was started; 1 for a null call, a call still running or a
// failed thread creation.
int thread_call_enter(thread_call_t call);
// Waits for a running call, then frees it; 1.
int thread_call_free(thread_call_t call);
// 1 from a successful enter until the function has returned.
int thread_call_is_running(thread_call_t call);

// Keeps the host's kernel version text, if the host reports one.
void kvxudfsr_sysdetect(void);
void kvxudfsr_kill_sysdetect(void);
// The kept text, or null.
const char* kvxudfsr_sysdetect_text(void);
// Always 0: the present-kernel paths are taken.
int kvxudfsr_old_kernel(void);

#ifdef __cplusplus
}
#endif
