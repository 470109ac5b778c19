#include "protocol/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kelto::protocol {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080;

// Skips the ASCII run starting at `i`; returns the index of the first byte with its top bit set,
// or `size`. Replies are mostly ASCII, so this loop carries nearly all of the work: it tests 64
// bytes per step (a form the compiler turns into vector code), then narrows down by words.
std::size_t skip_ascii_words(const unsigned char* bytes, std::size_t i, std::size_t size) {
  constexpr std::size_t kWords = 8;
  while (size - i >= kWords * 8) {
    uint64_t words[kWords];
    std::memcpy(words, bytes + i, sizeof words);
    uint64_t any = 0;
    for (uint64_t word : words) any |= word;
    if ((any & kHighBits) != 0) break;
    i += sizeof words;
  }
  while (size - i >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (const uint64_t high = word & kHighBits) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + std::countr_zero(high) / 8;
      } else {
        break;
      }
    }
    i += 8;
  }
  while (i < size && bytes[i] < 0x80) ++i;
  return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same 128 bytes per step, on processors that have AVX2 (chosen at run time): a large reply
// is checked as it arrives, while it is in the cache, and then this loop runs at the cache's pace.
__attribute__((target("avx2"))) std::size_t skip_ascii_avx2(const unsigned char* bytes,
                                                            std::size_t i, std::size_t size) {
  while (size - i >= 128) {
    const auto* at = reinterpret_cast<const __m256i*>(bytes + i);
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1)),
                        _mm256_or_si256(_mm256_loadu_si256(at + 2), _mm256_loadu_si256(at + 3)));
    if (_mm256_movemask_epi8(any) != 0) break;
    i += 128;
  }
  return skip_ascii_words(bytes, i, size);
}

bool has_avx2() {
  __builtin_cpu_init();  // this may run before the compiler's own start-up code has
  return __builtin_cpu_supports("avx2");
}

const bool kHasAvx2 = has_avx2();
#endif

std::size_t skip_ascii(const unsigned char* bytes, std::size_t i, std::size_t size) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAvx2) return skip_ascii_avx2(bytes, i, size);
#endif
  return skip_ascii_words(bytes, i, size);
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (;;) {
    i = skip_ascii(bytes, i, size);
    if (i == size) return size;
    const unsigned char lead = bytes[i];
    // The sequence length, and the range of the second byte that rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return i;
    }
    if (size - i < length) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return i;
    }
    i += length;
  }
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

}  // namespace kelto::protocol
