// Runs calls that block on the client on threads of their own, so that the test thread can play
// the orchestrator meanwhile. The threads are joined when the object is destroyed.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/expected.h"
#include "test_pipe_server.h"

namespace kelto::wintest {

class BackgroundCalls {
 public:
  BackgroundCalls() = default;
  // A call still blocked once the test is over (its server closed) would hang the join forever:
  // the program ends instead, with a message saying why.
  ~BackgroundCalls();
  BackgroundCalls(const BackgroundCalls&) = delete;
  BackgroundCalls& operator=(const BackgroundCalls&) = delete;

  template <class F>
  std::future<std::invoke_result_t<F>> start(F function) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(function));
    auto future = task.get_future();
    auto finished = std::make_shared<std::promise<void>>();
    finished_.push_back(finished->get_future());
    threads_.emplace_back([task = std::move(task), finished]() mutable {
      task();
      finished->set_value();
    });
    return future;
  }

 private:
  std::vector<std::future<void>> finished_;
  std::vector<std::jthread> threads_;
};

// The outcome of a background call, or a failure when it has none before the deadline.
template <class T>
protocol::Expected<T> outcome(std::future<protocol::Expected<T>>& call,
                              std::chrono::milliseconds timeout = kStepTimeout) {
  if (call.wait_for(timeout) != std::future_status::ready) {
    return protocol::Error{"the call did not return in time"};
  }
  return call.get();
}

}  // namespace kelto::wintest
