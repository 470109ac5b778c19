#include "orchestrator/screen.h"

#include "orchestrator/key_names.h"
#include "orchestrator/screen_output_modes.h"
#include "orchestrator/screen_plain_text.h"
#include "orchestrator/screen_row_cache.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace kelto::orchestrator {
namespace {

// The emulator marks the right half of a wide character with this code point.
constexpr uint32_t kContinuationCell = 0xFFFFFFFF;
// Rough size of one cell inside the emulator, for memory_bytes().
constexpr size_t kEmulatorCellBytes = 36;

void append_utf8(std::string& out, uint32_t cp) {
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

// Decodes one code point of text we encoded ourselves (always valid UTF-8) at `pos`.
uint32_t next_utf8(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
  uint32_t cp = byte(pos);
  size_t extra = cp < 0x80 ? 0 : cp < 0xE0 ? 1 : cp < 0xF0 ? 2 : 3;
  if (extra > 0) cp &= 0x3F >> extra;
  ++pos;
  for (; extra > 0 && pos < text.size(); --extra) cp = (cp << 6) | (byte(pos++) & 0x3F);
  return cp;
}

// The length of the well-formed UTF-8 character at the start of `text`, 0 when there is none.
size_t utf8_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  size_t length = lead < 0x80   ? 1
                  : lead < 0xC2 ? 0
                  : lead < 0xE0 ? 2
                  : lead < 0xF0 ? 3
                  : lead < 0xF5 ? 4
                                : 0;
  if (length == 0 || length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points above U+10FFFF.
  if (length == 3 && ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0)))
    return 0;
  if (length == 4 && ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90)))
    return 0;
  return length;
}

bool is_blank(const VTermScreenCell& cell) {
  return cell.chars[0] == 0 || (cell.chars[0] == ' ' && cell.chars[1] == 0);
}

// A line that scrolled off the top. `layout` is empty when every cell holds one code point and
// is one column wide (the usual case); otherwise it has one byte per cell, the cell's count of
// code points in the low bits plus kWideCell, so the line can go back to the emulator on resize.
struct ScrolledLine {
  std::string text;
  std::string layout;
};
constexpr uint8_t kCodePointMask = 0x07;
constexpr uint8_t kWideCell = 0x08;

// Turns one row of cells, left to right, into UTF-8 with the trailing blanks trimmed; an empty
// cell inside the row reads as a space. Keeps the layout too when given one.
class RowWriter {
 public:
  RowWriter(std::string& text, std::string* layout)
      : text_(text), layout_(layout), keep_(text.size()) {}

