// The last terminal id handed out, kept in a file of the runtime directory, so that an
// orchestrator started after another of the same user never hands out an id that the earlier
// one did: a client holding an id of a terminal that went with its orchestrator finds no
// terminal, never someone else's.
#pragma once

#include <cstdint>

namespace kelto::orchestrator {

class IdRecord {
 public:
  IdRecord() = default;
  // Takes over `fd` (a file only this orchestrator writes while it runs, the socket's lock file)
  // and reads the last id recorded there; 0 when it holds none.
  explicit IdRecord(int fd);
  IdRecord(IdRecord&& other) noexcept;
  IdRecord& operator=(IdRecord&& other) noexcept;
  IdRecord(const IdRecord&) = delete;
  IdRecord& operator=(const IdRecord&) = delete;
  ~IdRecord();

  uint64_t last() const { return last_; }
  // Records `id` as handed out. Best effort: a file that cannot be written keeps the ids of
  // this run unique all the same.
  void record(uint64_t id);

 private:
  int fd_ = -1;
  uint64_t last_ = 0;
};

}  // namespace kelto::orchestrator
