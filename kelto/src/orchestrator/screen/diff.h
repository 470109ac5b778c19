// What changed on a screen since it was last looked at, in the format of docs/orchestrator.md,
// section ScreenDiff, and what that look saw, to compare the next one with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orchestrator/screen/scrollback.h"

namespace kelto::orchestrator {

// The screen as a diff sees it.
struct ScreenView {
  uint64_t version;
  uint16_t cols;
  uint16_t rows;
  bool alternate;
  // Lines that ever scrolled off, less those handed back on resize: the position of the
  // scrollback's newest line in the whole output.
  uint64_t scrolled_total;
  const Scrollback& scrollback;
};

class LastLook {
 public:
  // Nothing seen yet: the first diff shows the whole screen.
  LastLook(uint16_t cols, uint16_t rows) : cols_(cols), rows_count_(rows) {}

  // The diff from the last look to `now`, whose visible rows are `rows` (as row text); `now`
  // becomes the last look.
  std::string take_diff(const ScreenView& now, std::vector<std::string> rows);
  bool unchanged(uint64_t version) const { return version == version_; }
  size_t memory_bytes() const;

 private:
  std::vector<std::string> rows_;
  uint64_t scrolled_ = 0;
  uint16_t cols_;
  uint16_t rows_count_;
  bool alternate_ = false;
  uint64_t version_ = UINT64_MAX;  // matches no version, so the first look compares
};

}  // namespace kelto::orchestrator
