// The one decoder of SkillCommand, written against a Source of values (see record_reader.h) so
// that every kind of tree (a JSON Value tree, Python objects) is read by the same rules and
// yields the same messages. A command is an adjacently tagged value (tagged_reader.h) whose
// payload is read through the record's member table; Batch nests commands.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/command.h"
#include "protocol/command_fields.h"
#include "protocol/expected.h"
#include "protocol/record_reader.h"
#include "protocol/tagged_reader.h"

namespace kelto::protocol {

template <>
struct TaggedEnum<SkillCommand::Variant> {
  static constexpr std::string_view kName = "SkillCommand";
};

// Commands nest through Batch. Past this depth decoding fails instead of recursing further, so
// that a deeply nested structure handed over from Python cannot overflow the stack. (A JSON line,
// at most 127 levels deep, never holds more than 42 nested commands.)
inline constexpr int kMaxCommandNesting = 127;

namespace command_reader_detail {

// How many commands are being decoded, one inside the other, on this thread.
inline thread_local int nesting = 0;

}  // namespace command_reader_detail

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, SkillCommand& out) {
  using command_reader_detail::nesting;
  if (nesting == kMaxCommandNesting) return Error{"commands nested deeper than 127 levels"};
  struct Level {
    Level() { ++nesting; }
    ~Level() { --nesting; }
  } level;
  return read_tagged(source, node, out.value);
}

template <class S>
Expected<SkillCommand> decode_command_from(S& source, typename S::Node node) {
  SkillCommand command;
  if (auto error = read_member(source, node, command)) return *std::move(error);
  return command;
}

}  // namespace kelto::protocol
