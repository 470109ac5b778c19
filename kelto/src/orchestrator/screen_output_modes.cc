#include "orchestrator/screen_output_modes.h"

#include <string_view>
#include <utility>

namespace kelto::orchestrator {
namespace {

constexpr size_t kMaxSequence = 256;

constexpr bool is_plain_byte(unsigned char c) {
  return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n';
}

// DEC private modes that only concern input, the cursor's look, the alternate screen or the
// colours: none changes where text lands on the normal screen.
constexpr bool is_harmless_private_mode(unsigned number) {
  switch (number) {
    case 1:
    case 5:
    case 9:
    case 12:
    case 25:
    case 47:
    case 1000:
    case 1002:
    case 1003:
    case 1004:
    case 1005:
    case 1006:
    case 1015:
    case 1047:
    case 2004:
    case 2026:
      return true;
    default:
      return false;
  }
}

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

// A byte of 0x80 or above between sequences: part of a UTF-8 character.
void OutputModes::text_byte(unsigned char c) {
  if (c >= 0x80 && c < 0xC0) {
    if (utf8_left_ == 0) {
      repeatable_ = false;  // a stray continuation byte
      return;
    }
    utf8_ = (utf8_ << 6) | (c & 0x3Fu);
    if (--utf8_left_ == 0) repeatable_ = surely_takes_one_column(utf8_);
    return;
  }
  repeatable_ = false;  // until the character is complete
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
}

size_t OutputModes::plain_prefix(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && is_plain_byte(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

bool OutputModes::plain() const {
  return parse_ == Parse::text && !unknown_ && modes_.autowrap && !modes_.insert &&
         !modes_.newline && !modes_.origin && full_region_ && !side_margins_ &&
         (modes_.non_ascii_sets & (1u << modes_.shifted_in)) == 0;
}

OutputModes::Action OutputModes::consume(unsigned char c) {
  if (c < 0x80) utf8_left_ = 0;
  if (parse_ == Parse::string_escape && (c < 0x20 || c == 0x7F)) escape_apart_ = true;
  if (c == 0x00 || c == 0x7F) return Action::pass;  // ignored in every state
  if (c == 0x18 || c == 0x1A) {                     // CAN and SUB abandon any sequence
    parse_ = Parse::text;
    return Action::pass;
  }
  if (c == 0x1B) {
    if (parse_ == Parse::string) {
      parse_ = Parse::string_escape;
      escape_apart_ = false;
    } else {
      parse_ = Parse::escape;
      sequence_.clear();
      overflow_ = false;
    }
    return Action::pass;
  }
  if (c == 0x07 && parse_ == Parse::string) {
    parse_ = Parse::text;
    return Action::pass;
  }
  if (c < 0x20) {  // controls act inside sequences too
    control(c);
    return Action::pass;
  }
  switch (parse_) {
    case Parse::text:
      if (c >= 0x80) {
        text_byte(c);
      } else {
        repeatable_ = true;
      }
      return Action::pass;
    case Parse::string:
      return Action::pass;
    case Parse::string_escape:
      if (c == '\\') {
        parse_ = Parse::text;
        return escape_apart_ ? Action::cancel : Action::pass;
      }
      // Any other byte ends the string and starts an escape sequence with itself.
      parse_ = Parse::escape;
      sequence_.clear();
      overflow_ = false;
      [[fallthrough]];
    case Parse::escape:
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
    case Parse::csi:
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
  return Action::pass;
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

void OutputModes::control(unsigned char c) {
  if (c == 0x0E) modes_.shifted_in = 1;  // SO
  if (c == 0x0F) modes_.shifted_in = 0;  // SI
}

void OutputModes::escape(unsigned char final) {
  if (overflow_) {
    unknown_ = true;
    return;
  }
  if (sequence_.empty()) {
    switch (final) {
      case '7':
        save();
        return;
      case '8':
        restore();
        return;
      case 'c':
        reset();
        return;
      case 'n':
        modes_.shifted_in = 2;
        return;
      case 'o':
        modes_.shifted_in = 3;
        return;
      case '=':
      case '>':
      case '~':
      case '}':
      case '|':
        return;
      default:
        // ESC 0x40-0x5F stands for a C1 control: index, next line, reverse index, tab set and
        // single shifts move the cursor or pick the set of one character, nothing lasting.
        if (final >= 0x40 && final < 0x60) return;
        unknown_ = true;
        return;
    }
  }
  if (sequence_.size() == 1) {
    const char intermediate = sequence_[0];
    int set = -1;
    switch (intermediate) {
      case '(':
        set = 0;
        break;
      case ')':
      case '-':
        set = 1;
        break;
      case '*':
      case '.':
        set = 2;
        break;
      case '+':
      case '/':
        set = 3;
        break;
      case '#':  // line sizes are per row and checked on the rows; DECALN only fills
        if (final == '3' || final == '4' || final == '5' || final == '6' || final == '8') return;
        break;
      case ' ':
        if (final == 'F' || final == 'G') return;
        break;
      default:
        break;
    }
    if (set >= 0) {
      const uint8_t bit = static_cast<uint8_t>(1u << set);
      if (final == 'B' && intermediate != '-' && intermediate != '.' && intermediate != '/') {
        modes_.non_ascii_sets &= static_cast<uint8_t>(~bit);
      } else {
        modes_.non_ascii_sets |= bit;
      }
      return;
    }
  }
  unknown_ = true;
}

void OutputModes::csi(unsigned char final) {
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
    return;
  }
  if (!intermediates.empty()) {
    const bool harmless = intermediates.size() == 1 && ((intermediates[0] == ' ' && final == 'q') ||
                                                        (intermediates[0] == '"' && final == 'q') ||
                                                        (intermediates[0] == '$' && final == 'p'));
    if (!harmless) unknown_ = true;
    return;
  }
  // The parameters as numbers, a missing one as -1.
  long args[kMaxParameters];
  size_t count = 0;
  long value = -1;
  bool bad = false;
  for (const char ch : params) {
    if (ch >= '0' && ch <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (ch - '0');
      if (value > 1'000'000) value = 1'000'000;
    } else if (ch == ';' || ch == ':') {
      if (count < kMaxParameters)
        args[count++] = value;
      else
        bad = true;
      value = -1;
    } else {
      bad = true;
    }
  }
  if (count < kMaxParameters)
    args[count++] = value;
  else
    bad = true;

  if (leader == '>' || leader == '<' || leader == '=') return;  // queries and key reporting
  if (leader == '?') {
    if (final == 'h' || final == 'l') {
      if (bad) {
        unknown_ = true;
        return;
      }
      const bool on = final == 'h';
      for (size_t i = 0; i < count; ++i) set_mode(true, static_cast<unsigned>(args[i]), on);
      return;
    }
    if (final == 'J' || final == 'K' || final == 'n') return;
    unknown_ = true;
    return;
  }
  if (leader != 0 || bad) {
    unknown_ = true;
    return;
  }
  switch (final) {
    case 'h':
    case 'l':
      for (size_t i = 0; i < count; ++i) {
        set_mode(false, static_cast<unsigned>(args[i]), final == 'h');
      }
      return;
    case 'r': {
      const long top = args[0];
      const long bottom = count > 1 ? args[1] : -1;
      full_region_ = top <= 1 && (bottom < 0 || bottom == rows_);
      margins_set_ = true;
      return;
    }
    case 's':  // the emulator takes it for left and right margins
      margins_set_ = true;
      save();
      return;
    case 'u':
      restore();
      return;
    default:
      break;
  }
  // Cursor movement, erasing, inserting and deleting, scrolling the region, reports.
  static constexpr std::string_view kHarmless = "@ABCDEFGHIJKLMPSTXZ`abcdefgimnqtx";
  if (kHarmless.find(static_cast<char>(final)) == std::string_view::npos) unknown_ = true;
}

void OutputModes::set_mode(bool is_private, unsigned number, bool on) {
  if (!is_private) {
    if (number == 4) modes_.insert = on;
    if (number == 20) modes_.newline = on;
    return;
  }
  switch (number) {
    case 6:
      modes_.origin = on;
      return;
    case 7:
      modes_.autowrap = on;
      return;
    case 69:
      if (on) side_margins_ = true;
      return;
    case 1048:
    case 1049:
      if (on)
        save();
      else
        restore();
      return;
    default:
      if (!is_harmless_private_mode(number)) unknown_ = true;
      return;
  }
}

void OutputModes::reset() {
  const uint16_t rows = rows_;
  *this = OutputModes();
  rows_ = rows;
}

}  // namespace kelto::orchestrator
