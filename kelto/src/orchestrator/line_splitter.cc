#include "orchestrator/line_splitter.h"

#include <utility>

namespace kelto::orchestrator {

void LineSplitter::release_if_large() {
  // One huge line must not pin its buffer for the rest of the connection.
  constexpr size_t kKeep = 1 << 20;
  if (partial_.capacity() > kKeep) std::string().swap(partial_);
}

void LineSplitter::gather(std::string_view bytes) {
  const size_t needed = partial_.size() + bytes.size() + spare_bytes_;
  // Grows by half at a time: a long line gathered takes at most half as much again.
  if (partial_.capacity() < needed) {
    partial_.reserve(std::max(needed, partial_.capacity() + partial_.capacity() / 2));
  }
  partial_.append(bytes);
}

std::string LineSplitter::take_line(std::string_view line) {
  if (!partial_.empty() && line.data() == partial_.data() && line.size() == partial_.size()) {
    return std::exchange(partial_, std::string());
  }
  return std::string(line);
}

}  // namespace kelto::orchestrator
