// Cancellation of requests in flight: a connection that goes away cancels its requests, and a
// parallel batch that stops on an error cancels its remaining items. Scopes form a tree; cancelling
// one cancels everything below it and wakes every wait that watches it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "orchestrator/notifier.h"

namespace kelto::orchestrator {

class CancelScope {
 public:
  // A child of `parent` is cancelled with it; a child made after the parent was cancelled starts
  // out cancelled. The child keeps its parent alive.
  static std::shared_ptr<CancelScope> make(std::shared_ptr<CancelScope> parent = nullptr);

  bool cancelled() const { return cancelled_; }
  void cancel();
  Notifier& notifier() { return notifier_; }

 private:
  CancelScope() = default;

  std::shared_ptr<CancelScope> parent_;
  std::vector<std::weak_ptr<CancelScope>> children_;
  size_t prune_at_ = 16;
  Notifier notifier_;
  bool cancelled_ = false;
};

}  // namespace kelto::orchestrator
