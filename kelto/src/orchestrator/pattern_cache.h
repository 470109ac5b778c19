// The patterns compiled most recently, by their text. Clients wait for the same few patterns
// again and again (a prompt, a marker); a pattern kept compiled also keeps the states its
// matcher has built, so a repeated wait skips both. Bounded in count and in the size of a
// pattern it keeps.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orchestrator/pattern.h"
#include "protocol/expected.h"

namespace kelto::orchestrator {

class PatternCache {
 public:
  static constexpr size_t kMaxPatterns = 32;
  static constexpr size_t kMaxPatternBytes = 4096;

  // The compiled pattern, or RE2's message for one that does not compile.
  protocol::Expected<Pattern> compile(std::string_view text);
  // The pattern kept for `text`, when there is one.
  std::optional<Pattern> find(std::string_view text);
  // Keeps `compiled`, the pattern of `text`, as the most recent one (when it is not too long).
  void keep(std::string_view text, const Pattern& compiled);

 private:
  using Entry = std::pair<std::string, Pattern>;
  std::list<Entry> recent_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace kelto::orchestrator
