// The channel the reader publishes incoming events on. It would hold up to kCapacity events for
// its subscribers; nothing in this module subscribes, so a published event is dropped at once.
// Publishing never waits.
#pragma once

#include <cstddef>

#include "protocol/result.h"

namespace kelto::client {

class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 128;

  void publish(protocol::Event&& event) {
    // No subscriber: the event reaches no one.
    static_cast<void>(event);
  }
};

}  // namespace kelto::client
