#include "orchestrator/screen_plain_output.h"

#include "orchestrator/screen_text.h"

namespace kelto::orchestrator {

bool PlainOutputShortcut::load_cells(VTermScreen* screen, int row, uint16_t cols) {
  char* out = plain_.row(row);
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

// Writes the rows that differ from what the emulator shows, then puts its cursor where plain_ has
// it (column 0, no wrap pending).
void PlainOutputShortcut::store_rows(VTerm* vt, uint16_t cols, uint16_t rows) {
  std::string& out = rewrite_;
  out.clear();
  for (int row = 0; row < rows; ++row) {
    const std::string_view now(plain_.row(row), cols);
    if (now == std::string_view(loaded_).substr(static_cast<size_t>(row) * cols, cols)) continue;
    out += "\x1b[";
    append_number(out, row + 1);
    out += "H\x1b[2K";
    out += plain_.trimmed(row);
  }
  out += "\x1b[";
  append_number(out, plain_.cursor_row() + 1);
  out += 'H';
  vterm_input_write(vt, out.data(), out.size());
}

}  // namespace kelto::orchestrator
