#include "orchestrator/client_state.h"

namespace kelto::orchestrator {

std::optional<std::string> WakeKeys::refuse_key(std::string_view key) {
  if (key.size() <= kMaxKeyBytes) return std::nullopt;
  return "wake key of " + std::to_string(key.size()) + " bytes is longer than the limit of " +
         std::to_string(kMaxKeyBytes);
}

std::optional<std::string> WakeKeys::wake(std::string_view key) {
  if (auto refused = refuse_key(key)) return refused;
  if (!pending_.contains(std::string(key))) {
    if (pending_.size() >= kMaxPending) {
      return "too many wakes that no watch has taken: at most " + std::to_string(kMaxPending) +
             " keys at once";
    }
    pending_.emplace(key);
    memory_.charge(cost(key));
  }
  notifier_.notify();
  return std::nullopt;
}

bool WakeKeys::take(std::string_view key) {
  if (key.empty()) return false;
  auto found = pending_.find(std::string(key));
  if (found == pending_.end()) return false;
  memory_.release(cost(*found));
  pending_.erase(found);
  return true;
}

void WakeKeys::clear() {
  for (const std::string& key : pending_) memory_.release(cost(key));
  pending_.clear();
  notifier_.notify();
}

asio::awaitable<void> ClientState::wait_for_room(const RequestMemory& own, CancelScope& scope) {
  while (!memory.has_room(own.held) && !scope.cancelled()) {
    co_await wait_any({&room, &memory.budget().freed(), &scope.notifier()},
                      Clock::time_point::max());
  }
}

HeldMemory::~HeldMemory() {
  if (!client_ || bytes_ == 0) return;
  client_->memory.release(bytes_);
  if (request_) request_->held -= bytes_;
  client_->room.notify();
}

bool HeldMemory::fits(size_t bytes) const {
  return !client_ || client_->memory.can_take(bytes);
}

std::string HeldMemory::refusal(const std::string& what, size_t bytes) const {
  return client_ ? client_->memory.budget().refusal(what, bytes) : std::string();
}

void HeldMemory::add(size_t bytes) {
  if (!client_) return;
  client_->memory.charge(bytes);
  if (request_) request_->held += bytes;
  bytes_ += bytes;
}

}  // namespace kelto::orchestrator
