#include "protocol/json_string.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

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

// One step of the portable decoding: the run of plain bytes from `from`, then the escape after it.
// False, with `from` on the byte that ends the run, when that is not a two-character escape. In
// place, `to` is before `from`, so a block is stored only when it is plain throughout: a store
// reaches past the run's end, where the bytes still to be read lie.
bool decode_step(const char*& from, const char* end, char*& to, std::vector<const char*>& slashes) {
#ifdef __SSE2__
  for (; end - from >= 16; from += 16, to += 16) {
    const __m128i bytes = load(from);
    if (const unsigned mask = special_mask(bytes)) {
      const int run = std::countr_zero(mask);
      std::memmove(to, from, static_cast<std::size_t>(run));
      to += run;
      from += run;
      break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
  }
#endif
  while (from != end && !is_special(static_cast<unsigned char>(*from))) *to++ = *from++;
  if (end - from < 2 || *from != '\\') return false;
  const char c = escaped_char(from[1]);
  if (c == 0) return false;
  if (c == '/') slashes.push_back(from);
  *to++ = c;
  from += 2;
  return true;
}

const char* decode_runs(const char* from, const char* end, char*& out,
                        std::vector<const char*>& slashes) {
  while (decode_step(from, end, out, slashes)) {
  }
  return from;
}

#ifdef KELTO_JSON_STRING_AVX512
#define KELTO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

// Bit i set: byte i of `bytes` is `letter`.
KELTO_AVX512 uint64_t letters(__m512i bytes, char letter) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(letter));
}

// 64 bytes per step without a branch per escape: the escapes' letters are replaced by what they
// stand for and their backslashes squeezed out in one compress, stored over bytes already read.
// A block holding the string's end, a control byte, an escaped slash, a backslash followed by
// anything but the letter of another two-character escape (so also an escaped backslash), or a
// backslash as its last byte is left to the portable steps, and the blocks go on after it.
KELTO_AVX512 const char* decode_blocks(const char* from, const char* end, char*& out,
                                       std::vector<const char*>& slashes) {
  // What the byte after a backslash stands for, looked up by its low 7 bits.
  const __m512i low_table = _mm512_loadu_si512(kEscapeStandsFor.data());
  const __m512i high_table = _mm512_loadu_si512(kEscapeStandsFor.data() + 64);
  char* to = out;
  while (end - from >= 64) {
    const __m512i bytes = _mm512_loadu_si512(from);
    const uint64_t backslashes = letters(bytes, '\\');
    const uint64_t escaped = backslashes << 1;
    const __m512i stands_for = _mm512_permutex2var_epi8(low_table, bytes, high_table);
    const uint64_t escapes = _mm512_test_epi8_mask(stands_for, stands_for) &
                             ~_mm512_movepi8_mask(bytes) & ~backslashes & ~letters(bytes, '/');
    const uint64_t ends =
        letters(bytes, '"') | _mm512_cmplt_epu8_mask(bytes, _mm512_set1_epi8(0x20));
    if (((escaped & ~escapes) | (ends & ~escaped) | (backslashes >> 63)) != 0) {
      for (const char* const past = from + 64; from < past;) {
        if (!decode_step(from, end, to, slashes)) {
          out = to;
          return from;
        }
      }
      continue;
    }
    const __m512i decoded = _mm512_mask_mov_epi8(bytes, escaped, stands_for);
    const uint64_t kept = ~backslashes;
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(kept, decoded));
    to += std::popcount(kept);
    from += 64;
  }
  out = to;
  return decode_runs(from, end, out, slashes);
}

bool has_blocks() {
  __builtin_cpu_init();  // this may run before the compiler's own start-up code has
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2");
}

const bool kHasBlocks = has_blocks();
#endif

}  // namespace

const char* decode_string_escapes(const char* from, const char* end, char*& out,
                                  std::vector<const char*>& slashes) {
#ifdef KELTO_JSON_STRING_AVX512
  if (kHasBlocks) return decode_blocks(from, end, out, slashes);
#endif
  return decode_runs(from, end, out, slashes);
}

void encode_string_escapes(const char* decoded, const char* decoded_end, char* original_end,
                           std::span<const char* const> slashes) {
  const char* from = decoded_end;
  char* to = original_end;
  auto slash = slashes.rbegin();
  while (from != decoded) {
    const char c = *--from;
    // Before the decoding, a quote, a backslash or a control byte can only have been an escape,
    // and a slash was one where the decoding noted it.
    const char letter = escape_letter(c);
    const bool was_escaped =
        letter != 0 && (c != '/' || (slash != slashes.rend() && *slash == to - 2));
    if (was_escaped) {
      if (c == '/') ++slash;
      *--to = letter;
      *--to = '\\';
    } else {
      *--to = c;
    }
  }
}

}  // namespace kelto::protocol
