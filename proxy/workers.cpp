// workers.cpp - reusable detached worker threads.
#include "workers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "locks.h"
#include "thread_annotations.h"

namespace {

static_assert(kIdleWorkerMilliseconds % 1000 == 0, "the wait's deadline is in whole seconds");
constexpr time_t kIdleSeconds = kIdleWorkerMilliseconds / 1000;

struct Task {
  void* (*routine)(void*);
  void* arg;
};

// An idle worker, waiting on a slot of its own on its stack.
struct IdleSlot {
  pthread_cond_t cond;  // signalled when task is set
  pthread_t thread;     // the waiting worker
  bool has_task;        // guarded by idle_mx
  Task task;            // guarded by idle_mx
  IdleSlot* next;       // guarded by idle_mx
};

Mutex idle_mx = PTHREAD_MUTEX_INITIALIZER;
IdleSlot* idle_head GUARDED_BY(idle_mx) = nullptr;  // idle workers, last idled first

thread_local bool retiring = false;

// Waits up to kIdleSeconds for the next task; false when none came.
bool wait_for_task(Task* task) EXCLUDES(idle_mx) {
  IdleSlot slot;
  pthread_condattr_t attributes;
  (void)pthread_condattr_init(&attributes);                       // cannot fail on Linux
  (void)pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);  // a valid clock
  (void)pthread_cond_init(&slot.cond, &attributes);               // cannot fail on Linux
  (void)pthread_condattr_destroy(&attributes);
  slot.thread = pthread_self();
  timespec deadline;
  (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kIdleSeconds;
  bool got;
  {
    MutexLock lock(&idle_mx);
    slot.has_task = false;
    slot.next = idle_head;
    idle_head = &slot;
    while (!slot.has_task) {
      if (pthread_cond_timedwait(&slot.cond, &idle_mx, &deadline) == ETIMEDOUT && !slot.has_task) {
        for (IdleSlot** link = &idle_head; *link != nullptr; link = &(*link)->next) {
          if (*link == &slot) {
            *link = slot.next;
            break;
          }
        }
        break;
      }
    }
    got = slot.has_task;
    if (got) *task = slot.task;  // set only when a task was handed over
  }
  (void)pthread_cond_destroy(&slot.cond);  // unlinked: nobody can signal it any more
  return got;
}

void* worker(void* first) {
  int ignored;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
  Task task = *static_cast<Task*>(first);
  std::free(first);
  do {
    task.routine(task.arg);
  } while (!retiring && wait_for_task(&task));
  return nullptr;
}

}  // namespace

int run_on_worker(void* (*routine)(void*), void* arg, pthread_t* thread) {
  {
    MutexLock lock(&idle_mx);
    if (IdleSlot* slot = idle_head) {
      idle_head = slot->next;
      slot->task = Task{routine, arg};
      slot->has_task = true;
      *thread = slot->thread;
      (void)pthread_cond_signal(&slot->cond);  // cannot fail on a valid cond
      return 0;
    }
  }
  Task* first = static_cast<Task*>(std::malloc(sizeof(Task)));
  if (first == nullptr) return EAGAIN;
  *first = Task{routine, arg};
  const int err = pthread_create(thread, nullptr, worker, first);
  if (err != 0) {
    std::free(first);
    return err;
  }
  (void)pthread_detach(*thread);  // cannot fail for a thread just created and not detached
  return 0;
}

void retire_this_worker() { retiring = true; }

void report_no_thread(int err) {
  if (err == EAGAIN) {
    std::fputs("client: finish threads\n", stderr);
    return;
  }
  char text[256];
  std::fprintf(stderr, "pthread_create: %s\n", strerror_r(err, text, sizeof text));
  std::exit(1);
}
