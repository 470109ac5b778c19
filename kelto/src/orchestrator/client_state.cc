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

asio::awaitable<void> ClientState::wait_for_room(RequestMemory& own, CancelScope& scope) {
  if ((waiting_.empty() && memory.has_room(own.held)) || scope.cancelled()) co_return;
  // Commands go on in the order they came to wait.
  struct Waiting {
    ClientState& client;
    RequestMemory& request;
    uint64_t ticket;
    Waiting(ClientState& c, RequestMemory& r) : client(c), request(r), ticket(c.next_ticket_++) {
      client.waiting_.insert(ticket);
      if (request.waiters++ == 0) ++client.waiting_requests;
      client.room.notify();  // the others may be waiting for this one now
    }
    ~Waiting() {
      client.waiting_.erase(ticket);
      if (--request.waiters == 0) --client.waiting_requests;
      client.room.notify();  // the next one in line may go
    }
  } waiting(*this, own);
  const auto may_go = [&] {
    if (*waiting_.begin() != waiting.ticket) return false;
    return memory.has_room(own.held) || (waiting_requests >= requests && !replies_pending);
  };
  while (!may_go() && !scope.cancelled()) {
    co_await wait_any({&room, &memory.budget().freed(), &scope.notifier()},
                      Clock::time_point::max());
  }
}

void ClientState::add(RequestMemory& request, size_t bytes) {
  memory.charge(bytes);
  request.held += bytes;
}

void ClientState::remove(RequestMemory& request, size_t bytes) {
  request.held -= bytes;
  memory.release(bytes);
  room.notify();
}

HeldMemory::~HeldMemory() {
  if (!client_ || bytes_ == 0) return;
  if (request_) {
    client_->remove(*request_, bytes_);
  } else {
    client_->memory.release(bytes_);
    client_->room.notify();
  }
}

bool HeldMemory::fits(size_t bytes) const {
  return !client_ || client_->memory.can_take(bytes);
}

std::string HeldMemory::refusal(const std::string& what, size_t bytes) const {
  return client_ ? client_->memory.budget().refusal(what, bytes) : std::string();
}

void HeldMemory::add(size_t bytes) {
  if (!client_) return;
  if (request_) {
    client_->add(*request_, bytes);
  } else {
    client_->memory.charge(bytes);
  }
  bytes_ += bytes;
}

}  // namespace kelto::orchestrator
