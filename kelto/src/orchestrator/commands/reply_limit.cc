/*
 * Estimates a reply's size by adding up its text lengths and a flat allowance for its members, so
 * no encoding is needed, and words the refusal for one that is too large.
 */
#include "orchestrator/commands/reply_limit.h"

namespace kelto::orchestrator {

namespace {

// Room for a member's name, its punctuation and a number.
constexpr size_t kMemberBytes = 32;

template <class String>
size_t text_bytes(const std::optional<String>& text) {
  // An empty text that is present still costs 32 bytes; an absent one costs nothing.
  return text ? text->size() + kMemberBytes : 0;
}

}  // namespace

size_t estimated_reply_bytes(const protocol::CommandResult& result) {
  size_t bytes = 8 * kMemberBytes + text_bytes(result.content) + text_bytes(result.error) +
                 text_bytes(result.version) + text_bytes(result.summary);
  if (result.sub_results) {
    // Each sub-result brings its own fixed 256 bytes, so a batch of many empty results still
    // counts.
    for (const auto& sub : *result.sub_results) bytes += estimated_reply_bytes(sub);
  }
  if (result.matches) bytes += result.matches->size() * 2 * kMemberBytes;
  if (result.extracted) {
    for (const auto& record : *result.extracted) {
      bytes += kMemberBytes;
      // A record with one name of 4 bytes and a value of 10 adds 32 + 4 + 10 + 8 = 54.
      for (const auto& [name, value] : record) bytes += name.size() + value.size() + 8;
    }
  }
  return bytes;
}

std::string reply_too_large(const std::string& what) {
  return "reply too large: " + what + " takes more than the limit of " +
         std::to_string(kMaxReplyBytes) + " bytes (" + std::to_string(kMaxReplyBytes >> 20) +
         " MiB)";
}

}  // namespace kelto::orchestrator
