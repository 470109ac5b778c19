// A point in a terminal's output. Every line that has been on the screen has a number that stays
// its own: lines keep theirs when they scroll into the scrollback, and the screen's rows are
// numbered after them. `col` counts characters (code points) of the line's text.
#pragma once

#include <compare>
#include <cstdint>

namespace kelto::orchestrator {

struct Position {
  uint64_t line = 0;
  uint64_t col = 0;
  auto operator<=>(const Position&) const = default;
};

}  // namespace kelto::orchestrator