  void add(const VTermScreenCell& cell, bool wide) {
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

  void finish() {
    text_.resize(keep_);
    if (layout_ && !layout_->empty()) layout_->resize(layout_keep_);
  }

 private:
  void note_layout(size_t count, bool wide) {
    ++cells_;
    if (count == 1 && !wide && layout_->empty()) return;
    if (layout_->empty()) layout_->assign(cells_ - 1, 1);
    *layout_ += static_cast<char>(count | (wide ? kWideCell : 0));
  }

  std::string& text_;
  std::string* layout_;
  size_t keep_;
  size_t cells_ = 0;
  size_t layout_keep_ = 0;
};

// Whether a cell holds a character two columns wide. The emulator reports width 2 for any cell
// followed by a right half, and a narrow character written over the left half of a wide one
// leaves that right half behind; no character below U+1100 is wide.
bool is_wide(const VTermScreenCell& cell) {
  return cell.width >= 2 && cell.chars[0] >= 0x1100;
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

// The scrolled-off lines, oldest first, in a ring of at most `capacity` lines. A full ring writes
// the next line over the oldest, reusing its storage, so steady scrolling allocates nothing.
class Scrollback {
 public:
  explicit Scrollback(size_t capacity) : capacity_(capacity) {}

  size_t size() const { return count_; }
  size_t text_bytes() const { return text_bytes_; }
  size_t memory_bytes() const {
    return slots_.capacity() * sizeof(ScrolledLine) + text_bytes_ + layout_bytes_;
  }
  const ScrolledLine& operator[](size_t i) const { return slots_[(first_ + i) % slots_.size()]; }

  // Builds the newest line in place with fill(line), dropping the oldest line when full.
  template <class Fill>
  void push(Fill&& fill) {
    if (capacity_ == 0) return;
    ScrolledLine* slot;
    if (count_ == capacity_) {
      slot = &slots_[first_];
      first_ = (first_ + 1) % slots_.size();
      forget(*slot);
    } else if (count_ == slots_.size()) {
      slot = &slots_.emplace_back();
      ++count_;
    } else {
      slot = &slots_[(first_ + count_) % slots_.size()];
      ++count_;
    }
    fill(*slot);
    text_bytes_ += slot->text.size();
    layout_bytes_ += slot->layout.size();
  }

  // Hands the newest line to use(line) and removes it; false when there is none.
  template <class Use>
  bool pop(Use&& use) {
    if (count_ == 0) return false;
    ScrolledLine& slot = slots_[(first_ + count_ - 1) % slots_.size()];
    use(std::as_const(slot));
    forget(slot);
    --count_;
    return true;
  }

 private:
  void forget(ScrolledLine& line) {
    text_bytes_ -= line.text.size();
    layout_bytes_ -= line.layout.size();
    line.text.clear();
    line.layout.clear();
  }

  size_t capacity_;
  std::vector<ScrolledLine> slots_;  // grows up to capacity_, then stays
  size_t first_ = 0;                 // slot of the oldest line
  size_t count_ = 0;
  size_t text_bytes_ = 0;
  size_t layout_bytes_ = 0;
};

uint16_t clamp_size(uint16_t value, uint16_t min, uint16_t max) {
  return std::clamp<uint16_t>(value, min, max);
}

void append_number(std::string& out, uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

class Screen::Impl {
 public:
  Impl(uint16_t cols, uint16_t rows, uint32_t max_lines, bool plain_text_shortcut,
       bool keep_row_text)
      : shortcut_(plain_text_shortcut),
        row_cache_(keep_row_text),
        cols_(clamp_size(cols, kMinCols, kMaxCols)),
        rows_(clamp_size(rows, 1, kMaxRows)),
        scrollback_(max_lines),
        seen_cols_(cols_),
        seen_rows_count_(rows_) {
    vt_ = vterm_new(rows_, cols_);
    if (!vt_) throw std::bad_alloc();
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &Impl::on_output, this);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &kCallbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    // Damage row by row, and each scroll reported as it happens: the rows' text is kept
    // (row_cache_) by what these say, and merged scrolls can lose a row that one of them
    // brought in.
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_ROW);
    vterm_screen_reset(screen_, 1);
    modes_.set_rows(rows_);
    row_cache_.forget(rows_);
  }
  ~Impl() { vterm_free(vt_); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void feed(std::string_view bytes) {
    if (bytes.empty()) return;
    modes_.new_write();
    size_t fed = 0;  // bytes the emulator has had
    size_t pos = 0;
    while (pos < bytes.size()) {
      if (modes_.at_text()) {
        const size_t end = pos + OutputModes::plain_prefix(bytes.substr(pos));
        modes_.skipped(bytes.substr(pos, end - pos));
        if (shortcut_ && end - pos >= shortcut_min_bytes() && modes_.plain()) {
          fed = run_plain_text(bytes, fed, pos, end);
        }
        pos = end;
        if (pos == bytes.size()) break;
      }
      const OutputModes::Action action = modes_.consume(static_cast<unsigned char>(bytes[pos++]));
      if (action == OutputModes::Action::restores) {
        write_to_emulator(bytes.substr(fed, pos - fed));
        write_to_emulator(OutputModes::kKeepCursorOnScreen);
        fed = pos;
      } else if (action != OutputModes::Action::pass) {
        // The byte is left out, or becomes one that ends its sequence without effect; the
        // sequence's start may have gone to the emulator with an earlier call.
        write_to_emulator(bytes.substr(fed, pos - 1 - fed));
        if (action == OutputModes::Action::cancel) {
          write_to_emulator(std::string_view(&OutputModes::kCancel, 1));
        }
        fed = pos;
      }
    }
    write_to_emulator(bytes.substr(fed));
    vterm_screen_flush_damage(screen_);
  }

  void resize(uint16_t cols, uint16_t rows) {
    cols = clamp_size(cols, kMinCols, kMaxCols);
    rows = clamp_size(rows, 1, kMaxRows);
    if (cols == cols_ && rows == rows_) return;
    cut_rows_below_cursor(rows);
    cols_ = cols;
    rows_ = rows;
    modes_.set_rows(rows_);
    vterm_set_size(vt_, rows_, cols_);
    if (modes_.margins_may_be_set()) reset_margins();
    vterm_screen_flush_damage(screen_);
    row_cache_.forget(rows_);
    ++version_;
  }

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }
  uint64_t version() const { return version_; }
  bool alternate_screen() const { return alternate_; }
  size_t scrollback_lines() const { return scrollback_.size(); }

  std::string text() const {
    std::string out;
    out.reserve(size_t{rows_} * (cols_ + 1u));
    LineJoiner lines(out);
    append_rows(lines, out);
    lines.finish();
    return out;
  }

  std::string history_text() const {
    std::string out;
    out.reserve(scrollback_.text_bytes() + scrollback_.size() + size_t{rows_} * (cols_ + 1u));
    LineJoiner lines(out);
    for (size_t i = 0; i < scrollback_.size(); ++i) {
      lines.begin_line();
      out += scrollback_[i].text;
      lines.end_line();
    }
    append_rows(lines, out);
    lines.finish();
    return out;
  }

  std::string diff() {
    if (version_ == seen_version_) return "(no change)";
    std::vector<std::string> rows(rows_);
    for (int row = 0; row < rows_; ++row) rows[row] = row_text(row);

    std::string out;
    if (cols_ != seen_cols_ || rows_ != seen_rows_count_) {
      out += "(screen resized to ";
      append_number(out, cols_);
      out += 'x';
      append_number(out, rows_);
      out += ")\n";
    }
    if (alternate_ != seen_alternate_) {
      out += alternate_ ? "(alternate screen on)\n" : "(alternate screen off)\n";
    }
    // Rows are compared with the previous rows moved up by what scrolled off. Lines handed back
    // to the screen by a resize make the count go down; then rows are compared in place.
    const uint64_t shift = scrolled_total_ > seen_scrolled_ ? scrolled_total_ - seen_scrolled_ : 0;
    if (shift > 0) {
      const uint64_t oldest_kept = scrolled_total_ - scrollback_.size();
      const uint64_t first = std::max(seen_scrolled_, oldest_kept);
      if (first > seen_scrolled_) {
        out += '(';
        append_number(out, first - seen_scrolled_);
        out += " more lines scrolled off and were not kept)\n";
      }
      for (uint64_t line = first; line < scrolled_total_; ++line) {
        out += "+ ";
        out += scrollback_[line - oldest_kept].text;
        out += '\n';
      }
    }
    for (int row = 0; row < rows_; ++row) {
      const uint64_t before = row + shift;
      const std::string_view previous =
          before < seen_rows_.size() ? std::string_view(seen_rows_[before]) : std::string_view();
      if (rows[row] == previous) continue;
      append_number(out, row + 1);
      out += "| ";
      out += rows[row];
      out += '\n';
    }

    seen_rows_ = std::move(rows);
    seen_scrolled_ = scrolled_total_;
    seen_cols_ = cols_;
    seen_rows_count_ = rows_;
    seen_alternate_ = alternate_;
    seen_version_ = version_;
    if (out.empty()) return "(no change)";
    out.pop_back();
    return out;
  }

  size_t memory_bytes() const {
    size_t seen = seen_rows_.capacity() * sizeof(std::string);
    for (const std::string& row : seen_rows_) seen += row.capacity();
    // Two screens of cells: the normal one and the alternate one.
    return sizeof(*this) + 2 * size_t{rows_} * cols_ * kEmulatorCellBytes +
           scrollback_.memory_bytes() + seen + output_.capacity();
  }

  std::string take_output() { return std::exchange(output_, std::string()); }

  // The emulator writes what a keyboard sends to the same place as its answers to queries; those
  // are kept aside meanwhile.
  template <class Type>
  std::string keyboard_output(Type&& type) const {
    std::string pending = std::exchange(output_, std::string());
    type();
    return std::exchange(output_, std::move(pending));
  }

  std::string key_bytes(std::span<const KeyPress> keys) {
    return keyboard_output([&] {
      for (const KeyPress& press : keys) {
        if (press.key == VTERM_KEY_NONE) {
          vterm_keyboard_unichar(vt_, press.character, press.modifiers);
        } else {
          vterm_keyboard_key(vt_, press.key, press.modifiers);
        }
      }
    });
  }

  TerminalState state() const {
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    TerminalState state;
    state.cursor_row = static_cast<uint16_t>(std::clamp(cursor.row, 0, rows_ - 1));
    state.cursor_col = static_cast<uint16_t>(std::clamp(cursor.col, 0, cols_ - 1));
    state.cursor_visible = cursor_visible_;
    // The emulator keeps these modes to itself; what its keyboard sends for the key tells them.
    state.application_cursor_keys =
        keyboard_output([&] { vterm_keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE); }) != "\x1b[A";
    state.application_keypad =
        keyboard_output([&] { vterm_keyboard_key(vt_, VTERM_KEY_KP_0, VTERM_MOD_NONE); }) != "0";
    state.window_title = title_;
    return state;
  }

