// The plain-output shortcut: once a long stretch of printable ASCII, CR and LF comes while the
// terminal's modes are the defaults, plain output is run on PlainTextRows instead of the
// emulator, chunk after chunk, until a byte of another kind comes (or the screen is resized).
// Only then is the emulator brought up to date: scrolled as far as the rows were, and given just
// the cells that were written. The result is the same as the emulator's own, down to which
// blank cells were written; the emulator does not move every row for every line, nor rewrite
// the rows for every chunk.
#pragma once

#include <vterm.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/screen/plain_text.h"

namespace kelto::orchestrator {

class PlainOutputShortcut {
 public:
  // Output that has been plain for fewer bytes than this in a row costs less fed to the emulator
  // than taken apart. Measured with g++ -O2 on streaks of plain lines between colour changes,
  // each streak taken over once it is 64 bytes long: at 80x24 the emulator takes 73 ns a byte,
  // the shortcut 65 ns for 256-byte streaks and 33 ns for 512-byte ones; at 200x60 (more cells
  // to read and write back) 224 ns against 266 ns for 256 bytes and 114 ns for 512.
  static constexpr size_t kMinBytes = 512;

  // Where in a stretch of plain text the shortcut may take over, as an offset into it; none when
  // it has nothing to run there.
  //
  // It takes over after a CR that follows a printable character: the emulator has then taken
  // that character as text (so no escape or UTF-8 sequence is pending) and the CR leaves the
  // cursor in column 0 with no wrap pending. Bytes after the last CR before the last printable
  // character go to the emulator in the end anyway (see run()).
  static std::optional<size_t> takeover(std::string_view stretch) {
    const size_t first_char = stretch.find_first_not_of("\r\n");
    if (first_char == std::string_view::npos) return std::nullopt;
    const size_t first_cr = stretch.find('\r', first_char);
    const size_t last_char = stretch.find_last_not_of("\r\n");
    if (first_cr == std::string_view::npos || first_cr >= last_char) return std::nullopt;
    return first_cr + 1;
  }

  // Takes over from the emulator `vt`, which shows the normal screen at cols x rows with its
  // cursor in column 0, no wrap pending. known(row) gives the text of a row as the screen last
  // read it, if it has not changed since (nullptr otherwise), which spares reading its cells;
  // end(row) how the row ends (see LineEnd). False, with nothing done, when the rows are not
  // plain enough (see load_rows).
  template <class Known, class End>
  bool take_over(VTerm* vt, uint16_t cols, uint16_t rows, Known&& known, End&& end) {
    if (!load_rows(vt, cols, rows, known)) return false;
    for (int row = 0; row < rows; ++row) settled_.set_end(row, end(row));
    ahead_ = settled_;
    replay_.clear();
    active_ = true;
    return true;
  }

  // Whether the shortcut holds the screen, ahead of the emulator.
  bool active() const { return active_; }

  // While active(): runs plain bytes (printable ASCII, CR and LF); push(text, end) gets each line
  // that scrolls off, trimmed, and how it ends.
  //
  // The emulator is later to take the bytes after the last CR that comes before a printable
  // character itself (replay_), from the rows as they were at that CR (settled_): only so do its
  // cursor, a pending wrap and the last character, to which a combining character would attach,
  // come out as they would have.
  template <class Push>
  void run(std::string_view plain, Push&& push) {
    const size_t last_char = plain.find_last_not_of("\r\n");
    const size_t settles_at =
        last_char == std::string_view::npos ? last_char : plain.rfind('\r', last_char);
    if (settles_at == std::string_view::npos) {
      ahead_.run(plain, push);
      replay_.append(plain);
      return;
    }
    const std::string_view settling = plain.substr(0, settles_at + 1);
    ahead_.run(settling, push);
    // The rows as of that CR: a copy of ahead_'s, or, when that is more to copy than to run
    // (a large screen, little output), those bytes run on settled_ as well.
    if (size_t{settled_.rows()} * settled_.cols() <=
        kCopyPerByte * (replay_.size() + settling.size())) {
      settled_ = ahead_;
    } else {
      const auto ignore = [](std::string_view, LineEnd) {};
      settled_.run(replay_, ignore);
      settled_.run(settling, ignore);
    }
    const std::string_view replay = plain.substr(settles_at + 1);
    ahead_.run(replay, push);
    replay_.assign(replay);
  }

  // Whether the bytes held for the emulator to replay have grown past what is worth holding
  // (output without CR).
  bool replay_is_long() const { return replay_.size() > kMaxReplay; }

  // Ends active(): brings the emulator to the settled rows, puts its cursor where they have it,
  // and returns the bytes the emulator must take next, which bring it to the rows of row_text().
  // The lines that the emulator scrolls off meanwhile, and those the returned bytes do, were
  // given to push already: the caller drops them.
  std::string_view hand_back(VTerm* vt);

  // While active(): the text of a row as the screen now shows it, and where the cursor is.
  std::string_view row_text(int row) const { return ahead_.trimmed(row); }
  LineEnd row_end(int row) const { return ahead_.end_of(row); }
  int cursor_row() const { return ahead_.cursor_row(); }
  int cursor_col() const { return ahead_.cursor_col(); }
  // After hand_back(), until the emulator has taken the bytes it returned: the text of a row as
  // the emulator now shows it.
  std::string_view settled_row_text(int row) const { return settled_.trimmed(row); }

  size_t memory_bytes() const {
    return settled_.memory_bytes() + ahead_.memory_bytes() + rewrite_.capacity() +
           replay_.capacity();
  }

 private:
  // The emulator runs what is held here when it catches up, at about 65 ns a byte for lines
  // without CR (measured at 80x24, g++ -O2): 64 KiB keeps a catch-up near 4 ms.
  static constexpr size_t kMaxReplay = 64 << 10;
  // Copying a cell costs about this many times less than running a byte of output: measured at
  // 80x24 (g++ -O2), running plain lines on the rows takes 0.13 ns a byte and copying the rows
  // 0.006 ns a cell, 20 times less; 8 leans towards running, which costs no memory traffic.
  static constexpr size_t kCopyPerByte = 8;

  template <class Known>
  bool load_rows(VTerm* vt, uint16_t cols, uint16_t rows, Known& known);
  // Copies the row's cells; false when they are not plain.
  bool load_cells(VTermScreen* screen, int row, uint16_t cols);
  // Appends to rewrite_ what writes the cells [from, to) of the settled row.
  void rewrite_cells(int row, uint16_t from, uint16_t to);
  static bool is_printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  }

  bool active_ = false;
  PlainTextRows settled_;  // the rows before replay_
  PlainTextRows ahead_;    // the rows after replay_: what the screen shows
  std::string replay_;     // what the emulator is to take itself when it is handed back the rows
  std::string rewrite_;    // what hand_back() writes to the emulator
};

// Copies the visible rows into settled_ when every cell holds one ASCII character or nothing and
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
  settled_.start(cols, rows, cursor.row);
  for (int row = 0; row < rows; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    if (info && (info->doublewidth || info->doubleheight)) return false;
    const std::string* text = known(row);
    if (text && text->size() <= cols && is_printable_ascii(*text)) {
      std::copy(text->begin(), text->end(), settled_.row(row));
    } else if (!load_cells(screen, row, cols)) {
      return false;
    }
  }
  return true;
}

}  // namespace kelto::orchestrator
