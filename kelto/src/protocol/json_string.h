// The bytes of a JSON string's body, many at a time: the scan that finds where a run of plain
// bytes ends (at a quote, a backslash or a control byte), and the decoding of a body's escapes.
#pragma once

namespace kelto::protocol {

// The first quote, backslash or byte below 0x20 in [from, end), or end.
const char* find_string_special(const char* from, const char* end);

// The character a two-character escape (a backslash and `letter`) stands for; 0 for a letter that
// is not such an escape.
constexpr char escaped_char(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Decodes a string's body from `from`, a backslash, to the next quote or control byte, which it
// returns (or end). Only two-character escapes are decoded: at any other it stops, returning the
// backslash. The decoded bytes go to `out`, which is advanced past them; it needs room for
// end - from bytes and may be written that far even when fewer are decoded.
const char* decode_string_escapes(const char* from, const char* end, char*& out);

}  // namespace kelto::protocol
