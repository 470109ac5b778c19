#include "orchestrator/screen/emulator_guard.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace kelto::orchestrator {
namespace {

constexpr size_t kMaxSequence = 256;

constexpr bool is_plain_byte(unsigned char c) {
  return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n';
}

// What a byte does before the parse state is asked: the controls act alike in every state.
enum class ByteClass : uint8_t {
  ignored,    // NUL and DEL, in every state
  abandon,    // CAN and SUB end any sequence
  escape,     // ESC starts a sequence, or may end a string
  bell,       // BEL ends a string; elsewhere it changes nothing we follow
  shift_out,  // SO: the second character set prints ASCII bytes
  shift_in,   // SI: the first one does again
  control,    // the other C0 controls act inside sequences too, and change nothing we follow
  other,      // up to the parse state
};

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (size_t c = 0; c < classes.size(); ++c) {
    classes[c] = c < 0x20 ? ByteClass::control : ByteClass::other;
  }
  classes[0x00] = classes[0x7F] = ByteClass::ignored;
  classes[0x18] = classes[0x1A] = ByteClass::abandon;
  classes[0x1B] = ByteClass::escape;
  classes[0x07] = ByteClass::bell;
  classes[0x0E] = ByteClass::shift_out;
  classes[0x0F] = ByteClass::shift_in;
  return classes;
}();

// Code points the emulator prints exactly one column wide, never as a combining character: the
// common blocks of letters, punctuation, symbols and box drawing. Others might take no column or
// two.
constexpr bool surely_takes_one_column(uint32_t cp) {
  constexpr uint32_t kRanges[][2] = {
      {0x00A0, 0x02FF}, {0x0370, 0x0482}, {0x2010, 0x2027}, {0x2030, 0x205F},
      {0x2070, 0x20CF}, {0x2100, 0x2319}, {0x2500, 0x25FC},
  };
  for (const auto& range : kRanges) {
    if (cp >= range[0] && cp <= range[1]) return true;
  }
  return false;
}

}  // namespace

void EmulatorGuard::skipped(std::string_view plain) {
  if (plain.empty()) return;
  utf8_left_ = 0;
  if (plain.find_first_not_of("\r\n") != std::string_view::npos) repeatable_ = true;
}

