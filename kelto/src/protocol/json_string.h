// The bytes of a JSON string's body, many at a time: the scan that finds where a run of plain
// bytes ends (at a quote, a backslash or a control byte), and the decoding of a body's escapes.
#pragma once

#include <span>
#include <vector>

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

// The letter of the two-character escape that stands for `c`; 0 when there is none.
constexpr char escape_letter(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// Decodes a string's body from `from`, a backslash, to the next quote or control byte, which it
// returns (or end). Only two-character escapes are decoded: at any other it stops, returning the
// backslash. The decoded bytes go to `out`, which is advanced past them: it may be `from` itself
// (or any place before it), for decoding in place, or room for end - from bytes, which may be
// written that far even when fewer are decoded. The backslash of each escaped slash ("\/") is
// added to `slashes`, in order, since a slash needs no escape and its decoding alone cannot tell.
const char* decode_string_escapes(const char* from, const char* end, char*& out,
                                  std::vector<const char*>& slashes);

// Undoes a decoding in place: the bytes decoded into [decoded, decoded_end) are written back as
// they were, escapes included, ending at original_end, from the last byte to the first (so the
// original may start at `decoded` or after it). `slashes` are the escaped slashes noted by the
// decoding.
void encode_string_escapes(const char* decoded, const char* decoded_end, char* original_end,
                           std::span<const char* const> slashes);

}  // namespace kelto::protocol
