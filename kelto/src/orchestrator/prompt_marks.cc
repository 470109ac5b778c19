#include "orchestrator/prompt_marks.h"

#include <charconv>
#include <cstring>

namespace kelto::orchestrator {
namespace {

constexpr char kBel = '\x07';
constexpr char kEsc = '\x1b';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';

const char* find(const char* from, const char* end, char byte) {
  return static_cast<const char*>(std::memchr(from, byte, static_cast<size_t>(end - from)));
}

// Parses an OSC body "133;K[;params]"; kind 0 when it is not a mark.
PromptMark parse(std::string_view body) {
  constexpr std::string_view kPrefix = "133;";
  if (!body.starts_with(kPrefix) || body.size() == kPrefix.size()) return {};
  body.remove_prefix(kPrefix.size());
  const char kind = body[0];
  if (kind < 'A' || kind > 'D' || (body.size() > 1 && body[1] != ';')) return {};
  PromptMark mark{kind, std::nullopt};
  if (kind == 'D' && body.size() > 2) {
    std::string_view code = body.substr(2);
    code = code.substr(0, code.find(';'));
    int32_t value = 0;
    auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (error == std::errc() && end == code.data() + code.size()) mark.exit_code = value;
  }
  return mark;
}

}  // namespace

void PromptMarkScanner::collect(const char* from, size_t size) {
  if (osc_too_long_) return;
  if (size > kOscMax - osc_size_) {
    osc_too_long_ = true;
    return;
  }
  std::memcpy(osc_.data() + osc_size_, from, size);
  osc_size_ = static_cast<uint8_t>(osc_size_ + size);
}

bool PromptMarkScanner::end_osc(PromptMark& mark) {
  state_ = State::text;
  if (osc_too_long_) return false;
  mark = parse(std::string_view(osc_.data(), osc_size_));
  if (mark.kind == 'A') after_prompt_ = false;  // a new prompt: the old command line never ended
  if (mark.kind == 'B') after_prompt_ = true;
  return mark.kind != 0;
}

size_t PromptMarkScanner::step(std::string_view bytes, size_t pos, PromptMark& mark) {
  const char* const data = bytes.data();
  const char* const end = data + bytes.size();
  while (pos < bytes.size()) {
    const char* at = data + pos;
    switch (state_) {
      case State::text: {
        // Plain text is most of the output: skip it by escapes, and by line feeds only while
        // the end of a command line is awaited.
        const char* esc = find(at, end, kEsc);
        if (after_prompt_) {
          if (const char* lf = find(at, esc ? esc : end, '\n')) {
            after_prompt_ = false;
            mark.kind = 'c';
            return static_cast<size_t>(lf - data) + 1;
          }
        }
        if (esc == nullptr) return bytes.size();
        pos = static_cast<size_t>(esc - data) + 1;
        state_ = State::escape;
        break;
      }
      case State::escape:
        if (*at == ']') {
          state_ = State::osc;
          osc_size_ = 0;
          osc_too_long_ = false;
          ++pos;
        } else {
          // Not an OSC: whatever else it is, none of its bytes matter but an ESC or a line feed,
          // so the byte is read again as text.
          state_ = State::text;
        }
        break;
      case State::osc: {
        const char* stop = at;
        while (stop != end && *stop != kBel && *stop != kEsc && *stop != kCan && *stop != kSub) {
          ++stop;
        }
        collect(at, static_cast<size_t>(stop - at));
        if (stop == end) return bytes.size();
        pos = static_cast<size_t>(stop - data) + 1;
        if (*stop == kBel) {
          if (end_osc(mark)) return pos;
        } else if (*stop == kEsc) {
          state_ = State::osc_escape;
        } else {
          state_ = State::text;  // CAN or SUB cancels the sequence
        }
        break;
      }
      case State::osc_escape:
        if (*at == '\\') {
          ++pos;
          if (end_osc(mark)) return pos;
        } else {
          // The OSC is abandoned and this ESC starts another sequence, read from its next byte.
          state_ = State::escape;
        }
        break;
    }
  }
  return bytes.size();
}

}  // namespace kelto::orchestrator
