// The request server: start and stop of the agent, the request loop, the
// mount symbolic link and the cache-operation thread.
#include "zorm_object.h"

#include <jexmount/fuse_calls.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "ctrl_volume.h"
#include "ua_log.h"
#include "win_shims.h"

namespace {

// The idle period after which the cache-operation thread syncs the volume.
int g_cacheOpIdleSeconds = 5;

// Candidate names of the mount link tried before giving up.
constexpr int kMaxLinkCandidates = 100;

// A request larger than this is not one the core sends (its largest is a
// write of one FUSE call).
constexpr uint64_t kMaxRequestPayload = 64u << 20;

// Splits at the last slash: "/mnt/vol" gives "/mnt", "/vol" gives "/", and a bare "vol" gives ".",
// so the result is never empty.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target of the symbolic link at `path`; false when it is none.
bool linkTarget(const std::string& path, std::string& target) {
  char buffer[PATH_MAX + 1];
  const ssize_t n = readlink(path.c_str(), buffer, PATH_MAX);
  if (n < 0) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

// Replaces whatever is at `link` with a link to `target` in one step.
int replaceLink(const std::string& target, const std::string& link) {
  // The pid keeps two processes from sharing a temporary name. A leftover of that name is unlinked
  // first, because symlink fails on an existing one; rename then swaps the new link in without a
  // gap.
  const std::string temp = link + ".tmp" + std::to_string(getpid());
  (void)unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0) return errno;
  if (rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    (void)unlink(temp.c_str());
    return err;
  }
  return 0;
}

}  // namespace

extern "C" {
// pthread_create passes a single pointer, which carries argv; the count reaches zormhandler_start
// through this variable.
int g_argc = 0;
}

// ---- start ------------------------------------------------------------------------

CZORMObject::CZORMObject() {
  pthread_mutex_init(&CacheOpMutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Both timed waits in this file compute their deadline from CLOCK_MONOTONIC, so the conditions
  // must measure on that clock; a change of the wall clock then neither stretches nor cuts a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&CacheOpCond, &attr);
  pthread_condattr_destroy(&attr);
}

CZORMObject::~CZORMObject() {
  // UpdateMountSymLink now returns ENOENT, so an operation taken from the queue after this is
  // dropped. The condition and mutex go after the join, because the thread uses both until it
  // ends.
  m_ObjReady = 0;
  // The thread is never left running behind the object.
  StopCacheOpThread();
  pthread_cond_destroy(&CacheOpCond);
  pthread_mutex_destroy(&CacheOpMutex);
}

void CZORMObject::SetCacheOpIdleSeconds(int seconds) { g_cacheOpIdleSeconds = seconds > 0 ? seconds : 5; }

// Runs the agent on the calling thread and returns once the request loop is over. Failures are
// thrown as errno numbers so that they all reach the clean-up below the handlers: channel closed,
// cache thread joined, link removed.
errno_t CZORMObject::Start(int argc, char** argv) {
  errno_t result = 0;
  bool opened = false;
  try {
    // Options "-L <n>" and "-S" are accepted and not used; the first
    // non-option ends them.
    int optind_ = 1;
    // With {"ua", "-L", "3", "/mnt/vol", "x"}, "-L" moves optind_ past itself and its value to 3,
    // where "/mnt/vol" ends the loop. A lone "-" counts as a non-option.
    while (optind_ < argc && argv[optind_] != nullptr && argv[optind_][0] == '-' && argv[optind_][1] != '\0') {
      if (std::strcmp(argv[optind_], "--") == 0) {
        ++optind_;
        break;
      }
      if (std::strcmp(argv[optind_], "-L") == 0 && optind_ + 1 < argc) ++optind_;
      ++optind_;
    }
    // Two arguments must remain after the options, though this method uses just the first: optind_
    // 3 passes with argc 5 and is refused with argc 4.
    if (optind_ + 1 >= argc) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)invalid arg , optind=%d, argc=%d\n", UaLog::threadTag(), optind_, argc);
      throw static_cast<int>(EINVAL);
    }
    {
      std::lock_guard<std::mutex> g(m_LinkMutex);
      m_MountPath = argv[optind_] != nullptr ? argv[optind_] : "";
    }
    if (m_MountPath.empty()) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%s\n", UaLog::threadTag(), "!m_MountPath.empty()");
      throw static_cast<int>(EINVAL);
    }
    (void)kvxudfsr_zormdev_open();
    opened = true;
    const std::string link = CreateMountSymLink(argv[optind_]);
    {
      std::lock_guard<std::mutex> g(m_LinkMutex);
      m_MountSymLink = link;
    }
    if (link.empty()) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%s\n", UaLog::threadTag(), "!m_MountSymLink.empty()");
      throw static_cast<int>(errno != 0 ? errno : EEXIST);
    }
    if (!StartCacheOpThread()) throw static_cast<int>(EAGAIN);
    errno_t err = OnMount();
    if (err != 0) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)err=%d\n", UaLog::threadTag(), err);
      throw static_cast<int>(err);
    }
    (void)MainLoop();
    err = OnUnmount();
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)Unmount process completed\n", UaLog::threadTag());
    if (err != 0) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)err=%d\n", UaLog::threadTag(), err);
      throw static_cast<int>(err);
    }
  } catch (int e) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)exception catch err = %d\n", UaLog::threadTag(), e);
    result = e;
  } catch (...) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)exception catch err = %d\n", UaLog::threadTag(), EIO);
    result = EIO;
  }
  // The channel closes before the cache thread is joined: the core's
  // unmount waits for the close while it holds the lock that a running
  // volume sync of that thread waits for.
  if (opened) kvxudfsr_zormdev_close();
  StopCacheOpThread();
  std::string link;
  {
    std::lock_guard<std::mutex> g(m_LinkMutex);
    link.swap(m_MountSymLink);
  }
  if (!link.empty()) {
    std::string target;
    // Only our own link goes: one that now points elsewhere is someone else's.
    if (linkTarget(link, target) && target == m_MountedPath && unlink(link.c_str()) == 0)
      UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)remove Symbolic link\n", UaLog::threadTag());
  }
  return result;
}

