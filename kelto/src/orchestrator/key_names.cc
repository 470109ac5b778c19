#include "orchestrator/key_names.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace kelto::orchestrator {

namespace {

// Aliases are rows of their own with the same key code. Space has no key code and carries its
// character instead, because a literal space separates tokens.
constexpr KeyName kNoFunctionKeys[] = {
    {"Enter", VTERM_KEY_ENTER, 0},
    {"Tab", VTERM_KEY_TAB, 0},
    {"Escape", VTERM_KEY_ESCAPE, 0},
    {"Esc", VTERM_KEY_ESCAPE, 0},
    {"Space", VTERM_KEY_NONE, U' '},
    {"BSpace", VTERM_KEY_BACKSPACE, 0},
    {"Backspace", VTERM_KEY_BACKSPACE, 0},
    {"Up", VTERM_KEY_UP, 0},
    {"Down", VTERM_KEY_DOWN, 0},
    {"Left", VTERM_KEY_LEFT, 0},
    {"Right", VTERM_KEY_RIGHT, 0},
    {"Home", VTERM_KEY_HOME, 0},
    {"End", VTERM_KEY_END, 0},
    {"PageUp", VTERM_KEY_PAGEUP, 0},
    {"PgUp", VTERM_KEY_PAGEUP, 0},
    {"PageDown", VTERM_KEY_PAGEDOWN, 0},
    {"PgDn", VTERM_KEY_PAGEDOWN, 0},
    {"Insert", VTERM_KEY_INS, 0},
    {"Delete", VTERM_KEY_DEL, 0},
    {"KP0", VTERM_KEY_KP_0, 0},
    {"KP1", VTERM_KEY_KP_1, 0},
    {"KP2", VTERM_KEY_KP_2, 0},
    {"KP3", VTERM_KEY_KP_3, 0},
    {"KP4", VTERM_KEY_KP_4, 0},
    {"KP5", VTERM_KEY_KP_5, 0},
    {"KP6", VTERM_KEY_KP_6, 0},
    {"KP7", VTERM_KEY_KP_7, 0},
    {"KP8", VTERM_KEY_KP_8, 0},
    {"KP9", VTERM_KEY_KP_9, 0},
    {"KPEnter", VTERM_KEY_KP_ENTER, 0},
    {"KPPlus", VTERM_KEY_KP_PLUS, 0},
    {"KPMinus", VTERM_KEY_KP_MINUS, 0},
    {"KPMultiply", VTERM_KEY_KP_MULT, 0},
    {"KPDivide", VTERM_KEY_KP_DIVIDE, 0},
    {"KPPeriod", VTERM_KEY_KP_PERIOD, 0},
    {"KPComma", VTERM_KEY_KP_COMMA, 0},
    {"KPEqual", VTERM_KEY_KP_EQUAL, 0},
};
constexpr size_t kFunctionKeys = 12;

// The array has exactly one slot per row of both sources. A slot left unfilled would have an empty
// name, and an empty token would then match it instead of failing.
constexpr auto kKeyNames = [] {
  std::array<KeyName, std::size(kNoFunctionKeys) + kFunctionKeys> all{};
  size_t i = 0;
  for (const KeyName& named : kNoFunctionKeys) all[i++] = named;
  constexpr std::string_view kFunctionNames[kFunctionKeys] = {
      "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  for (size_t n = 0; n < kFunctionKeys; ++n) {
    all[i++] = {kFunctionNames[n], static_cast<VTermKey>(VTERM_KEY_FUNCTION(n + 1)), 0};
  }
  return all;
}();

struct Modifier {
  std::string_view prefix;
  VTermModifier bit;
};
// These prefixes are matched with their case, unlike key names: `c-x` is an unknown key.
constexpr Modifier kModifiers[] = {
    {"C-", VTERM_MOD_CTRL}, {"M-", VTERM_MOD_ALT}, {"S-", VTERM_MOD_SHIFT}};

// Folds ASCII letters only, whatever the locale.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The code point when `text` is exactly one well-formed UTF-8 character.
bool single_character(std::string_view text, char32_t& out) {
  if (text.empty()) return false;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  char32_t cp;
  if (lead < 0x80) {
    length = 1, cp = lead;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4, cp = lead & 0x07;
  } else {
    return false;
  }
  if (text.size() != length) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: for C3 A9 the lead gives 3, and 3 << 6 | 0x29 is 0xE9,
    // é.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. E0 80 80 decodes to 0
  // with length 3, which is below 0x800, so it is refused as overlong. Surrogates are refused too.
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  return true;
}

protocol::Expected<KeyPress> parse_key(std::string_view token) {
  KeyPress press;
  std::string_view rest = token;
  // A prefix counts only when something follows it: "C-" alone is no key, "C--" is Ctrl+'-'.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const Modifier& modifier : kModifiers) {
      if (rest.size() > modifier.prefix.size() && rest.starts_with(modifier.prefix)) {
        press.modifiers = static_cast<VTermModifier>(press.modifiers | modifier.bit);
        rest.remove_prefix(modifier.prefix.size());
        stripped = true;
      }
    }
  }
  if (single_character(rest, press.character) && press.character != U' ') return press;
  for (const KeyName& named : kKeyNames) {
    if (same_name(named.name, rest)) {
      press.key = named.key;
      press.character = named.character;
      return press;
    }
  }
  return protocol::Error{"unknown key `" + std::string(token) + "`"};
}

