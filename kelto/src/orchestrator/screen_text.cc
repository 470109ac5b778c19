/*
 * Decodes UTF-8 and appends screen rows and decimal numbers to the caller's string.
 */
#include "orchestrator/screen_text.h"

#include <charconv>

namespace kelto::orchestrator {

// pos must be below text.size(), since the first byte is read unchecked.
uint32_t next_utf8(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
  uint32_t cp = byte(pos);
  size_t extra = cp < 0x80 ? 0 : cp < 0xE0 ? 1 : cp < 0xF0 ? 2 : 3;
  // For 0xE2, extra is 2 and the mask 0x0F, which leaves 2.
  if (extra > 0) cp &= 0x3F >> extra;
  ++pos;
  for (; extra > 0 && pos < text.size(); --extra) cp = (cp << 6) | (byte(pos++) & 0x3F);
  return cp;
}

void append_screen_row(const VTermScreen* screen, int row, int cols, std::string& out) {
  RowWriter writer(out, nullptr);
  VTermScreenCell cell;
  write_row(
      cols,
      [&](int col) -> const VTermScreenCell& {
        // Overwrites the one cell that earlier returned references point to.
        vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
        return cell;
      },
      writer);
}

void append_number(std::string& out, uint64_t value) {
  // Holds the 20 digits of the largest uint64_t, so ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace kelto::orchestrator
