// What the requests of one connection share: its part of the memory budget and the wake keys of
// its `changes:` watches (commands/terminal_changes.h). Both go when the connection goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include <asio/awaitable.hpp>

#include "orchestrator/cancel_scope.h"
#include "orchestrator/memory_budget.h"
#include "orchestrator/notifier.h"

namespace kelto::orchestrator {

// Keys whose wake no watch has taken yet: a wake for a key whose watch is not waiting yet (its
// request is still on the way) is kept for it. Bounded in number and size; a wake that does not
// fit fails rather than being lost.
class WakeKeys {
 public:
  static constexpr size_t kMaxKeyBytes = 256;
  static constexpr size_t kMaxPending = 4096;

  explicit WakeKeys(MemoryAccount& memory) : memory_(memory) {}
  WakeKeys(const WakeKeys&) = delete;
  WakeKeys& operator=(const WakeKeys&) = delete;
  ~WakeKeys() { clear(); }

  // The error for a key that is too long, if it is.
  static std::optional<std::string> refuse_key(std::string_view key);
  // Keeps a wake for `key` and wakes the watches; the error when it cannot be kept.
  std::optional<std::string> wake(std::string_view key);
  // Takes the wake kept for `key`, if there is one.
  bool take(std::string_view key);
  void clear();
  Notifier& notifier() { return notifier_; }

 private:
  // A key's bytes and about what its node in the set costs.
  static size_t cost(std::string_view key) { return key.size() + 64; }

  MemoryAccount& memory_;
  std::unordered_set<std::string> pending_;
  Notifier notifier_;
};

class ClientState {
 public:
  // `share`: what the connection may hold before its requests wait (memory_budget.h).
  ClientState(MemoryBudget& budget, size_t share) : memory(budget, share), wakes(memory) {}
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // Suspends until the connection has room for more (not counting what `own` holds), or the
  // scope is cancelled; those that wait go on in turn. When every request of the connection
  // waits and no reply is left to write, nothing would make room: then they go on in turn, and
  // what does not fit fails.
  asio::awaitable<void> wait_for_room(RequestMemory& own, CancelScope& scope);
  // Charges to, or gives back from, what a request holds.
  void add(RequestMemory& request, size_t bytes);
  void remove(RequestMemory& request, size_t bytes);

  MemoryAccount memory;
  WakeKeys wakes;
  // Notified whenever the connection holds less than before: a reply written, a request done.
  Notifier room;
  size_t requests = 0;           // in flight
  size_t waiting_requests = 0;   // of those, the ones with a command waiting for room
  bool replies_pending = false;  // replies not yet taken by the socket

 private:
  std::set<uint64_t> waiting_;  // the tickets of the commands waiting for room, oldest first
  uint64_t next_ticket_ = 0;
};

// Memory a request keeps for a while (the results of a batch's commands until the batch ends),
// charged to its connection and given back when this goes. Without a connection it counts
// nothing and everything fits.
class HeldMemory {
 public:
  HeldMemory(ClientState* client, RequestMemory* request) : client_(client), request_(request) {}
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  ~HeldMemory();

  // Whether the budget can hold `bytes` more.
  bool fits(size_t bytes) const;
  std::string refusal(const std::string& what, size_t bytes) const;
  void add(size_t bytes);

 private:
  ClientState* client_;
  RequestMemory* request_;
  size_t bytes_ = 0;
};

}  // namespace kelto::orchestrator
