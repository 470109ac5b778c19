#include "orchestrator/screen/plain_output.h"

#include "orchestrator/screen/text.h"

namespace kelto::orchestrator {

bool PlainOutputShortcut::load_cells(VTermScreen* screen, int row, uint16_t cols) {
  char* out = settled_.row(row);
  VTermScreenCell cell;
  for (int col = 0; col < cols; ++col) {
    vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
    const uint32_t ch = cell.chars[0];
    if (ch == 0) continue;
    if (ch < 0x20 || ch >= 0x7F || cell.chars[1] != 0 || cell.width != 1) return false;
    out[col] = static_cast<char>(ch);
  }
  return true;
}

// Scrolls the emulator's rows as far as the settled rows scrolled, which leaves the rows taken
// over where they stand now and the rows that came in blank, none of their cells written. Then
// writes the cells that were written since, spaces included, and nothing else: a cell never
// written stays so, and tells the emulator where a wrapped row's blanks end. Last, puts its
// cursor where the settled rows have it (column 0, no wrap pending). The lines that scrolling
// pushes off are the caller's to drop.
std::string_view PlainOutputShortcut::hand_back(VTerm* vt) {
  active_ = false;
  rewrite_.clear();
  const int rows = settled_.rows();
  const size_t scrolled = std::min(settled_.scrolled(), static_cast<size_t>(rows));
  if (scrolled > 0) {
    rewrite_ += "\x1b[";
    append_number(rewrite_, scrolled);
    rewrite_ += 'S';
  }
  for (int row = 0; row < rows; ++row) {
    const PlainTextRows::Written written = settled_.written(row);
    if (written.from < written.to && written.from <= written.head) {
      rewrite_cells(row, 0, std::max(written.head, written.to));
      continue;
    }
    if (written.head > 0) rewrite_cells(row, 0, written.head);
    if (written.from < written.to) rewrite_cells(row, written.from, written.to);
  }
  rewrite_ += "\x1b[";
  append_number(rewrite_, settled_.cursor_row() + 1);
  rewrite_ += 'H';
  vterm_input_write(vt, rewrite_.data(), rewrite_.size());
  return replay_;
}

void PlainOutputShortcut::rewrite_cells(int row, uint16_t from, uint16_t to) {
  rewrite_ += "\x1b[";
  append_number(rewrite_, row + 1);
  rewrite_ += ';';
  append_number(rewrite_, from + 1);
  rewrite_ += 'H';
  rewrite_.append(settled_.row(row) + from, to - from);
}

}  // namespace kelto::orchestrator