 private:
  // Losing rows on the normal screen, the emulator scrolls lines off the top until its lowest
  // non-blank row fits, however far below the cursor that row is: the cursor's own line can go
  // too, leaving the cursor above the screen, where the next character is written outside the
  // emulator's buffers. The cursor's line must stay, so the rows that cannot fit below it are cut
  // first, on the alternate screen, where the emulator truncates rather than scrolls. The
  // alternate screen's content is not kept across entries, so nothing shown is lost.
  void cut_rows_below_cursor(uint16_t new_rows) {
    if (alternate_ || new_rows >= rows_) return;
    VTermState* state = vterm_obtain_state(vt_);
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    const int keep = cursor.row + new_rows;
    if (keep >= rows_) return;
    VTermValue alternate{.boolean = 1};
    vterm_state_set_termprop(state, VTERM_PROP_ALTSCREEN, &alternate);
    vterm_set_size(vt_, keep, cols_);
    alternate.boolean = 0;
    vterm_state_set_termprop(state, VTERM_PROP_ALTSCREEN, &alternate);
  }

  // The emulator keeps the scrolling margins across a resize even where they no longer fit (a
  // top margin below the last row), and then scrolls by a negative height. A resize resets any
  // the program may have set, as terminals do, and puts the cursor back where the resize left
  // it (without a pending wrap). A sequence that a chunk left open is cancelled for that and
  // begun again after it.
  void reset_margins() {
    std::string& out = rewrite_;
    out.clear();
    const bool open = !modes_.at_text();
    if (open) out += OutputModes::kCancel;
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    out += "\x1b[r\x1b[s\x1b[";
    append_number(out, cursor.row + 1);
    out += ';';
    append_number(out, cursor.col + 1);
    out += 'H';
    if (open && !modes_.append_open_sequence(out)) modes_.consume(OutputModes::kCancel);
    write_to_emulator(out);
    modes_.margins_reset();
  }

