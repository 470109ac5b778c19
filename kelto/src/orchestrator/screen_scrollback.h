// The lines that scrolled off the top of a screen, oldest first, in a ring of at most `capacity`
// lines. A full ring writes the next line over the oldest, reusing its storage, so steady
// scrolling allocates nothing.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kelto::orchestrator {

// A line that scrolled off the top. `layout` is empty when every cell holds one code point and
// is one column wide (the usual case); otherwise it has one byte per cell (see screen_text.h), so
// the line can go back to the emulator on resize.
struct ScrolledLine {
  std::string text;
  std::string layout;
};

class Scrollback {
 public:
  explicit Scrollback(size_t capacity) : capacity_(capacity) {}

  size_t size() const { return count_; }
  size_t text_bytes() const { return text_bytes_; }
  size_t memory_bytes() const {
    return slots_.capacity() * sizeof(ScrolledLine) + text_bytes_ + layout_bytes_;
  }
  const ScrolledLine& operator[](size_t i) const { return slots_[(first_ + i) % slots_.size()]; }

  // Builds the newest line in place with fill(line), dropping the oldest line when full.
  template <class Fill>
  void push(Fill&& fill) {
    if (capacity_ == 0) return;
    ScrolledLine* slot;
    if (count_ == capacity_) {
      slot = &slots_[first_];
      first_ = (first_ + 1) % slots_.size();
      forget(*slot);
    } else if (count_ == slots_.size()) {
      slot = &slots_.emplace_back();
      ++count_;
    } else {
      slot = &slots_[(first_ + count_) % slots_.size()];
      ++count_;
    }
    fill(*slot);
    text_bytes_ += slot->text.size();
    layout_bytes_ += slot->layout.size();
  }

  // Hands the newest line to use(line) and removes it; false when there is none.
  template <class Use>
  bool pop(Use&& use) {
    if (count_ == 0) return false;
    ScrolledLine& slot = slots_[(first_ + count_ - 1) % slots_.size()];
    use(std::as_const(slot));
    forget(slot);
    --count_;
    return true;
  }

 private:
  void forget(ScrolledLine& line) {
    text_bytes_ -= line.text.size();
    layout_bytes_ -= line.layout.size();
    line.text.clear();
    line.layout.clear();
  }

  size_t capacity_;
  std::vector<ScrolledLine> slots_;  // grows up to capacity_, then stays
  size_t first_ = 0;                 // slot of the oldest line
  size_t count_ = 0;
  size_t text_bytes_ = 0;
  size_t layout_bytes_ = 0;
};

}  // namespace kelto::orchestrator
