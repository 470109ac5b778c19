// The actions of ScreenControl: keys the terminal's line discipline turns into signals or an end
// of input, signals for the program's process groups, resizing, named keys, and closing the
// terminal when the client's process ends.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "orchestrator/key_names.h"
#include "orchestrator/screen/screen.h"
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
// key:NAMES: typed in order, encoded by the terminal's keyboard modes at the time.
struct TypeKeysAction {
  std::vector<KeyPress> keys;
};
// close-with-client: the terminal closes when the process behind the request's connection ends.
struct CloseWithClientAction {};
using ControlAction =
    std::variant<KeyAction, SignalAction, ResizeAction, TypeKeysAction, CloseWithClientAction>;

inline constexpr uint16_t kMaxCols = Screen::kMaxCols;
inline constexpr uint16_t kMaxRows = Screen::kMaxRows;

// "interrupt", "eof", "suspend", "quit", "terminate", "kill", "hangup", "resize:COLSxROWS",
// "key:NAMES" or "close-with-client". Errors name the valid actions, or the unknown key.
protocol::Expected<ControlAction> parse_control_action(std::string_view action);

}  // namespace kelto::orchestrator