size_t EmulatorGuard::plain_prefix(std::string_view bytes) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: this scan sees every byte a program prints.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    // A signed comparison: bytes of 0x80 and above are below a space too.
    const __m128i below_space = _mm_cmplt_epi8(v, space);
    const __m128i line_ends = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
    const __m128i other =
        _mm_or_si128(_mm_andnot_si128(line_ends, below_space), _mm_cmpeq_epi8(v, del));
    const int mask = _mm_movemask_epi8(other);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < bytes.size() && is_plain_byte(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

EmulatorGuard::Action EmulatorGuard::consume(unsigned char c) {
  control_ended_ = false;
  if (utf8_left_ > 0 && !continues_character(c)) {
    // A character is under way only between sequences, where such a byte passes.
    utf8_left_ = 0;
    consume_byte(c);
    return Action::replace_character;
  }
  return consume_byte(c);
}

EmulatorGuard::Action EmulatorGuard::consume_byte(unsigned char c) {
  using State = Action (EmulatorGuard::*)(unsigned char);
  // Indexed by Parse.
  static constexpr State kStates[] = {
      &EmulatorGuard::in_text,   &EmulatorGuard::in_escape,        &EmulatorGuard::in_csi,
      &EmulatorGuard::in_string, &EmulatorGuard::in_string_escape,
  };
  if (parse_ == Parse::string_escape && (c < 0x20 || c == 0x7F)) escape_apart_ = true;
  switch (kByteClasses[c]) {
    case ByteClass::ignored:
    case ByteClass::control:
      return Action::pass;
    case ByteClass::abandon:
      parse_ = Parse::text;
      return Action::pass;
    case ByteClass::escape:
      if (parse_ == Parse::string) {
        parse_ = Parse::string_escape;
        escape_apart_ = false;
      } else {
        begin_escape();
      }
      return Action::pass;
    case ByteClass::bell:
      if (parse_ == Parse::string) parse_ = Parse::text;
      return Action::pass;
    case ByteClass::shift_out:
      modes_.shift(1);
      return Action::pass;
    case ByteClass::shift_in:
      modes_.shift(0);
      return Action::pass;
    case ByteClass::other:
      break;
  }
  return (this->*kStates[static_cast<size_t>(parse_)])(c);
}

void EmulatorGuard::begin_escape() {
  parse_ = Parse::escape;
  sequence_.clear();
  overflow_ = false;
}

EmulatorGuard::Action EmulatorGuard::in_text(unsigned char c) {
  if (c >= 0x80) return text_byte(c) ? Action::drop_character : Action::pass;
  repeatable_ = true;
  return Action::pass;
}

EmulatorGuard::Action EmulatorGuard::in_string(unsigned char) {
  return Action::pass;
}

EmulatorGuard::Action EmulatorGuard::in_string_escape(unsigned char c) {
  if (c == '\\') {
    parse_ = Parse::text;
    return escape_apart_ ? Action::cancel : Action::pass;
  }
  // Any other byte ends the string and starts an escape sequence with itself.
  begin_escape();
  return in_escape(c);
}

EmulatorGuard::Action EmulatorGuard::in_escape(unsigned char c) {
  if (c == 'P' || c == ']') {
    parse_ = Parse::string;
    string_kind_ = static_cast<char>(c);
  } else if (c == '[') {
    parse_ = Parse::csi;
    sequence_.clear();
    overflow_ = false;
    csi_part_ = CsiPart::leader;
    separators_ = 0;
  } else if (c >= 0x30 && c < 0x7F) {
    parse_ = Parse::text;
    const bool restores = modes_.escape(sequence_, overflow_, c);
    if (c == 'c' && sequence_.empty() && !overflow_) reset();
    control_ended_ = true;
    if (restores) return Action::restores;
  } else if (c >= 0x20 && c < 0x30) {
    if (sequence_.size() < kMaxSequence)
      sequence_ += static_cast<char>(c);
    else
      overflow_ = true;
  }
  return Action::pass;
}

EmulatorGuard::Action EmulatorGuard::in_csi(unsigned char c) {
  if (c >= 0x40 && c < 0x7F) {
    parse_ = Parse::text;
    control_ended_ = c != 'm' || sequence_.find_first_of(" !\"#$%&'()*+,-./") != std::string::npos;
    // A repeat has parameters only; one too long to follow is dropped as well.
    const bool drop =
        c == 'b' && drop_repeat() &&
        (overflow_ || sequence_.find_first_not_of("0123456789;:") == std::string::npos);
    const bool restores = modes_.csi(sequence_, overflow_, c);
    if (drop) return Action::cancel;
    return restores ? Action::restores : Action::pass;
  }
  const CsiByte kind = csi_byte(c);
  if (kind == CsiByte::abandon) {
    parse_ = Parse::text;
    return Action::pass;
  }
  if (sequence_.size() < kMaxSequence) {
    sequence_ += static_cast<char>(c);
  } else {
    overflow_ = true;
  }
  return kind == CsiByte::withhold ? Action::withhold : Action::pass;
}

// A byte of 0x80 or above between sequences: part of a UTF-8 character.
bool EmulatorGuard::text_byte(unsigned char c) {
  if (continues_character(c)) {
    if (utf8_left_ == 0) {
      repeatable_ = false;  // a stray continuation byte
      return false;
    }
    utf8_ = (utf8_ << 6) | (c & 0x3Fu);
    ++utf8_seen_;
    if (--utf8_left_ > 0) return false;
    // Only the two-byte form: the emulator takes longer ones for invalid.
    if (utf8_seen_ == 2 && utf8_ >= 0x80 && utf8_ < 0xA0) return true;
    repeatable_ = surely_takes_one_column(utf8_);
    return false;
  }
  repeatable_ = false;  // until the character is complete
  utf8_seen_ = 1;
  if (c >= 0xC0 && c < 0xE0) {
    utf8_ = c & 0x1Fu;
    utf8_left_ = 1;
  } else if (c >= 0xE0 && c < 0xF0) {
    utf8_ = c & 0x0Fu;
    utf8_left_ = 2;
  } else if (c >= 0xF0 && c < 0xF8) {
    utf8_ = c & 0x07u;
    utf8_left_ = 3;
  } else if (c >= 0xF8 && c < 0xFC) {
    // The emulator still reads the five- and six-byte forms, as characters it cannot show.
    utf8_ = c & 0x03u;
    utf8_left_ = 4;
  } else if (c >= 0xFC && c < 0xFE) {
    utf8_ = c & 0x01u;
    utf8_left_ = 5;
  } else {
    utf8_left_ = 0;
  }
  return false;
}

EmulatorGuard::CsiByte EmulatorGuard::csi_byte(unsigned char c) {
  if (csi_part_ == CsiPart::leader) {
    if (c >= 0x3C && c <= 0x3F) return CsiByte::keep;
    csi_part_ = CsiPart::parameters;
  }
  if (csi_part_ == CsiPart::parameters) {
    if (c == ';' || c == ':') {
      if (separators_ < kMaxParameters) ++separators_;
      return separators_ == kMaxParameters ? CsiByte::withhold : CsiByte::keep;
    }
    if (c >= '0' && c <= '9') {
      return separators_ == kMaxParameters ? CsiByte::withhold : CsiByte::keep;
    }
    csi_part_ = CsiPart::intermediates;
  }
  // Only intermediates stand between the parameters and the final byte; at anything else the
  // emulator drops the sequence, and that byte with it.
  return c >= 0x20 && c < 0x30 ? CsiByte::keep : CsiByte::abandon;
}

void EmulatorGuard::reset() {
  const TextModes modes = modes_;
  *this = EmulatorGuard();
  modes_ = modes;
}

bool EmulatorGuard::append_open_sequence(std::string& out) const {
  switch (parse_) {
    case Parse::text:
      return true;
    case Parse::escape:
      if (overflow_) return false;
      out += '\x1b';
      out += sequence_;
      return true;
    case Parse::csi:
      if (overflow_ || separators_ == kMaxParameters) return false;
      out += "\x1b[";
      out += sequence_;
      return true;
    case Parse::string:
    case Parse::string_escape:
      // What the emulator had of the string is lost with any write anyway.
      out += '\x1b';
      out += string_kind_;
      if (parse_ == Parse::string_escape) out += '\x1b';
      return true;
  }
  return false;
}

}  // namespace kelto::orchestrator
