// The text of each visible row as last written out, kept until the emulator reports a change of
// that row or moves it: a look at a screen on which one row changed writes out that row alone,
// and scrolling moves the rows' text along with them rather than writing it out again.
#pragma once

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::orchestrator {

class RowTextCache {
 public:
  // A cache that does not keep writes every row out on every look (tests compare the two).
  explicit RowTextCache(bool keep) : keep_(keep) {}

  // Every row unknown: after a resize, a switch of screens, a reset.
  void forget(int rows) {
    text_.assign(static_cast<size_t>(std::max(rows, 0)), std::string());
    known_.assign(text_.size(), 0);
  }

  // The emulator's damage: the rows of `rect` changed. It merges the damage of a row into an
  // empty rectangle reported first on that row (an erase of no rows) without growing it, so an
  // empty rectangle stands for its row.
  void changed(const VTermRect& rect) {
    forget_rows(rect.start_row, std::max(rect.end_row, rect.start_row + 1));
  }

  // The emulator moved the cells of `src` to `dest` (scrolling). Whole rows move with their
  // text; a move of part of a row changes the rows it lands on. The rows it leaves behind are
  // erased, which the emulator reports as damage, and are forgotten here as well.
  void moved(const VTermRect& dest, const VTermRect& src, int cols) {
    const int height = dest.end_row - dest.start_row;
    const bool whole_rows = dest.start_col <= 0 && dest.end_col >= cols && src.start_col <= 0 &&
                            src.end_col >= cols && height == src.end_row - src.start_row &&
                            in_range(dest) && in_range(src);
    if (!whole_rows) {
      forget_rows(dest.start_row, dest.end_row);
      forget_rows(src.start_row, src.end_row);
      return;
    }
    auto move_row = [&](int i) {
      const size_t to = static_cast<size_t>(dest.start_row + i);
      const size_t from = static_cast<size_t>(src.start_row + i);
      text_[to].swap(text_[from]);
      known_[to] = known_[from];
      known_[from] = 0;
    };
    if (dest.start_row < src.start_row) {
      for (int i = 0; i < height; ++i) move_row(i);
    } else {
      for (int i = height - 1; i >= 0; --i) move_row(i);
    }
  }

  // The text of `row` when it is known.
  const std::string* known(int row) const {
    const auto index = static_cast<size_t>(row);
    return keep_ && known_[index] ? &text_[index] : nullptr;
  }

  // Told the text of `row` by whoever wrote it.
  void set(int row, std::string_view text) {
    if (!keep_) return;
    const auto index = static_cast<size_t>(row);
    text_[index].assign(text);
    known_[index] = 1;
  }

  // The text of `row`, written by write(std::string&) when it is not known.
  template <class Write>
  const std::string& row(int row, Write&& write) {
    const auto index = static_cast<size_t>(row);
    if (!known_[index] || !keep_) {
      text_[index].clear();
      write(text_[index]);
      known_[index] = 1;
    }
    return text_[index];
  }

 private:
  bool in_range(const VTermRect& rect) const {
    return rect.start_row >= 0 && rect.end_row <= static_cast<int>(text_.size()) &&
           rect.start_row <= rect.end_row;
  }
  void forget_rows(int start, int end) {
    start = std::max(start, 0);
    end = std::min(end, static_cast<int>(known_.size()));
    for (int row = start; row < end; ++row) known_[static_cast<size_t>(row)] = 0;
  }

  bool keep_;
  std::vector<std::string> text_;
  std::vector<uint8_t> known_;
};

}  // namespace kelto::orchestrator
