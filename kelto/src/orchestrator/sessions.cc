/*
 * Keeps a session reachable by id while it is open and by pid until its program is reaped, so
 * removal and reaping may come in either order. Whichever of remove() and take_by_pid() comes
 * first takes the session off the running count. Ids come from one counter that only moves up.
 */
#include "orchestrator/sessions.h"

#include <limits>
#include <utility>

namespace kelto::orchestrator {

std::optional<uint32_t> Sessions::take_id() {
  // The counter is 64 bits wide, so after 4294967295 it rests at 4294967296 instead of wrapping to
  // ids already used.
  if (next_id_ > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  ids_.record(next_id_);
  return static_cast<uint32_t>(next_id_++);
}

void Sessions::continue_ids(IdRecord record) {
  // A record past the last u32 starts again at 1: those ids are long gone.
  const uint64_t last = record.last();
  if (last < std::numeric_limits<uint32_t>::max() && last + 1 > next_id_) next_id_ = last + 1;
  ids_ = std::move(record);
}

void Sessions::add(std::shared_ptr<Session> session) {
  if (session->running()) {
    by_pid_[session->pid()] = session;
    ++running_;
  }
  by_id_[session->id()] = std::move(session);
}

std::shared_ptr<Session> Sessions::find(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Sessions::remove(uint32_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  auto session = std::move(it->second);
  by_id_.erase(it);
  const auto unreaped = by_pid_.find(session->pid());
  // A matching pid is not enough: once reaped, it may have been reused by a newer session's
  // program.
  if (unreaped != by_pid_.end() && unreaped->second == session) {
    --running_;
    closing_.insert(session->pid());
  }
  return session;
}

std::vector<std::shared_ptr<Session>> Sessions::all() const {
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(by_id_.size());
  for (const auto& [id, session] : by_id_) out.push_back(session);
  return out;
}

std::shared_ptr<Session> Sessions::take_by_pid(pid_t pid) {
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return nullptr;
  auto session = std::move(it->second);
  by_pid_.erase(it);
  closing_.erase(pid);
  // For a session already removed, remove() has lowered the count.
  if (find(session->id()) == session) --running_;
  return session;
}

}  // namespace kelto::orchestrator
