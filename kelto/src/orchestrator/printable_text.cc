#include "orchestrator/printable_text.h"

namespace kelto::orchestrator {

std::string printable(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += '?';
      ++i;
    } else if ((byte < 0x20 && !(keep_line_feeds && byte == '\n')) || byte == 0x7F) {
      out += '?';
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace kelto::orchestrator
