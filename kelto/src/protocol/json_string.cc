#include "protocol/json_string.h"

#include <array>
#include <bit>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Where the compiler can target AVX-512 (chosen at run time, for processors that have it).
#if defined(__x86_64__) && defined(__GNUC__)
#define KELTO_JSON_STRING_AVX512
#include <immintrin.h>
#endif

namespace kelto::protocol {
namespace {

bool is_special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

#ifdef __SSE2__
// Bit i set: byte i of `bytes` is special.
unsigned special_mask(__m128i bytes) {
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Unsigned below 0x20: min(byte, 0x1F) == byte.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}

__m128i load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bit i set: byte i of the 64 at `p` is special.
uint64_t special_mask_64(const char* p) {
  const unsigned low = special_mask(load(p)) | special_mask(load(p + 16)) << 16;
  const unsigned high = special_mask(load(p + 32)) | special_mask(load(p + 48)) << 16;
  return uint64_t{low} | uint64_t{high} << 32;
}
#endif

}  // namespace

const char* find_string_special(const char* from, const char* end) {
#ifdef __SSE2__
  // 64 bytes per step: the long runs of a large string rarely hold a special byte.
  for (; end - from >= 64; from += 64) {
    if (const uint64_t mask = special_mask_64(from)) return from + std::countr_zero(mask);
  }
  for (; end - from >= 16; from += 16) {
    if (const unsigned mask = special_mask(load(from))) return from + std::countr_zero(mask);
  }
#endif
  while (from != end && !is_special(static_cast<unsigned char>(*from))) ++from;
  return from;
}

namespace {

// The portable decoding: run by run, from one special byte to the next.
const char* decode_runs(const char* from, const char* end, char*& out) {
  char* to = out;
  for (;;) {
#ifdef __SSE2__
    // Each block is stored whole before it is looked at: the bytes past a special one are
    // overwritten by what comes next.
    for (; end - from >= 16; from += 16, to += 16) {
      const __m128i bytes = load(from);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      if (const unsigned mask = special_mask(bytes)) {
        const int run = std::countr_zero(mask);
        to += run;
        from += run;
        break;
      }
    }
#endif
    while (from != end && !is_special(static_cast<unsigned char>(*from))) *to++ = *from++;
    if (end - from < 2 || *from != '\\') break;
    const char c = escaped_char(from[1]);
    if (c == 0) break;
    *to++ = c;
    from += 2;
  }
  out = to;
  return from;
}

#ifdef KELTO_JSON_STRING_AVX512
#define KELTO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

// Bit i set: byte i of `bytes` is `letter`.
KELTO_AVX512 uint64_t letters(__m512i bytes, char letter) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(letter));
}

// What the byte after a backslash stands for, by its low 7 bits; 0 where it is not the letter
// of a two-character escape.
constexpr std::array<char, 128> kStandsFor = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = escaped_char(static_cast<char>(c));
  return table;
}();

// 64 bytes per step without a branch per escape: the escapes' letters are replaced by what they
// stand for and their backslashes squeezed out in one compress. A block holding the string's end,
// a control byte, or a backslash followed by anything but the letter of a two-character escape
// (so also an escaped backslash) is left to decode_runs, from the block's start or from the
// backslash that the block before ended with.
KELTO_AVX512 const char* decode_blocks(const char* from, const char* end, char*& out) {
  const __m512i low_table = _mm512_loadu_si512(kStandsFor.data());
  const __m512i high_table = _mm512_loadu_si512(kStandsFor.data() + 64);
  char* to = out;
  uint64_t carry = 0;  // the block's first byte follows a backslash that escapes it
  for (; end - from >= 64; from += 64) {
    const __m512i bytes = _mm512_loadu_si512(from);
    const uint64_t backslashes = letters(bytes, '\\');
    const uint64_t escaped = backslashes << 1 | carry;
    const __m512i stands_for = _mm512_permutex2var_epi8(low_table, bytes, high_table);
    const uint64_t escapes =
        _mm512_test_epi8_mask(stands_for, stands_for) & ~_mm512_movepi8_mask(bytes) & ~backslashes;
    const uint64_t ends =
        letters(bytes, '"') | _mm512_cmplt_epu8_mask(bytes, _mm512_set1_epi8(0x20));
    if (((escaped & ~escapes) | (ends & ~escaped)) != 0) break;
    const __m512i decoded = _mm512_mask_mov_epi8(bytes, escaped, stands_for);
    const uint64_t kept = ~backslashes;
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(kept, decoded));
    to += std::popcount(kept);
    carry = backslashes >> 63;
  }
  from -= carry;
  out = to;
  return decode_runs(from, end, out);
}

bool has_blocks() {
  __builtin_cpu_init();  // this may run before the compiler's own start-up code has
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2");
}

const bool kHasBlocks = has_blocks();
#endif

}  // namespace

const char* decode_string_escapes(const char* from, const char* end, char*& out) {
#ifdef KELTO_JSON_STRING_AVX512
  if (kHasBlocks) return decode_blocks(from, end, out);
#endif
  return decode_runs(from, end, out);
}

}  // namespace kelto::protocol
