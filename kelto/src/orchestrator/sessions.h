// The orchestrator's terminal sessions by id, and their programs by pid until reaped. Ids start
// after the last one an earlier orchestrator of the user recorded (at 1 without one) and are
// never reused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orchestrator/id_record.h"
#include "orchestrator/session.h"

namespace kelto::orchestrator {

class Sessions {
 public:
  // The next unused id, or nothing once every u32 has been handed out.
  std::optional<uint32_t> take_id();
  // Continues after the last id in `record`, and records each id taken there.
  void continue_ids(IdRecord record);

  void add(std::shared_ptr<Session> session);
  std::shared_ptr<Session> find(uint32_t id) const;
  // Forgets the session; its program stays known by pid until it has been reaped.
  std::shared_ptr<Session> remove(uint32_t id);
  // Open sessions, by ascending id.
  std::vector<std::shared_ptr<Session>> all() const;

  size_t size() const { return by_id_.size(); }
  // Open sessions whose program has not been reaped.
  size_t running() const { return running_; }

  // The session whose program has this pid; forgotten once called.
  std::shared_ptr<Session> take_by_pid(pid_t pid);
  size_t unreaped() const { return by_pid_.size(); }
  // The programs of removed (closed) sessions not yet reaped: the ones about to end.
  const std::unordered_set<pid_t>& closing() const { return closing_; }

 private:
  uint64_t next_id_ = 1;
  IdRecord ids_;
  std::map<uint32_t, std::shared_ptr<Session>> by_id_;
  std::unordered_map<pid_t, std::shared_ptr<Session>> by_pid_;
  size_t running_ = 0;  // sessions in both tables
  std::unordered_set<pid_t> closing_;
};

}  // namespace kelto::orchestrator
