// UTF-8 validity of byte strings that did not come through the JSON reader (which checks its
// own input), such as the byte strings of a captured Python payload.
#pragma once

#include <string_view>

namespace kelto::protocol {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace kelto::protocol
