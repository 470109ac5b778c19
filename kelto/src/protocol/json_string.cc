#include "protocol/json_string.h"

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kelto::protocol {
namespace {

bool is_special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

#ifdef __SSE2__
// Bit i set: byte i of the 16 at `p` is special.
unsigned special_mask(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Unsigned below 0x20: min(byte, 0x1F) == byte.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

}  // namespace

const char* find_string_special(const char* from, const char* end) {
#ifdef __SSE2__
  // Four blocks per step: the long runs of a large string rarely hold a special byte.
  for (; end - from >= 64; from += 64) {
    const unsigned low = special_mask(from) | special_mask(from + 16) << 16;
    const unsigned high = special_mask(from + 32) | special_mask(from + 48) << 16;
    if ((low | high) != 0) {
      const uint64_t mask = uint64_t{low} | uint64_t{high} << 32;
      return from + std::countr_zero(mask);
    }
  }
  for (; end - from >= 16; from += 16) {
    if (const unsigned mask = special_mask(from)) return from + std::countr_zero(mask);
  }
#endif
  while (from != end && !is_special(static_cast<unsigned char>(*from))) ++from;
  return from;
}

char escaped_char(char letter) {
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

const char* decode_string_escapes(const char* from, const char* end, char*& out) {
  char* to = out;
  while (from != end && *from == '\\') {
    if (end - from < 2) break;
    const char c = escaped_char(from[1]);
    if (c == 0) break;
    *to++ = c;
    from += 2;
#ifdef __SSE2__
    // Each block is stored whole before it is looked at: the bytes past a special one are
    // overwritten by what comes next.
    for (; end - from >= 16; from += 16, to += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      if (const unsigned mask = special_mask(from)) {
        const int run = std::countr_zero(mask);
        to += run;
        from += run;
        break;
      }
    }
#endif
    while (from != end && !is_special(static_cast<unsigned char>(*from))) *to++ = *from++;
  }
  out = to;
  return from;
}

}  // namespace kelto::protocol
