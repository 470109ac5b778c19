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

// Writes the settled rows that differ from what the emulator shows, then puts its cursor where
// they have it (column 0, no wrap pending). A row that wraps is written with the blanks it ends
// in, which a row's text is trimmed of: they are part of the line.
std::string_view PlainOutputShortcut::hand_back(VTerm* vt) {
  active_ = false;
  const size_t cols = settled_.cols();
  std::string& out = rewrite_;
  out.clear();
  for (int row = 0; row < settled_.rows(); ++row) {
    const std::string_view now(settled_.row(row), cols);
    const uint16_t blanks = settled_.end_of(row).wraps ? settled_.end_of(row).blanks : 0;
    if (blanks == 0 &&
        now == std::string_view(loaded_).substr(static_cast<size_t>(row) * cols, cols)) {
      continue;
    }
    out += "\x1b[";
    append_number(out, row + 1);
    out += "H\x1b[2K";
    out += settled_.trimmed(row);
    out.append(blanks, ' ');
  }
  out += "\x1b[";
  append_number(out, settled_.cursor_row() + 1);
  out += 'H';
  vterm_input_write(vt, out.data(), out.size());
  return replay_;
}

}  // namespace kelto::orchestrator
