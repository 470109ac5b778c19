// Which lines of a screen changed, version by version, so that a wait looks again only at the
// lines that changed since it last looked. Each write of output closes one entry: the lowest line
// it changed. A few dozen entries are kept; a wait that looked longer ago than that looks at
// everything again.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace kelto::orchestrator {

class ChangedLines {
 public:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

  // Line `line` (and perhaps those after it) changed.
  void note(uint64_t line) { pending_ = std::min(pending_, line); }

  // Closes the changes noted so far as those of `version`.
  void close(uint64_t version) {
    if (pending_ == kNone) return;
    entries_[next_ % entries_.size()] = {version, pending_};
    ++next_;
    pending_ = kNone;
  }

  // The lowest line changed after `version`: nothing when none changed, 0 when that is no longer
  // known.
  std::optional<uint64_t> since(uint64_t version) const {
    uint64_t lowest = kNone;
    const size_t kept = std::min<size_t>(next_, entries_.size());
    for (size_t i = 0; i < kept; ++i) {
      const Entry& entry = entries_[(next_ - 1 - i) % entries_.size()];
      if (entry.version <= version) return lowest == kNone ? std::nullopt : std::optional(lowest);
      lowest = std::min(lowest, entry.line);
    }
    // Every kept entry is newer: older ones may have changed lower lines.
    if (kept == entries_.size()) return 0;
    return lowest == kNone ? std::nullopt : std::optional(lowest);
  }

 private:
  struct Entry {
    uint64_t version = 0;
    uint64_t line = 0;
  };
  std::array<Entry, 64> entries_{};
  size_t next_ = 0;
  uint64_t pending_ = kNone;
};

}  // namespace kelto::orchestrator
