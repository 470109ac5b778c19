// Stops a transport when destroyed. A task takes it by value, as a parameter, so that it goes with
// the task's frame however that goes: at the task's end, or with the runtime, even before the
// task ever ran.
#pragma once

#include <memory>
#include <utility>

#include "client/transport.h"

namespace kelto::client {

class StopOnExit {
 public:
  explicit StopOnExit(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  StopOnExit(StopOnExit&&) noexcept = default;
  StopOnExit& operator=(StopOnExit&&) = delete;
  ~StopOnExit() {
    if (transport_) transport_->stop();
  }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace kelto::client
