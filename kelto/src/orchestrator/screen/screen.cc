#include "orchestrator/screen/screen.h"

#include <vterm.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "orchestrator/key_names.h"
#include "orchestrator/screen/changed_lines.h"
#include "orchestrator/screen/diff.h"
#include "orchestrator/screen/emulator_guard.h"
#include "orchestrator/screen/line_wraps.h"
#include "orchestrator/screen/plain_output.h"
#include "orchestrator/screen/row_cache.h"
#include "orchestrator/screen/scrollback.h"
#include "orchestrator/screen/text.h"

namespace kelto::orchestrator {
namespace {

// Rough size of one cell inside the emulator, for memory_bytes().
constexpr size_t kEmulatorCellBytes = 36;

// Whether the environment leaves the plain-output shortcut on (read once).
bool shortcut_allowed() {
  static const bool allowed = [] {
    const char* setting = std::getenv("KELTO_PLAIN_OUTPUT_SHORTCUT");
    return setting == nullptr || std::string_view(setting) != "0";
  }();
  return allowed;
}

uint16_t clamp_size(uint16_t value, uint16_t min, uint16_t max) {
  return std::clamp<uint16_t>(value, min, max);
}

// LF, VT and FF: the controls that take the cursor a row down.
bool is_line_feed(char c) {
  return static_cast<unsigned char>(c - '\n') < 3;
}

// The offset of the first line feed in `bytes`, or its size.
size_t line_feed_at(std::string_view bytes) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: text goes to the emulator a line at a time.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i vt = _mm_set1_epi8('\v');
  const __m128i ff = _mm_set1_epi8('\f');
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i feeds = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, vt)),
                                       _mm_cmpeq_epi8(v, ff));
    const int mask = _mm_movemask_epi8(feeds);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < bytes.size() && !is_line_feed(bytes[i])) ++i;
  return i;
}

}  // namespace