// ---- mount symbolic link -------------------------------------------------------

std::string CZORMObject::CreateMountSymLink(const char* mountPoint) {
  if (mountPoint == nullptr) return {};
  std::string mount = mountPoint;
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  {
    std::lock_guard<std::mutex> g(m_LinkMutex);
    // Start keeps the path as given in m_MountPath. If that had a trailing slash, the two strings
    // differ, and the first UpdateMountSymLink rewrites the link once and then makes them equal.
    m_MountedPath = mount;
  }
  const std::string parent = parentOf(mount);
  // For "/mnt/vol" the names tried are "/mnt/.#vol", "/mnt/.#vol1" and so on to "/mnt/.#vol99".
  // The link sits beside the mount point, not inside it.
  const std::string base = ".#" + lastComponent(mount);
  for (int n = 0; n < kMaxLinkCandidates; ++n) {
    std::string candidate = (parent == "/" ? "" : parent) + "/" + base;
    if (n > 0) candidate += std::to_string(n);
    // Made in one step: an existing name is never replaced by a race.
    if (symlink(mount.c_str(), candidate.c_str()) == 0) {
      UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)%s doesn't exist\n", UaLog::threadTag(), candidate.c_str());
      return candidate;
    }
    // A taken name is the one error that another number can cure, so anything else ends the
    // search.
    if (errno != EEXIST) {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)symlink err = %d\n", UaLog::threadTag(), errno);
      return {};
    }
    // A link left behind for this very mount point is taken over as it is.
    std::string target;
    if (linkTarget(candidate, target) && target == mount) {
      UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)%s is reused\n", UaLog::threadTag(), candidate.c_str());
      return candidate;
    }
  }
  errno = EEXIST;
  return {};
}

// Keeps the link pointing at m_MountedPath, with m_MountPath as the record of where it was last
// pointed. MainLoop calls it before serving each request, and GetMountPoint before handing out the
// link.
errno_t CZORMObject::UpdateMountSymLink() {
  std::lock_guard<std::mutex> g(m_LinkMutex);
  if (m_ObjReady == 0) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)m_ObjReady=%d\n", UaLog::threadTag(), m_ObjReady);
    return ENOENT;
  }
  if (m_MountedPath.empty()) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)Length of m_MountedPath 0\n", UaLog::threadTag());
    return ENOENT;
  }
  if (m_MountedPath == m_MountPath) return 0;
  UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)update symbolic link. new mountpath = %s\n", UaLog::threadTag(),
              m_MountedPath.c_str());
  const int err = replaceLink(m_MountedPath, m_MountSymLink);
  if (err != 0) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)symlink err = %d\n", UaLog::threadTag(), err);
    return err;
  }
  // Updated after the replacement has succeeded; after a failure the two paths still differ, so
  // the next call tries again.
  m_MountPath = m_MountedPath;
  return 0;
}