  void write_to_emulator(std::string_view bytes) {
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  }

  // Below this, a stretch of plain text costs less fed to the emulator than taken apart.
  size_t shortcut_min_bytes() const { return std::max<size_t>(size_t{rows_} * cols_, 512); }

  // bytes[pos, end) is plain text (printable ASCII, CR, LF) and the modes are plain; the emulator
  // has had bytes[0, fed). Runs the middle of the stretch on PlainTextRows, writes the resulting
  // rows back into the emulator and returns how much of bytes the emulator now stands for.
  //
  // The middle starts after a CR that follows a printable character: the emulator has then
  // taken that character as text (so no escape or UTF-8 sequence is pending) and the CR leaves
  // the cursor in column 0 with no wrap pending. It ends after the last CR followed by a
  // printable character, so the emulator itself writes the stretch's last character and keeps
  // what it needs to attach a combining character to it.
  size_t run_plain_text(std::string_view bytes, size_t fed, size_t pos, size_t end) {
    const std::string_view run = bytes.substr(pos, end - pos);
    const size_t first_char = run.find_first_not_of("\r\n");
    if (first_char == std::string_view::npos) return fed;
    const size_t first_cr = run.find('\r', first_char);
    const size_t last_char = run.find_last_not_of("\r\n");
    if (first_cr == std::string_view::npos || first_cr >= last_char) return fed;
    const size_t last_cr = run.rfind('\r', last_char);
    const size_t from = pos + first_cr + 1;
    const size_t to = pos + last_cr + 1;
    if (to - from < shortcut_min_bytes() / 2) return fed;

    write_to_emulator(bytes.substr(fed, from - fed));
    if (!load_plain_rows()) return from;
    plain_rows_.run(bytes.substr(from, to - from),
                    [this](std::string_view line) { push_text(line); });
    store_plain_rows();
    return to;
  }

