#include "allow_threads.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "py_ref.h"

namespace kelto::python {
namespace {

// True on a thread between releasing the lock in an AllowThreads scope and taking it back.
thread_local bool lock_released = false;

// References released without the lock, waiting for the next thread that takes it back.
// Allocated once and never freed: the module's library is never unloaded.
std::mutex deferred_mutex;
std::atomic<bool> deferred_pending{false};
std::vector<PyObject*>& deferred_releases() {
  static auto* releases = new std::vector<PyObject*>();
  return *releases;
}

void release_deferred() {
  if (!deferred_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> releases;
  {
    std::lock_guard lock(deferred_mutex);
    releases.swap(deferred_releases());
    deferred_pending.store(false, std::memory_order_relaxed);
  }
  for (PyObject* object : releases) Py_DECREF(object);
}

}  // namespace

void release_reference(PyObject* object) noexcept {
  if (!lock_released) {
    Py_DECREF(object);
    return;
  }
  std::lock_guard lock(deferred_mutex);
  try {
    deferred_releases().push_back(object);
    deferred_pending.store(true, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    // Out of memory: leaking one reference is the only safe choice without the lock.
  }
}

AllowThreads::AllowThreads() {
  lock_released = true;
  saved_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() noexcept(false) {
  PyEval_RestoreThread(saved_);
  lock_released = false;
  release_deferred();
}

}  // namespace kelto::python
