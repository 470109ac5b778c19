/*
 * Keeps compiled patterns in least-recently-used order: a hit moves its entry to the front, a miss
 * at capacity evicts the back.
 */
#include "orchestrator/pattern_cache.h"

namespace kelto::orchestrator {

protocol::Expected<Pattern> PatternCache::compile(std::string_view text) {
  if (const auto found = index_.find(text); found != index_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second->second;
  }
  auto compiled = Pattern::compile(text);
  if (!compiled || text.size() > kMaxPatternBytes) return compiled;
  if (recent_.size() == kMaxPatterns) {
    // The index key views the text inside the list entry, so it goes first.
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
  recent_.emplace_front(std::string(text), compiled.value());
  index_.emplace(recent_.front().first, recent_.begin());
  return compiled;
}

}  // namespace kelto::orchestrator
