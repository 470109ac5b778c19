#include "orchestrator/screen/text_modes.h"

#include <span>
#include <string_view>

namespace kelto::orchestrator {
namespace {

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

}  // namespace

bool TextModes::plain() const {
  return !unknown_ && modes_.autowrap && !modes_.insert && !modes_.newline && !modes_.origin &&
         full_region_ && !side_margins_ && (modes_.non_ascii_sets & (1u << modes_.shifted_in)) == 0;
}

bool TextModes::escape(std::string_view intermediates, bool overflow, unsigned char final) {
  return restores_cursor([&] { escape_effect(intermediates, overflow, final); });
}

void TextModes::escape_effect(std::string_view intermediates, bool overflow, unsigned char final) {
  // ESC and a final byte alone; no effect: keypad modes, locking shifts of G1-G3 into the right
  // half (never used for ASCII bytes).
  struct Plain {
    char final;
    void (*apply)(TextModes&);
  };
  static constexpr Plain kPlainEscapes[] = {
      {'7', [](TextModes& m) { m.save(); }},
      {'8', [](TextModes& m) { m.restore(); }},
      {'c', [](TextModes& m) { m.reset(); }},
      {'n', [](TextModes& m) { m.modes_.shifted_in = 2; }},
      {'o', [](TextModes& m) { m.modes_.shifted_in = 3; }},
      {'=', nullptr},
      {'>', nullptr},
      {'~', nullptr},
      {'}', nullptr},
      {'|', nullptr},
  };
  if (overflow) {
    unknown_ = true;
    return;
  }
  if (intermediates.empty()) {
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
  if (intermediates.size() == 1) {
    const char intermediate = intermediates[0];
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

bool TextModes::csi(std::string_view body, bool overflow, unsigned char final) {
  return restores_cursor([&] { csi_effect(body, overflow, final); });
}

void TextModes::csi_effect(std::string_view body, bool overflow, unsigned char final) {
  // CSI finals without a leader that change what we follow.
  struct Effect {
    char final;
    void (*apply)(TextModes&, const CsiArgs&);
  };
  static constexpr Effect kEffects[] = {
      {'h',
       [](TextModes& m, const CsiArgs& args) {
         for (size_t i = 0; i < args.count; ++i) {
           m.set_mode(false, static_cast<unsigned>(args.values[i]), true);
         }
       }},
      {'l',
       [](TextModes& m, const CsiArgs& args) {
         for (size_t i = 0; i < args.count; ++i) {
           m.set_mode(false, static_cast<unsigned>(args.values[i]), false);
         }
       }},
      {'r',
       [](TextModes& m, const CsiArgs& args) {
         const long top = args.values[0];
         const long bottom = args.count > 1 ? args.values[1] : -1;
         m.full_region_ = top <= 1 && (bottom < 0 || bottom == m.rows_);
         m.margins_set_ = true;
       }},
      // The emulator takes it for left and right margins.
      {'s',
       [](TextModes& m, const CsiArgs&) {
         m.margins_set_ = true;
         m.save();
       }},
      {'u', [](TextModes& m, const CsiArgs&) { m.restore(); }},
  };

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
  if (overflow) {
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

void TextModes::set_mode(bool is_private, unsigned number, bool on) {
  if (is_private && on && (number == 1047 || number == 1049)) alternate_asked_ = true;
  // The modes that change where text lands, and what setting or resetting each does.
  struct Mode {
    bool is_private;
    unsigned number;
    void (*apply)(TextModes&, bool on);
  };
  static constexpr Mode kModes[] = {
      {false, 4, [](TextModes& m, bool set) { m.modes_.insert = set; }},
      {false, 20, [](TextModes& m, bool set) { m.modes_.newline = set; }},
      {true, 6, [](TextModes& m, bool set) { m.modes_.origin = set; }},
      {true, 7, [](TextModes& m, bool set) { m.modes_.autowrap = set; }},
      {true, 69,
       [](TextModes& m, bool set) {
         if (set) m.side_margins_ = true;
       }},
      {true, 1048, [](TextModes& m, bool set) { set ? m.save() : m.restore(); }},
      {true, 1049, [](TextModes& m, bool set) { set ? m.save() : m.restore(); }},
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

void TextModes::reset() {
  const uint16_t rows = rows_;
  *this = TextModes();
  rows_ = rows;
}

}  // namespace kelto::orchestrator
