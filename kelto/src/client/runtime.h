// The private asynchronous runtime of one client: an Asio io_context run by one worker thread per
// logical processor. The workers start when the context is first asked for, so a client whose
// pipe needs no runtime costs no thread. Destroying the runtime stops the context, joins the
// workers and destroys every task still suspended on it, which ends the connection those tasks
// hold.
#pragma once

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace kelto::client {

class Runtime {
 public:
  // threads == 0 means one per logical processor (at least one).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the workers on the first call. Throws std::system_error when a worker thread cannot
  // be started.
  asio::io_context& context();
  // The workers it runs once started.
  unsigned thread_count() const { return threads_; }
  bool started();

 private:
  void stop_and_join();

  // Declared first so that it is destroyed last, after the workers have ended.
  asio::io_context context_;
  // Keeps run() going while no task is pending (a writer parked on an empty queue, for one).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  unsigned threads_;
  std::mutex start_mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace kelto::client
