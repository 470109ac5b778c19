#include "orchestrator/screen/output_modes.h"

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

// DEC private modes that only concern input, the cursor's look, the alternate screen or the
// colours: none changes where text lands on the normal screen.
constexpr unsigned kHarmlessPrivateModes[] = {
    1, 5, 9, 12, 25, 47, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 1047, 2004, 2026,
};

// Final bytes that, after the intermediate byte, change nothing we follow.
struct HarmlessFinals {
  char intermediate;
  std::string_view finals;
};
// ESC # 3-6 set line sizes, which are per row and checked on the rows; ESC # 8 (DECALN) only
// fills. ESC SP F and G choose how C1 controls are sent.
constexpr HarmlessFinals kHarmlessEscapes[] = {{'#', "34568"}, {' ', "FG"}};
// The cursor's shape, character protection, mode reports.
constexpr HarmlessFinals kHarmlessCsiIntermediates[] = {{' ', "q"}, {'"', "q"}, {'$', "p"}};

constexpr bool is_harmless(std::span<const HarmlessFinals> table, char intermediate,
                           unsigned char final) {
  for (const HarmlessFinals& entry : table) {
    if (entry.intermediate == intermediate) {
      return entry.finals.find(static_cast<char>(final)) != std::string_view::npos;
    }
  }
  return false;
}

// ESC with one intermediate designates one of the four character sets; the 96-character sets
// never hold ASCII.
struct Designator {
  char intermediate;
  uint8_t set;
  bool ninety_six;
};
constexpr Designator kDesignators[] = {
    {'(', 0, false}, {')', 1, false}, {'-', 1, true}, {'*', 2, false},
    {'.', 2, true},  {'+', 3, false}, {'/', 3, true},
};

// CSI finals without a leader that move the cursor, erase, insert, delete, scroll the region or
// report: none changes where later text lands.
constexpr std::string_view kHarmlessCsiFinals = "@ABCDEFGHIJKLMPSTXZ`abcdefgimnqtx";
// With the leader '?': erasing that spares protected cells, and reports.
constexpr std::string_view kHarmlessPrivateCsiFinals = "JKn";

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

void OutputModes::skipped(std::string_view plain) {
  if (plain.empty()) return;
  utf8_left_ = 0;
  if (plain.find_first_not_of("\r\n") != std::string_view::npos) repeatable_ = true;
}

size_t OutputModes::plain_prefix(std::string_view bytes) {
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

bool OutputModes::plain() const {
  return parse_ == Parse::text && !unknown_ && modes_.autowrap && !modes_.insert &&
         !modes_.newline && !modes_.origin && full_region_ && !side_margins_ &&
         (modes_.non_ascii_sets & (1u << modes_.shifted_in)) == 0;
}

OutputModes::Action OutputModes::consume(unsigned char c) {
  if (utf8_left_ > 0 && !continues_character(c)) {
    // A character is under way only between sequences, where such a byte passes.
    utf8_left_ = 0;
    consume_byte(c);
    return Action::replace_character;
  }
  return consume_byte(c);
}

OutputModes::Action OutputModes::consume_byte(unsigned char c) {
  using State = Action (OutputModes::*)(unsigned char);
  // Indexed by Parse.
  static constexpr State kStates[] = {
      &OutputModes::in_text,   &OutputModes::in_escape,        &OutputModes::in_csi,
      &OutputModes::in_string, &OutputModes::in_string_escape,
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
      modes_.shifted_in = 1;
      return Action::pass;
    case ByteClass::shift_in:
      modes_.shifted_in = 0;
      return Action::pass;
    case ByteClass::other:
      break;
  }
  return (this->*kStates[static_cast<size_t>(parse_)])(c);
}

void OutputModes::begin_escape() {
  parse_ = Parse::escape;
  sequence_.clear();
  overflow_ = false;
}

OutputModes::Action OutputModes::in_text(unsigned char c) {
  if (c >= 0x80) return text_byte(c) ? Action::drop_character : Action::pass;
  repeatable_ = true;
  return Action::pass;
}

OutputModes::Action OutputModes::in_string(unsigned char) {
  return Action::pass;
}

OutputModes::Action OutputModes::in_string_escape(unsigned char c) {
  if (c == '\\') {
    parse_ = Parse::text;
    return escape_apart_ ? Action::cancel : Action::pass;
  }
  // Any other byte ends the string and starts an escape sequence with itself.
  begin_escape();
  return in_escape(c);
}

OutputModes::Action OutputModes::in_escape(unsigned char c) {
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
    escape(c);
    if (std::exchange(cursor_restored_, false)) return Action::restores;
  } else if (c >= 0x20 && c < 0x30) {
    if (sequence_.size() < kMaxSequence)
      sequence_ += static_cast<char>(c);
    else
      overflow_ = true;
  }
  return Action::pass;
}

