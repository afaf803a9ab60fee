// A thread with room for deep recursion, joined before the call returns.
#include "large_stack.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <exception>

namespace {

constexpr size_t kStackBytes = size_t{1} << 30;

struct Task {
  const std::function<void()>* work;
  std::exception_ptr error;
};

void* RunTask(void* argument) {
  auto* task = static_cast<Task*>(argument);
  try {
    (*task->work)();
  } catch (...) {
    task->error = std::current_exception();
  }
  return nullptr;
}

// Under an address space limit the reservation would count against it.
bool AddressSpaceLimited() {
  rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void RunOnLargeStack(const std::function<void()>& work) {
  Task task{&work, nullptr};
  pthread_t thread;
  pthread_attr_t attributes;
  bool started = false;
  if (!AddressSpaceLimited() && pthread_attr_init(&attributes) == 0) {
    // One arena, as with one thread: the thread allocates from the main
    // heap, on huge pages where the run is, and nothing is left behind
    // in an arena of its own. Only one thread runs at a time.
    mallopt(M_ARENA_MAX, 1);
    started = pthread_attr_setstacksize(&attributes, kStackBytes) == 0 &&
              pthread_create(&thread, &attributes, RunTask, &task) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    work();
    return;
  }
  pthread_join(thread, nullptr);
  if (task.error) std::rethrow_exception(task.error);
}
