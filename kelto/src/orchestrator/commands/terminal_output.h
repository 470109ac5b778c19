// ScreenControl actions on one terminal's output as positions (position.h), for clients that
// follow the output as a stream rather than compare screens:
//
//   output:FROM                              the text from FROM's line on, at once
//   expect:FROM;TIMEOUT_MS;FLAGS;PATTERN     waits until PATTERN matches the text after FROM
//   marks:FROM;TIMEOUT_MS;KINDS[;TEXT]       waits until prompt marks of KINDS, in that order,
//                                            follow FROM (prompt_marks.h)
//
// FROM is LINE.COL; a '+' after it stands for "or the cursor's position when the command
// starts, whichever is later". FLAGS holds 'l' when a match lies within one line, which lets the
// wait look again only at the lines that changed since it last looked, and may end in 'w' and a
// byte count N: N bytes of text and a ';' come before PATTERN. The text (TEXT for marks:) is
// typed once the wait has its start, so that one command types and waits. `content` is the text
// from FROM's line on (or from the oldest line kept); `summary` a JSON object that says where
// it stands (docs/orchestrator.md, "Output as positions").
#pragma once

#include <string_view>

#include "orchestrator/commands/handlers.h"

namespace kelto::orchestrator {

inline constexpr std::string_view kOutputAction = "output:";
inline constexpr std::string_view kExpectAction = "expect:";
inline constexpr std::string_view kMarksAction = "marks:";

// Whether `action` is one of these; handle_output_action() runs it.
bool is_output_action(std::string_view action);
Reply handle_output_action(CommandContext& context, uint32_t id, std::string_view action);

}  // namespace kelto::orchestrator