// The lock is taken after the update, not around it: UpdateMountSymLink locks the same std::mutex,
// which one thread can't lock twice.
std::string CZORMObject::GetMountPoint() {
  if (UpdateMountSymLink() != 0) return {};
  std::lock_guard<std::mutex> g(m_LinkMutex);
  return m_MountSymLink;
}

std::wstring CZORMObject::GetMountPointW() { return zorm_conv::to_utf32(GetMountPoint().c_str()); }

// ---- request loop -----------------------------------------------------------------

errno_t CZORMObject::Dispatch(const kvx_req_header_t* request, Answer& answer) {
  // An id without a row falls through to 0 with this empty answer, which MainLoop takes as nothing
  // to send.
  answer.clear();
  for (const HandlerRow* row = m_HandlerTbl; row->id != 0xFFFFFFFFu; ++row)
    if (row->id == request->req_id) return (this->*(row->decoder))(request, answer);
  return 0;
}

// An error from an operation goes back in its answer and the loop carries on; a broken read, an
// oversized request or a link that can't be kept ends it.
errno_t CZORMObject::MainLoop() {
  errno_t result = 0;
  std::vector<uint8_t> whole;
  Answer answer;
  try {
    for (;;) {
      kvx_req_header_t header;
      const uint32_t readSize = kvxudfsr_zormdev_read(&header, sizeof header);
      if (readSize == 0) return result;
      if (readSize != sizeof header) {
        UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%s\n", UaLog::threadTag(), "ReadSize == sizeof( kvx_req_header_t )");
        return EIO;
      }
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Requested reqid=%d seqid=%d payload=%d\n", UaLog::threadTag(),
                  header.req_id, header.seq_id, header.payload_size);
      // Tested before the link update, so a stop is honoured even when the link can't be kept.
      if (header.req_id == KVX_REQ_ID_STOP) return 0;
      const errno_t status = UpdateMountSymLink();
      if (status != 0) {
        UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)UpdateMountSymLink() status = %d\n", UaLog::threadTag(), status);
        return status;
      }
      const kvx_req_header_t* request = &header;
      if (header.payload_size != 0) {
        // The limit is 64 MiB, 67108864 bytes. It bounds the allocation and keeps header plus
        // payload within the 32-bit length that the read below takes.
        if (header.payload_size > kMaxRequestPayload) {
          UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%s\n", UaLog::threadTag(), "pRequest");
          return ENOMEM;
        }
        // The second read delivers the header again, followed by the payload, so the buffer has
        // room for both and the decoders find them in one block.
        whole.resize(sizeof header + header.payload_size);
        const uint32_t n = kvxudfsr_zormdev_read(whole.data(), static_cast<uint32_t>(whole.size()));
        if (n == 0) {
          UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%s\n", UaLog::threadTag(), "ReadSize != ( uint32_t )0");
          return EIO;
        }
        request = reinterpret_cast<const kvx_req_header_t*>(whole.data());
        // What was taken must be one whole request, whatever it is.
        if (n < sizeof header || n != sizeof header + uint64_t{request->payload_size}) {
          UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%s\n", UaLog::threadTag(), "ReadSize == whole request");
          return EIO;
        }
      }
      m_RequesterPid = request->pid;
      result = Dispatch(request, answer);
      if (!answer.empty()) {
        // The decoder has already set payload_size; the loop adds the id, the sequence number and
        // the status. The pointer is taken after Dispatch, since filling the answer can move its
        // storage.
        auto* ans = reinterpret_cast<kvx_ans_header_t*>(answer.data());
        ans->req_id = request->req_id;
        ans->seq_id = request->seq_id;
        ans->err = static_cast<uint32_t>(result);
        UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Answered reqid=%d seqid=%d payload=%d err=%d\n", UaLog::threadTag(),
                    ans->req_id, ans->seq_id, ans->payload_size, result);
        (void)kvxudfsr_zormdev_write(answer.data(), static_cast<uint32_t>(answer.size()));
        answer.clear();
      } else {
        UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)NULL Answer\n", UaLog::threadTag());
      }
      // resize keeps the capacity, so one large write would hold its memory for the life of the
      // loop. Above 1 MiB the swap with an empty vector gives it back; smaller buffers are reused.
      if (whole.capacity() > (1u << 20)) std::vector<uint8_t>().swap(whole);
    }
  } catch (int e) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)Exception (errno=%d)\n", UaLog::threadTag(), e);
    return e;
  } catch (...) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)Exception!!\n", UaLog::threadTag());
    return result;
  }
}

