#include "orchestrator/line_splitter.h"

namespace kelto::orchestrator {

void LineSplitter::release_if_large() {
  // One huge line must not pin its buffer for the rest of the connection.
  constexpr size_t kKeep = 1 << 20;
  if (partial_.capacity() > kKeep) std::string().swap(partial_);
}

}  // namespace kelto::orchestrator
