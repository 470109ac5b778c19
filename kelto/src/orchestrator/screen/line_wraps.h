// Which visible rows the terminal wrapped onto the next one: the program wrote on past the last
// column, so the row and the next are one line of its output. The emulator keeps no such mark,
// so the screen sets it where it sees the cursor wrap (a row it left during a run of text other
// than by a line feed), and this keeps the marks in step with what the emulator does to the rows
// afterwards: they move with their rows, and go with a row that is erased whole (its text and
// its continuation are gone).
#pragma once

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kelto::orchestrator {

class LineWraps {
 public:
  // Every row unmarked, `rows` of them.
  void reset(int rows) { wraps_.assign(static_cast<size_t>(std::max(rows, 0)), 0); }
  // Keeps the marks of `rows` rows from `first` on of the rows before (a resize: rows outside
  // come unmarked).
  void keep(int first, int rows) {
    std::vector<uint8_t> kept(static_cast<size_t>(std::max(rows, 0)), 0);
    for (int row = 0; row < rows; ++row) kept[static_cast<size_t>(row)] = wraps(first + row);
    wraps_ = std::move(kept);
  }
  int rows() const { return static_cast<int>(wraps_.size()); }

  bool wraps(int row) const {
    return row >= 0 && row < rows() && wraps_[static_cast<size_t>(row)] != 0;
  }
  void set(int row, bool wraps) {
    if (row >= 0 && row < rows()) wraps_[static_cast<size_t>(row)] = wraps ? 1 : 0;
  }

  // The emulator moved the cells of `src` to `dest`. Whole rows take their marks along; the
  // rows left behind are blank. The last row moved and the row above the first are no longer
  // followed by what followed them (the scrollback stays with the top row). A move within rows
  // (characters inserted or deleted) keeps the marks.
  void moved(const VTermRect& dest, const VTermRect& src, int cols) {
    const int height = dest.end_row - dest.start_row;
    if (dest.start_col > 0 || dest.end_col < cols || height <= 0 ||
        height != src.end_row - src.start_row || dest.start_row == src.start_row ||
        std::min(dest.start_row, src.start_row) < 0 ||
        std::max(dest.end_row, src.end_row) > rows()) {
      return;
    }
    uint8_t* const base = wraps_.data();
    std::memmove(base + dest.start_row, base + src.start_row, static_cast<size_t>(height));
    // The rows of src that dest does not cover.
    const int clear_from =
        dest.start_row < src.start_row ? std::max(dest.end_row, src.start_row) : src.start_row;
    const int clear_to =
        dest.start_row < src.start_row ? src.end_row : std::min(dest.start_row, src.end_row);
    for (int row = clear_from; row < clear_to; ++row) base[row] = 0;
    base[dest.end_row - 1] = 0;
    if (dest.start_row > 0) base[dest.start_row - 1] = 0;
  }

  // Rows [start, end) were erased whole: neither they nor the rows before them wrap any more.
  void erased(int start, int end) {
    for (int row = std::max(start, 0) - 1; row < end; ++row) set(row, false);
  }

 private:
  std::vector<uint8_t> wraps_;
};

}  // namespace kelto::orchestrator