// ---- cache-operation thread -----------------------------------------------------

bool CZORMObject::StartCacheOpThread() {
  pthread_mutex_lock(&CacheOpMutex);
  m_CacheOpStop = false;
  pthread_mutex_unlock(&CacheOpMutex);
  const int err = pthread_create(&m_CacheOpThread, nullptr, &CZORMObject::ThreadProxy, this);
  if (err != 0) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)err=%d\n", UaLog::threadTag(), err);
    m_CacheOpThread = 0;
    return false;
  }
  // Set after a successful pthread_create, so StopCacheOpThread joins a thread that really exists.
  m_CacheOpRunning = true;
  return true;
}

void CZORMObject::StopCacheOpThread() {
  if (!m_CacheOpRunning) return;
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)Shuting down Chache OP Thread\n", UaLog::threadTag());
  pthread_mutex_lock(&CacheOpMutex);
  // The thread tests the flag while it holds the mutex, so setting it under the same mutex leaves
  // no gap between that test and its wait in which the wake-up could be lost.
  m_CacheOpStop = true;
  pthread_cond_broadcast(&CacheOpCond);
  pthread_mutex_unlock(&CacheOpMutex);
  // The mutex is released first, as the thread needs it to leave. The join waits for an operation
  // or sync in progress; operations queued behind it stay unserved.
  pthread_join(m_CacheOpThread, nullptr);
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)Thread joined\n", UaLog::threadTag());
  m_CacheOpRunning = false;
  m_CacheOpThread = 0;
}

size_t CZORMObject::PendingCacheOps() {
  pthread_mutex_lock(&CacheOpMutex);
  const size_t n = CacheOpQueue.size();
  pthread_mutex_unlock(&CacheOpMutex);
  return n;
}

void* CZORMObject::ThreadProxy(void* object) {
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)Starting CacheOP thread\n", UaLog::threadTag());
  static_cast<CZORMObject*>(object)->CacheOpThread();
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)call ptherad_exit\n", UaLog::threadTag());
  return nullptr;
}

// Works off the queue one operation at a time and syncs the volume when none arrives. The mutex is
// released around the sync and the file system calls, so callers can queue meanwhile.
errno_t CZORMObject::CacheOpThread() {
  pthread_mutex_lock(&CacheOpMutex);
  while (!m_CacheOpStop) {
    if (CacheOpQueue.empty()) {
      timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += g_cacheOpIdleSeconds;
      const int rc = pthread_cond_timedwait(&CacheOpCond, &CacheOpMutex, &deadline);
      // A signal ends the wait early, and the next turn starts a new idle period. The stop flag
      // and the queue are tested again because either may change before the wait gets the mutex
      // back.
      if (rc == ETIMEDOUT && !m_CacheOpStop && CacheOpQueue.empty() && m_MountAcknowledged) {
        UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Calling sync()\n", UaLog::threadTag());
        pthread_mutex_unlock(&CacheOpMutex);
        fuse_sync();
        pthread_mutex_lock(&CacheOpMutex);
      }
      continue;
    }
    // Copied but left at the front while it is served, so that InvalidateCache can still find the
    // entry and clear its waiter. The copy's own waiter may go stale and is not used.
    CACHE_OPERATION op = CacheOpQueue.front();
    pthread_mutex_unlock(&CacheOpMutex);
    // A failing operation is logged and dropped; the thread goes on, so the
    // periodic sync never stops.
    const std::string target = GetMountPoint();
    if (target.empty()) {
      UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)Length of target.string().c_str() is zero\n", UaLog::threadTag());
    } else if (op.path.empty()) {
      UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)Length of op.path.c_str() is zero\n", UaLog::threadTag());
    } else {
      const std::string joined = target + (op.path[0] == '/' ? "" : "/") + op.path;
      // Looked up in process: realpath would walk the volume through the
      // kernel, back into this very process.
      struct stat st;
      const char* resolved = joined.c_str();
      if (fuse_stat(resolved, &st) != 0) {
        UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)can't resolve symbolic link %s\n", UaLog::threadTag(), joined.c_str());
      } else {
        UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)resolved=%s\n", UaLog::threadTag(), resolved);
        uint32_t argument = op.argument;
        if (fsctl(resolved, KVXFSCTL_INVALIDATE_CACHE, &argument, 0) != 0)
          UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)fsctl return %d\n", UaLog::threadTag(), errno);
      }
    }
    pthread_mutex_lock(&CacheOpMutex);
    if (!CacheOpQueue.empty()) {
      // The front is still the served entry, since new ones join at the back and this thread alone
      // removes them. Its waiter is null if the caller gave up. Signalling under the mutex keeps
      // the caller from destroying its condition first.
      if (CacheOpQueue.front().waiter != nullptr) pthread_cond_signal(CacheOpQueue.front().waiter);
      CacheOpQueue.pop_front();
    }
  }
  pthread_mutex_unlock(&CacheOpMutex);
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)CacheOpThread End\n", UaLog::threadTag());
  return 0;
}

