// Text a program or a title holds, made safe to print on a terminal or to show as one entry of a
// list: control characters (C0 but line feed, DEL, C1) shown as '?', so that nothing in it can
// act on the terminal it is printed to or start a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace kelto::orchestrator {

std::string printable(std::string_view text, bool keep_line_feeds);

}  // namespace kelto::orchestrator
