#include "orchestrator/line_splitter.h"

#include <limits>

namespace kelto::orchestrator {

void LineSplitter::release_if_large() {
  // One huge line must not pin its buffer for the rest of the connection.
  constexpr size_t kKeep = 1 << 20;
  if (partial_.capacity() > kKeep) std::string().swap(partial_);
}

std::optional<uint64_t> leading_req_id(std::string_view head) {
  auto skip_space = [&head] {
    while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r')) {
      head.remove_prefix(1);
    }
  };
  auto take = [&head](std::string_view word) {
    if (!head.starts_with(word)) return false;
    head.remove_prefix(word.size());
    return true;
  };
  skip_space();
  if (!take("{")) return std::nullopt;
  skip_space();
  if (!take("\"req_id\"")) return std::nullopt;
  skip_space();
  if (!take(":")) return std::nullopt;
  skip_space();
  if (head.empty() || head[0] < '0' || head[0] > '9') return std::nullopt;
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : head) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  // JSON has no leading zeros; the number must also end inside what we were given.
  if (digits > 1 && head[0] == '0') return std::nullopt;
  if (digits == head.size()) return std::nullopt;
  return value;
}

}  // namespace kelto::orchestrator