// Queues one path and waits up to 100 ms for it. A timeout returns 0 too: the operation stays
// queued. The result tells of the wait, not of the fsctl, whose failure is just logged.
errno_t CZORMObject::InvalidateCache(const wchar_t* path, boolean_t argument) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_t waiter;
  pthread_cond_init(&waiter, &attr);
  pthread_condattr_destroy(&attr);
  // A null path becomes an empty one, which the thread logs and drops. The waiter lives on this
  // stack, so no queue entry may point to it after the return.
  CACHE_OPERATION op{zorm_conv::to_utf8(path != nullptr ? path : L""), argument, &waiter};
  const std::string utf8 = op.path;
  errno_t result = 0;
  pthread_mutex_lock(&CacheOpMutex);
  CacheOpQueue.push_back(op);
  pthread_cond_signal(&CacheOpCond);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += 100 * 1000 * 1000;
  // A timespec needs tv_nsec below 1000000000. Starting at 950000000, the sum 1050000000 becomes
  // one more second and 50000000.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  const int rc = pthread_cond_timedwait(&waiter, &CacheOpMutex, &deadline);
  if (rc != 0) {
    if (rc == ETIMEDOUT) {
      UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)pthread_cond_timedwait is timed out.%s\n", UaLog::threadTag(),
                  utf8.c_str());
    } else {
      UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)pthread_cond_timedwait returns err=%d\n", UaLog::threadTag(), rc);
      result = rc;
    }
  }
  // Whatever woke this wait (a spurious wake-up too), an operation still
  // queued no longer has anyone to wake.
  for (CACHE_OPERATION& q : CacheOpQueue)
    if (q.waiter == &waiter) q.waiter = nullptr;
  pthread_mutex_unlock(&CacheOpMutex);
  pthread_cond_destroy(&waiter);
  return result;
}

// ---- thread start ---------------------------------------------------------------

namespace {
void* zormhandler_start(void* argv);
}

#include "zorm_handler.h"

namespace {
void* zormhandler_start(void* argv) {
  errno_t result;
  {
    CZORMHandler handler;
    result = handler.Start(g_argc, static_cast<char**>(argv));
  }
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)handler.Start return %d...\n", UaLog::threadTag(), result);
  return nullptr;
}
}  // namespace

// The argv array is not copied here, so it must stay valid while the thread uses it. The count is
// stored before the thread is created, so the thread sees it.
extern "C" pthread_t UserAgent_main_func(int argc, char** argv) {
  g_argc = argc;
  pthread_t thread = 0;
  const int err = pthread_create(&thread, nullptr, zormhandler_start, argv);
  if (err != 0) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)zormhandler_start CreateThread and run failed. err(%d)\n",
                UaLog::threadTag(), err);
    return 0;
  }
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)TID[%08x]\n", UaLog::threadTag(), static_cast<unsigned>(thread));
  return thread;
}
