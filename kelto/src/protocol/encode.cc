#include "protocol/encode.h"

#include <array>
#include <variant>

#include "protocol/command_fields.h"
#include "protocol/json_string.h"
#include "protocol/record_write.h"

namespace kelto::protocol {
namespace {

// For each byte: 0 when it is copied as is, 'u' for \u00xx, otherwise the letter after the
// backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  // A slash needs no escape.
  for (const TwoCharacterEscape& escape : kTwoCharacterEscapes) {
    if (escape.stands_for != '/')
      table[static_cast<unsigned char>(escape.stands_for)] = escape.letter;
  }
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// "type":"<Variant>","payload":{...} with no braces around it: the envelope and the elements of
// a batch put their own.
void append_tag_and_payload(const SkillCommand& command, std::string& out) {
  out += "\"type\":\"";
  out += command.name();
  out += "\",\"payload\":";
  std::visit([&](const auto& variant) { append_record(payload_of(variant), out); }, command.value);
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* run = text.data();
  const char* const end = run + text.size();
  // Bytes that need no escape are copied in runs; `run` marks the first one not yet written.
  for (const char* p = run; p != end; ++p) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const char escape = kEscapes[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    out.append(run, p);
    out += '\\';
    out += escape;
    if (escape == 'u') {
      const auto byte = static_cast<unsigned char>(*p);
      out += "00";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void append_command(const SkillCommand& command, std::string& out) {
  out += '{';
  append_tag_and_payload(command, out);
  out += '}';
}

void append_request(const CommandRequest& request, std::string& out) {
  out += '{';
  append_req_id(request.req_id, out);
  if (request.progress_token) {
    out += "\"progress_token\":";
    append_json_string(*request.progress_token, out);
    // Needs no check for a last member, as the tag and payload follow.
    out += ',';
  }
  append_tag_and_payload(request.command, out);
  out += '}';
}

std::string encode_request(const CommandRequest& request) {
  std::string out;
  out.reserve(128);
  append_request(request, out);
  return out;
}

}  // namespace kelto::protocol
