// The test program's entry: GoogleTest with a watchdog, so that a test that hangs (in its body or
// in its fixture's teardown) ends the run with its name instead of blocking it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// Far above the slowest test, which waits about ten seconds on purpose.
constexpr std::chrono::seconds kTestLimit{60};

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& test) override {
    {
      std::lock_guard lock(mutex_);
      running_ = std::string(test.test_suite_name()) + "." + test.name();
      deadline_ = std::chrono::steady_clock::now() + kTestLimit;
    }
    changed_.notify_all();
  }

  // Called once the fixture is destroyed too.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    running_.reset();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (!running_) {
        changed_.wait(lock);
        continue;
      }
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && running_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "FATAL: %s has not finished after %lld s; stopping the test program\n",
                     running_->c_str(), static_cast<long long>(kTestLimit.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> running_;
  std::chrono::steady_clock::time_point deadline_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto* watchdog = new Watchdog;
  listeners.Append(watchdog);
  const int status = RUN_ALL_TESTS();
  // Taken back so that its thread ends here, not during the program's exit.
  delete listeners.Release(watchdog);
  return status;
}
