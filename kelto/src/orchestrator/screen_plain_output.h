// The plain-output shortcut: a long stretch of printable ASCII, CR and LF, written while the
// terminal's modes are the defaults, is run on PlainTextRows instead of the emulator, and only
// the rows that end up different are written back to the emulator. The result is the same as
// the emulator's own; the emulator no longer moves every row for every line.
#pragma once

#include <vterm.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/screen_plain_text.h"

namespace kelto::orchestrator {

class PlainOutputShortcut {
 public:
  // Below this, a stretch of plain text costs less fed to the emulator than taken apart.
  static size_t min_bytes(uint16_t cols, uint16_t rows) {
    return std::max<size_t>(size_t{rows} * cols, 512);
  }

  // The part of a stretch of plain text worth running here, as offsets into it; none when the
  // stretch is too short.
  //
  // The middle starts after a CR that follows a printable character: the emulator has then
  // taken that character as text (so no escape or UTF-8 sequence is pending) and the CR leaves
  // the cursor in column 0 with no wrap pending. It ends after the last CR followed by a
  // printable character, so the emulator itself writes the stretch's last character and keeps
  // what it needs to attach a combining character to it.
  struct Middle {
    size_t from;
    size_t to;
  };
  static std::optional<Middle> middle(std::string_view stretch, uint16_t cols, uint16_t rows) {
    const size_t first_char = stretch.find_first_not_of("\r\n");
    if (first_char == std::string_view::npos) return std::nullopt;
    const size_t first_cr = stretch.find('\r', first_char);
    const size_t last_char = stretch.find_last_not_of("\r\n");
    if (first_cr == std::string_view::npos || first_cr >= last_char) return std::nullopt;
    const Middle found{first_cr + 1, stretch.rfind('\r', last_char) + 1};
    if (found.to - found.from < min_bytes(cols, rows) / 2) return std::nullopt;
    return found;
  }

  // Runs `middle` on the rows of the emulator `vt`, which shows the normal screen at cols x
  // rows and has had everything before it, and writes the rows that changed back into the
  // emulator. push(text) gets each line that scrolls off, trimmed; known(row) gives the text of
  // a row as the screen last read it, if it has not changed since (nullptr otherwise), which
  // spares reading its cells. False, with nothing done, when the rows are not plain enough (see
  // load_rows); the emulator must then take the bytes.
  template <class Push, class Known>
  bool run(VTerm* vt, uint16_t cols, uint16_t rows, std::string_view middle, Push&& push,
           Known&& known) {
    if (!load_rows(vt, cols, rows, known)) return false;
    plain_.run(middle, push);
    store_rows(vt, cols, rows);
    return true;
  }

  // After run(): the text of a row as the emulator now shows it.
  std::string_view row_text(int row) const { return plain_.trimmed(row); }

 private:
  template <class Known>
  bool load_rows(VTerm* vt, uint16_t cols, uint16_t rows, Known& known);
  // Copies the row's cells; false when they are not plain.
  bool load_cells(VTermScreen* screen, int row, uint16_t cols);
  static bool is_printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  }
  void store_rows(VTerm* vt, uint16_t cols, uint16_t rows);

  PlainTextRows plain_;
  std::string loaded_;   // the rows as plain_ started, to write back only changes
  std::string rewrite_;  // what store_rows() writes to the emulator
};

// Copies the visible rows into plain_ when every cell holds one ASCII character or nothing and
// the cursor stands in column 0; false otherwise (wide or combined characters, double-size rows),
// when the emulator must do the work itself. A single row is cleared rather than scrolled, and a
// single column makes every character wrap: both are left to the emulator. A row whose text is
// known and printable ASCII holds only such cells (a wide or combined character shows as more).
template <class Known>
bool PlainOutputShortcut::load_rows(VTerm* vt, uint16_t cols, uint16_t rows, Known& known) {
  if (cols < 2 || rows < 2) return false;
  VTermState* state = vterm_obtain_state(vt);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermPos cursor;
  vterm_state_get_cursorpos(state, &cursor);
  if (cursor.col != 0 || cursor.row < 0 || cursor.row >= rows) return false;
  plain_.start(cols, rows, cursor.row);
  for (int row = 0; row < rows; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    if (info && (info->doublewidth || info->doubleheight)) return false;
    const std::string* text = known(row);
    if (text && text->size() <= cols && is_printable_ascii(*text)) {
      std::copy(text->begin(), text->end(), plain_.row(row));
    } else if (!load_cells(screen, row, cols)) {
      return false;
    }
  }
  loaded_.assign(plain_.row(0), size_t{rows} * cols);
  return true;
}

}  // namespace kelto::orchestrator
