/*
 * Moves text between emulator cells and UTF-8 strings. Screen rows go out through the row
 * templates of the header, fed one cell at a time, while read_row() puts kept text and its layout
 * back into cells. The last two functions append cleaned-up bytes and decimal numbers.
 */
#include "orchestrator/screen/text.h"

#include <algorithm>
#include <charconv>

#include "protocol/utf8.h"

namespace kelto::orchestrator {

namespace {

// Decodes one code point of text we encoded ourselves (always valid UTF-8) at `pos`.
uint32_t next_utf8(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
  uint32_t cp = byte(pos);
  // The lead byte tells how many bytes follow: 0xE2 gives 2 and keeps its low four bits, so E2 82
  // AC decodes to U+20AC.
  size_t extra = cp < 0x80 ? 0 : cp < 0xE0 ? 1 : cp < 0xF0 ? 2 : 3;
  if (extra > 0) cp &= 0x3F >> extra;
  ++pos;
  for (; extra > 0 && pos < text.size(); --extra) cp = (cp << 6) | (byte(pos++) & 0x3F);
  return cp;
}

}  // namespace

void read_row(std::string_view text, std::string_view layout, std::span<VTermScreenCell> cells) {
  size_t pos = 0;
  size_t col = 0;
  for (size_t i = 0; pos < text.size() && col < cells.size(); ++i) {
    const uint8_t shape = i < layout.size() ? static_cast<uint8_t>(layout[i]) : 1;
    const size_t count = std::min<size_t>(shape & kCodePointMask, VTERM_MAX_CHARS_PER_CELL);
    VTermScreenCell& cell = cells[col];
    for (size_t c = 0; c < count && pos < text.size(); ++c) cell.chars[c] = next_utf8(text, pos);
    // A wide character in the last column has no room for its right half and becomes narrow.
    const bool wide = (shape & kWideCell) && col + 1 < cells.size();
    cell.width = wide ? 2 : 1;
    if (wide) cells[col + 1].chars[0] = kContinuationCell;
    col += wide ? 2 : 1;
  }
}

void append_screen_row(const VTermScreen* screen, int row, int cols, std::string& out) {
  // The writer trims back no further than the length `out` has now, so earlier text stays.
  RowWriter writer(out, nullptr);
  VTermScreenCell cell;
  write_row(
      cols,
      [&](int col) -> const VTermScreenCell& {
        vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
        return cell;
      },
      writer);
}

uint16_t screen_row_blanks(const VTermScreen* screen, int row, int cols) {
  // One cell serves every call, so a returned reference holds only until the next column is read.
  VTermScreenCell cell;
  return blanks_after_text(cols, [&](int col) -> const VTermScreenCell& {
    vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
    return cell;
  });
}

void append_valid_utf8(std::string& out, std::string_view raw) {
  for (size_t pos = 0; pos < raw.size();) {
    const size_t valid = protocol::valid_utf8_prefix(raw.substr(pos));
    // Replacing a single byte and trying again from the next one keeps any valid text that
    // follows.
    if (valid == 0) {
      append_utf8(out, 0xFFFD);
      ++pos;
    } else {
      out.append(raw.substr(pos, valid));
      pos += valid;
    }
  }
}

void append_number(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace kelto::orchestrator
