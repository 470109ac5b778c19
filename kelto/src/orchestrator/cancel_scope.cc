#include "orchestrator/cancel_scope.h"

#include <algorithm>

namespace kelto::orchestrator {

std::shared_ptr<CancelScope> CancelScope::make(std::shared_ptr<CancelScope> parent) {
  std::shared_ptr<CancelScope> scope(new CancelScope());
  if (parent) {
    scope->cancelled_ = parent->cancelled_;
    auto& siblings = parent->children_;
    // Forget children that are gone so a long-lived connection does not collect them forever;
    // pruning only when the list has doubled keeps this linear overall.
    if (siblings.size() >= parent->prune_at_) {
      std::erase_if(siblings, [](const std::weak_ptr<CancelScope>& c) { return c.expired(); });
      parent->prune_at_ = std::max<size_t>(16, 2 * siblings.size());
    }
    siblings.push_back(scope);
    scope->parent_ = std::move(parent);
  }
  return scope;
}

void CancelScope::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  notifier_.notify();
  for (auto& weak : children_) {
    if (auto child = weak.lock()) child->cancel();
  }
  children_.clear();
}

}  // namespace kelto::orchestrator
