// workers.cpp - reusable detached worker threads.
#include "workers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "locks.h"
#include "say.h"
#include "thread_annotations.h"

namespace {

struct Task {
  void* (*routine)(void*);
  void* arg;
};

// Guards the idle workers' slots; a leaf of the lock order (see docs/design.md):
// nothing is locked while it is held.
Mutex idle_mx ACQUIRED_AFTER(global_cache_mx) = PTHREAD_MUTEX_INITIALIZER;

// An idle worker, waiting on a slot of its own on its stack.
struct IdleSlot {
  pthread_cond_t cond;                 // signalled when task is set; monotonic clock
  pthread_t thread;                    // the waiting worker; set before it is linked
  bool has_task GUARDED_BY(idle_mx);   // a task was handed over
  Task task GUARDED_BY(idle_mx);       // the task, once has_task
  IdleSlot* next GUARDED_BY(idle_mx);  // the next idle worker
};

IdleSlot* idle_head GUARDED_BY(idle_mx) = nullptr;  // idle workers, last idled first

thread_local bool retiring = false;

// Waits up to kIdleSeconds for the next task; false when none came.
bool wait_for_task(Task* task) EXCLUDES(idle_mx) {
  IdleSlot slot;
  make_monotonic_cond(&slot.cond);
  slot.thread = pthread_self();
  const timespec deadline = monotonic_deadline(kIdleWorkerMilliseconds);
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
  pthread_attr_t attributes;
  (void)pthread_attr_init(&attributes);  // cannot fail on Linux
  // A valid size, as a multiple of the page size.
  (void)pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  const int err = pthread_create(thread, &attributes, worker, first);
  (void)pthread_attr_destroy(&attributes);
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
    say_error("client: finish threads\n");
    return;
  }
  say_perror("pthread_create", err);
  std::exit(1);
}