  // Copies the visible rows into plain_rows_ when every cell holds one ASCII character or
  // nothing and the cursor stands in column 0; false otherwise (wide or combined characters,
  // double-size rows, the alternate screen), when the emulator must do the work itself. A
  // single row is cleared rather than scrolled, and a single column makes every character wrap:
  // both are left to the emulator.
  bool load_plain_rows() {
    if (alternate_ || cols_ < 2 || rows_ < 2) return false;
    VTermState* state = vterm_obtain_state(vt_);
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    if (cursor.col != 0 || cursor.row < 0 || cursor.row >= rows_) return false;
    plain_rows_.start(cols_, rows_, cursor.row);
    VTermScreenCell cell;
    for (int row = 0; row < rows_; ++row) {
      const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
      if (info && (info->doublewidth || info->doubleheight)) return false;
      char* out = plain_rows_.row(row);
      for (int col = 0; col < cols_; ++col) {
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
        const uint32_t ch = cell.chars[0];
        if (ch == 0) continue;
        if (ch < 0x20 || ch >= 0x7F || cell.chars[1] != 0 || cell.width != 1) return false;
        out[col] = static_cast<char>(ch);
      }
    }
    loaded_rows_.assign(plain_rows_.row(0), size_t{rows_} * cols_);
    return true;
  }

  // Writes the rows that differ from what the emulator shows, then puts its cursor where
  // plain_rows_ has it (column 0, no wrap pending).
  void store_plain_rows() {
    std::string& out = rewrite_;
    out.clear();
    for (int row = 0; row < rows_; ++row) {
      const std::string_view now(plain_rows_.row(row), cols_);
      if (now == std::string_view(loaded_rows_).substr(static_cast<size_t>(row) * cols_, cols_))
        continue;
      out += "\x1b[";
      append_number(out, row + 1);
      out += "H\x1b[2K";
      out += plain_rows_.trimmed(row);
    }
    out += "\x1b[";
    append_number(out, plain_rows_.cursor_row() + 1);
    out += 'H';
    write_to_emulator(out);
  }

  // A plain line scrolled off, as push_line would have kept it.
  void push_text(std::string_view text) {
    ++scrolled_total_;
    ++version_;
    scrollback_.push([&](ScrolledLine& line) { line.text.assign(text); });
  }

  // Appends the text of one visible row.
  void append_row(std::string& out, int row) const {
    RowWriter writer(out, nullptr);
    VTermScreenCell cell;
    write_row(
        cols_,
        [&](int col) -> const VTermScreenCell& {
          vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
          return cell;
        },
        writer);
  }

  void append_rows(LineJoiner& lines, std::string& out) const {
    for (int row = 0; row < rows_; ++row) {
      lines.begin_line();
      out += row_text(row);
      lines.end_line();
    }
  }

  const std::string& row_text(int row) const {
    return row_cache_.row(row, [&](std::string& text) { append_row(text, row); });
  }

  void push_line(std::span<const VTermScreenCell> cells) {
    ++scrolled_total_;
    ++version_;
    // Most of a scrolled line is usually blank: skip the blank end before writing the rest.
    size_t used = cells.size();
    while (used > 0 &&
           (is_blank(cells[used - 1]) || cells[used - 1].chars[0] == kContinuationCell)) {
      --used;
    }
    scrollback_.push([&](ScrolledLine& line) {
      RowWriter writer(line.text, &line.layout);
      write_row(
          static_cast<int>(used), [&](int col) -> const auto& { return cells[col]; }, writer);
    });
  }

  bool pop_line(std::span<VTermScreenCell> cells) {
    VTermColor fg;
    VTermColor bg;
    vterm_state_get_default_colors(vterm_obtain_state(vt_), &fg, &bg);
    VTermScreenCell blank{};
    blank.width = 1;
    blank.fg = fg;
    blank.bg = bg;
    std::fill(cells.begin(), cells.end(), blank);
    const bool popped = scrollback_.pop([&](const ScrolledLine& line) {
      size_t pos = 0;
      size_t col = 0;
      for (size_t i = 0; pos < line.text.size() && col < cells.size(); ++i) {
        const uint8_t shape = i < line.layout.size() ? static_cast<uint8_t>(line.layout[i]) : 1;
        const size_t count = std::min<size_t>(shape & kCodePointMask, VTERM_MAX_CHARS_PER_CELL);
        VTermScreenCell& cell = cells[col];
        for (size_t c = 0; c < count && pos < line.text.size(); ++c) {
          cell.chars[c] = next_utf8(line.text, pos);
        }
        const bool wide = (shape & kWideCell) && col + 1 < cells.size();
        cell.width = wide ? 2 : 1;
        if (wide) cells[col + 1].chars[0] = kContinuationCell;
        col += wide ? 2 : 1;
      }
    });
    if (popped) {
      --scrolled_total_;
      ++version_;
    }
    return popped;
  }

