// The visible rows as plain ASCII and a cursor, changed by printable ASCII, CR and LF exactly as
// the emulator changes its screen when its modes are the defaults: characters overwrite cells,
// the cursor waits on the last column until the next character wraps, LF on the bottom row
// scrolls the top row away; a row that a character wraps from is marked so (see line_wraps.h),
// and the mark moves with its row. Which cells were written is kept too: the emulator tells a
// space written from a cell never written, and so must the rows it is handed back. Lets the
// screen run long stretches of plain output without the emulator moving every row for every
// line.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/screen/scrollback.h"

namespace kelto::orchestrator {

class PlainTextRows {
 public:
  // The cells of a row that run() wrote: [0, head), and [from, to) from the column the cursor
  // came down to it in, up to where it got before a CR. The cursor only goes right and down, so
  // these are all; the rest of the row is as start() found it, or unwritten when it scrolled in.
  struct Written {
    uint16_t head = 0;
    uint16_t from = 0;
    uint16_t to = 0;
  };

  // Starts from blank rows, the cursor at the start of cursor_row with no wrap pending; fill
  // them with row() before run().
  void start(uint16_t cols, uint16_t rows, int cursor_row) {
    cols_ = cols;
    rows_ = rows;
    cells_.assign(size_t{cols} * rows, ' ');
    marks_.assign(rows, Marks{});
    top_ = 0;
    scrolled_ = 0;
    row_ = cursor_row;
    col_ = 0;
    wrap_pending_ = false;
    wrap_from_blank_ = false;
    after_arrival_ = false;
  }

  char* row(int index) { return cells_.data() + slot(index) * cols_; }
  const char* row(int index) const { return cells_.data() + slot(index) * cols_; }
  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  bool wrap_pending() const { return wrap_pending_; }
  // Rows scrolled off the top since start().
  size_t scrolled() const { return scrolled_; }
  size_t memory_bytes() const { return cells_.capacity() + marks_.capacity() * sizeof(Marks); }

  // How a row ends, as the scrollback keeps a line; set_end() before run() as the emulator had
  // it.
  LineEnd end_of(int index) const { return marks_[slot(index)].end; }
  void set_end(int index, LineEnd end) { marks_[slot(index)].end = end; }
  Written written(int index) const { return marks_[slot(index)].written; }

  // A row without its trailing blanks, as a scrolled-off line is kept.
  std::string_view trimmed(int index) const {
    const char* begin = row(index);
    size_t used = cols_;
    while (used > 0 && begin[used - 1] == ' ') --used;
    return {begin, used};
  }

  // Applies bytes made only of printable ASCII, CR and LF; push(text, end) gets each row that
  // scrolls off the top, trimmed, and how it ends.
  template <class Push>
  void run(std::string_view bytes, Push&& push) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
      if (*p == '\r') {
        col_ = 0;
        wrap_pending_ = false;
        after_arrival_ = false;
        ++p;
      } else if (*p == '\n') {
        line_feed(push);
        ++p;
      } else {
        const char* q = line_end(p + 1, end);
        write(p, static_cast<size_t>(q - p), push);
        p = q;
      }
    }
  }

 private:
  // The first CR or LF in [p, end), or end.
  static const char* line_end(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: lines are usually tens of bytes long.
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const int mask =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return p;
  }

  // index < rows_: a comparison, not a division, on a path taken for every line.
  size_t slot(int index) const {
    const size_t at = top_ + static_cast<size_t>(index);
    return at < rows_ ? at : at - rows_;
  }

  // The cursor comes down to a row it has not been on: one below, or a fresh one.
  template <class Push>
  void line_feed(Push& push) {
    size_t at;
    if (row_ + 1 < rows_) {
      ++row_;
      wrap_pending_ = false;  // the cursor moved
      at = slot(row_);
    } else {
      // On the bottom row the cursor stays put, and so does a pending wrap; the top row's slot
      // becomes the bottom row's.
      push(trimmed(0), end_of(0));
      at = top_;
      top_ = slot(1);
      ++scrolled_;
      std::memset(cells_.data() + at * cols_, ' ', cols_);
      marks_[at].end = {};
      if (wrap_pending_) wrap_from_blank_ = true;
    }
    const auto col = static_cast<uint16_t>(col_);
    marks_[at].written = {0, col, col};
    after_arrival_ = col > 0;
  }

  template <class Push>
  void write(const char* text, size_t size, Push& push) {
    while (size > 0) {
      if (wrap_pending_) {
        // The row is never written again: the cursor only goes right and down. Its last column
        // was written, so its blanks reach from its text to the end, unless the wrap pending was
        // carried onto a fresh row by a line feed on the bottom row.
        const size_t blanks = wrap_from_blank_ ? 0 : cols_ - trimmed(row_).size();
        set_end(row_, {true, static_cast<uint16_t>(blanks)});
        line_feed(push);
        col_ = 0;
        wrap_pending_ = false;
        after_arrival_ = false;
      }
      const size_t fits = std::min<size_t>(size, static_cast<size_t>(cols_ - col_));
      const size_t at = slot(row_);
      Marks& marks = marks_[at];
      // A row that wrapped before start() still does when written over, its blanks reaching
      // from its text to its last cell written, as before the write or by it.
      const size_t written_end = marks.end.wraps ? trimmed(row_).size() + marks.end.blanks : 0;
      std::memcpy(cells_.data() + at * cols_ + col_, text, fits);
      text += fits;
      size -= fits;
      const auto written_to = static_cast<uint16_t>(static_cast<size_t>(col_) + fits);
      if (after_arrival_) {
        marks.written.to = written_to;
      } else {
        marks.written.head = std::max(marks.written.head, written_to);
      }
      if (marks.end.wraps) {
        marks.end.blanks =
            static_cast<uint16_t>(std::max<size_t>(written_end, written_to) - trimmed(row_).size());
      }
      if (written_to >= cols_) {
        col_ = cols_ - 1;
        wrap_pending_ = true;
        wrap_from_blank_ = false;
      } else {
        col_ += static_cast<int>(fits);
      }
    }
  }

  struct Marks {
    LineEnd end;
    Written written;
  };

  uint16_t cols_ = 0;
  uint16_t rows_ = 0;
  std::string cells_;         // rows_ rows of cols_ bytes, a ring starting at top_
  std::vector<Marks> marks_;  // one a row, in the same ring
  size_t top_ = 0;
  size_t scrolled_ = 0;
  int row_ = 0;
  int col_ = 0;
  bool wrap_pending_ = false;
  bool wrap_from_blank_ = false;  // the pending wrap is on a row it did not write
  bool after_arrival_ = false;    // the cursor writes on from where it came down to its row
};

}  // namespace kelto::orchestrator
