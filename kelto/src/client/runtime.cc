#include "client/runtime.h"

#include <algorithm>

namespace kelto::client {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { context_.run(); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

Runtime::~Runtime() {
  stop_and_join();
  // context_ is destroyed after this body: it destroys the handlers still queued, and with them
  // the coroutine frames suspended on them and the sockets those frames own.
}

void Runtime::stop_and_join() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace kelto::client
