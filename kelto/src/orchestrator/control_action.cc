/*
 * Turns the text of an action into one of the ControlAction alternatives, or into an error that
 * quotes what was wrong. The whole text is first compared with the fixed names, then checked for
 * the `key:` prefix, whose remainder goes to parse_key_names, and then for `resize:`, whose two
 * numbers are held to the screen limits. Parsing changes no state: carrying the action out is left
 * to the caller.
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

const NamedAction kNamedActions[] = {
    {"interrupt", KeyAction{VINTR, '\x03'}}, {"eof", KeyAction{VEOF, '\x04'}},
    {"suspend", KeyAction{VSUSP, '\x1a'}},   {"quit", KeyAction{VQUIT, '\x1c'}},
    {"terminate", SignalAction{SIGTERM}},    {"kill", SignalAction{SIGKILL}},
    {"hangup", SignalAction{SIGHUP}},        {"close-with-client", CloseWithClientAction{}},
};

constexpr std::string_view kResizePrefix = "resize:";
constexpr std::string_view kKeysPrefix = "key:";

// The end check makes the number fill the whole text, so `24x2` fails although it starts with
// digits. The range is tested before narrowing to 16 bits; otherwise 65616 would wrap to 80. `out`
// is written only on success.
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
    auto keys = parse_key_names(action.substr(kKeysPrefix.size()));
    // Passed on unchanged, so the message names the bad key and not the whole action.
    if (!keys) return std::move(keys).take_error();
    return ControlAction{TypeKeysAction{std::move(*keys)}};
  }
  if (action.starts_with(kResizePrefix)) {
    std::string_view size = action.substr(kResizePrefix.size());
    const size_t x = size.find('x');
    ResizeAction resize{};
    if (x != std::string_view::npos && parse_dimension(size.substr(0, x), kMaxCols, resize.cols) &&
        parse_dimension(size.substr(x + 1), kMaxRows, resize.rows)) {
      return ControlAction{resize};
    }
    return protocol::Error{"invalid size in `" + std::string(action) +
                           "`: expected resize:COLSxROWS with COLS from 1 to " +
                           std::to_string(kMaxCols) + " and ROWS from 1 to " +
                           std::to_string(kMaxRows) + ", e.g. resize:120x40"};
  }
  // Built from the table, so a name added there also shows up in the message.
  std::string valid;
  for (const NamedAction& named : kNamedActions) {
    valid += std::string(named.name) + ", ";
  }
  return protocol::Error{"unknown action `" + std::string(action) + "`, expected one of " + valid +
                         "resize:COLSxROWS, key:NAMES"};
}

}  // namespace kelto::orchestrator
