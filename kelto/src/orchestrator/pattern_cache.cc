/*
 * Looks patterns up by text and moves each hit to the front of a list, so the back is what a full
 * cache drops.
 */
#include "orchestrator/pattern_cache.h"

namespace kelto::orchestrator {

std::optional<Pattern> PatternCache::find(std::string_view text) {
  const auto found = index_.find(text);
  if (found == index_.end()) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->second;
}

void PatternCache::keep(std::string_view text, const Pattern& compiled) {
  if (text.size() > kMaxPatternBytes || index_.contains(text)) return;
  if (recent_.size() == kMaxPatterns) {
    // The index keys are views into the list's strings, so the entry leaves the index before its
    // string is destroyed.
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
  recent_.emplace_front(std::string(text), compiled);
  index_.emplace(recent_.front().first, recent_.begin());
}

protocol::Expected<Pattern> PatternCache::compile(std::string_view text) {
  if (auto found = find(text)) return *std::move(found);
  auto compiled = Pattern::compile(text);
  if (compiled) keep(text, compiled.value());
  return compiled;
}

}  // namespace kelto::orchestrator
