// UTF-8 validity of byte strings: every incoming line is checked once here before it is parsed,
// and so are byte strings that did not come through a line, such as those of a captured Python
// payload.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelto::protocol {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The length of the longest prefix of `text` that is well-formed UTF-8 and ends on a character
// boundary: text.size() when the whole text is valid, else the offset of the first bad sequence.
std::size_t valid_utf8_prefix(std::string_view text);

}  // namespace kelto::protocol
