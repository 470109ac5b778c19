// One terminal's screen, kept by a terminal emulator: the visible rows, the lines that scrolled
// off the top (bounded), and what changed since the last look. Not thread-safe: the session
// serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/key_names.h"
#include "orchestrator/position.h"

namespace kelto::orchestrator {

// What the program has told the terminal about itself, beyond the text.
struct TerminalState {
  uint16_t cursor_row = 0;  // 0-based
  uint16_t cursor_col = 0;
  bool cursor_visible = true;
  bool application_cursor_keys = false;  // DECCKM: arrows send ESC O A rather than ESC [ A
  bool application_keypad = false;       // DECKPAM: the keypad sends ESC O p rather than 0
  std::string_view window_title;         // "" until the program sets one
};

// A line that the terminal wrapped onto the next one: the program wrote on past the last column,
// so that line and the next are one line of its output. `blanks`: the blanks the line ends in up
// to the wrap, which its text (trimmed) leaves out but the line the program wrote has.
struct WrappedLine {
  uint64_t line = 0;
  uint16_t blanks = 0;
  bool operator==(const WrappedLine&) const = default;
};

class Screen {
 public:
  // Sizes outside [kMinCols, kMaxCols] and [1, kMaxRows] are clamped; callers that take sizes
  // from a request reject those above the maximum first, so that a caller learns about it. The
  // emulator crashes on a wide character in a single column, so a 1-column screen has 2.
  static constexpr uint16_t kMinCols = 2;
  static constexpr uint16_t kMaxCols = 1000;
  static constexpr uint16_t kMaxRows = 500;

  // max_lines: how many scrolled-off lines are kept (0 keeps none). Long stretches of plain text
  // skip the emulator's row-by-row scrolling unless plain_text_shortcut is false or the
  // environment has KELTO_PLAIN_OUTPUT_SHORTCUT=0 (so that a benchmark shows what it gains), and
  // the rows' text is kept between looks unless keep_row_text is false, and the emulator is made
  // at the first output (or resize, or key to encode) unless emulator_at_once is true (the
  // results are the same; tests compare them).
  Screen(uint16_t cols, uint16_t rows, uint32_t max_lines, bool plain_text_shortcut = true,
         bool keep_row_text = true, bool emulator_at_once = false);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Output of the program, in chunks of any size; escape sequences may span chunks.
  void feed(std::string_view bytes);
  void resize(uint16_t cols, uint16_t rows);
  uint16_t cols() const;
  uint16_t rows() const;

  // Visible rows as text: each row's trailing blanks trimmed, rows joined by '\n', trailing empty
  // rows dropped; a wide character appears once; UTF-8.
  std::string text() const;
  // Scrollback lines (oldest first, at most max_lines) followed by the visible rows, by the same
  // rules as text().
  std::string history_text() const;
  // Increases whenever what text() or history_text() return may have changed.
  uint64_t version() const;
  // What changed since the previous call (the first call: since the screen was made), in the
  // format of docs/orchestrator.md, section ScreenDiff; the next call compares with now.
  std::string take_diff();

  // Line numbers (see position.h): the screen's first row, and the oldest line still kept (lines
  // before it have dropped out of the scrollback).
  uint64_t top_line() const;
  uint64_t first_kept_line() const;
  // Where the cursor is, as a position.
  Position cursor_position() const;
  // The lines from `line` on (from the oldest kept one when `line` is older), by the rules of
  // text(): trailing blanks trimmed, joined by '\n', trailing empty rows dropped.
  std::string text_from(uint64_t line) const;
  // The lines from `line` on (as text_from() counts them) that wrap onto the next, in order.
  std::vector<WrappedLine> wrapped_from(uint64_t line) const;
  // The lowest line changed since the screen's version was `version`: nothing when no line
  // changed, 0 when that is no longer known.
  std::optional<uint64_t> lowest_change_since(uint64_t version) const;

  // A full-screen program switched to the alternate screen.
  bool alternate_screen() const;
  size_t scrollback_lines() const;
  // Rough size of what this screen holds, the emulator's cells included once it is made.
  size_t memory_bytes() const;
  // The bytes a keyboard sends for `keys` under the program's current keyboard modes.
  std::string key_bytes(std::span<const KeyPress> keys);
  TerminalState state() const;

  // Bytes the emulator sends back to the program (answers to terminal queries); the session
  // writes them to the terminal.
  std::string take_output();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::orchestrator
