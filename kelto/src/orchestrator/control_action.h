// The actions of ScreenControl: keys the terminal's line discipline turns into signals or an end
// of input, signals for the program's process groups, and resizing.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "orchestrator/screen.h"
#include "protocol/expected.h"

namespace kelto::orchestrator {

// Types the terminal's own character for `cc_index` (VINTR, VEOF, ...), as a keypress would.
struct KeyAction {
  int cc_index;
  char fallback;
};
struct SignalAction {
  int signal;
};
struct ResizeAction {
  uint16_t cols;
  uint16_t rows;
};
using ControlAction = std::variant<KeyAction, SignalAction, ResizeAction>;

inline constexpr uint16_t kMaxCols = Screen::kMaxCols;
inline constexpr uint16_t kMaxRows = Screen::kMaxRows;

// "interrupt", "eof", "suspend", "quit", "terminate", "kill", "hangup" or "resize:COLSxROWS".
// Errors name the valid actions.
protocol::Expected<ControlAction> parse_control_action(std::string_view action);

}  // namespace kelto::orchestrator
