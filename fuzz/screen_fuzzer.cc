// A terminal's screen fed random program output: a chosen size and scrollback, then chunks of
// bytes with now and then a resize, and long runs of one piece repeated, as programs print many
// lines alike. Two screens take the same bytes, one with the plain-output
// shortcut (and so the mode tracker), the rows' texts kept between looks and the emulator made
// when first needed, and one with the emulator alone, made at once and read afresh at every
// look; everything either shows must be the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "orchestrator/screen/screen.h"
#include "protocol/utf8.h"

namespace kelto::fuzz {
namespace {

using orchestrator::Screen;

void check_same(Screen& fast, Screen& slow, bool with_diff) {
  const std::string text = fast.text();
  check(text == slow.text(), "the shortcut shows the emulator's rows");
  check(protocol::is_valid_utf8(text), "the screen's text is UTF-8");
  check(fast.scrollback_lines() == slow.scrollback_lines(), "the shortcut keeps the scrollback");
  check(fast.alternate_screen() == slow.alternate_screen(), "both agree on the alternate screen");
  const auto fast_state = fast.state();
  const auto slow_state = slow.state();
  check(fast_state.cursor_row == slow_state.cursor_row &&
            fast_state.cursor_col == slow_state.cursor_col,
        "the shortcut leaves the cursor where the emulator does");
  const auto wrapped = fast.wrapped_from(0);
  check(wrapped == slow.wrapped_from(0), "the shortcut tells the emulator's wrapped lines");
  for (const orchestrator::WrappedLine& line : wrapped) {
    check(line.line >= fast.first_kept_line() && line.line + 1 < fast.top_line() + fast.rows(),
          "a wrapped line is a kept line, not the last row");
  }
  if (with_diff)
    check(fast.take_diff() == slow.take_diff(), "the shortcut gives the emulator's diff");
}

}  // namespace
}  // namespace kelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::fuzz::check;
  using kelto::orchestrator::Screen;
  kelto::fuzz::FuzzInput input(data, size);
  const auto cols = static_cast<uint16_t>(1 + input.byte() % 100);
  const auto rows = static_cast<uint16_t>(1 + input.byte() % 40);
  const auto max_lines = static_cast<uint32_t>(input.byte() % 64);
  Screen fast(cols, rows, max_lines, true);
  Screen slow(cols, rows, max_lines, false, false, true);
  // Each chunk: a length byte, then that many bytes of output; a length of 0 is a resize, and one
  // of 255 a repetition: a count, a piece's length and the piece.
  std::string repeated;
  for (unsigned step = 0; !input.empty(); ++step) {
    const uint8_t length = input.byte();
    if (length == 0) {
      const auto new_cols = static_cast<uint16_t>(1 + input.byte() % 100);
      const auto new_rows = static_cast<uint16_t>(1 + input.byte() % 40);
      fast.resize(new_cols, new_rows);
      slow.resize(new_cols, new_rows);
      continue;
    }
    std::string_view chunk;
    if (length == 255) {
      const unsigned count = 2u + input.byte();
      const std::string_view piece = input.take(1u + input.byte() % 64u);
      repeated.clear();
      for (unsigned i = 0; i < count; ++i) repeated += piece;
      chunk = repeated;
    } else {
      chunk = input.take(length);
    }
    fast.feed(chunk);
    slow.feed(chunk);
    kelto::fuzz::check_same(fast, slow, step % 4 == 3);
    check(fast.take_output() == slow.take_output(), "both answer the same terminal queries");
  }
  check(fast.history_text() == slow.history_text(), "the shortcut keeps the emulator's history");
  check(kelto::protocol::is_valid_utf8(fast.history_text()), "the history is UTF-8");
  kelto::fuzz::check_same(fast, slow, true);
  // Where the cursor stands and whether a wrap is pending show in what comes next.
  for (const std::string_view probe : {"\xcc\x81#", "@", "\r\n!", "\x1b[1;2H\xcc\x81"}) {
    fast.feed(probe);
    slow.feed(probe);
    kelto::fuzz::check_same(fast, slow, false);
  }
  return 0;
}
