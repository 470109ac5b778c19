// Named keys as a person would type them ("Up", "C-c", "M-x", "S-Tab", "F1", "q"), parsed into
// the emulator's own key codes so that the bytes sent follow the program's keyboard modes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <vterm_keycodes.h>

#include "protocol/expected.h"

namespace kelto::orchestrator {

// One keypress: a named key, or (key == VTERM_KEY_NONE) a Unicode character, with modifiers.
struct KeyPress {
  VTermKey key = VTERM_KEY_NONE;
  char32_t character = 0;
  VTermModifier modifiers = VTERM_MOD_NONE;
  bool operator==(const KeyPress&) const = default;
};

struct KeyName {
  std::string_view name;
  VTermKey key;
  char32_t character;  // for keys typed as a character (Space)
};

// Every key name, aliases included, in the order docs/orchestrator.md lists them. Names are
// matched without regard to case.
std::span<const KeyName> key_names();

// Key names separated by single spaces: "Escape : w q Enter". A name may carry the prefixes C-
// (Ctrl), M- (Alt) and S- (Shift) in any order; a token of one character other than a space is
// that character. Fails with "unknown key `X`" naming the first token that is none of these.
// Characters come out as the presses to give the emulator's keyboard, which sends some of them
// otherwise than a keyboard does: Ctrl with a letter (or @ [ \ ] ^ _ ? Space) is its control
// byte, Alt with a character is ESC followed by that character, and Shift with a character other
// than Space is dropped.
protocol::Expected<std::vector<KeyPress>> parse_key_names(std::string_view names);

}  // namespace kelto::orchestrator