OutputModes::Action OutputModes::in_csi(unsigned char c) {
  if (c >= 0x40 && c < 0x7F) {
    parse_ = Parse::text;
    // A repeat has parameters only; one too long to follow is dropped as well.
    const bool drop =
        c == 'b' && drop_repeat() &&
        (overflow_ || sequence_.find_first_not_of("0123456789;:") == std::string::npos);
    csi(c);
    if (drop) return Action::cancel;
    return std::exchange(cursor_restored_, false) ? Action::restores : Action::pass;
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
bool OutputModes::text_byte(unsigned char c) {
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
  } else {
    utf8_left_ = 0;
  }
  return false;
}

OutputModes::CsiByte OutputModes::csi_byte(unsigned char c) {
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

bool OutputModes::append_open_sequence(std::string& out) const {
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

void OutputModes::escape(unsigned char final) {
  // ESC and a final byte alone; no effect: keypad modes, locking shifts of G1-G3 into the right
  // half (never used for ASCII bytes).
  struct Plain {
    char final;
    void (*apply)(OutputModes&);
  };
  static constexpr Plain kPlainEscapes[] = {
      {'7', [](OutputModes& m) { m.save(); }},
      {'8', [](OutputModes& m) { m.restore(); }},
      {'c', [](OutputModes& m) { m.reset(); }},
      {'n', [](OutputModes& m) { m.modes_.shifted_in = 2; }},
      {'o', [](OutputModes& m) { m.modes_.shifted_in = 3; }},
      {'=', nullptr},
      {'>', nullptr},
      {'~', nullptr},
      {'}', nullptr},
      {'|', nullptr},
  };
  if (overflow_) {
    unknown_ = true;
    return;
  }
  if (sequence_.empty()) {
    for (const Plain& entry : kPlainEscapes) {
      if (entry.final != static_cast<char>(final)) continue;
      if (entry.apply) entry.apply(*this);
      return;
    }
    // ESC 0x40-0x5F stands for a C1 control: index, next line, reverse index, tab set and
    // single shifts move the cursor or pick the set of one character, nothing lasting.
    if (final < 0x40 || final >= 0x60) unknown_ = true;
    return;
  }
  if (sequence_.size() == 1) {
    const char intermediate = sequence_[0];
    for (const Designator& designator : kDesignators) {
      if (designator.intermediate != intermediate) continue;
      const auto bit = static_cast<uint8_t>(1u << designator.set);
      if (final == 'B' && !designator.ninety_six) {
        modes_.non_ascii_sets &= static_cast<uint8_t>(~bit);
      } else {
        modes_.non_ascii_sets |= bit;
      }
      return;
    }
    if (is_harmless(kHarmlessEscapes, intermediate, final)) return;
  }
  unknown_ = true;
}

void OutputModes::csi(unsigned char final) {
  // CSI finals without a leader that change what we follow.
  struct Effect {
    char final;
    void (*apply)(OutputModes&, const CsiArgs&);
  };
  static constexpr Effect kEffects[] = {
      {'h',
       [](OutputModes& m, const CsiArgs& args) {
         for (size_t i = 0; i < args.count; ++i) {
           m.set_mode(false, static_cast<unsigned>(args.values[i]), true);
         }
       }},
      {'l',
       [](OutputModes& m, const CsiArgs& args) {
         for (size_t i = 0; i < args.count; ++i) {
           m.set_mode(false, static_cast<unsigned>(args.values[i]), false);
         }
       }},
      {'r',
       [](OutputModes& m, const CsiArgs& args) {
         const long top = args.values[0];
         const long bottom = args.count > 1 ? args.values[1] : -1;
         m.full_region_ = top <= 1 && (bottom < 0 || bottom == m.rows_);
         m.margins_set_ = true;
       }},
      // The emulator takes it for left and right margins.
      {'s',
       [](OutputModes& m, const CsiArgs&) {
         m.margins_set_ = true;
         m.save();
       }},
      {'u', [](OutputModes& m, const CsiArgs&) { m.restore(); }},
  };

  std::string_view body = sequence_;
  char leader = 0;
  if (!body.empty() && body[0] >= 0x3C && body[0] <= 0x3F) {
    leader = body[0];
    body.remove_prefix(1);
  }
  size_t params_end = 0;
  while (params_end < body.size() && body[params_end] >= 0x30 && body[params_end] <= 0x3F) {
    ++params_end;
  }
  const std::string_view params = body.substr(0, params_end);
  const std::string_view intermediates = body.substr(params_end);

  if (final == 'm' && intermediates.empty()) return;  // colours, however long
  if (overflow_) {
    unknown_ = true;
    if (final == 'h') alternate_asked_ = true;
    return;
  }
  if (!intermediates.empty()) {
    if (intermediates.size() != 1 ||
        !is_harmless(kHarmlessCsiIntermediates, intermediates[0], final)) {
      unknown_ = true;
    }
    return;
  }
  CsiArgs args;
  long value = -1;
  const auto add = [&] {
    if (args.count < kMaxParameters)
      args.values[args.count++] = value;
    else
      args.bad = true;
    value = -1;
  };
  for (const char ch : params) {
    if (ch >= '0' && ch <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (ch - '0');
      if (value > 1'000'000) value = 1'000'000;
    } else if (ch == ';' || ch == ':') {
      add();
    } else {
      args.bad = true;
    }
  }
  add();

  if (leader == '>' || leader == '<' || leader == '=') return;  // queries and key reporting
  if (leader == '?') {
    if (final == 'h' || final == 'l') {
      if (args.bad) {
        unknown_ = true;
        if (final == 'h') alternate_asked_ = true;
        return;
      }
      for (size_t i = 0; i < args.count; ++i) {
        set_mode(true, static_cast<unsigned>(args.values[i]), final == 'h');
      }
      return;
    }
    if (kHarmlessPrivateCsiFinals.find(static_cast<char>(final)) == std::string_view::npos) {
      unknown_ = true;
    }
    return;
  }
  if (leader != 0 || args.bad) {
    unknown_ = true;
    return;
  }
  for (const Effect& effect : kEffects) {
    if (effect.final == static_cast<char>(final)) return effect.apply(*this, args);
  }
  if (kHarmlessCsiFinals.find(static_cast<char>(final)) == std::string_view::npos) unknown_ = true;
}

void OutputModes::set_mode(bool is_private, unsigned number, bool on) {
  if (is_private && on && (number == 1047 || number == 1049)) alternate_asked_ = true;
  // The modes that change where text lands, and what setting or resetting each does.
  struct Mode {
    bool is_private;
    unsigned number;
    void (*apply)(OutputModes&, bool on);
  };
  static constexpr Mode kModes[] = {
      {false, 4, [](OutputModes& m, bool set) { m.modes_.insert = set; }},
      {false, 20, [](OutputModes& m, bool set) { m.modes_.newline = set; }},
      {true, 6, [](OutputModes& m, bool set) { m.modes_.origin = set; }},
      {true, 7, [](OutputModes& m, bool set) { m.modes_.autowrap = set; }},
      {true, 69,
       [](OutputModes& m, bool set) {
         if (set) m.side_margins_ = true;
       }},
      {true, 1048, [](OutputModes& m, bool set) { set ? m.save() : m.restore(); }},
      {true, 1049, [](OutputModes& m, bool set) { set ? m.save() : m.restore(); }},
  };
  for (const Mode& mode : kModes) {
    if (mode.is_private == is_private && mode.number == number) return mode.apply(*this, on);
  }
  if (!is_private) return;
  for (const unsigned harmless : kHarmlessPrivateModes) {
    if (harmless == number) return;
  }
  unknown_ = true;
}

void OutputModes::reset() {
  const uint16_t rows = rows_;
  *this = OutputModes();
  rows_ = rows;
}

}  // namespace kelto::orchestrator