class Screen::Impl {
 public:
  Impl(uint16_t cols, uint16_t rows, uint32_t max_lines, bool plain_text_shortcut,
       bool keep_row_text, bool emulator_at_once)
      : use_shortcut_(plain_text_shortcut && shortcut_allowed()),
        row_cache_(keep_row_text),
        cols_(clamp_size(cols, kMinCols, kMaxCols)),
        rows_(clamp_size(rows, 1, kMaxRows)),
        scrollback_(max_lines),
        last_look_(cols_, rows_) {
    if (emulator_at_once) {
      make_emulator(true);
    } else {
      // A new screen is blank and all of it is new, as the emulator's reset tells.
      ++version_;
      changed_.note(0);
    }
    guard_.modes().set_rows(rows_);
    wraps_.reset(rows_);
  }
  ~Impl() {
    if (vt_ != nullptr) vterm_free(vt_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void feed(std::string_view bytes) {
    feed_bytes(bytes);
    pushed_before_move_ = 0;
    changed_.close(version_);
  }

  // One write of the program's output. Plain runs (printable ASCII, CR, LF) are skipped over
  // until something else comes, or run by the shortcut; every other byte goes through the guard,
  // which says what the emulator gets for it. What the emulator has not had yet goes to it
  // before anything the guard changes, and at the end, but for a character cut by the write.
  void feed_bytes(std::string_view bytes) {
    if (bytes.empty()) return;
    guard_.new_write();
    if (!split_character_.empty()) {
      bytes = finish_split_character(bytes);
      if (bytes.empty()) return;
    }
    Write write{bytes};
    while (write.pos < bytes.size()) {
      if (guard_.at_text()) take_plain_run(write);
      if (write.pos < bytes.size()) take_guarded_byte(write);
    }
    const size_t split_at = bytes.size() - guard_.open_character_bytes();
    write_to_emulator(write.unfed(split_at));
    split_character_.assign(bytes.substr(split_at));
    vterm_screen_flush_damage(vterm_screen());
  }

  // Where feed_bytes() stands in its bytes.
  struct Write {
    std::string_view bytes;
    size_t fed = 0;             // bytes the emulator has had (or the shortcut stands for)
    size_t pos = 0;             // bytes looked at
    size_t sequence_start = 0;  // of the escape sequence under way, when it began in these bytes
    // The bytes from `fed` up to `end`, which the emulator is then to have had.
    std::string_view unfed(size_t end) {
      const std::string_view out = bytes.substr(fed, end - fed);
      fed = end;
      return out;
    }
  };

  // The plain run at write.pos: run by the shortcut when it holds the screen or takes it over
  // now, otherwise left for the emulator to take with what follows.
  void take_plain_run(Write& write) {
    const std::string_view rest = write.bytes.substr(write.pos);
    const size_t end = write.pos + EmulatorGuard::plain_prefix(rest);
    const std::string_view run = write.bytes.substr(write.pos, end - write.pos);
    guard_.skipped(run);
    plain_streak_ += run.size();
    if (shortcut_.active()) {
      // Nothing has gone to the emulator since the shortcut took over.
      const size_t ahead_end = shortcut_end(write.bytes, write.pos, end);
      run_ahead(write.bytes.substr(write.pos, ahead_end - write.pos));
      write.fed = ahead_end;
    } else if (use_shortcut_ && plain_streak_ >= PlainOutputShortcut::kMinBytes && guard_.plain()) {
      write.fed = start_plain_output(write.bytes, write.fed, write.pos, end);
    }
    write.pos = end;
  }

  // A byte of another kind: the emulator takes it as the guard says, after the rows the
  // shortcut ran ahead on.
  void take_guarded_byte(Write& write) {
    catch_up();
    plain_streak_ = 0;
    // Where the character under way began: in these bytes, as finish_split_character() has
    // dealt with one begun in an earlier write.
    const size_t character_start = write.pos - guard_.open_character_bytes();
    const bool was_in_sequence = guard_.in_sequence();
    const auto action = guard_.consume(static_cast<unsigned char>(write.bytes[write.pos++]));
    if (guard_.modes().alternate_screen_asked()) make_alternate_screen();
    const size_t pos = write.pos;
    if (!was_in_sequence && guard_.in_sequence()) write.sequence_start = pos - 1;
    using Action = EmulatorGuard::Action;
    if (guard_.control_ended() && (action == Action::pass || action == Action::restores)) {
      // A sequence that may move the cursor or change rows goes on its own, so that the text
      // around it goes in runs that only wrap (see write_to_emulator).
      write_to_emulator(write.unfed(std::max(write.fed, write.sequence_start)));
      write_controls(write.unfed(pos));
      if (action == Action::restores) write_controls(EmulatorGuard::kKeepCursorOnScreen);
    } else if (action == Action::drop_character) {
      write_to_emulator(write.unfed(character_start));
      write.fed = pos;
    } else if (action == Action::replace_character) {
      write_to_emulator(write.unfed(character_start));
      write_to_emulator(EmulatorGuard::kReplacementCharacter);
      write.fed = pos - 1;  // the byte itself goes on
    } else if (action != Action::pass) {
      // The byte is left out, or becomes one that ends its sequence without effect; the
      // sequence's start may have gone to the emulator with an earlier call.
      write_to_emulator(write.unfed(pos - 1));
      if (action == Action::cancel) write_to_emulator(std::string_view(&EmulatorGuard::kCancel, 1));
      write.fed = pos;
    }
  }

  void resize(uint16_t cols, uint16_t rows) {
    cols = clamp_size(cols, kMinCols, kMaxCols);
    rows = clamp_size(rows, 1, kMaxRows);
    if (cols == cols_ && rows == rows_) return;
    // The emulator takes the resize from the size it was, even before any output.
    vt();
    catch_up();
    const uint64_t top_before = scrolled_total_;
    const LineWraps wraps_before = wraps_;
    popped_wraps_.clear();
    cut_rows_below_cursor(rows);
    cols_ = cols;
    rows_ = rows;
    guard_.modes().set_rows(rows_);
    vterm_set_size(vt(), rows_, cols_);
    if (guard_.modes().margins_may_be_set()) reset_margins();
    vterm_screen_flush_damage(vterm_screen());
    row_cache_.forget(rows_);
    keep_wraps(wraps_before, top_before);
    ++version_;
    changed_.note(std::min(top_before, scrolled_total_));
    changed_.close(version_);
  }

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }
  uint64_t version() const { return version_; }
  bool alternate_screen() const { return alternate_; }
  size_t scrollback_lines() const { return scrollback_.size(); }
  uint64_t top_line() const { return scrolled_total_; }
  uint64_t first_kept_line() const { return scrolled_total_ - scrollback_.size(); }
  std::optional<uint64_t> lowest_change_since(uint64_t version) const {
    return changed_.since(version);
  }

  Position cursor_position() const {
    const VTermPos at = cursor();
    return {scrolled_total_ + static_cast<uint64_t>(at.row), characters_before(at.row, at.col)};
  }

  std::string text_from(uint64_t line) const {
    std::string out;
    LineJoiner lines(out);
    const uint64_t first = first_kept_line();
    line = std::max(line, first);
    for (size_t i = line - first; i < scrollback_.size(); ++i) {
      lines.begin_line();
      out += scrollback_[i].text;
      lines.end_line();
    }
    for (uint64_t row = line > scrolled_total_ ? line - scrolled_total_ : 0; row < rows_; ++row) {
      lines.begin_line();
      out += row_text(static_cast<int>(row));
      lines.end_line();
    }
    lines.finish();
    return out;
  }

  std::vector<WrappedLine> wrapped_from(uint64_t line) const {
    std::vector<WrappedLine> wrapped;
    const uint64_t first = first_kept_line();
    line = std::max(line, first);
    for (size_t i = line - first; i < scrollback_.size(); ++i) {
      const LineEnd end = scrollback_[i].end;
      if (end.wraps) wrapped.push_back({first + i, end.blanks});
    }
    for (uint64_t row = line > scrolled_total_ ? line - scrolled_total_ : 0; row < rows_; ++row) {
      const LineEnd end = row_end(static_cast<int>(row));
      if (end.wraps) wrapped.push_back({scrolled_total_ + row, end.blanks});
    }
    return wrapped;
  }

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

  std::string take_diff() {
    if (last_look_.unchanged(version_)) return "(no change)";
    std::vector<std::string> rows(rows_);
    for (int row = 0; row < rows_; ++row) rows[row] = std::string(row_text(row));
    return last_look_.take_diff({version_, cols_, rows_, alternate_, scrolled_total_, scrollback_},
                                std::move(rows));
  }

  size_t memory_bytes() const {
    // The screens of cells: the normal one once the emulator is made, and the alternate one
    // once that is made.
    const size_t screens = pristine() ? 0 : alternate_made_ ? 2 : 1;
    return sizeof(*this) + screens * size_t{rows_} * cols_ * kEmulatorCellBytes +
           scrollback_.memory_bytes() + last_look_.memory_bytes() + output_.capacity() +
           shortcut_.memory_bytes();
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
          vterm_keyboard_unichar(vt(), press.character, press.modifiers);
        } else if (press.key == VTERM_KEY_KP_ENTER && press.modifiers == VTERM_MOD_NONE &&
                   keyboard_output([&] { vterm_keyboard_key(vt(), press.key, press.modifiers); }) ==
                       "\n") {
          // The emulator's numeric keypad Enter sends LF; a terminal's sends CR, as Return does.
          output_ += '\r';
        } else {
          vterm_keyboard_key(vt(), press.key, press.modifiers);
        }
      }
    });
  }

  // Where the cursor is, on the screen.
  VTermPos cursor() const {
    VTermPos cursor;
    if (pristine()) {
      cursor = VTermPos{0, 0};
    } else if (shortcut_.active()) {
      cursor = VTermPos{shortcut_.cursor_row(), shortcut_.cursor_col()};
    } else {
      vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    }
    return VTermPos{std::clamp(cursor.row, 0, rows_ - 1), std::clamp(cursor.col, 0, cols_ - 1)};
  }

  TerminalState state() const {
    const VTermPos cursor = this->cursor();
    TerminalState state;
    state.cursor_row = static_cast<uint16_t>(cursor.row);
    state.cursor_col = static_cast<uint16_t>(cursor.col);
    state.cursor_visible = cursor_visible_;
    // The emulator keeps these modes to itself; what its keyboard sends for the key tells them.
    // Both start off.
    if (!pristine()) {
      state.application_cursor_keys = keyboard_output([&] {
                                        vterm_keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE);
                                      }) != "\x1b[A";
      state.application_keypad =
          keyboard_output([&] { vterm_keyboard_key(vt_, VTERM_KEY_KP_0, VTERM_MOD_NONE); }) != "0";
    }
    state.window_title = title_;
    return state;
  }

 private:
  // How many characters of a row's text the cells left of `col` stand for, as write_row() reads
  // them: an empty cell is a space, a wide character counts once.
  uint64_t characters_before(int row, int col) const {
    // One ASCII character a cell, or a blank one.
    if (shortcut_.active() || pristine()) return static_cast<uint64_t>(col);
    uint64_t count = 0;
    for (int at = 0; at < col;) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{row, at}, &cell);
      if (cell.chars[0] == 0 || cell.chars[0] == kContinuationCell) {
        ++count;
        ++at;
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) ++count;
      at += is_wide(cell) ? 2 : 1;
    }
    return count;
  }

  // The emulator, made when first needed: a terminal whose program has printed nothing holds
  // none of its cells. Until then the screen is blank with the cursor at the top left, and the
  // const reads answer that themselves (pristine()).
  VTerm* vt() {
    if (vt_ == nullptr) make_emulator();
    return vt_;
  }
  VTermScreen* vterm_screen() {
    vt();
    return screen_;
  }
  VTermState* vterm_state() { return vterm_obtain_state(vt()); }
  bool pristine() const { return vt_ == nullptr; }

  // The emulator's reset reports a blank screen. Made with the screen, the emulator tells that
  // through the callbacks; made later, the screen began with that blank screen itself and the
  // reset tells nothing, so that making the emulator changes nothing that shows.
  void make_emulator(bool report_reset = false) {
    vt_ = vterm_new(rows_, cols_);
    if (!vt_) throw std::bad_alloc();
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &Impl::on_output, this);
    screen_ = vterm_obtain_screen(vt_);
    if (report_reset) vterm_screen_set_callbacks(screen_, &kCallbacks, this);
    // Damage row by row, and each scroll reported as it happens: the rows' text is kept
    // (row_cache_) by what these say, and merged scrolls can lose a row that one of them
    // brought in.
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_ROW);
    vterm_screen_reset(screen_, 1);
    vterm_screen_set_callbacks(screen_, &kCallbacks, this);
    // The rows' texts are kept from now on: a blank screen's need no keeping.
    row_cache_.forget(rows_);
  }

  // The emulator's second screen of cells, made when first needed: most programs never switch
  // to it, and it is as large as the first.
  void make_alternate_screen() {
    if (alternate_made_) return;
    vterm_screen_enable_altscreen(vterm_screen(), 1);
    alternate_made_ = true;
  }

  // After a resize, each line that stays on the screen or comes back from the scrollback keeps
  // its mark, at whatever width: the blanks that widening adds are not written ones. The last
  // row wraps onto nothing: what followed it was cut.
  void keep_wraps(const LineWraps& before, uint64_t top_before) {
    if (alternate_) {
      primary_wraps_.keep(0, rows_);
      primary_wraps_.set(rows_ - 1, false);
      wraps_.keep(0, rows_);
      wraps_.set(rows_ - 1, false);
      return;
    }
    wraps_.reset(rows_);
    for (int row = 0; row < rows_; ++row) {
      const uint64_t line = scrolled_total_ + static_cast<uint64_t>(row);
      if (line >= top_before) {
        wraps_.set(row, before.wraps(static_cast<int>(line - top_before)));
      } else if (top_before - 1 - line < popped_wraps_.size()) {
        wraps_.set(row, popped_wraps_[top_before - 1 - line]);
      }
    }
    wraps_.set(rows_ - 1, false);
  }

  // Losing rows on the normal screen, the emulator scrolls lines off the top until its lowest
  // non-blank row fits, however far below the cursor that row is: the cursor's own line can go
  // too, leaving the cursor above the screen, where the next character is written outside the
  // emulator's buffers. The cursor's line must stay, so the rows that cannot fit below it are cut
  // first, on the alternate screen, where the emulator truncates rather than scrolls. The
  // alternate screen's content is not kept across entries, so nothing shown is lost.
  void cut_rows_below_cursor(uint16_t new_rows) {
    if (alternate_ || new_rows >= rows_) return;
    VTermState* state = vterm_state();
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    const int keep = cursor.row + new_rows;
    if (keep >= rows_) return;
    make_alternate_screen();
    VTermValue alternate{.boolean = 1};
    vterm_state_set_termprop(state, VTERM_PROP_ALTSCREEN, &alternate);
    vterm_set_size(vt(), keep, cols_);
    alternate.boolean = 0;
    vterm_state_set_termprop(state, VTERM_PROP_ALTSCREEN, &alternate);
  }

  // The emulator keeps the scrolling margins across a resize even where they no longer fit (a
  // top margin below the last row), and then scrolls by a negative height. A resize resets any
  // the program may have set, as terminals do, and puts the cursor back where the resize left
  // it (without a pending wrap). A sequence that a chunk left open is cancelled for that and
  // begun again after it.
  void reset_margins() {
    std::string out;
    const bool open = guard_.in_sequence();
    if (open) out += EmulatorGuard::kCancel;
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_state(), &cursor);
    out += "\x1b[r\x1b[s\x1b[";
    append_number(out, cursor.row + 1);
    out += ';';
    append_number(out, cursor.col + 1);
    out += 'H';
    if (open && !guard_.append_open_sequence(out)) guard_.consume(EmulatorGuard::kCancel);
    vterm_input_write(vt(), out.data(), out.size());
    guard_.modes().margins_reset();
  }

  // The emulator is given a character's bytes in one write (see EmulatorGuard), so a write that
  // ends inside one keeps that character's first bytes back (split_character_). They go over with
  // the rest of it, or as U+FFFD once a byte that cannot continue it shows the rest is not
  // coming. Returns the bytes after those that belong to the character.
  std::string_view finish_split_character(std::string_view bytes) {
    size_t taken = 0;
    EmulatorGuard::Action action = EmulatorGuard::Action::pass;
    while (taken < bytes.size() && guard_.open_character_bytes() > 0 &&
           EmulatorGuard::continues_character(static_cast<unsigned char>(bytes[taken]))) {
      action = guard_.consume(static_cast<unsigned char>(bytes[taken++]));
    }
    split_character_.append(bytes.substr(0, taken));
    if (guard_.open_character_bytes() > 0) {
      if (taken == bytes.size()) return {};
      guard_.abandon_character();
      write_to_emulator(EmulatorGuard::kReplacementCharacter);
    } else if (action != EmulatorGuard::Action::drop_character) {
      write_to_emulator(split_character_);
    }
    split_character_.clear();
    vterm_screen_flush_damage(vterm_screen());
    return bytes.substr(taken);
  }

  // Whatever goes to the emulator goes after what the shortcut ran ahead of it. Text, colours
  // and strings go a line at a time: the line feeds that start a run, then what follows up to
  // the next one. Any other row the cursor goes down to during a run it reached by wrapping.
  void write_to_emulator(std::string_view bytes) {
    if (bytes.empty()) return;
    catch_up();
    while (!bytes.empty()) {
      size_t feeds = 0;
      while (feeds < bytes.size() && is_line_feed(bytes[feeds])) ++feeds;
      const size_t end = feeds + line_feed_at(bytes.substr(feeds));
      write_text_run(bytes.substr(0, end), feeds);
      bytes.remove_prefix(end);
    }
  }

  void write_text_run(std::string_view run, size_t feeds) {
    VTermState* state = vterm_state();
    VTermPos before;
    vterm_state_get_cursorpos(state, &before);
    run_scrolled_ = 0;
    run_pushed_ = 0;
    run_region_top_ = 0;
    feeding_ = Feeding::text;
    vterm_input_write(vt(), run.data(), run.size());
    feeding_ = Feeding::internal;
    VTermPos after;
    vterm_state_get_cursorpos(state, &after);
    const int64_t down = int64_t{after.row} - (int64_t{before.row} - run_scrolled_);
    const int64_t wrapped = down - static_cast<int64_t>(feeds);
    if (wrapped > 0) note_wraps(int64_t{after.row} - wrapped, after.row);
  }

  // Rows [first, end) wrapped during the run just written. Those above the top of the rows it
  // scrolled left the screen: the lines it pushed into the scrollback, the newest last, when
  // that top is the screen's.
  void note_wraps(int64_t first, int end) {
    if (run_scrolled_ > 0 && run_region_top_ > 0) first = std::max<int64_t>(first, run_region_top_);
    for (int row = static_cast<int>(std::max<int64_t>(first, 0)); row < end; ++row) {
      wraps_.set(row, true);
    }
    const int64_t pushed = static_cast<int64_t>(std::min(run_pushed_, scrollback_.size()));
    for (int64_t row = std::max(first, -pushed); row < 0; ++row) {
      scrollback_.set_wraps(static_cast<size_t>(static_cast<int64_t>(scrollback_.size()) + row));
    }
  }

  // Sequences that may move the cursor or change rows: a row that such a write erases whole is
  // no longer wrapped, nor the row before it. Damage the emulator held back is told before and
  // after, so that it is counted with the write that caused it.
  void write_controls(std::string_view bytes) {
    if (bytes.empty()) return;
    catch_up();
    vterm_screen_flush_damage(vterm_screen());
    feeding_ = Feeding::controls;
    vterm_input_write(vt(), bytes.data(), bytes.size());
    vterm_screen_flush_damage(vterm_screen());
    feeding_ = Feeding::internal;
  }

  // bytes[pos, end) is plain text (printable ASCII, CR, LF) and the modes are plain; the emulator
  // has had bytes[0, fed). Has the shortcut take over where it can and returns how much of bytes
  // the emulator, or the shortcut ahead of it, now stands for.
  size_t start_plain_output(std::string_view bytes, size_t fed, size_t pos, size_t end) {
    const auto takeover = PlainOutputShortcut::takeover(bytes.substr(pos, end - pos));
    if (!takeover) return fed;
    const size_t from = pos + *takeover;
    write_to_emulator(bytes.substr(fed, from - fed));
    // What the emulator just took may have switched to the alternate screen, which scrolls
    // nothing into the scrollback: the emulator keeps that screen itself.
    if (alternate_) return from;
    // The rows' texts are known as of now, with the damage held back for the cursor's row told.
    vterm_screen_flush_damage(vterm_screen());
    if (!shortcut_.take_over(
            vt(), cols_, rows_, [this](int row) { return row_cache_.known(row); },
            [this](int row) { return row_end(row); })) {
      plain_streak_ = 0;  // tried again after as much plain output once more
      return from;
    }
    const size_t ahead_end = shortcut_end(bytes, from, end);
    run_ahead(bytes.substr(from, ahead_end - from));
    return ahead_end;
  }

  // Where the shortcut's part of the plain run bytes[start, end) ends. A character that bytes of
  // another kind follow in the same write is left to the emulator to take with them: it joins a
  // combining character to the character before it only when it takes the two in one write.
  static size_t shortcut_end(std::string_view bytes, size_t start, size_t end) {
    const bool character_follows =
        end > start && end < bytes.size() && bytes[end - 1] != '\r' && bytes[end - 1] != '\n';
    return character_follows ? end - 1 : end;
  }

  void run_ahead(std::string_view plain) {
    if (plain.empty()) return;
    ++version_;
    // Plain text changes the cursor's line and those below it; scrolling keeps lines' numbers.
    changed_.note(scrolled_total_ + static_cast<uint64_t>(shortcut_.cursor_row()));
    shortcut_.run(plain, [this](std::string_view line, LineEnd end) { push_text(line, end); });
    if (shortcut_.replay_is_long()) catch_up();
  }

  // Brings the emulator up to the rows the shortcut ran ahead on. The lines that scroll off
  // meanwhile are in the scrollback already: the emulator is not asked to make them, which
  // costs as much as the cells they hold. The text stays as it was shown.
  void catch_up() {
    if (!shortcut_.active()) return;
    const uint64_t version = version_;
    tracking_ = false;  // the text stays as the shortcut showed it
    vterm_screen_set_callbacks(vterm_screen(), &kCatchUpCallbacks, this);
    const std::string_view replay = shortcut_.hand_back(vt());
    vterm_screen_flush_damage(vterm_screen());
    for (int row = 0; row < rows_; ++row) row_cache_.set(row, shortcut_.settled_row_text(row));
    vterm_input_write(vt(), replay.data(), replay.size());
    vterm_screen_flush_damage(vterm_screen());
    for (int row = 0; row < rows_; ++row) wraps_.set(row, shortcut_.row_end(row).wraps);
    vterm_screen_set_callbacks(screen_, &kCallbacks, this);
    tracking_ = true;
    version_ = version;
  }

  // A plain line scrolled off, as push_line would have kept it.
  void push_text(std::string_view text, LineEnd end) {
    ++scrolled_total_;
    ++version_;
    scrollback_.push(text, {}, end);
  }

  void append_rows(LineJoiner& lines, std::string& out) const {
    for (int row = 0; row < rows_; ++row) {
      lines.begin_line();
      out += row_text(row);
      lines.end_line();
    }
  }

  // How a visible row ends.
  LineEnd row_end(int row) const {
    if (shortcut_.active()) return shortcut_.row_end(row);
    if (pristine() || !wraps_.wraps(row)) return {};
    return {true, screen_row_blanks(screen_, row, cols_)};
  }

  std::string_view row_text(int row) const {
    if (pristine()) return {};
    if (shortcut_.active()) return shortcut_.row_text(row);
    return row_cache_.row(row,
                          [&](std::string& text) { append_screen_row(screen_, row, cols_, text); });
  }

  void push_line(std::span<const VTermScreenCell> cells) {
    // The emulator pushes the rows a scroll takes off the top one by one from row 0, before it
    // moves the rest; a wrap during text under way is noted after it (note_wraps).
    const bool wraps = wraps_.wraps(static_cast<int>(pushed_before_move_));
    if (feeding_ == Feeding::text) ++run_pushed_;
    ++scrolled_total_;
    ++pushed_before_move_;
    ++version_;
    // Most of a scrolled line is usually blank: skip the blank end before writing the rest.
    size_t used = cells.size();
    while (used > 0 &&
           (is_blank(cells[used - 1]) || cells[used - 1].chars[0] == kContinuationCell)) {
      --used;
    }
    scrollback_.push_built([&](std::string& text, std::string& layout) {
      RowWriter writer(text, &layout);
      const auto cell_at = [&](int col) -> const VTermScreenCell& { return cells[col]; };
      write_row(static_cast<int>(used), cell_at, writer);
      return LineEnd{wraps, blanks_after_text(static_cast<int>(cells.size()), cell_at)};
    });
  }

  bool pop_line(std::span<VTermScreenCell> cells) {
    VTermColor fg;
    VTermColor bg;
    vterm_state_get_default_colors(vterm_state(), &fg, &bg);
    VTermScreenCell blank{};
    blank.width = 1;
    blank.fg = fg;
    blank.bg = bg;
    std::fill(cells.begin(), cells.end(), blank);
    // A line that wraps gets back the blanks it ends in, as written spaces.
    const bool popped = scrollback_.pop([&](ScrolledLine line) {
      popped_text_.assign(line.text);
      if (line.end.wraps) popped_text_.append(line.end.blanks, ' ');
      read_row(popped_text_, line.layout, cells);
      popped_wraps_.push_back(line.end.wraps);
    });
    if (popped) {
      --scrolled_total_;
      ++version_;
      changed_.note(scrolled_total_);
    }
    return popped;
  }

  static int on_damage(VTermRect rect, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->row_cache_.changed(rect);
    if (self->feeding_ == Feeding::controls && rect.start_col <= 0 && rect.end_col >= self->cols_ &&
        rect.end_row > rect.start_row) {
      self->wraps_.erased(rect.start_row, rect.end_row);
    }
    ++self->version_;
    // Damage held back from before a scroll is told after the lines it pushed off: its rows
    // are counted from where the screen's top was then.
    if (self->tracking_) {
      self->changed_.note(self->scrolled_total_ - self->pushed_before_move_ + rect.start_row);
    }
    return 1;
  }
  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->row_cache_.moved(dest, src, self->cols_);
    self->wraps_.moved(dest, src, self->cols_);
    if (self->feeding_ == Feeding::text && dest.start_row < src.start_row) {
      self->run_scrolled_ += src.start_row - dest.start_row;  // text that wrapped scrolled
      self->run_region_top_ = dest.start_row;
    }
    ++self->version_;
    self->pushed_before_move_ = 0;
    if (self->tracking_) self->note_move(dest, src);
    return 1;
  }
  // Scrolling the normal screen up from its top row pushes the lines that leave into the
  // scrollback first, so every line moved keeps its number and text: only the rows below the
  // moved ones are new. Any other move changes the lines it touches.
  void note_move(const VTermRect& dest, const VTermRect& src) {
    const bool scrolled_off = !alternate_ && dest.start_row == 0 && src.start_row > 0 &&
                              dest.start_col <= 0 && dest.end_col >= cols_;
    const int from = scrolled_off ? dest.end_row : std::min(dest.start_row, src.start_row);
    changed_.note(scrolled_total_ + static_cast<uint64_t>(std::max(from, 0)));
  }

  static int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      const bool alternate = value->boolean != 0;
      // The alternate screen starts blank; the normal one comes back as it was.
      if (alternate && !self->alternate_) {
        self->primary_wraps_ = self->wraps_;
        self->wraps_.reset(self->rows_);
      } else if (!alternate && self->alternate_) {
        self->wraps_ = self->primary_wraps_;
      }
      self->alternate_ = alternate;
      self->row_cache_.forget(self->rows_);
      ++self->version_;
      self->changed_.note(self->scrolled_total_);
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
    if (title != nullptr)
      append_valid_utf8(title_, std::string_view(title, strnlen(title, kMaxTitleBytes)));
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
  // While the emulator catches up with the shortcut: the lines it scrolls off were kept already.
  static constexpr VTermScreenCallbacks kCatchUpCallbacks = [] {
    VTermScreenCallbacks callbacks = kCallbacks;
    callbacks.sb_pushline = nullptr;
    return callbacks;
  }();

  const bool use_shortcut_;
  mutable RowTextCache row_cache_;
  EmulatorGuard guard_;
  PlainOutputShortcut shortcut_;
  // Only through vt() and vterm_screen(), or after pristine() says they are made.
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  uint16_t cols_;
  uint16_t rows_;
  Scrollback scrollback_;
  // Lines that ever scrolled off, less those handed back on resize (see ScreenView).
  uint64_t scrolled_total_ = 0;
  uint64_t version_ = 0;
  bool alternate_ = false;
  bool alternate_made_ = false;  // the emulator has the alternate screen's cells
  bool tracking_ = true;         // changes of the text are noted in changed_
  ChangedLines changed_;
  LineWraps wraps_;          // of the rows the emulator shows
  LineWraps primary_wraps_;  // of the normal screen's, while the alternate one shows
  // What the emulator is being given: text (write_text_run), other sequences (write_controls),
  // or bytes of our own.
  enum class Feeding : uint8_t { text, controls, internal };
  Feeding feeding_ = Feeding::internal;
  int64_t run_scrolled_ = 0;           // rows the text run under way scrolled
  int run_region_top_ = 0;             // the top of the rows it scrolled
  size_t run_pushed_ = 0;              // lines it pushed into the scrollback
  std::vector<uint8_t> popped_wraps_;  // of the lines a resize took back, newest first
  std::string popped_text_;
  // Lines pushed into the scrollback by a scroll whose move the emulator has not told yet.
  uint64_t pushed_before_move_ = 0;
  bool cursor_visible_ = true;
  std::string title_;
  std::string split_character_;  // at most the 5 first bytes of a character
  size_t plain_streak_ = 0;      // bytes of plain output since the last byte of another kind
  // Written by the emulator, also while the keyboard is only asked what a key sends.
  mutable std::string output_;

  LastLook last_look_;
};

Screen::Screen(uint16_t cols, uint16_t rows, uint32_t max_lines, bool plain_text_shortcut,
               bool keep_row_text, bool emulator_at_once)
    : impl_(std::make_unique<Impl>(cols, rows, max_lines, plain_text_shortcut, keep_row_text,
                                   emulator_at_once)) {}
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
std::string Screen::take_diff() {
  return impl_->take_diff();
}
bool Screen::alternate_screen() const {
  return impl_->alternate_screen();
}
size_t Screen::scrollback_lines() const {
  return impl_->scrollback_lines();
}
uint64_t Screen::top_line() const {
  return impl_->top_line();
}
uint64_t Screen::first_kept_line() const {
  return impl_->first_kept_line();
}
Position Screen::cursor_position() const {
  return impl_->cursor_position();
}
std::string Screen::text_from(uint64_t line) const {
  return impl_->text_from(line);
}
std::vector<WrappedLine> Screen::wrapped_from(uint64_t line) const {
  return impl_->wrapped_from(line);
}
std::optional<uint64_t> Screen::lowest_change_since(uint64_t version) const {
  return impl_->lowest_change_since(version);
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