// The control byte that Ctrl with `character` sends on a keyboard: the letters, @ [ \ ] ^ _ and
// Space give 0x00 to 0x1F, ? gives DEL. Nothing for the others.
std::optional<char32_t> control_byte(char32_t character) {
  if (character >= U'a' && character <= U'z') return character - U'a' + 1;
  if (character >= U'@' && character <= U'_') return character - U'@';  // capitals too
  if (character == U' ') return 0;
  if (character == U'?') return 0x7F;
  return std::nullopt;
}

// The emulator's keyboard sends Ctrl with i, j, m and [ in its CSI u form and cuts a character
// after Alt's ESC to one byte; a keyboard sends the control byte, and ESC before the whole
// character. Such presses are given to the emulator as what they send: the control byte as a
// character of its own, and ESC as a press before the character.
void append_as_sent(KeyPress press, std::vector<KeyPress>& out) {
  if (press.key != VTERM_KEY_NONE) {
    out.push_back(press);
    return;
  }
  // Shift with a character other than Space changes nothing: the character is what it typed.
  if (press.character != U' ') {
    press.modifiers = static_cast<VTermModifier>(press.modifiers & ~VTERM_MOD_SHIFT);
  }
  if ((press.modifiers & VTERM_MOD_CTRL) && !(press.modifiers & VTERM_MOD_SHIFT)) {
    if (auto control = control_byte(press.character)) {
      press.character = *control;
      press.modifiers = static_cast<VTermModifier>(press.modifiers & ~VTERM_MOD_CTRL);
    }
  }
  if (press.modifiers == VTERM_MOD_ALT) {
    out.push_back(KeyPress{VTERM_KEY_NONE, U'\x1b', VTERM_MOD_NONE});
    press.modifiers = VTERM_MOD_NONE;
  }
  out.push_back(press);
}

}  // namespace

// The span refers to static storage, so it stays valid for the whole run.
std::span<const KeyName> key_names() {
  return kKeyNames;
}

protocol::Expected<std::vector<KeyPress>> parse_key_names(std::string_view names) {
  if (names.empty()) return protocol::Error{"no key named: expected key:NAME [NAME ...]"};
  std::vector<KeyPress> keys;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(names.find(' ', start), names.size());
    auto key = parse_key(names.substr(start, end - start));
    if (!key) return std::move(key).take_error();
    append_as_sent(*key, keys);
    if (end == names.size()) break;
    start = end + 1;
  }
  return keys;
}

}  // namespace kelto::orchestrator
