#include "client/runtime.h"

#include <algorithm>

namespace kelto::client {

Runtime::Runtime(unsigned threads)
    : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() {
  stop_and_join();
  // context_ is destroyed after this body: it destroys the handlers still queued, and with them
  // the coroutine frames suspended on them and the sockets those frames own.
}

asio::io_context& Runtime::context() {
  std::lock_guard lock(start_mutex_);
  if (!workers_.empty()) return context_;
  work_.emplace(asio::make_work_guard(context_));
  workers_.reserve(threads_);
  try {
    for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { context_.run(); });
  } catch (...) {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    context_.restart();
    throw;
  }
  return context_;
}

bool Runtime::started() {
  std::lock_guard lock(start_mutex_);
  return !workers_.empty();
}

void Runtime::stop_and_join() {
  std::lock_guard lock(start_mutex_);
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace kelto::client
