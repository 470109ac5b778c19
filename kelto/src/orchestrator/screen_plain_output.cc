#include "orchestrator/screen_plain_output.h"

#include "orchestrator/screen_text.h"

namespace kelto::orchestrator {

// Copies the visible rows into plain_ when every cell holds one ASCII character or nothing and
// the cursor stands in column 0; false otherwise (wide or combined characters, double-size rows),
// when the emulator must do the work itself. A single row is cleared rather than scrolled, and a
// single column makes every character wrap: both are left to the emulator.
bool PlainOutputShortcut::load_rows(VTerm* vt, uint16_t cols, uint16_t rows) {
  if (cols < 2 || rows < 2) return false;
  VTermState* state = vterm_obtain_state(vt);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermPos cursor;
  vterm_state_get_cursorpos(state, &cursor);
  if (cursor.col != 0 || cursor.row < 0 || cursor.row >= rows) return false;
  plain_.start(cols, rows, cursor.row);
  VTermScreenCell cell;
  for (int row = 0; row < rows; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    if (info && (info->doublewidth || info->doubleheight)) return false;
    char* out = plain_.row(row);
    for (int col = 0; col < cols; ++col) {
      vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
      const uint32_t ch = cell.chars[0];
      if (ch == 0) continue;
      if (ch < 0x20 || ch >= 0x7F || cell.chars[1] != 0 || cell.width != 1) return false;
      out[col] = static_cast<char>(ch);
    }
  }
  loaded_.assign(plain_.row(0), size_t{rows} * cols);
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
