// The emulator's cells as text: each row as UTF-8 with its trailing blanks trimmed, a wide
// character once, rows joined by '\n' with the empty rows at the end dropped. A row can also keep
// its layout, so that a line that scrolled off can go back to the emulator on a resize.
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelto::orchestrator {

// The emulator marks the right half of a wide character with this code point.
inline constexpr uint32_t kContinuationCell = 0xFFFFFFFF;

// The layout byte of a cell: its count of code points in the low bits, plus kWideCell.
inline constexpr uint8_t kCodePointMask = 0x07;
inline constexpr uint8_t kWideCell = 0x08;

// Appends `cp` as UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool is_blank(const VTermScreenCell& cell) {
  return cell.chars[0] == 0 || (cell.chars[0] == ' ' && cell.chars[1] == 0);
}

// Whether a cell holds a character two columns wide. The emulator reports width 2 for any cell
// followed by a right half, and a narrow character written over the left half of a wide one
// leaves that right half behind; no character below U+1100 is wide.
inline bool is_wide(const VTermScreenCell& cell) {
  return cell.width >= 2 && cell.chars[0] >= 0x1100;
}

// Turns one row of cells, left to right, into UTF-8 with the trailing blanks trimmed; an empty
// cell inside the row reads as a space. Keeps the layout too when given one: it stays empty while
// every cell holds one code point and is one column wide (the usual case).
class RowWriter {
 public:
  RowWriter(std::string& text, std::string* layout)
      : text_(text), layout_(layout), keep_(text.size()) {}

  void add(const VTermScreenCell& cell, bool wide);
  void finish();

 private:
  void note_layout(size_t count, bool wide);

  std::string& text_;
  std::string* layout_;
  size_t keep_;
  size_t cells_ = 0;
  size_t layout_keep_ = 0;
};

inline void RowWriter::add(const VTermScreenCell& cell, bool wide) {
  size_t count = 0;
  if (cell.chars[0] == 0) {
    text_ += ' ';
    count = 1;
  } else {
    for (; count < VTERM_MAX_CHARS_PER_CELL && cell.chars[count] != 0; ++count) {
      append_utf8(text_, cell.chars[count]);
    }
  }
  if (layout_) note_layout(count, wide);
  if (!is_blank(cell)) {
    keep_ = text_.size();
    layout_keep_ = cells_;
  }
}

inline void RowWriter::finish() {
  text_.resize(keep_);
  if (layout_ && !layout_->empty()) layout_->resize(layout_keep_);
}

inline void RowWriter::note_layout(size_t count, bool wide) {
  ++cells_;
  if (count == 1 && !wide && layout_->empty()) return;
  if (layout_->empty()) layout_->assign(cells_ - 1, 1);
  *layout_ += static_cast<char>(count | (wide ? kWideCell : 0));
}

// Writes a row of `cols` cells, cell_at(col) giving each, once per character: the right half of a
// wide character is skipped, and one left behind by an overwrite reads as a blank.
template <class CellAt>
void write_row(int cols, CellAt&& cell_at, RowWriter& writer) {
  static constexpr VTermScreenCell kBlank{};
  for (int col = 0; col < cols;) {
    const VTermScreenCell& cell = cell_at(col);
    const bool left_behind = cell.chars[0] == kContinuationCell;
    const bool wide = !left_behind && is_wide(cell);
    writer.add(left_behind ? kBlank : cell, wide);
    col += wide ? 2 : 1;
  }
  writer.finish();
}

// How many blanks a row of `cols` cells, cell_at(col) giving each, has after its text (as
// write_row trims it) up to its last cell holding a written space; an erased cell is not one.
// Those blanks belong to the line when the row wraps onto the next.
template <class CellAt>
uint16_t blanks_after_text(int cols, CellAt&& cell_at) {
  int col = cols;
  int written_end = -1;
  for (; col > 0; --col) {
    const VTermScreenCell& cell = cell_at(col - 1);
    if (!is_blank(cell) && cell.chars[0] != kContinuationCell) break;
    if (written_end < 0 && cell.chars[0] == ' ') written_end = col;
  }
  if (written_end < 0) return 0;
  // The right half of a wide character that ends the text is part of it.
  if (col > 0 && col < cols && cell_at(col).chars[0] == kContinuationCell &&
      is_wide(cell_at(col - 1))) {
    ++col;
  }
  return static_cast<uint16_t>(written_end - col);
}

// The inverse of a RowWriter that kept the layout: puts the characters of `text` back into
// blank `cells`, each as wide and with as many code points as `layout` says.
void read_row(std::string_view text, std::string_view layout, std::span<VTermScreenCell> cells);

// Appends the text of row `row` of the emulator's screen, `cols` cells wide.
void append_screen_row(const VTermScreen* screen, int row, int cols, std::string& out);
// blanks_after_text() of that row.
uint16_t screen_row_blanks(const VTermScreen* screen, int row, int cols);

// Joins lines with '\n' and drops the empty lines at the end.
class LineJoiner {
 public:
  explicit LineJoiner(std::string& out) : out_(out) {}
  // Call before writing each line to out.
  void begin_line() {
    if (!first_) out_ += '\n';
    first_ = false;
    start_ = out_.size();
  }
  void end_line() {
    if (out_.size() > start_) keep_ = out_.size();
  }
  void finish() { out_.resize(keep_); }

 private:
  std::string& out_;
  bool first_ = true;
  size_t start_ = 0;
  size_t keep_ = 0;
};

// Appends `raw` with every byte that is not part of valid UTF-8 as U+FFFD.
void append_valid_utf8(std::string& out, std::string_view raw);

// Appends `value` in decimal.
void append_number(std::string& out, uint64_t value);

}  // namespace kelto::orchestrator
