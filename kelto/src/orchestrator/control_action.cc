/*
 * Turns the text of one action into a ControlAction value or an error message; nothing is carried
 * out here. The text is compared with the fixed names first, then tested for the key: prefix,
 * whose rest goes to parse_key_names, and then for resize:, whose two numbers parse_dimension
 * checks. Text that fits none of these gets an error built from the same table that the lookup
 * uses.
 */
#include "orchestrator/control_action.h"

#include <signal.h>
#include <termios.h>

#include <charconv>
#include <string>

namespace kelto::orchestrator {

namespace {

struct NamedAction {
  std::string_view name;
  ControlAction action;
};

// Read twice by parse_control_action, for the lookup and for the list of valid actions in its
// error, so an entry added here is both accepted and announced.
const NamedAction kNamedActions[] = {
    {"interrupt", KeyAction{VINTR, '\x03'}}, {"eof", KeyAction{VEOF, '\x04'}},
    {"suspend", KeyAction{VSUSP, '\x1a'}},   {"quit", KeyAction{VQUIT, '\x1c'}},
    {"terminate", SignalAction{SIGTERM}},    {"kill", SignalAction{SIGKILL}},
    {"hangup", SignalAction{SIGHUP}},        {"close-with-client", CloseWithClientAction{}},
};

constexpr std::string_view kResizePrefix = "resize:";
constexpr std::string_view kKeysPrefix = "key:";

// Names typed by one action: more than any key sequence, little enough to parse in well under a
// millisecond. Text goes with ScreenWrite.
constexpr size_t kMaxKeysBytes = 64 * 1024;

// The action as an error quotes it: its start, cut at a character's boundary, so that a huge
// action does not make a huge reply.
std::string quoted(std::string_view action) {
  constexpr size_t kShown = 64;
  if (action.size() <= kShown) return std::string(action);
  // action[end] is the first byte left out. While that is a UTF-8 continuation byte the cut would
  // split a character, so it moves back: after 63 ASCII bytes and a two-byte letter, from 64 to
  // 63.
  size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(action[end]) & 0xC0) == 0x80) --end;
  return std::string(action.substr(0, end)) + "...";
}

// The number must fill the whole text, since from_chars stops quietly at the first other
// character. The range is checked before the cast, as 65537 would otherwise narrow to 1. `out` is
// written only on success.
bool parse_dimension(std::string_view text, uint16_t max, uint16_t& out) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > max) {
    return false;
  }
  out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

protocol::Expected<ControlAction> parse_control_action(std::string_view action) {
  for (const NamedAction& named : kNamedActions) {
    if (named.name == action) return named.action;
  }
  if (action.starts_with(kKeysPrefix)) {
    // Checked before parsing, so an oversized list costs no work per key.
    if (action.size() - kKeysPrefix.size() > kMaxKeysBytes) {
      return protocol::Error{"key:NAMES of " + std::to_string(action.size() - kKeysPrefix.size()) +
                             " bytes is longer than the limit of " + std::to_string(kMaxKeysBytes) +
                             "; send text with ScreenWrite"};
    }
    auto keys = parse_key_names(action.substr(kKeysPrefix.size()));
    if (!keys) return std::move(keys).take_error();
    return ControlAction{TypeKeysAction{std::move(*keys)}};
  }
  if (action.starts_with(kResizePrefix)) {
    std::string_view size = action.substr(kResizePrefix.size());
    // Splits at the first x; in 80x24x2 the rows are then "24x2", which parse_dimension refuses.
    const size_t x = size.find('x');
    ResizeAction resize{};
    if (x != std::string_view::npos && parse_dimension(size.substr(0, x), kMaxCols, resize.cols) &&
        parse_dimension(size.substr(x + 1), kMaxRows, resize.rows)) {
      return ControlAction{resize};
    }
    return protocol::Error{"invalid size in `" + quoted(action) +
                           "`: expected resize:COLSxROWS with COLS from 1 to " +
                           std::to_string(kMaxCols) + " and ROWS from 1 to " +
                           std::to_string(kMaxRows) + ", e.g. resize:120x40"};
  }
  std::string valid;
  for (const NamedAction& named : kNamedActions) {
    valid += std::string(named.name) + ", ";
  }
  return protocol::Error{"unknown action `" + quoted(action) + "`, expected one of " + valid +
                         "resize:COLSxROWS, key:NAMES"};
}

}  // namespace kelto::orchestrator