  static int on_damage(VTermRect rect, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->row_cache_.changed(rect);
    ++self->version_;
    return 1;
  }
  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->row_cache_.moved(dest, src, self->cols_);
    ++self->version_;
    return 1;
  }
  static int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      self->alternate_ = value->boolean != 0;
      self->row_cache_.forget(self->rows_);
      ++self->version_;
    } else if (prop == VTERM_PROP_CURSORVISIBLE) {
      self->cursor_visible_ = value->boolean != 0;
    } else if (prop == VTERM_PROP_TITLE) {
      self->set_title(value->string);
    }
    return 1;
  }
  // The title as valid UTF-8 (it goes into JSON replies), at most kMaxTitleBytes long.
  void set_title(const char* title) {
    static constexpr size_t kMaxTitleBytes = 1024;
    title_.clear();
    if (title == nullptr) return;
    const std::string_view raw(title, strnlen(title, kMaxTitleBytes));
    for (size_t pos = 0; pos < raw.size();) {
      const size_t length = utf8_length(raw.substr(pos));
      if (length == 0) {
        append_utf8(title_, 0xFFFD);
        ++pos;
      } else {
        title_.append(raw.substr(pos, length));
        pos += length;
      }
    }
  }

  static int on_pushline(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<Impl*>(user)->push_line({cells, static_cast<size_t>(std::max(cols, 0))});
    return 1;
  }
  static int on_popline(int cols, VTermScreenCell* cells, void* user) {
    return static_cast<Impl*>(user)->pop_line({cells, static_cast<size_t>(std::max(cols, 0))});
  }
  static void on_output(const char* bytes, size_t len, void* user) {
    static_cast<Impl*>(user)->output_.append(bytes, len);
  }

  static constexpr VTermScreenCallbacks kCallbacks = {
      .damage = &Impl::on_damage,
      .moverect = &Impl::on_moverect,
      .movecursor = nullptr,
      .settermprop = &Impl::on_settermprop,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = &Impl::on_pushline,
      .sb_popline = &Impl::on_popline,
  };

  const bool shortcut_;
  mutable RowTextCache row_cache_;
  OutputModes modes_;
  PlainTextRows plain_rows_;
  std::string loaded_rows_;  // the rows as plain_rows_ started, to write back only changes
  std::string rewrite_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  uint16_t cols_;
  uint16_t rows_;
  Scrollback scrollback_;
  // Lines that ever scrolled off, less those handed back on resize: the position of the
  // scrollback's newest line in the whole output, so diff() can tell which lines are new.
  uint64_t scrolled_total_ = 0;
  uint64_t version_ = 0;
  bool alternate_ = false;
  bool cursor_visible_ = true;
  std::string title_;
  // Written by the emulator, also while the keyboard is only asked what a key sends.
  mutable std::string output_;

  // The last observation, for diff(); seen_version_ starts unmatched so the first call looks.
  std::vector<std::string> seen_rows_;
  uint64_t seen_scrolled_ = 0;
  uint16_t seen_cols_;
  uint16_t seen_rows_count_;
  bool seen_alternate_ = false;
  uint64_t seen_version_ = UINT64_MAX;
};

Screen::Screen(uint16_t cols, uint16_t rows, uint32_t max_lines, bool plain_text_shortcut,
               bool keep_row_text)
    : impl_(std::make_unique<Impl>(cols, rows, max_lines, plain_text_shortcut, keep_row_text)) {}
Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::string_view bytes) {
  impl_->feed(bytes);
}
void Screen::resize(uint16_t cols, uint16_t rows) {
  impl_->resize(cols, rows);
}
uint16_t Screen::cols() const {
  return impl_->cols();
}
uint16_t Screen::rows() const {
  return impl_->rows();
}
std::string Screen::text() const {
  return impl_->text();
}
std::string Screen::history_text() const {
  return impl_->history_text();
}
uint64_t Screen::version() const {
  return impl_->version();
}
std::string Screen::diff() {
  return impl_->diff();
}
bool Screen::alternate_screen() const {
  return impl_->alternate_screen();
}
size_t Screen::scrollback_lines() const {
  return impl_->scrollback_lines();
}
size_t Screen::memory_bytes() const {
  return impl_->memory_bytes();
}
std::string Screen::key_bytes(std::span<const KeyPress> keys) {
  return impl_->key_bytes(keys);
}
TerminalState Screen::state() const {
  return impl_->state();
}
std::string Screen::take_output() {
  return impl_->take_output();
}

}  // namespace kelto::orchestrator
