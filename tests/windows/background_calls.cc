/*
 * Waits for every background call under one shared deadline before the member threads are joined,
 * and ends the program if one is still blocked.
 */
#include "background_calls.h"

#include <cstdio>
#include <cstdlib>

namespace kelto::wintest {

BackgroundCalls::~BackgroundCalls() {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  for (auto& finished : finished_) {
    if (finished.wait_until(deadline) != std::future_status::ready) {
      std::fprintf(stderr,
                   "FATAL: a call on the client is still blocked after its connection was closed; "
                   "stopping the test program\n");
      std::fflush(stderr);
      // Skips destructors, so the blocked thread is not joined.
      std::_Exit(EXIT_FAILURE);
    }
  }
}

}  // namespace kelto::wintest
