// The bytes of a JSON string's body, many at a time: the scan that finds where a run of plain
// bytes ends (at a quote, a backslash or a control byte), and the decoding of a body's escapes.
#pragma once

#include <array>
#include <span>
#include <vector>

namespace kelto::protocol {

// The first quote, backslash or byte below 0x20 in [from, end), or end.
const char* find_string_special(const char* from, const char* end);

// The two-character escapes: the letter after the backslash, and the byte it stands for.
struct TwoCharacterEscape {
  char letter;
  char stands_for;
};
inline constexpr TwoCharacterEscape kTwoCharacterEscapes[] = {
    {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
    {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
};

// For each byte: what the escape with that letter stands for (by_letter), or the letter of the
// escape that stands for it; 0 where there is none.
constexpr std::array<char, 256> two_character_escape_table(bool by_letter) {
  std::array<char, 256> table{};
  for (const TwoCharacterEscape& escape : kTwoCharacterEscapes) {
    const char from = by_letter ? escape.letter : escape.stands_for;
    table[static_cast<unsigned char>(from)] = by_letter ? escape.stands_for : escape.letter;
  }
  return table;
}
inline constexpr std::array<char, 256> kEscapeStandsFor = two_character_escape_table(true);
inline constexpr std::array<char, 256> kEscapeLetterOf = two_character_escape_table(false);

// The character a two-character escape (a backslash and `letter`) stands for; 0 for a letter that
// is not such an escape.
constexpr char escaped_char(char letter) {
  return kEscapeStandsFor[static_cast<unsigned char>(letter)];
}

// The letter of the two-character escape that stands for `c`; 0 when there is none.
constexpr char escape_letter(char c) {
  return kEscapeLetterOf[static_cast<unsigned char>(c)];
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
